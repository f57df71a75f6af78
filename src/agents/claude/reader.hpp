#pragma once

// A Claude Code session file read into the transcript the reader screen
// shows: records converted to messages, then linked (parents, file lines,
// turn anchors, final answers, sub-agent links), given their identities,
// ordered, and post-processed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/source.hpp"
#include "types/transcript.hpp"

namespace agents::claude {

// Checks `path` against the history root, then reads the file it approves.
// Errors: the sandbox's message, or "Failed to open session: {}".
// `tool_inputs` false leaves every tool call's input out, for readers that
// only look at texts (rendering a large input costs more than reading it).
std::expected<std::vector<types::Msg>, std::string> read_session(std::string_view path,
                                                                 bool tool_inputs = true);

// read_session with a tail that reads on from where the read ended (agents::SessionTail):
// none when the read was cut or reordered, or the file did not end with a whole line. The
// tail reads on in the file that was read (it keeps it open); whether the session's path
// still names that file is the caller's to check.
std::expected<agents::TailedRead, std::string> read_session_tailed(std::string_view path);

// The same over an already opened session file (read_session_fd's arguments).
agents::TailedRead read_session_tailed_fd(int fd, std::string_view path, bool in_subagents_dir);

// Reads an already opened session file. `path` is the text the messages'
// locators and identities carry; `in_subagents_dir` tells whether the file
// lies in a "subagents" directory (there, sidechain prompts start turns).
std::vector<types::Msg> read_session_fd(int fd, std::string_view path, bool in_subagents_dir,
                                        bool tool_inputs = true);

// What read_user_texts hands on for one user message: its index in the list
// read_session gives (when the read keeps file order), its uuid and its text as
// the search collects it (agents::user_text_of).
using UserTextTake =
    std::function<bool(std::uint64_t index, std::optional<std::string> uuid, std::string text)>;
// The user texts of the session as read_session(path, false) would give them,
// handed to `take` in file order while nothing of the transcript is kept;
// `take` answers true to stop the read. Answers whether the indexes are those
// of read_session (false where it reorders a compacted session); past the
// read's budget, where read_session stops, this read goes on. Errors as
// read_session's.
std::expected<bool, std::string> read_user_texts(std::string_view path, const UserTextTake& take);

// The same over an already opened session file.
bool read_user_texts_fd(int fd, const UserTextTake& take);

}  // namespace agents::claude
