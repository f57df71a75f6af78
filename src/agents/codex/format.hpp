#pragma once

// The vocabulary of a Codex rollout line, shared by every Codex reader: the envelope
// {"timestamp", "type", "payload"}, the names of the record, payload and item types the
// readers tell apart, the content items of a message, and the small field readers several
// readers call. A reader that does not name a type ignores it; a member that is missing,
// null or of another JSON type than expected counts as absent; nothing here fails.
//
// Objects read from the agent's files are held with their members in byte order of their
// names (nlohmann::json's map), so writing one back, compact or indented, keeps that order.

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"
#include "util/json_value.hpp"

namespace agents::codex {

using Json = nlohmann::json;

// Record types (the line's "type").
inline constexpr std::string_view kSessionMeta = "session_meta";
inline constexpr std::string_view kTurnContext = "turn_context";
inline constexpr std::string_view kResponseItem = "response_item";
inline constexpr std::string_view kEventMsg = "event_msg";
inline constexpr std::string_view kTokenUsageRecord = "token_usage_record";
// A message between the agents of a multi-agent thread: in a child the task it was given, in
// its parent the child's report.
inline constexpr std::string_view kInterAgentCommunication = "inter_agent_communication";
// A voice session's records; its "transcript_segment" payloads hold the words spoken.
inline constexpr std::string_view kRealtimeItem = "realtime_item";
inline constexpr std::string_view kTranscriptSegment = "transcript_segment";

// Payload types of "response_item".
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kReasoning = "reasoning";
inline constexpr std::string_view kAgentMessage = "agent_message";
inline constexpr std::string_view kFunctionCall = "function_call";
inline constexpr std::string_view kCustomToolCall = "custom_tool_call";
inline constexpr std::string_view kWebSearchCall = "web_search_call";
inline constexpr std::string_view kFunctionCallOutput = "function_call_output";
inline constexpr std::string_view kCustomToolCallOutput = "custom_tool_call_output";
inline constexpr std::string_view kLocalShellCall = "local_shell_call";
inline constexpr std::string_view kToolSearchCall = "tool_search_call";
inline constexpr std::string_view kToolSearchOutput = "tool_search_output";
inline constexpr std::string_view kImageGenerationCall = "image_generation_call";

// Payload types of "event_msg" ("agent_message" is shared with response items).
inline constexpr std::string_view kTaskStarted = "task_started";
inline constexpr std::string_view kTurnStarted = "turn_started";
inline constexpr std::string_view kTaskComplete = "task_complete";
inline constexpr std::string_view kTurnAborted = "turn_aborted";
inline constexpr std::string_view kTurnComplete = "turn_complete";
inline constexpr std::string_view kUserMessage = "user_message";
inline constexpr std::string_view kItemCompleted = "item_completed";
inline constexpr std::string_view kPatchApplyEnd = "patch_apply_end";
inline constexpr std::string_view kThreadNameUpdated = "thread_name_updated";
inline constexpr std::string_view kTokenCount = "token_count";
inline constexpr std::string_view kThreadSettingsApplied = "thread_settings_applied";
inline constexpr std::string_view kImageGenerationEnd = "image_generation_end";
inline constexpr std::string_view kEnteredReviewMode = "entered_review_mode";
inline constexpr std::string_view kExitedReviewMode = "exited_review_mode";
inline constexpr std::string_view kSubAgentActivity = "sub_agent_activity";

// Item types of "item_completed" (at "/item/type").
inline constexpr std::string_view kItemUserMessage = "UserMessage";
inline constexpr std::string_view kItemAgentMessage = "AgentMessage";
inline constexpr std::string_view kItemReasoning = "Reasoning";
inline constexpr std::string_view kItemSubAgentActivity = "SubAgentActivity";
inline constexpr std::string_view kItemHookPrompt = "HookPrompt";
inline constexpr std::string_view kItemEnteredReviewMode = "EnteredReviewMode";
inline constexpr std::string_view kItemExitedReviewMode = "ExitedReviewMode";
inline constexpr std::string_view kItemCollabAgentToolCall = "CollabAgentToolCall";
// What a patch changed, as a paginated rollout keeps it instead of "patch_apply_end".
inline constexpr std::string_view kItemFileChange = "FileChange";
// An item whose schema an extension owns, told apart by its "kind".
inline constexpr std::string_view kItemExtension = "Extension";
inline constexpr std::string_view kExtensionWebSearch = "web_search.search";

// Content item types.
inline constexpr std::string_view kInputText = "input_text";
inline constexpr std::string_view kOutputText = "output_text";
inline constexpr std::string_view kInputImage = "input_image";

// Member names that several readers look up (the envelope's, and the identities of a call,
// a turn and a model response inside a payload).
namespace keys {
inline constexpr std::string_view timestamp = "timestamp";
inline constexpr std::string_view payload = "payload";
inline constexpr std::string_view call_id = "call_id";
inline constexpr std::string_view model_visible_call_id = "model_visible_call_id";
inline constexpr std::string_view parent_call_id = "parent_call_id";
inline constexpr std::string_view turn_id = "turn_id";
inline constexpr std::string_view turn_attribution = "turn_attribution";
inline constexpr std::string_view response_id = "response_id";
inline constexpr std::string_view request_id = "request_id";
// Metadata a message or a tool output carries for the app (its turn, its content kinds).
inline constexpr std::string_view metadata_passthrough =
    "internal_chat_message_metadata_passthrough";
}  // namespace keys

// One rollout line (or one database item) as JSON. Ill-formed UTF-8 and unpaired surrogate
// escapes read as U+FFFD; text that is not JSON, or nests deeper than the readers follow,
// gives nothing. A list keeps its first json::kMaxParts elements, followed by cut_part() when
// it held more, and an object its first json::kMaxParts members, with the member
// json::kCutMarker holding that same text when it held more, as the lines read straight from
// the parser keep them (part_bound): a damaged line of millions of tiny values or members
// costs no more than what it keeps.
std::optional<Json> parse_json_lossy(std::string_view text);

// What a reader of a rollout's messages puts in place of the parts it leaves out of one list:
// a text part holding json::kCutMarker, which the message builders show as any other text.
const Json& cut_part();

// The bound of every conversion of a rollout's values to JSON: the lists and objects of
// parse_json_lossy.
util::json::PartBound part_bound();

// Whether `value` is an object that lost members to the bound (it then holds the marker
// member beside the members it kept).
bool cut_object(const Json& value);

// Member access that treats a missing member, and a value that is not an object, alike.
const Json* member(const Json& value, std::string_view key);
// Object members along a path ({"item", "type"} for "/item/type").
const Json* member_at(const Json& value, std::initializer_list<std::string_view> path);
// A member's text when it is a JSON string.
std::optional<std::string_view> text_member(const Json& value, std::string_view key);
std::optional<std::string_view> text_at(const Json& value,
                                        std::initializer_list<std::string_view> path);
// A JSON string's text.
std::optional<std::string_view> as_text(const Json* value);

// At least one character that is not White_Space.
bool non_blank(std::string_view text);

// The non-blank texts of the text items of a content array, joined by line feeds, untrimmed.
std::optional<std::string> content_text(const Json* value);

// An output member as text: a string as it is, any other value as compact JSON, nothing
// as the empty text.
std::string output_text(const Json* value);

// A reply split into "text" and "thinking" blocks at <thinking>...</thinking> tags.
std::vector<types::Block> split_thinking_blocks(std::string_view text);

// Compact JSON (members in byte order, invalid UTF-8 replaced).
std::string compact_json(const Json& value);
// Indented JSON: two spaces a level, "name": value, "{}" and "[]" when empty, no final line
// feed (members in byte order, invalid UTF-8 replaced). Indentation grows with the depth of
// every value, so a deep value of many values would print as many times its own size: one
// whose indented text runs past kIndentedFloor plus eight times its compact text is shown
// compact instead.
std::string pretty_json(const Json& value);
inline constexpr std::size_t kIndentedFloor = std::size_t{1} << 20;

}  // namespace agents::codex
