#pragma once

// Two cheap questions about one Claude Code session file, answered without converting the
// transcript: its token totals and the text of its last user prompt (the subtitle of the
// session list). The prompt is found by reading the file backwards, so its cost does not
// grow with the length of the session.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/source.hpp"
#include "types/listing.hpp"

namespace agents::claude {

// The session's token totals. Every reply is counted once: records that share one message
// identifier (a reply written as several lines) count with the usage of the one with the
// largest total. The only error is the refusal of the path check.
Result<types::UsageSummary> usage_summary(std::string_view path);

// The subtitle of the session's last genuine user prompt, or none. The only error is the
// refusal of the path check; an unreadable file has no prompt.
Result<std::optional<std::string>> last_prompt(std::string_view path);

// The line test of the backward scan: the subtitle of one record's bytes when it is a user
// record with prompt text.
std::optional<std::string> last_user_text(std::string_view line);

// The same questions for a file that has already passed the path check.
types::UsageSummary usage_summary_of(const std::filesystem::path& approved);
std::optional<std::string> last_prompt_of(const std::filesystem::path& approved);

}  // namespace agents::claude
