#pragma once

// The one way the Codex reader talks to SQLite: a connection and a prepared statement that
// close themselves, positional parameters only (`?1`), and typed column reads that say
// when a value is NULL or of another type instead of converting it. Every Codex database
// use goes through here, so the rules below hold everywhere:
//
// - file names are never read as URIs (a relative name is anchored with "./" so that a
//   library built with URI names on cannot take "file:..." for one);
// - a read-only connection can neither write nor create the file;
// - no per-connection mutex: a connection belongs to one thread;
// - a busy time-out, so that a database the Codex CLI holds locked fails after it with the
//   library's "database is locked" instead of waiting for ever.
//
// Errors are the library's own messages.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agents::codex::sqlite {

class Connection {
  public:
    // Opens `path` with `flags` (SQLITE_OPEN_*; SQLITE_OPEN_URI is never added) and the
    // busy time-out. Errors: "cannot open" with the library's message as `open_error`,
    // and the time-out failure as the library's message alone.
    struct OpenError {
        bool at_open = true;  // false: the file opened, setting the time-out failed
        std::string message;
    };
    static std::expected<Connection, OpenError> open(const std::filesystem::path& path, int flags,
                                                     std::chrono::milliseconds busy_timeout);
    // A read-write in-memory main database with URI names on, for a connection that only
    // attaches other files: ATTACH then reads a bound "file:" URL (built by our own
    // encoder, never taken from outside) with its "?mode=" parameter.
    static std::expected<Connection, OpenError> open_memory_for_attach(
        std::chrono::milliseconds busy_timeout);

    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    std::string error_message() const;

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    // Prepares one statement of fixed text; parameters are bound, never spliced in.
    static std::expected<Statement, std::string> prepare(const Connection& connection,
                                                         std::string_view sql);

    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds a copy of `text` to `?index` (1-based).
    std::expected<void, std::string> bind_text(int index, std::string_view text);
    // Binds an integer to `?index` (1-based).
    std::expected<void, std::string> bind_integer(int index, std::int64_t value);

    // Steps to the next row: true with a row, false when there are no more.
    std::expected<bool, std::string> step();

    // The value of a column of the current row, only when it has that type: a NULL, an
    // integer asked for as text or a text asked for as integer gives nothing.
    std::optional<std::string_view> text(int column) const;
    std::optional<std::int64_t> integer(int column) const;
    bool is_null(int column) const;
    // The storage class (SQLITE_NULL, _INTEGER, _FLOAT, _TEXT, _BLOB) and the raw values of
    // a column, for copying rows as they are stored.
    int column_count() const;
    int column_type(int column) const;
    double real(int column) const;
    std::string_view bytes(int column) const;  // TEXT or BLOB bytes as stored

  private:
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

}  // namespace agents::codex::sqlite
