/*
 * Writes the transcript, listing and statistics types as JSON by streaming them field by field
 * into a Writer. Each type has a write_json overload that opens an object or array, emits its
 * fields and closes it again. The helpers at the top hold the rules for absent values and pass
 * each field to a `value` overload, which writes a scalar directly or calls write_json for a
 * nested type. The calls therefore follow the nesting of the data, and the order of the statements
 * is the order of the keys in the output. Nothing is computed here: totals, counts and rates go
 * out as stored.
 */
#include "types/json.hpp"

#include <type_traits>
#include <variant>

#include "types/json_keys.hpp"

namespace types {
namespace {

// Inlined so that each key is a constant of known length at its call site.
#define FW_INLINE [[gnu::always_inline]] inline

// The scalar overloads win over the template below when the type matches exactly. A type without
// its own overload goes to the template rather than being converted, so a new scalar type needs a
// line here.
FW_INLINE void value(Writer& w, const std::string& v) {
    w.string(v);
}
FW_INLINE void value(Writer& w, bool v) {
    w.boolean(v);
}
FW_INLINE void value(Writer& w, std::uint64_t v) {
    w.unsigned_integer(v);
}
// Needed although the 64-bit overload could hold the number: without it a 32-bit value would match
// the template exactly and look for a write_json of its own.
FW_INLINE void value(Writer& w, std::uint32_t v) {
    w.unsigned_integer(v);
}
FW_INLINE void value(Writer& w, std::int64_t v) {
    w.integer(v);
}
FW_INLINE void value(Writer& w, double v) {
    w.floating(v);
}
// The call depends on T, so the write_json for that type is chosen when the template is
// instantiated; this is how objects nest.
template <class T>
void value(Writer& w, const T& v) {
    write_json(w, v);
}

// For fields that always have a value: the key is written without a test, and the value must
// follow it directly.
template <class T>
FW_INLINE void member(Writer& w, std::string_view key, const T& v) {
    w.key(key);
    value(w, v);
}

// Null rule: an absent value is written as null.
template <class T>
FW_INLINE void or_null(Writer& w, std::string_view key, const std::optional<T>& v) {
    // The key goes out in both cases, so a reader finds the field in every object of the type.
    w.key(key);
    if (v)
        value(w, *v);
    else
        w.null();
}

// Omit rule: an absent value writes no key.
template <class T>
FW_INLINE void or_omit(Writer& w, std::string_view key, const std::optional<T>& v) {
    // Tested before the key is written, since a key without a value would break the object. The
    // test asks whether a value is present, not whether it is true: a present 0 or false still
    // gets its key.
    if (v) {
        w.key(key);
        value(w, *v);
    }
}

// An empty vector gives an empty array, not null and not a missing key. Items go through `value`,
// so strings and nested types both work.
template <class T>
FW_INLINE void list(Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const T& item : items) value(w, item);
    w.end_array();
}

// Large transcripts are far bigger than the caches and their strings live in
// separate heap blocks: asking for all of a message's text up front lets
// those memory reads overlap instead of stalling one after another.
FW_INLINE void prefetch_text(const std::string& s) {
    // Common standard libraries keep strings of up to 15 characters inside the string object
    // itself, so there is no separate heap block to ask for. The prefetch is a hint for the start
    // of the text and changes nothing in the output.
    if (s.size() >= 16) __builtin_prefetch(s.data());
}
// An empty optional has no string to look into, hence the test first.
FW_INLINE void prefetch_text(const std::optional<std::string>& s) {
    if (s) prefetch_text(*s);
}

// Covers a selection of the strings written later; a field left out here is still written
// correctly, it is just loaded when its turn comes.
void prefetch_message(const Msg& v) {
    prefetch_text(v.msg_id);
    prefetch_text(v.uuid);
    prefetch_text(v.timestamp);
    prefetch_text(v.model);
    prefetch_text(v.parent_uuid);
    if (v.source_locator) {
        // The visitor is generic, so each kind of locator must have a string member `path`.
        std::visit([](const auto& loc) { prefetch_text(loc.path); }, *v.source_locator);
    }
    // Walking the blocks also brings in the block objects, which have to be read to find where
    // their strings are.
    for (const Block& b : v.blocks) {
        prefetch_text(b.text);
        prefetch_text(b.tool_input);
        prefetch_text(b.tool_id);
        prefetch_text(b.file_path);
    }
}

}  // namespace

