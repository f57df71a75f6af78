#pragma once

// The vocabulary of a Claude Code session file (one JSON record per line), shared by
// every reader of those files and by the test fixtures' writers: the keys they read and
// the values of the "type" fields they tell apart. A name is spelled here once.

#include <string_view>

namespace agents::claude::format {

// Keys of a record (the top level of a line).
namespace key {
inline constexpr std::string_view type = "type";
inline constexpr std::string_view subtype = "subtype";
inline constexpr std::string_view content = "content";
inline constexpr std::string_view uuid = "uuid";
inline constexpr std::string_view parent_uuid = "parentUuid";
inline constexpr std::string_view timestamp = "timestamp";
inline constexpr std::string_view cwd = "cwd";
inline constexpr std::string_view session_id = "sessionId";
inline constexpr std::string_view agent_id = "agentId";
inline constexpr std::string_view agent_name = "agentName";
inline constexpr std::string_view custom_title = "customTitle";
inline constexpr std::string_view is_sidechain = "isSidechain";
inline constexpr std::string_view is_meta = "isMeta";
inline constexpr std::string_view is_compact_summary = "isCompactSummary";
inline constexpr std::string_view origin = "origin";
inline constexpr std::string_view prompt_source = "promptSource";
inline constexpr std::string_view source_tool_use_id = "sourceToolUseID";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view tool_use_result = "toolUseResult";
inline constexpr std::string_view attachment = "attachment";
inline constexpr std::string_view usage = "usage";
inline constexpr std::string_view total_duration = "totalDuration";
}  // namespace key

// Keys of "message" and of its content parts.
namespace message_key {
inline constexpr std::string_view id = "id";
inline constexpr std::string_view model = "model";
inline constexpr std::string_view stop_reason = "stop_reason";
inline constexpr std::string_view content = "content";
inline constexpr std::string_view usage = "usage";
}  // namespace message_key

namespace part_key {
inline constexpr std::string_view type = "type";
inline constexpr std::string_view text = "text";
inline constexpr std::string_view thinking = "thinking";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view id = "id";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view tool_use_id = "tool_use_id";
inline constexpr std::string_view is_error = "is_error";
inline constexpr std::string_view content = "content";
inline constexpr std::string_view source = "source";
inline constexpr std::string_view title = "title";            // of a document
inline constexpr std::string_view tool_name = "tool_name";    // of a tool reference
inline constexpr std::string_view error_code = "error_code";  // of an advisor's failure
}  // namespace part_key

// Keys of a content part's "source" (an image's, a document's).
namespace source_key {
inline constexpr std::string_view type = "type";
inline constexpr std::string_view url = "url";
inline constexpr std::string_view media_type = "media_type";
inline constexpr std::string_view data = "data";
}  // namespace source_key

// Keys of "usage".
namespace usage_key {
inline constexpr std::string_view input_tokens = "input_tokens";
inline constexpr std::string_view output_tokens = "output_tokens";
inline constexpr std::string_view cache_read_input_tokens = "cache_read_input_tokens";
inline constexpr std::string_view cache_creation_input_tokens = "cache_creation_input_tokens";
inline constexpr std::string_view cache_creation = "cache_creation";
inline constexpr std::string_view ephemeral_5m_input_tokens = "ephemeral_5m_input_tokens";
inline constexpr std::string_view ephemeral_1h_input_tokens = "ephemeral_1h_input_tokens";
inline constexpr std::string_view output_tokens_details = "output_tokens_details";
inline constexpr std::string_view thinking_tokens = "thinking_tokens";
// The inferences one reply was made of, each with its own counts: "message" entries are the
// reply's own model, already in the counts above; "advisor_message" entries are another
// model's, consulted on the way, with its "model" beside them and counted nowhere else.
inline constexpr std::string_view iterations = "iterations";
inline constexpr std::string_view iteration_type = "type";
inline constexpr std::string_view iteration_model = "model";
inline constexpr std::string_view advisor_iteration = "advisor_message";
}  // namespace usage_key

// Values of a record's "type".
namespace record_type {
inline constexpr std::string_view user = "user";
inline constexpr std::string_view assistant = "assistant";
inline constexpr std::string_view system = "system";
inline constexpr std::string_view attachment = "attachment";
inline constexpr std::string_view custom_title = "custom-title";
inline constexpr std::string_view agent_name = "agent-name";
inline constexpr std::string_view cost_state = "cost-state";
}  // namespace record_type

// Values of a content part's "type".
namespace part_type {
inline constexpr std::string_view text = "text";
inline constexpr std::string_view image = "image";
inline constexpr std::string_view thinking = "thinking";
inline constexpr std::string_view tool_use = "tool_use";
inline constexpr std::string_view tool_result = "tool_result";
// A call the model made that the service ran itself, and the advisor's answer to one.
inline constexpr std::string_view server_tool_use = "server_tool_use";
inline constexpr std::string_view advisor_tool_result = "advisor_tool_result";
// A file the user attached (a PDF): its bytes are never shown.
inline constexpr std::string_view document = "document";
// One tool found by a tool search, in a tool result's content.
inline constexpr std::string_view tool_reference = "tool_reference";
}  // namespace part_type

// Values of an advisor result's "content"."type".
namespace advisor_content {
inline constexpr std::string_view result = "advisor_result";
inline constexpr std::string_view redacted = "advisor_redacted_result";
inline constexpr std::string_view error = "advisor_tool_result_error";
}  // namespace advisor_content

// The tool that starts a workflow of sub-agents; its result's "runId" names the run, and the
// run's agents keep their transcripts in <session>/subagents/workflows/<run id>/.
inline constexpr std::string_view kWorkflowTool = "Workflow";
inline constexpr std::string_view kRunIdKey = "runId";
inline constexpr std::string_view kWorkflowsDir = "workflows";

}  // namespace agents::claude::format
