/*
 * Wraps SQLite's C handles in objects that close them and turns result codes into `std::expected`
 * errors carrying text. A `Connection` owns its database handle; a `Statement` owns its prepared
 * statement but only borrows the database handle, to fetch error messages. Use runs in one
 * direction: open, prepare, bind, step, then read the columns of the current row. Nothing here
 * resets a statement, so bindings belong before the first step.
 */
#include "agents/codex/sqlite.hpp"

#include <utility>

namespace agents::codex::sqlite {

namespace {

// Prefers the connection's own message, which says more than the generic text for `code`. The
// fallback serves a null handle, which a failed open can leave. The result is a copy, so it
// outlives the handle.
std::string message_of(sqlite3* db, int code) {
    if (db != nullptr) {
        const char* text = sqlite3_errmsg(db);
        if (text != nullptr && *text != '\0') return text;
    }
    return sqlite3_errstr(code);
}

}  // namespace

std::expected<Connection, Connection::OpenError> Connection::open(
    const std::filesystem::path& path, int flags, std::chrono::milliseconds busy_timeout) {
    std::string name = path.native();
    // `c_str()` would end at the NUL, so "a\0b" would open "a" instead.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(OpenError{true, "file name contains a NUL byte"});
    }
    // The prefix also disarms SQLite's special names: ":memory:" becomes the file "./:memory:",
    // and an empty name becomes "./" rather than a temporary database.
    if (name.empty() || name.front() != '/') name.insert(0, "./");
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags & ~SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle that needs closing, and the message must be
        // copied out before that.
        std::string message = message_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(OpenError{true, std::move(message)});
    }
    // From here the object owns the handle, so the early return below closes it too.
    Connection connection(db);
    const int busy = sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    if (busy != SQLITE_OK) return std::unexpected(OpenError{false, message_of(db, busy)});
    return connection;
}

std::expected<Connection, Connection::OpenError> Connection::open_memory_for_attach(
    std::chrono::milliseconds busy_timeout) {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(":memory:", &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = message_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(OpenError{true, std::move(message)});
    }
    Connection connection(db);
    const int busy = sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    if (busy != SQLITE_OK) return std::unexpected(OpenError{false, message_of(db, busy)});
    return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test, self-assignment would close the handle and then keep the closed pointer.
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    // A moved-from object holds null, which SQLite ignores. With statements still unfinalised,
    // `sqlite3_close_v2` puts off the real close until the last one goes.
    sqlite3_close_v2(db_);
}

std::string Connection::error_message() const {
    return message_of(db_, sqlite3_errcode(db_));
}

std::expected<Statement, std::string> Statement::prepare(const Connection& connection,
                                                         std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so `sql` needs no terminating NUL. Text after the first statement is
    // ignored, as the tail pointer is null.
    const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(message_of(connection.handle(), rc));
    }
    return Statement(stmt, connection.handle());
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

std::expected<void, std::string> Statement::bind_text(int index, std::string_view text) {
    const int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
    return {};
}

std::expected<void, std::string> Statement::bind_integer(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
    return {};
}

std::expected<bool, std::string> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Stop stepping after false: a further step would make SQLite run the statement again from the
    // start.
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(message_of(db_, rc));
}

std::optional<std::string_view> Statement::text(int column) const {
    // The type is tested before the read because `sqlite3_column_text` converts: an integer 42
    // would come back as "42". The returned view points into SQLite's memory and lasts only until
    // the next step or the statement's end.
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    if (bytes == nullptr) return std::string_view();
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::integer(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

int Statement::column_type(int column) const {
    return sqlite3_column_type(stmt_, column);
}

double Statement::real(int column) const {
    // Unlike `integer`, this converts: 3 gives 3.0 and NULL gives 0.0, so check `column_type`
    // first.
    return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::bytes(int column) const {
    // The pointer first, then the size: the size of the form the pointer was fetched in.
    const void* data = sqlite3_column_type(stmt_, column) == SQLITE_BLOB
                           ? sqlite3_column_blob(stmt_, column)
                           : static_cast<const void*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // A zero-length BLOB has a null pointer, so it looks the same as NULL here; `is_null` tells
    // them apart.
    if (data == nullptr || size <= 0) return {};
    return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace agents::codex::sqlite