// ---- Transcript ----

void write_json(Writer& w, const QuestionReply& v) {
    namespace k = keys::question_reply;
    // None of these fields is optional here, so all six keys are present in each reply.
    w.begin_object();
    member(w, k::tool_name, v.tool_name);
    member(w, k::call_id, v.call_id);
    member(w, k::index, v.index);
    member(w, k::question, v.question);
    member(w, k::answer, v.answer);
    member(w, k::linked, v.linked);
    w.end_object();
}

void write_json(Writer& w, const DiffLine& v) {
    namespace k = keys::diff_line;
    w.begin_object();
    member(w, k::kind, v.kind);
    // A line without a number on one side gets null there, so both keys are present for each line
    // of a diff.
    or_null(w, k::old_no, v.old_no);
    or_null(w, k::new_no, v.new_no);
    member(w, k::text, v.text);
    w.end_object();
}

void write_json(Writer& w, const DiffHunk& v) {
    namespace k = keys::diff_hunk;
    // The start numbers are written once per hunk; the lines follow as nested objects in stored
    // order.
    w.begin_object();
    member(w, k::old_start, v.old_start);
    member(w, k::new_start, v.new_start);
    list(w, k::lines, v.lines);
    w.end_object();
}

// The subject and status are both written without a test, so a task always has the same two keys.
void write_json(Writer& w, const PiTodoTask& v) {
    namespace k = keys::pi_todo_task;
    w.begin_object();
    member(w, k::subject, v.subject);
    member(w, k::status, v.status);
    w.end_object();
}

void write_json(Writer& w, const PiTodoSummary& v) {
    namespace k = keys::pi_todo_summary;
    w.begin_object();
    // Both numbers are taken from the summary as stored and not counted from `tasks`, so whoever
    // fills it must keep them in step.
    member(w, k::completed, v.completed);
    member(w, k::total, v.total);
    list(w, k::tasks, v.tasks);
    w.end_object();
}

void write_json(Writer& w, const TranscriptLocator& v) {
    namespace k = keys::locator;
    // The variant is flattened: its fields sit in the same object as the "kind" entry, which comes
    // first and tells a reader which fields to expect.
    w.begin_object();
    std::visit(
        [&w](const auto& loc) {
            using L = std::decay_t<decltype(loc)>;
            // Must be `if constexpr`, since each branch names members the other locator types need
            // not have and would otherwise not compile for them.
            if constexpr (std::is_same_v<L, CodexProjectionLocator>) {
                w.key(k::kind);
                w.string(k::kind_codex_projection);
                member(w, k::path, loc.path);
                member(w, k::thread_id, loc.thread_id);
                or_omit(w, k::turn_id, loc.turn_id);
                member(w, k::item_id, loc.item_id);
                member(w, k::ordinal, loc.ordinal);
            } else {
                w.key(k::kind);
                // This branch takes every alternative but the projection one. A further
                // alternative with `path` and `line` would compile and get the zstd name, so it
                // needs a case of its own.
                w.string(std::is_same_v<L, JsonlLocator> ? k::kind_jsonl : k::kind_zstd_jsonl);
                member(w, k::path, loc.path);
                member(w, k::line, loc.line);
            }
        },
        v);
    w.end_object();
}

