#pragma once

// The permanent delete of a Codex thread: its rows in both Codex databases, its rollout
// files and its lines in "session_index.jsonl" and "history.jsonl" go together, after a
// trash bundle holding a preview and a manifest of everything removed has been written and
// flushed. The database part is one transaction; the file part is undone step by step when
// a later step fails. The bundle is also the delete's journal: a delete that a crash cut
// short is finished or undone from it by the next hard delete, before anything else. The
// index originals are on disk before the manifest, and a bundle that is done with is first
// renamed out of recovery's sight ("removing-codex-delete-<uuid>") and only then removed,
// so recovery never meets a manifest without what it needs to act on it.
//
// Every path below the Codex home or a bundle is formed by safe_path; files are opened,
// moved and replaced through directory descriptors walked without following links, so a
// link swapped in after a check cannot redirect a change. Errors carry the trash code's
// prefix ("Codex storage: "), except the messages of the readers passed on unchanged.
// No command reaches this code; it runs on the caller's thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/source.hpp"

namespace agents::codex::trash_storage {

inline constexpr std::string_view kOutsideHome = "session is outside CODEX_HOME";
inline constexpr std::string_view kOutsideSessions =
    "session is outside Codex's session directories";
inline constexpr std::string_view kSessionNotFound = "session not found";
inline constexpr std::string_view kMissingMetadata = "missing session metadata";
inline constexpr std::string_view kMissingId = "missing session ID";
inline constexpr std::string_view kIdentityMismatch =
    "rollout identity does not match the Codex thread";
inline constexpr std::string_view kThreadIdMismatch = "thread ID mismatch";
inline constexpr std::string_view kSessionChanged =
    "session changed during deletion; retry when Codex is idle";
inline constexpr std::string_view kIndexChanged =
    "session index changed during deletion; retry when Codex is idle";
inline constexpr std::string_view kIndexChangedInRollback = "index changed during rollback";
inline constexpr std::string_view kRolloutRecreated = "rollout recreated during rollback";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kPaginated =
    "Codex manages this session in paginated storage; delete it with Codex to keep history "
    "consistent";
inline constexpr std::string_view kTrashDirName = "legacy-trash";
inline constexpr std::string_view kBundlePrefix = "codex-delete-";

// Replaces a file of a bundle: a temporary "<stem>.tmp-<uuid>" beside it, created new with
// permission bits 0600, flushed, renamed over the file. `path` is absolute.
std::expected<void, std::string> durable_write(const std::filesystem::path& path,
                                               std::string_view bytes);

// SHA-256 of a regular file's bytes (no link followed), 64 lowercase hex digits.
std::expected<std::string, std::string> hash(const std::filesystem::path& path);

// A whole index file as text; a missing file is the empty text; bytes that are not UTF-8
// fail.
std::expected<std::string, std::string> read_index(const std::filesystem::path& path);

struct IndexParts {
    std::string kept;
    std::string removed;
};
// Splits an index file's lines: a line whose JSON object has "id", "session_id" or
// "thread_id" equal to the thread id is removed, every other line (JSON or not) kept, both
// byte for byte in order.
IndexParts index_parts(std::string_view content, std::string_view thread_id);

// Deletes the thread `path` names (a rollout path or a "codex://" identity) from the Codex
// home `home` into the new bundle directory `bundle`, whose parent must exist.
std::expected<void, std::string> delete_thread(const std::filesystem::path& home,
                                               std::string_view path,
                                               const std::filesystem::path& bundle);

// Finishes or undoes every interrupted delete of the Codex home (canonical `root`) whose
// bundle lies in `trash_dir`: a bundle without manifest changed nothing and goes; one whose
// database rows are gone (or that is marked committed) is finished; any other is undone. A
// bundle of another home, or one whose manifest cannot be read, is left alone. A bundle that
// cannot be brought to either end stays, and the error names it. A bundle whose removal a
// crash cut short is removed.
std::expected<void, std::string> recover_interrupted(const std::filesystem::path& root,
                                                     const std::filesystem::path& trash_dir);

// The hard-delete slot: recovers interrupted deletes, then deletes the thread through a new
// bundle in "legacy-trash" of `data_dir` (created 0700 when missing, never through a link)
// and removes the bundle once the delete succeeded.
std::expected<void, std::string> hard_delete(const std::filesystem::path& home,
                                             const std::filesystem::path& data_dir,
                                             std::string_view path);

// What deleting the session would remove: the checked rollout file, unless the thread has
// paginated history, which Codex alone must delete.
Result<SessionStorageUnit> storage_unit(const std::filesystem::path& home, std::string_view path);

}  // namespace agents::codex::trash_storage
