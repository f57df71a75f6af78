#pragma once

// What the tool calls of one rollout segment contribute to the usage statistics: per model
// call its tool names, the first word of each shell command and each MCP server, and apart
// from the calls every MCP tool invocation. A call known only by its call identity is
// deferred until the segment ends and then attached to the model call that carries that
// identity; completed command executions become tool-only turns, completed MCP items and
// the MCP tools a code-mode "exec" script called become recorded MCP calls.
//
// Both accumulators live for one segment of the statistics reader (turns.hpp), are fed in
// line order and are consumed at its end. They pair calls with the records of
// tool_records.hpp, so the statistics and the transcript agree on what a call is.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"
#include "agents/codex/tool_records.hpp"
#include "usage/types.hpp"
#include "util/flat_string_map.hpp"
#include "util/regex.hpp"

namespace agents::codex::tool_records {

// What a deferred call adds to the call record it is attached to.
struct FallbackTool {
    enum class Kind : std::uint8_t { exec, shell, mcp };
    Kind kind = Kind::exec;
    std::string name;                    // shell: the tool's name; mcp: the server
    std::optional<std::string> command;  // shell: the first command word
    std::string tool;                    // mcp: the tool

    // exec: "exec"; shell: its name and command word; mcp: "mcp__{server}__{tool}" and the
    // server.
    void apply(::usage::types::CallRecord& record) &&;

    bool operator==(const FallbackTool&) const = default;
};

// The first command word of a shell call's arguments. The Codex CLI writes the command as a
// list of words: it is read as the completed-command reader reads it (a shell wrapper's
// script, else the words joined by spaces); any other form as
// ::usage::shell::extract_first_command reads it.
std::optional<std::string> shell_command_word(std::string_view arguments);

// A call's identity: its "call_id" when a text that is not blank, kept exactly as written.
std::optional<std::string_view> call_identity(const Json& payload);

// What the tool statistics take from a completed item: the tool (CompletedTool::read), its
// wrapper_candidates and, for a command, the first word of its command line.
struct CompletedItem {
    std::optional<CompletedTool> tool;
    std::vector<std::string> candidates;
    std::optional<std::string> command_word;
};
CompletedItem read_completed(const Json& item);

// A call record that counts a tool use and no model call.
::usage::types::CallRecord tool_only_record(std::string id);

class Statistics {
  public:
    // A function or custom tool call with a non-empty name. A present result is the call's
    // identity, which the reader puts on the current call's pending identities instead of
    // counting the tool now.
    std::optional<std::string> start(std::string_view name, const Json& payload,
                                     std::string_view arguments, std::int64_t time_ms);
    // The same with the call's identity (call_identity) and the arguments'
    // shell_command_word worked out by the caller, who may do that on another thread (the
    // word is read only for a shell tool).
    std::optional<std::string> start_call(std::string_view name, const Json& payload,
                                          std::optional<std::string_view> id,
                                          const std::optional<std::string>& command_word,
                                          std::int64_t time_ms);
    // The same with the payload's "namespace" text read beforehand (none when it is missing
    // or no text).
    std::optional<std::string> start_call(std::string_view name,
                                          std::optional<std::string_view> name_space,
                                          std::optional<std::string_view> id,
                                          const std::optional<std::string>& command_word,
                                          std::int64_t time_ms);
    // Whether a call with an identity and this name and "namespace" text is deferred:
    // whether start_call answers its identity. A function of the call alone, so that a
    // reader may work it out apart from the statistics' state.
    static bool defers(std::string_view name, std::optional<std::string_view> name_space);
    // A function or custom tool call's output.
    void end(const Json& payload);
    // The same with the output's call_identity.
    void end_call(std::optional<std::string_view> id);
    // An "item_completed" item other than a user message (null when the event has none).
    void complete(const Json& item, std::int64_t time_ms,
                  std::vector<::usage::types::RecordedMcpCall>& recorded);
    // The same with the item read beforehand, perhaps on another thread (read_completed).
    void complete(CompletedItem item, std::int64_t time_ms,
                  std::vector<::usage::types::RecordedMcpCall>& recorded);
    // After the segment's last line: attaches the deferred calls to the call records
    // carrying their identities and appends the tool-only turns.
    void finish(std::vector<::usage::types::Turn>& turns) &&;

    // The calls open in the current turn; the reader clears it at turn boundaries.
    OpenCalls open;

  private:
    struct Deferred {
        static constexpr std::uint64_t kNoRecord = ~std::uint64_t{0};

        std::int64_t time_ms = 0;
        FallbackTool tool;
        bool ended = false;  // its output arrived
        bool done = false;   // counted by its item, or by the item it wrapped
        // The first call record carrying it, by its place among the turns' records; the
        // records claim it at once on the pool at the segment's end.
        std::atomic<std::uint64_t> record{kNoRecord};
        bool attached = false;  // written by that record alone
    };
    using Entry = util::FlatStringMap<Deferred>::Entry;

    std::vector<::usage::types::Turn> turns_;
    // Flat tables: the segment's end looks up every deferred call, and node tables cost
    // there a cache miss per node.
    util::FlatStringMap<Deferred> fallbacks_;
    util::FlatStringSet completed_;
    util::FlatStringSet wrappers_;
};

}  // namespace agents::codex::tool_records

namespace agents::codex::mcp {

// The direct-call pattern: a script that is one awaited text call of an MCP tool with at
// most one object literal of simple values. Compiled once, on first use, in byte mode.
const util::regex::Regex& legacy_direct_call();

// (server, tool) of "mcp__{server}__{tool}", split at the first "__" after the prefix;
// both parts non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_mcp_name(std::string_view name);

// MCP tools called from code-mode "exec" scripts, found in the scripts' outputs.
class OutputEvidence {
  public:
    // A custom tool call with a non-empty name; only "exec" is looked at.
    void register_call(std::string_view name, const Json& payload);
    // The same read beforehand (perhaps on another thread): an "exec" call's "call_id" text
    // and the MCP tool its script calls directly (direct_tool of its "input" text).
    void register_exec(std::string_view id, std::optional<std::string> direct);
    static std::optional<std::string> direct_tool(std::optional<std::string_view> script);
    // A custom tool call's output.
    void add_output(const Json& payload, std::int64_t time_ms,
                    std::vector<::usage::types::RecordedMcpCall>& recorded);

  private:
    std::map<std::string, std::optional<std::string>, std::less<>> registered_;
    std::set<std::string, std::less<>> recorded_;
};

}  // namespace agents::codex::mcp
