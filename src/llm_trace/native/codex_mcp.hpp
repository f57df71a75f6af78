#pragma once

// The MCP tool calls that code cells made, from every Codex trace bundle, for the usage
// statistics: such calls never appear as tool calls of a model response. Only event logs
// are read (payload files never), one record at a time; `keep_going` is asked before each
// bundle and each record, so a cancelled statistics request stops within one record.
// Bundles are read side by side: `keep_going` may be asked from several threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llm_trace/model.hpp"
#include "usage/types.hpp"

namespace llm_trace::native::codex_mcp {

// (server, tool) of a tool call's `kind` when it names an MCP backend.
std::optional<std::pair<std::string, std::string>> backend(std::optional<Json> kind);

struct Invocation {
    std::string runtime_cell_id;
    std::optional<std::pair<std::string, std::string>> backend;
    std::optional<std::string> tool_name;
    std::optional<std::string> mcp_call_id;
    std::int64_t time_ms = 0;
    bool runtime_started = false;
};

// Thread id -> the code-mode MCP calls recorded for it, per bundle in no fixed order (the
// shape of the statistics scan's recorded_mcp).
using McpCalls = std::unordered_map<std::string, std::vector<usage::types::RecordedMcpCall>>;

McpCalls code_mode_mcp_calls(const std::function<bool()>& keep_going);

}  // namespace llm_trace::native::codex_mcp
