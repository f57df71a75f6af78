#pragma once

// Driving Claude Code's command-line program for a chat: the command lines that start a
// turn, resume a session or open a new one, the meaning of each line the program writes
// in its streaming JSON mode, and the size of a session's latest context. Nothing here
// starts the program.

#include <optional>
#include <string_view>

#include "agents/chat_event.hpp"
#include "agents/source.hpp"
#include "types/listing.hpp"

namespace agents::claude {

// "claude --print --input-format stream-json ... --permission-mode {mode}", then the model,
// the effort and the session to resume (forked when `fork`) when given. None when the
// session id is empty or begins with "-": the program would read it as an option.
std::optional<AgentCommand> chat_command(std::optional<std::string_view> session_id,
                                         std::string_view permission_mode,
                                         std::optional<std::string_view> model,
                                         std::optional<std::string_view> effort, bool fork);

// One output line; anything not understood is ChatIgnored.
ChatEvent parse_chat_line(std::string_view line);

// The four counters of a usage object (each 0 unless a non-negative 64-bit integer) and
// their sum.
types::UsageSummary parse_stream_usage(const nlohmann::json& usage);

// The usage of the session's latest record with a non-zero context (input plus cache
// creation plus cache read); all zeros when there is none or the file cannot be read.
// The path passes the Claude sandbox first and is opened without following links.
types::UsageSummary context_usage(std::string_view path);

}  // namespace agents::claude