// Mixes both rules for absent values: fields written with or_null appear in each block, if need be
// as null, while those written with or_omit appear just where they are set. Moving a field from
// one helper to the other changes what readers of the JSON see.
void write_json(Writer& w, const Block& v) {
    namespace k = keys::block;
    w.begin_object();
    member(w, k::block_id, v.block_id);
    member(w, k::kind, v.kind);
    or_null(w, k::text, v.text);
    or_null(w, k::tool_name, v.tool_name);
    or_null(w, k::tool_input, v.tool_input);
    or_null(w, k::tool_id, v.tool_id);
    or_omit(w, k::code_mode_parent_id, v.code_mode_parent_id);
    or_omit(w, k::exit_code, v.exit_code);
    or_omit(w, k::mcp_service, v.mcp_service);
    or_omit(w, k::mcp_app, v.mcp_app);
    or_omit(w, k::question_reply, v.question_reply);
    or_omit(w, k::thinking_unavailable, v.thinking_unavailable);
    or_omit(w, k::agent_author, v.agent_author);
    or_omit(w, k::agent_activity, v.agent_activity);
    // This list is a plain vector, not an optional, so the omit rule is spelled out: no children,
    // no key.
    if (!v.child_thread_ids.empty()) list(w, k::child_thread_ids, v.child_thread_ids);
    member(w, k::is_error, v.is_error);
    or_null(w, k::file_path, v.file_path);
    or_omit(w, k::file_change_type, v.file_change_type);
    or_omit(w, k::is_dir, v.is_dir);
    or_null(w, k::diff, v.diff);
    or_null(w, k::image_src, v.image_src);
    or_omit(w, k::image_unavailable, v.image_unavailable);
    or_omit(w, k::inline_placeholder, v.inline_placeholder);
    or_omit(w, k::pi_todo_summary, v.pi_todo_summary);
    w.end_object();
}

void write_json(Writer& w, const Msg& v) {
    namespace k = keys::msg;
    // Done before the first write, so the loads can run while the earlier fields are being
    // written.
    prefetch_message(v);
    w.begin_object();
    member(w, k::msg_id, v.msg_id);
    or_null(w, k::uuid, v.uuid);
    member(w, k::role, v.role);
    or_null(w, k::timestamp, v.timestamp);
    or_null(w, k::model, v.model);
    or_omit(w, k::turn_id, v.turn_id);
    // Left out when absent, whereas an absent `uuid` above is written as null.
    or_omit(w, k::parent_uuid, v.parent_uuid);
    or_omit(w, k::phase, v.phase);
    or_omit(w, k::source_locator, v.source_locator);
    member(w, k::sidechain, v.sidechain);
    // Each block goes through the Block overload above; a message without blocks still has an
    // empty array.
    list(w, k::blocks, v.blocks);
    or_omit(w, k::meta_kind, v.meta_kind);
    w.end_object();
}

// The digest becomes an array of numbers from 0 to 255, not a hex string: a byte 0xff is written
// as 255.
void write_json(Writer& w, const util::Sha256Digest& v) {
    w.begin_array();
    for (std::uint8_t byte : v) w.unsigned_integer(byte);
    w.end_array();
}

void write_json(Writer& w, const SessionTranscript& v) {
    w.begin_object();
    // The version stands ahead of the messages, so a reader going through the text in order meets
    // it first. From here on the keys are literals instead of constants from json_keys.hpp.
    w.key("schemaVersion");
    w.unsigned_integer(v.schema_version);
    member(w, "agent", v.agent);
    member(w, "path", v.path);
    // Messages are written one at a time, and each asks for its own strings just before it is
    // written.
    list(w, "messages", v.messages);
    or_omit(w, "watchDigest", v.watch_digest);
    or_omit(w, "matchedMessageCount", v.matched_message_count);
    w.end_object();
}

// ---- Listing and search ----

void write_json(Writer& w, const SessionMeta& v) {
    w.begin_object();
    member(w, "id", v.id);
    member(w, "fileName", v.file_name);
    member(w, "path", v.path);
    member(w, "title", v.title);
    // An unknown directory or creation time is null, while the two Pi counts below are left out
    // when absent.
    or_null(w, "cwd", v.cwd);
    or_null(w, "created", v.created);
    member(w, "modified", v.modified);
    member(w, "size", v.size);
    member(w, "messageCount", v.message_count);
    or_omit(w, "piBranchCount", v.pi_branch_count);
    or_omit(w, "piEntryCount", v.pi_entry_count);
    // Null when there is no rank; the four Codex fields after it are written for each session.
    or_null(w, "codexAppListRank", v.codex_app_list_rank);
    member(w, "codexAppListScanned", v.codex_app_list_scanned);
    member(w, "codexAppFirstPageSize", v.codex_app_first_page_size);
    member(w, "codexAppFirstPagePosition", v.codex_app_first_page_position);
    member(w, "codexInternal", v.codex_internal);
    member(w, "codexArchived", v.codex_archived);
    w.end_object();
}

