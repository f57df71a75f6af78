/*
 * Groups the constants in one nested namespace per record, so that equal spellings such as "kind"
 * can exist for several records without clashing. The readers in json_read.cpp alias one of these
 * namespaces as k, look each member up by its constant and quote the same constant in error
 * messages. A changed spelling therefore changes the JSON itself: text stored under the old name
 * loses an optional field without notice, since unknown keys are ignored, and fails on a required
 * one.
 */
#pragma once

// Member names of the transcript records, shared by the writer and the
// read-back so that both always agree.

#include <string_view>

namespace types::keys {

using K = std::string_view;

namespace msg {
// Only role and blocks are required when a message is read back. An absent msgId becomes an empty
// string and an absent sidechain becomes false.
inline constexpr K msg_id = "msgId";
inline constexpr K uuid = "uuid";
inline constexpr K role = "role";
inline constexpr K timestamp = "timestamp";
inline constexpr K model = "model";
inline constexpr K turn_id = "turnId";
inline constexpr K parent_uuid = "parentUuid";
inline constexpr K phase = "phase";
inline constexpr K source_locator = "sourceLocator";
inline constexpr K sidechain = "sidechain";
inline constexpr K blocks = "blocks";
inline constexpr K meta_kind = "metaKind";
inline constexpr K note = "note";
}  // namespace msg

namespace note {
inline constexpr K kind = "kind";
// Holds an object whose member names are data of the note, so they have no constants here.
inline constexpr K values = "values";
}  // namespace note

namespace block {
// Of all the block keys only kind is required on reading; an absent blockId becomes an empty
// string and an absent isError false.
inline constexpr K block_id = "blockId";
inline constexpr K kind = "kind";
inline constexpr K text = "text";
inline constexpr K tool_name = "toolName";
inline constexpr K tool_input = "toolInput";
inline constexpr K tool_id = "toolId";
inline constexpr K code_mode_parent_id = "codeModeParentId";
inline constexpr K exit_code = "exitCode";
inline constexpr K mcp_service = "mcpService";
inline constexpr K mcp_app = "mcpApp";
inline constexpr K question_reply = "questionReply";
inline constexpr K thinking_unavailable = "thinkingUnavailable";
inline constexpr K agent_author = "agentAuthor";
inline constexpr K agent_activity = "agentActivity";
inline constexpr K child_thread_ids = "childThreadIds";
inline constexpr K is_error = "isError";
inline constexpr K file_path = "filePath";
inline constexpr K file_change_type = "fileChangeType";
inline constexpr K is_dir = "isDir";
inline constexpr K diff = "diff";
inline constexpr K image_src = "imageSrc";
inline constexpr K image_unavailable = "imageUnavailable";
inline constexpr K inline_placeholder = "inlinePlaceholder";
inline constexpr K pi_todo_summary = "piTodoSummary";
}  // namespace block

namespace locator {
inline constexpr K kind = "kind";
// This and the next two are values of kind, not member names. read_locator compares them exactly,
// and the match decides which of the keys below it reads.
inline constexpr K kind_jsonl = "jsonl";
inline constexpr K kind_zstd_jsonl = "zstdJsonl";
inline constexpr K kind_codex_projection = "codexProjection";
inline constexpr K path = "path";
inline constexpr K line = "line";
inline constexpr K thread_id = "threadId";
inline constexpr K turn_id = "turnId";
inline constexpr K item_id = "itemId";
inline constexpr K ordinal = "ordinal";
}  // namespace locator

namespace question_reply {
inline constexpr K tool_name = "toolName";
inline constexpr K call_id = "callId";
inline constexpr K index = "index";
inline constexpr K question = "question";
inline constexpr K answer = "answer";
inline constexpr K linked = "linked";
}  // namespace question_reply

namespace diff_hunk {
inline constexpr K old_start = "oldStart";
inline constexpr K new_start = "newStart";
inline constexpr K lines = "lines";
}  // namespace diff_hunk

namespace diff_line {
inline constexpr K kind = "kind";
// Either line number may be absent or null, unlike kind and text.
inline constexpr K old_no = "oldNo";
inline constexpr K new_no = "newNo";
inline constexpr K text = "text";
}  // namespace diff_line

namespace pi_todo_summary {
inline constexpr K completed = "completed";
inline constexpr K total = "total";
inline constexpr K tasks = "tasks";
}  // namespace pi_todo_summary

namespace pi_todo_task {
inline constexpr K subject = "subject";
inline constexpr K status = "status";
}  // namespace pi_todo_task

}  // namespace types::keys
