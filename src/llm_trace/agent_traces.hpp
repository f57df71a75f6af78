#pragma once

// How each agent's LLM trace is read: its history file's own records, the request
// recordings kept beside them, and the calls its code cells made. The one place of
// llm_trace that tells the agents apart; read_mode and the statistics scan take an agent's
// entry from here.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm_trace/model.hpp"
#include "llm_trace/native/codex_mcp.hpp"
#include "llm_trace/read.hpp"

namespace llm_trace {

// A history's own trace and the trace of its recordings, read together.
struct HistoryRead {
    std::expected<Trace, std::string> history;
    // Absent when there is no recording directory or nothing recorded for the session.
    std::optional<Trace> recorded;
    // Why the recordings could not be looked at (reported after an error of the history).
    std::optional<std::string> recorded_error;
};

struct AgentTrace {
    // The prefix of a session named by its id alone, with no history file of its own
    // ("{prefix}{id}"); empty when the agent has none.
    std::string_view id_prefix;
    // The trace of such a session: what its recordings hold, else an empty trace.
    std::expected<Trace, std::string> (*read_id)(std::string_view id, bool review) = nullptr;
    // The trace of the history file `approved`, read through `reader` from line `from_line`
    // on, and its recordings.
    HistoryRead (*read_history)(HistoryReader& reader, const std::filesystem::path& approved,
                                bool review, std::uint64_t from_line) = nullptr;
    // Session id -> the MCP calls the agent's code-mode recordings hold; null for an agent
    // that keeps no such recordings.
    native::codex_mcp::McpCalls (*code_mode_mcp_calls)(const std::function<bool()>& keep_going) =
        nullptr;
};

// The entry of "claude" or "codex"; null for any other name.
const AgentTrace* agent_trace(std::string_view agent);

}  // namespace llm_trace