void write_json(Writer& w, const ProjectInfo& v) {
    w.begin_object();
    member(w, "dirName", v.dir_name);
    member(w, "displayPath", v.display_path);
    member(w, "sessionCount", v.session_count);
    member(w, "lastModified", v.last_modified);
    member(w, "exists", v.exists);
    member(w, "bookmarked", v.bookmarked);
    // Both worktree fields follow the omit rule separately, so one can appear without the other.
    or_omit(w, "parentDirName", v.parent_dir_name);
    or_omit(w, "worktreeName", v.worktree_name);
    w.end_object();
}

void write_json(Writer& w, const SessionPage& v) {
    w.begin_object();
    // Stored apart from the list and not derived from its length, so the two can differ when the
    // page holds part of the sessions.
    member(w, "total", v.total);
    list(w, "sessions", v.sessions);
    w.end_object();
}

void write_json(Writer& w, const SearchHit& v) {
    w.begin_object();
    member(w, "projectKey", v.project_key);
    member(w, "projectDisplay", v.project_display);
    // The whole SessionMeta object is nested here, with its own rules for absent values.
    member(w, "session", v.session);
    member(w, "matchedField", v.matched_field);
    member(w, "snippet", v.snippet);
    // The index and uuid of the matching message are null when absent, each on its own; the leaf
    // id is left out instead.
    or_null(w, "matchMsgIndex", v.match_msg_index);
    or_null(w, "matchMsgUuid", v.match_msg_uuid);
    or_omit(w, "piLeafId", v.pi_leaf_id);
    w.end_object();
}

// All counters are written without a test, so a zero shows as 0 and cannot be told from a value
// that was not reported; ObservedUsage below keeps that difference.
void write_json(Writer& w, const UsageSummary& v) {
    w.begin_object();
    member(w, "inputTokens", v.input_tokens);
    member(w, "outputTokens", v.output_tokens);
    member(w, "cacheCreationInputTokens", v.cache_creation_input_tokens);
    member(w, "cacheCreation1hInputTokens", v.cache_creation_1h_input_tokens);
    member(w, "cacheReadInputTokens", v.cache_read_input_tokens);
    member(w, "reasoningOutputTokens", v.reasoning_output_tokens);
    member(w, "total", v.total);
    w.end_object();
}

// ---- Statistics ----

void write_json(Writer& w, const ObservedUsage& v) {
    // The one-hour cache-creation counter stays in memory; cache read comes
    // before cache creation here, unlike UsageSummary.
    w.begin_object();
    // Null means that no number is known, which is not the same as 0.
    or_null(w, "inputTokens", v.input);
    or_null(w, "outputTokens", v.output);
    or_null(w, "cacheReadInputTokens", v.cache_read);
    or_null(w, "cacheCreationInputTokens", v.cache_creation);
    or_null(w, "reasoningOutputTokens", v.reasoning);
    or_null(w, "total", v.total);
    w.end_object();
}

// Plain counters, with zeros written out, so a reader can rely on all six keys.
void write_json(Writer& w, const UsageCoverage& v) {
    w.begin_object();
    member(w, "reportedCalls", v.reported_calls);
    member(w, "missingCalls", v.missing_calls);
    member(w, "partialCalls", v.partial_calls);
    member(w, "unknownDateCalls", v.unknown_date_calls);
    member(w, "skippedSources", v.skipped_sources);
    member(w, "skippedFiles", v.skipped_files);
    w.end_object();
}

void write_json(Writer& w, const ProjectStats& v) {
    w.begin_object();
    member(w, "agent", v.agent);
    member(w, "dirName", v.dir_name);
    member(w, "displayPath", v.display_path);
    member(w, "sessionCount", v.session_count);
    member(w, "messageCount", v.message_count);
    member(w, "callCount", v.call_count);
    member(w, "usage", v.usage);
    // The cost and the two counts after it are passed on side by side; nothing here adjusts the
    // cost for calls counted as unpriced or estimated.
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    member(w, "lastModified", v.last_modified);
    w.end_object();
}

