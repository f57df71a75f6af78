/*
 * Writes listing, search and usage records as JSON objects, one write_json overload per type, and
 * adds up token counts. Records nest, so a SessionPage or a SearchHit carries whole SessionMeta
 * objects. Key strings are spelled out apart from the struct's field names, so renaming a field
 * leaves the output unchanged, while editing a key changes what the reader must look for.
 */
#include "types/listing.hpp"

#include "types/json_fields.hpp"
#include "util/saturating.hpp"

namespace types {

using namespace fields;

void write_json(Writer& w, const SessionMeta& v) {
    w.begin_object();
    member(w, "id", v.id);
    member(w, "fileName", v.file_name);
    member(w, "path", v.path);
    member(w, "title", v.title);
    // An absent cwd, created or list rank keeps its key with null, while the absent pi counts and
    // fork origin drop theirs.
    or_null(w, "cwd", v.cwd);
    or_null(w, "created", v.created);
    member(w, "modified", v.modified);
    member(w, "size", v.size);
    member(w, "messageCount", v.message_count);
    or_omit(w, "piBranchCount", v.pi_branch_count);
    or_omit(w, "piEntryCount", v.pi_entry_count);
    or_null(w, "codexAppListRank", v.codex_app_list_rank);
    member(w, "codexAppListScanned", v.codex_app_list_scanned);
    member(w, "codexAppFirstPageSize", v.codex_app_first_page_size);
    member(w, "codexAppFirstPagePosition", v.codex_app_first_page_position);
    member(w, "codexInternal", v.codex_internal);
    member(w, "codexArchived", v.codex_archived);
    or_omit(w, "codexForkedFrom", v.codex_forked_from);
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
    or_omit(w, "parentDirName", v.parent_dir_name);
    or_omit(w, "worktreeName", v.worktree_name);
    w.end_object();
}

void write_json(Writer& w, const SessionPage& v) {
    w.begin_object();
    // Written as stored, not taken from the list's length: a total of 300 can stand beside 20
    // sessions.
    member(w, "total", v.total);
    list(w, "sessions", v.sessions);
    w.end_object();
}

void write_json(Writer& w, const SearchHit& v) {
    w.begin_object();
    member(w, "projectKey", v.project_key);
    member(w, "projectDisplay", v.project_display);
    member(w, "session", v.session);
    member(w, "matchedField", v.matched_field);
    member(w, "snippet", v.snippet);
    // Index 0 is a real position, so a hit without an index needs null rather than 0.
    or_null(w, "matchMsgIndex", v.match_msg_index);
    or_null(w, "matchMsgUuid", v.match_msg_uuid);
    or_omit(w, "piLeafId", v.pi_leaf_id);
    w.end_object();
}

void write_json(Writer& w, const UsageSummary& v) {
    w.begin_object();
    member(w, "inputTokens", v.input_tokens);
    member(w, "outputTokens", v.output_tokens);
    member(w, "cacheCreationInputTokens", v.cache_creation_input_tokens);
    member(w, "cacheCreation1hInputTokens", v.cache_creation_1h_input_tokens);
    member(w, "cacheReadInputTokens", v.cache_read_input_tokens);
    member(w, "reasoningOutputTokens", v.reasoning_output_tokens);
    // Not summed here: after add_counts the caller must set the total itself, or the old one is
    // written.
    member(w, "total", v.total);
    w.end_object();
}

// Each count is read before it is written and touches no other, so passing one record as both
// arguments doubles it. A count 5 below the 64-bit limit plus 10 stops at the limit.
void add_counts(UsageSummary& into, const UsageSummary& from) {
    using util::saturating_add;
    into.input_tokens = saturating_add(into.input_tokens, from.input_tokens);
    into.output_tokens = saturating_add(into.output_tokens, from.output_tokens);
    into.cache_creation_input_tokens =
        saturating_add(into.cache_creation_input_tokens, from.cache_creation_input_tokens);
    into.cache_creation_1h_input_tokens =
        saturating_add(into.cache_creation_1h_input_tokens, from.cache_creation_1h_input_tokens);
    into.cache_read_input_tokens =
        saturating_add(into.cache_read_input_tokens, from.cache_read_input_tokens);
    into.reasoning_output_tokens =
        saturating_add(into.reasoning_output_tokens, from.reasoning_output_tokens);
}

}  // namespace types
