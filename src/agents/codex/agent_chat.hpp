#pragma once

// Thread items of the Codex app server ("agentMessage", "commandExecution", "mcpToolCall",
// "fileChange", ...) as assistant messages of the shared transcript model. The paginated
// history is made of such items, and completed tool items appear inside rollout events.
// Callers add identity, time and origin to the message. Pure functions; none fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex::agent_chat {

inline constexpr std::size_t kToolInputLimit = 20'000;
inline constexpr std::size_t kToolResultLimit = 12'000;
inline constexpr std::size_t kGenericItemLimit = 1'200;

// One changed file of a file-change item.
struct CodexFileChangeEntry {
    std::string path;
    std::optional<std::string> change_type;  // "add", "delete" or "update"
    std::optional<std::vector<types::DiffHunk>> diff;
    std::optional<std::string> summary;   // exactly when there is no diff
    std::optional<std::string> moved_to;  // where an updated file went, when it moved
    // The lines of the diff past util::kMaxDiffValues, which it does not keep.
    std::uint64_t diff_left_out = 0;

    bool operator==(const CodexFileChangeEntry&) const = default;
};

// One item as one assistant message, or nothing (reasoning, user messages, items without
// a type, messages without text). A kind the rollouts record too is shown as the rollout
// shows it (app_items.hpp); a hook's prompt is then the user's, and of a generated image
// only the call is given here: app_items::item_msgs gives its image too.
std::optional<types::Msg> codex_item_to_msg(const Json& item);

// What the message of a tool call item ("mcpToolCall", "dynamicToolCall") is made of, as
// read from the item. Texts are displayed as json_value_to_display_string shows a value. A
// dynamic tool's output is its "contentItems" (texts and images); "success": false marks
// it failed.
struct ToolCallFacts {
    std::string name = "tool";  // the arguments' "title", else the first of its name texts
    std::string input;          // the first of "arguments", "input", "params" given, uncut
    std::optional<std::string> id;
    std::string status;
    bool flagged = false;                     // "result"."isError" is true
    std::optional<std::string> error;         // the "error" given, unless null
    std::vector<std::string> parts;           // the result's non-blank texts, in order
    std::optional<std::string> whole_result;  // the "result" given, unless null
    std::vector<std::string> images;          // the sources of the result's images, in order
};

// The message of such an item: the call, then its result unless it is still running.
types::Msg tool_call_message(ToolCallFacts facts);

// The text cut to `limit` characters, followed by an empty line and "[truncated]" when cut.
std::string truncate_for_chat_block(std::string_view text, std::size_t limit);

// A JSON string's text; any other value as indented JSON.
std::string json_value_to_display_string(const Json& value);

// The input of a file-change tool call: {"filePath", "status"} as far as given, indented.
std::string codex_file_change_tool_input(std::optional<std::string_view> path,
                                         std::string_view status);

// One changed file read from a value (the path given, or read from the value).
std::optional<CodexFileChangeEntry> codex_file_change_entry_from_value(
    std::optional<std::string_view> path, const Json& value);

// A unified diff that adds ("add") or removes ("delete") every line of `content`.
std::string codex_generated_file_change_diff(std::string_view change_type,
                                             std::string_view content);

}  // namespace agents::codex::agent_chat