void write_json(Writer& w, const DailyActivity& v) {
    w.begin_object();
    member(w, "date", v.date);
    member(w, "sessionCount", v.session_count);
    member(w, "messageCount", v.message_count);
    member(w, "callCount", v.call_count);
    // A day has `tokens` where the project, session and model rows have `usage`.
    member(w, "tokens", v.tokens);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    w.end_object();
}

// Identifies the session by agent, id and path together and repeats its title and project, so a
// row can be shown without looking the session up.
void write_json(Writer& w, const SessionStat& v) {
    w.begin_object();
    member(w, "agent", v.agent);
    member(w, "sessionId", v.session_id);
    member(w, "path", v.path);
    member(w, "projectDisplay", v.project_display);
    member(w, "title", v.title);
    member(w, "lastModified", v.last_modified);
    member(w, "callCount", v.call_count);
    member(w, "usage", v.usage);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    w.end_object();
}

void write_json(Writer& w, const ModelStat& v) {
    w.begin_object();
    member(w, "model", v.model);
    member(w, "label", v.label);
    member(w, "callCount", v.call_count);
    member(w, "usage", v.usage);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    // Passed on as stored and not worked out from the usage above it.
    member(w, "cacheHitRate", v.cache_hit_rate);
    w.end_object();
}

// A bare pair whose name has no meaning of its own; the key of the list that holds it says what is
// counted.
void write_json(Writer& w, const NamedCount& v) {
    w.begin_object();
    member(w, "name", v.name);
    member(w, "count", v.count);
    w.end_object();
}

// Unlike the other statistics rows with a cost, this one also has a turn count and carries neither
// usage nor tokens.
void write_json(Writer& w, const ActivityStat& v) {
    w.begin_object();
    member(w, "key", v.key);
    member(w, "turnCount", v.turn_count);
    member(w, "callCount", v.call_count);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    w.end_object();
}

// Gathers all the statistics in one object: first the overall figures, then the breakdown lists.
void write_json(Writer& w, const AgentStats& v) {
    w.begin_object();
    member(w, "scope", v.scope);
    member(w, "sessionCount", v.session_count);
    member(w, "messageCount", v.message_count);
    member(w, "callCount", v.call_count);
    member(w, "daysActive", v.days_active);
    member(w, "usage", v.usage);
    member(w, "observedUsage", v.observed_usage);
    // The one field of this object that can be missing; the others are always written.
    or_omit(w, "sessionDurationMs", v.session_duration_ms);
    member(w, "usageCoverage", v.usage_coverage);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    member(w, "recordedCallCount", v.recorded_call_count);
    member(w, "catalogCallCount", v.catalog_call_count);
    member(w, "cacheHitRate", v.cache_hit_rate);
    // The breakdowns keep the order of their vectors, so any sorting must be done before this
    // call. Empty ones are written as empty arrays.
    list(w, "projects", v.projects);
    list(w, "dailyActivity", v.daily_activity);
    list(w, "topSessions", v.top_sessions);
    list(w, "byModel", v.by_model);
    list(w, "byTool", v.by_tool);
    list(w, "byShell", v.by_shell);
    list(w, "byMcp", v.by_mcp);
    list(w, "byMcpTool", v.by_mcp_tool);
    list(w, "byActivity", v.by_activity);
    w.end_object();
}

// Progress, result and error objects all start with the request id, by which a receiver can match
// them to its request. None of them names its own kind, so the receiver must tell them apart by
// their other keys or by the way they arrive.
void write_json(Writer& w, const StatsProgress& v) {
    w.begin_object();
    member(w, "requestId", v.request_id);
    member(w, "processed", v.processed);
    member(w, "total", v.total);
    member(w, "partial", v.partial);
    w.end_object();
}

void write_json(Writer& w, const StatsDone& v) {
    w.begin_object();
    member(w, "requestId", v.request_id);
    // Nests the complete statistics object, so this can be by far the largest of the three.
    member(w, "stats", v.stats);
    w.end_object();
}

// Carries no statistics, not even partial ones, just the error.
void write_json(Writer& w, const StatsError& v) {
    w.begin_object();
    member(w, "requestId", v.request_id);
    member(w, "error", v.error);
    w.end_object();
}

}  // namespace types
