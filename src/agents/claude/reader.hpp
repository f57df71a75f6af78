#pragma once

// A Claude Code session file read into the transcript the reader screen
// shows: records converted to messages, then linked (parents, file lines,
// turn anchors, final answers, sub-agent links), given their identities,
// ordered, and post-processed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"

namespace agents::claude {

// Checks `path` against the history root, then reads the file it approves.
// Errors: the sandbox's message, or "Failed to open session: {}".
// `tool_inputs` false leaves every tool call's input out, for readers that
// only look at texts (rendering a large input costs more than reading it).
std::expected<std::vector<types::Msg>, std::string> read_session(std::string_view path,
                                                                 bool tool_inputs = true);

// Reads an already opened session file. `path` is the text the messages'
// locators and identities carry; `in_subagents_dir` tells whether the file
// lies in a "subagents" directory (there, sidechain prompts start turns).
std::vector<types::Msg> read_session_fd(int fd, std::string_view path, bool in_subagents_dir,
                                        bool tool_inputs = true);

}  // namespace agents::claude
