#pragma once

// Renaming a Codex thread the way the Codex CLI records a name: a "thread_name_updated"
// event appended to the thread's rollout, the title index "session_index.jsonl" rewritten
// to hold exactly one current entry for the thread, and the thread's title in the state
// database.
//
// The three changes stand or fall together. The database update runs first inside a
// transaction that stays open until the end; then the event is appended; then the index
// is replaced durably, after checking that nobody changed it since it was read; only then
// is the transaction committed. A failure undoes what was done before it: the index is
// put back only while it still holds what this rename wrote, and the event is cut off only
// while the rollout still ends with it. A crash at any point leaves each file either as it
// was or as the rename wrote it.

#include <expected>
#include <string>
#include <string_view>

namespace agents::codex {

// The message when the title index changed while a rename was writing it.
inline constexpr std::string_view kIndexChanged =
    "session_index.jsonl changed during the rename; try again";

// The check before anything modifies a session: an existing plain ".jsonl" file.
std::expected<void, std::string> validate_session_path(std::string_view path);

std::expected<void, std::string> rename_session(std::string_view path, std::string_view name);

}  // namespace agents::codex
