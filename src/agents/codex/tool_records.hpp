#pragma once

// Pairing the records of one tool call. The Codex CLI may write one call in up to three
// places: the model's call (with a "call_id"), the call's output (same id), and, for shell
// commands and MCP calls the agent runs, a completed item whose "id" is that call id. A
// command started in code mode through the "exec" tool names its wrapping "exec" call, or is
// attributed to it when it is the only call running. The transcript reader and the tool
// statistics pair calls with these same pieces, so the two views agree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "agents/codex/agent_chat.hpp"
#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex::tool_records {

// The tool name of a command run through the exec tool, which the statistics count as a
// shell call of its own.
inline constexpr std::string_view kExecTool = "exec";

// The calls open in the current turn of one rollout file. Its reader owns it, clears it at
// turn boundaries, and ends a call when its output arrives by erasing the id from
// `open_exec` and `open_other` (`turn_exec` keeps it).
struct OpenCalls {
    std::unordered_set<std::string> open_exec;   // "exec" calls still running
    std::unordered_set<std::string> turn_exec;   // every "exec" call of the turn
    std::unordered_set<std::string> open_other;  // other calls still running

    void start(std::string_view call_id, std::string_view name);
    void clear();
    // The "exec" call inside which a completed item ran: the first of its
    // "model_visible_call_id", "parent_call_id", "call_id" that is an exec call of the turn,
    // else the only running call when that is an exec call other than `id`.
    std::optional<std::string> wrapper(const Json& item, std::string_view id) const;
    // The same from the item's ids already read: wrapper_candidates(item).
    std::optional<std::string> wrapper(const std::vector<std::string>& candidates,
                                       std::string_view id) const;
    // Ends a call whose output arrived.
    void finish(const std::string& call_id);
};

// The non-blank texts of an item's "model_visible_call_id", "parent_call_id" and "call_id",
// in that order.
std::vector<std::string> wrapper_candidates(const Json& item);

struct McpTool {
    std::string id;
    std::string server;
    std::string tool;
    std::optional<std::string> app_name;

    bool operator==(const McpTool&) const = default;
};

struct CommandTool {
    std::string id;
    std::string command;

    bool operator==(const CommandTool&) const = default;
};

// The item types of a completed MCP call and of a completed command.
bool is_mcp_type(std::string_view type);
bool is_command_type(std::string_view type);
// Whether a completed command's "status" says it did not succeed.
bool is_failing_status(std::string_view status);
// An exit code as the CLI writes it: a JSON integer that fits a signed 64-bit integer (2.0
// and 1.5 are none); none for nullptr.
std::optional<std::int64_t> exit_code(const Json* value);

// What the message of a completed command is made of besides the command, as read from the
// item.
struct CommandFacts {
    // "exit_code" when the item has it (even as null), else "exitCode"; integers only.
    std::optional<std::int64_t> exit_code;
    bool failing_status = false;
    // The first non-blank of "aggregated_output" and "aggregatedOutput".
    std::optional<std::string> output;
    // The call's input: {"command", "cwd"} as indented JSON.
    std::string input;
};

// A completed "mcpToolCall" or "commandExecution" item; texts exactly as found.
struct CompletedTool {
    std::variant<McpTool, CommandTool> tool;

    const std::string& id() const;

    static std::optional<CompletedTool> read(const Json& item);
    // The item as an assistant message whose first block is the call ("exec_command" for a
    // command, the MCP tool's name for an MCP call), with the result beside it when there is
    // one; `wrapper` becomes that block's code-mode parent.
    std::optional<types::Msg> message(const Json& item, std::optional<std::string> wrapper) const;
    // The same from what was read of the item, without a code-mode parent: the command's
    // facts for a command, the call's for an MCP call (none for the other kind).
    std::optional<types::Msg> message(CommandFacts facts) const;
    std::optional<types::Msg> message(agent_chat::ToolCallFacts facts) const;

    bool operator==(const CompletedTool&) const = default;

  private:
    // An MCP call's message named as its server and tool name it.
    std::optional<types::Msg> decorated(types::Msg msg) const;
};

// (server, tool) of an MCP call: from a name "mcp__S__T", else from a "namespace" of
// "mcp__S" beside the plain name.
std::optional<std::pair<std::string, std::string>> mcp_identity(std::string_view name,
                                                                const Json& value);
// The same from the name and the "namespace" text (none when it is missing or no text).
std::optional<std::pair<std::string, std::string>> mcp_identity(std::string_view name,
                                                                std::optional<std::string_view> ns);

// "{server}.{tool}", or the tool alone when it already holds a ".".
std::string mcp_tool_name(std::string_view server, std::string_view tool);

}  // namespace agents::codex::tool_records
