#pragma once

// The rows of one Codex thread in the Codex CLI's own databases, for its delete: the newest
// state and paginated-history databases attached read-write on one connection, the tables
// with a thread key column found from the schema, their rows copied cell by cell as stored,
// and removed again by the same filter inside the delete's transaction. Table and column
// names come from the databases and enter SQL only through `quote`; the thread id only as
// the bound ?1. Errors are the library's messages (or the texts below) without the trash
// code's prefix, which the delete adds. The connection belongs to one thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/sqlite.hpp"
#include "agents/codex/trash_bundle.hpp"

namespace agents::codex::trash_storage {

inline constexpr std::string_view kInvalidDatabasePath = "invalid database path";
inline constexpr std::string_view kMissingDatabase = "missing database in bundle";

// The file names of the newest state database and then the newest paginated-history
// database directly in the (canonical) Codex home; either may be absent.
std::vector<std::string> database_names(const std::filesystem::path& root);

// An absolute path as a "file:" URL with an empty host, every byte outside the plain set of
// a path component percent-encoded (upper-case hex); kInvalidDatabasePath when relative.
std::expected<std::string, std::string> file_url(const std::filesystem::path& path);

// An in-memory connection (busy time-out 3 s, foreign keys on) with database i of `names`
// attached read-write as "db{i}"; a missing file fails the attach.
std::expected<sqlite::Connection, std::string> connect(const std::filesystem::path& root,
                                                       const std::vector<std::string>& names);

// Runs one statement that returns no rows of interest.
std::expected<void, std::string> exec(const sqlite::Connection& connection, std::string_view sql);

// An identifier in double quotes, inner double quotes doubled.
std::string quote(std::string_view identifier);

// "k1" = ?1 OR "k2" = ?1 ...
std::string scope(const std::vector<std::string>& keys);

// The key columns of a table, in column order: "thread_id", "child_thread_id",
// "parent_thread_id" anywhere, and "id" in the table named exactly "threads".
std::vector<std::string> key_columns(std::string_view table,
                                     const std::vector<std::string>& columns);

// Every table of the attached databases that has a key column, with the thread's rows.
std::expected<std::vector<Table>, std::string> tables(const sqlite::Connection& connection,
                                                      const std::vector<std::string>& names,
                                                      std::string_view thread_id);

// Deletes, table by table in the manifest's order, the rows the manifest's filters select.
std::expected<void, std::string> remove_rows(const sqlite::Connection& connection,
                                             const Bundle& bundle);

// How many rows of the thread a table of the manifest holds now.
std::expected<std::int64_t, std::string> count_rows(const sqlite::Connection& connection,
                                                    const Bundle& bundle, const Table& table);

}  // namespace agents::codex::trash_storage
