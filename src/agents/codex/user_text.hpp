#pragma once

// What the user typed, as opposed to the texts the Codex CLI puts into the conversation in
// the user's name (project instructions, skills, environment, reminders, aborted turns):
// which rollout line carries user text, which texts are injected, and the short forms of a
// prompt (session title, list subtitle) and the text search over a transcript. Nothing
// here fails: unreadable files and lines give no text.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex {

inline constexpr std::string_view kUntitledSession = "(untitled session)";

// The user text of a parsed rollout line: an event "user_message" (its "message" text), a
// completed "UserMessage" item or a "message" response item of role "user" (their content
// texts).
std::optional<std::string> codex_user_text(const Json& line);

// Whether the text, after leading White_Space, starts with one of the markers of injected
// texts.
bool is_codex_internal_user_text(std::string_view text);

// The session title a user text gives (empty for an injected text or nothing left).
std::string clean_codex_title(std::string_view text);

// The title of the first user text of a rollout (its compressed twin found when needed);
// "(untitled session)" when there is none or the file cannot be read.
std::string first_user_text(const std::filesystem::path& path);

// The prompt as a user would retell it: the request after a files block, led by one
// "[Image #N]" placeholder per image entry when the request names none.
std::string codex_subtitle_body(std::string_view text);

// The line test of the last-prompt scan: the subtitle of one line's real prompt.
std::optional<std::string> last_user_text_line(std::string_view line);

// The subtitle of the last real prompt of one rollout file: a plain file is read backwards
// from its end, a compressed one forwards (a read error keeps what was found before it). What
// a whole forward read found is kept for the file while it stays unchanged.
std::optional<std::string> last_user_text(const std::filesystem::path& path);

}  // namespace agents::codex
