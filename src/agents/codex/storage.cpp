/*
 * Finds and reads what Codex keeps under its home: rollout files, plain or zstd-compressed, and
 * two numbered SQLite databases. For a rollout, `rollout_path` settles which file exists,
 * `open_exact_rollout` opens and checks it, and `open_rollout_fd` builds the reader that hands out
 * lines. For a database, `newest_db` picks the file, `open_readonly` opens it, and `columns` tells
 * the queries which fields this schema has. A database that is not found counts as no data, while
 * one that cannot be read is an error.
 */
#include "agents/codex/storage.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <system_error>

#include "history/roots.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace agents::codex::storage {

namespace {

constexpr std::string_view kScheme = "codex://";
constexpr std::string_view kCompressedSuffix = ".jsonl.zst";
constexpr std::chrono::milliseconds kBusyTimeout{1500};

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// `stat` follows symbolic links, so a link to a regular file counts. A failing `stat` simply means
// no.
bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IoError os_error(int err) {
    return IoError{err, util::os_error_text(err)};
}

// The number part of a database name: ASCII digits with at most one leading "+", fitting
// in 64 bits.
std::optional<std::uint64_t> db_number(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. The limit is 18446744073709551615: after
        // 1844674407370955161 a digit 5 still fits, as (max - 5) / 10 equals that value, while a 6
        // lowers the bound by one and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Compares text only, so both arguments must already be canonical. Demanding a "/" right after the
// root keeps "/a/bc" from counting as under "/a/b"; the root "/" needs its own case because it
// already ends in the separator. A path is not under itself.
bool lies_under(const std::string& path, const std::string& root) {
    if (root == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string lossy(std::string_view text) {
    return util::is_valid_utf8(text) ? std::string(text) : util::utf8_lossy(text);
}

}  // namespace

fs::path codex_home() {
    // source_root("codex") cannot fail; it is the one rule for the home.
    return *history::source_root("codex");
}

std::expected<std::string_view, std::string> virtual_id(std::string_view path) {
    if (path.size() <= kScheme.size() || !path.starts_with(kScheme)) {
        return std::unexpected(std::string(kInvalidHistoryPath));
    }
    const std::string_view id = path.substr(kScheme.size());
    if (id.size() > 128) return std::unexpected(std::string(kInvalidHistoryPath));
    for (char c : id) {
        if (!is_id_char(c)) return std::unexpected(std::string(kInvalidHistoryPath));
    }
    return id;
}

bool is_compressed(const fs::path& path) {
    return path.native().ends_with(kCompressedSuffix);
}

// Either spelling finds either file, the uncompressed one first: asked for "a.jsonl.zst", it tries
// "a.jsonl" and then "a.jsonl.zst". The name returned is the one that exists, so its suffix tells
// whether to decompress.
std::optional<fs::path> rollout_path(const fs::path& path) {
    fs::path candidate = path;
    if (is_compressed(path)) {
        const std::string& text = path.native();
        candidate = fs::path(text.substr(0, text.size() - 4));  // drop ".zst"
    }
    if (is_plain_file(candidate)) return candidate;
    fs::path twin = fs::path(candidate.native() + ".zst");
    if (is_plain_file(twin)) return twin;
    return std::nullopt;
}

// Takes over `fd`, which the destructor closes. `lines_` picks its source by testing the member
// `zstd_`, the parameter having been moved from, so `zstd_` must be initialised before it.
RolloutReader::RolloutReader(int fd, std::unique_ptr<util::ZstdSource> zstd,
                             std::uint64_t size_hint)
    : fd_(fd),
      file_source_(fd),
      zstd_(std::move(zstd)),
      lines_(zstd_ ? static_cast<util::ByteSource&>(*zstd_)
                   : static_cast<util::ByteSource&>(file_source_),
             size_hint) {}

RolloutReader::~RolloutReader() {
    ::close(fd_);
}

std::optional<RolloutLine> RolloutReader::next() {
    std::string_view text;
    // Empty lines (an over-long line among them) say nothing to any reader: they are passed
    // over here, where a run of millions of them costs a few nanoseconds each.
    do {
        auto line = lines_.next();
        if (!line) {
            // The end of the file and a read failure both return nothing; only a failure sets
            // `error_`, so callers must look at it after the last line.
            if (lines_.failed()) error_ = lines_.error();
            return std::nullopt;
        }
        text = *line;
        // Done before the emptiness test, so a line holding only "\r" is passed over as well.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    } while (text.empty());
    // With `check_utf8_` off, `valid` is true without the bytes having been looked at.
    const bool valid = !check_utf8_ || simdjson::validate_utf8(text.data(), text.size());
    return RolloutLine{text, lines_.line_number(), valid};
}

std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout(const fs::path& path) {
    auto found = rollout_path(path);
    if (!found) return std::unexpected(IoError{ENOENT, std::string(kRolloutNotFound)});
    return open_exact_rollout(*found);
}

// Opens exactly this name, without trying the plain or compressed twin; the suffix alone decides
// whether to decompress.
std::expected<std::unique_ptr<RolloutReader>, IoError> open_exact_rollout(const fs::path& path) {
    // Non-blocking, so that a FIFO carrying a rollout's name cannot stall the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // `close` may overwrite `errno`, so it is saved first.
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    // Checks the opened descriptor, not the path, so the answer is about the file that will be
    // read. Opening a directory read-only succeeds, hence the explicit `EISDIR`.
    if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? os_error(EISDIR)
                                                   : IoError{EINVAL, "not a regular file"});
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return open_rollout_fd(util::UniqueFd(fd), is_compressed(path));
}

std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout_fd(util::UniqueFd fd,
                                                                       bool compressed) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::unique_ptr<util::ZstdSource> zstd;
    // Starting size for the line buffer. A compressed file gets eight times its size, capped at
    // `kChunk`: 1000 bytes ask for 8000 if the cap allows. Comparing with `kChunk / 8` first keeps
    // the product within the cap.
    std::uint64_t hint = size;
    if (compressed) {
        auto source = util::ZstdSource::open(fd.get());
        if (!source) return std::unexpected(IoError{EIO, std::move(source.error())});
        zstd = std::move(*source);
        // Decompressed text is several times the file; the buffer grows when it must.
        hint = size > util::LineReader::kChunk / 8 ? util::LineReader::kChunk : size * 8;
    }
    // `release` hands the descriptor to the reader; until then `fd` closes it on each error
    // return. The number stays the same, so the zstd source opened on it still reads the right
    // file.
    return std::unique_ptr<RolloutReader>(new RolloutReader(fd.release(), std::move(zstd), hint));
}

// For compressed rollouts only: decompression picks up at `at` instead of the start. The buffer
// hint is a full chunk, as the file's size says nothing of how much text remains.
std::expected<std::unique_ptr<RolloutReader>, IoError> resume_rollout_fd(
    util::UniqueFd fd, const util::ZstdSource::Place& at) {
    auto source = util::ZstdSource::resume(fd.get(), at);
    if (!source) return std::unexpected(IoError{EIO, std::move(source.error())});
    return std::unique_ptr<RolloutReader>(
        new RolloutReader(fd.release(), std::move(*source), util::LineReader::kChunk));
}

// --- Databases ---------------------------------------------------------------------------

std::optional<fs::path> newest_db(const fs::path& home, std::string_view prefix) {
    std::error_code ec;
    // Both sides of the `lies_under` test are resolved, so a home reached through a link still
    // matches its own files, while an entry linking out of the home is dropped.
    const fs::path canonical_home = fs::canonical(home, ec);
    if (ec) return std::nullopt;
    fs::directory_iterator it(home, ec);
    if (ec) return std::nullopt;
    std::optional<std::uint64_t> best_number;
    std::optional<fs::path> best_name;
    // An error while listing ends the scan without throwing, and the best name found so far is
    // used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path name = it->path().filename();
        const std::string text = lossy(name.native());
        constexpr std::string_view kSuffix = ".sqlite";
        // The length test stops prefix and suffix from overlapping, which would make the
        // subtraction below wrap. With a prefix "p_", "p_12.sqlite" leaves 11 - 2 - 7 = 2
        // characters, "12"; "p_12.sqlite-wal" fails on the suffix.
        if (!text.starts_with(prefix) || !text.ends_with(kSuffix) ||
            text.size() < prefix.size() + kSuffix.size()) {
            continue;
        }
        const auto number = db_number(std::string_view(text).substr(
            prefix.size(), text.size() - prefix.size() - kSuffix.size()));
        if (!number) continue;
        std::error_code entry_ec;
        const fs::path canonical = fs::canonical(it->path(), entry_ec);
        if (entry_ec || !lies_under(canonical.native(), canonical_home.native()) ||
            !is_plain_file(canonical)) {
            continue;
        }
        // Compared as numbers, so 10 beats 9. On a tie, as with "7" and "07", the entry listed
        // later wins.
        if (!best_number || *number >= *best_number) {
            best_number = number;
            best_name = name;
        }
    }
    if (!best_name) return std::nullopt;
    // Joins the name as found on disk, not its lossy form, which might name no file.
    return home / *best_name;
}

std::expected<sqlite::Connection, std::string> open_readonly(const fs::path& path) {
    auto connection =
        sqlite::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kBusyTimeout);
    // SQLite reads little or nothing at open, so a locked or damaged file may only show up as an
    // error from the first statement.
    if (!connection) {
        if (!connection.error().at_open) return std::unexpected(connection.error().message);
        return std::unexpected("Cannot read Codex database " + lossy(path.native()) + ": " +
                               connection.error().message);
    }
    return std::move(*connection);
}

// Empty means there is no history database; an inner error means that there is one but it could
// not be opened.
std::optional<std::expected<sqlite::Connection, std::string>> history_connection(
    const fs::path& home) {
    auto path = newest_db(home, kHistoryPrefix);
    if (!path) return std::nullopt;
    return open_readonly(*path);
}

// A table that does not exist yields no rows and so an empty set, not an error. `history_ids` and
// `direct_child_ids` rely on this to detect older or smaller schemas.
std::expected<std::set<std::string>, std::string> columns(const sqlite::Connection& connection,
                                                          std::string_view table) {
    // The table-valued form takes the name as a bound parameter: no text goes into SQL.
    auto stmt = sqlite::Statement::prepare(connection, "SELECT name FROM pragma_table_info(?1)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, table); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::set<std::string> names;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        if (auto name = stmt->text(0)) names.emplace(*name);
    }
    return names;
}

// `id`, `rollout_path` and `cwd` are required: without them, or without the table, preparing fails
// as an unsupported schema. Other columns are optional and replaced by constants.
std::expected<std::vector<ThreadRecord>, std::string> threads(const fs::path& home) {
    auto path = newest_db(home, kStatePrefix);
    if (!path) return std::vector<ThreadRecord>{};
    auto connection = open_readonly(*path);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto cols = columns(*connection, "threads");
    if (!cols) return std::unexpected(std::move(cols.error()));
    const auto has = [&](const char* name) { return cols->contains(name); };

    // Only these fixed fragments make up the statement.
    const std::string created = has("created_at") ? "created_at" : "0";
    const std::string updated = has("updated_at") ? "updated_at" : "0";
    // Times come out in milliseconds. A missing `_ms` column is derived from the seconds, 1700
    // becoming 1700000, and the COALESCE in the query does the same for rows where the column
    // exists but is NULL. With neither column the result is 0.
    const std::string created_ms = has("created_at_ms") ? "created_at_ms" : created + " * 1000";
    const std::string updated_ms = has("updated_at_ms") ? "updated_at_ms" : updated + " * 1000";
    // Substituting constants keeps eleven result columns in a fixed order, 0 to 10. The reads
    // below go by position, so a change here must be matched there.
    const std::string sql = std::string("SELECT id, rollout_path, cwd, ") +
                            (has("title") ? "title" : "''") + ", COALESCE(" + created_ms + ", " +
                            created + " * 1000), COALESCE(" + updated_ms + ", " + updated +
                            " * 1000), " + (has("archived") ? "archived" : "0") + ", " +
                            (has("source") ? "source" : "''") + ", " +
                            (has("thread_source") ? "thread_source" : "NULL") + ", " +
                            (has("model") ? "model" : "NULL") + ", " +
                            (has("tokens_used") ? "tokens_used" : "NULL") + " FROM threads";

    auto stmt = sqlite::Statement::prepare(*connection, sql);
    if (!stmt) return std::unexpected("Unsupported Codex state schema: " + stmt.error());
    std::vector<ThreadRecord> records;
    // Folds NULL and non-text values into an empty string, whereas `optional_text` keeps them
    // apart from stored empty text.
    const auto text_or_empty = [&](int column) {
        auto value = stmt->text(column);
        return value ? lossy(*value) : std::string();
    };
    const auto optional_text = [&](int column) -> std::optional<std::string> {
        auto value = stmt->text(column);
        if (!value) return std::nullopt;
        return lossy(*value);
    };
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // A row the Codex CLI left half-written costs that row, not the whole listing.
        const auto id = stmt->text(0);
        if (!id) continue;
        ThreadRecord record;
        record.id = lossy(*id);
        // The path keeps its raw bytes, without the lossy conversion, so that it still names the
        // file on disk.
        if (auto rollout = stmt->text(1)) record.rollout_path = fs::path(std::string(*rollout));
        record.cwd = text_or_empty(2);
        record.title = text_or_empty(3);
        record.created_at_ms = stmt->integer(4).value_or(0);
        // A negative update time is raised to 0; the creation time above is taken as stored.
        record.updated_at_ms = std::max<std::int64_t>(stmt->integer(5).value_or(0), 0);
        record.archived = stmt->integer(6).value_or(0) != 0;
        record.source = text_or_empty(7);
        record.thread_source = optional_text(8);
        record.model = optional_text(9);
        // A negative count is left unset, since the unsigned cast would turn -1 into a huge
        // number.
        if (auto used = stmt->integer(10); used && *used >= 0) {
            record.tokens_used = static_cast<std::uint64_t>(*used);
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::expected<std::optional<ThreadRecord>, std::string> thread_for_path(const fs::path& home,
                                                                        std::string_view path) {
    std::optional<std::string_view> id;
    // A malformed virtual path fails here, before any database is opened.
    if (path.starts_with(kScheme)) {
        auto parsed = virtual_id(path);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        id = *parsed;
    }
    auto records = threads(home);
    if (!records) return std::unexpected(std::move(records.error()));
    for (ThreadRecord& record : *records) {
        const std::string& stored = record.rollout_path.native();
        // A row matches by virtual id, by the same path components, or when `path` is the stored
        // name plus ".zst", as after compression: stored "/s/a.jsonl" matches "/s/a.jsonl.zst".
        // The first match wins, and the query sets no order.
        if ((id && record.id == *id) || (!stored.empty() && util::same_components(stored, path)) ||
            (stored + ".zst") == path) {
            return std::optional<ThreadRecord>(std::move(record));
        }
    }
    // No match is a success holding an empty optional, distinct from the error of an unreadable
    // database.
    return std::optional<ThreadRecord>();
}

std::expected<std::set<std::string>, std::string> history_ids(
    const sqlite::Connection& connection) {
    auto cols = columns(connection, "thread_history_projection_state");
    if (!cols) return std::unexpected(std::move(cols.error()));
    // Prefers the state table and falls back to the ids in `thread_items`, where DISTINCT folds a
    // thread's many rows into one. If both tables are missing, the prepare below fails.
    const char* sql = cols->contains("thread_id")
                          ? "SELECT thread_id FROM thread_history_projection_state"
                          : "SELECT DISTINCT thread_id FROM thread_items";
    auto stmt = sqlite::Statement::prepare(connection, sql);
    if (!stmt) return std::unexpected("Unsupported Codex history schema: " + stmt.error());
    std::set<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        if (auto id = stmt->text(0)) ids.insert(lossy(*id));
    }
    return ids;
}

// Goes one level down only: children of children are not followed.
std::expected<std::set<std::string>, std::string> direct_child_ids(const fs::path& home,
                                                                   std::string_view parent_id) {
    auto path = newest_db(home, kStatePrefix);
    if (!path) return std::set<std::string>{};
    auto connection = open_readonly(*path);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto cols = columns(*connection, "thread_spawn_edges");
    if (!cols) return std::unexpected(std::move(cols.error()));
    // A schema without the edge table or its two columns has no spawns to report, so the answer is
    // an empty set, not an error.
    if (!cols->contains("parent_thread_id") || !cols->contains("child_thread_id")) {
        return std::set<std::string>{};
    }
    auto stmt = sqlite::Statement::prepare(
        *connection, "SELECT child_thread_id FROM thread_spawn_edges WHERE parent_thread_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, parent_id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::set<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        if (auto id = stmt->text(0)) ids.insert(lossy(*id));
    }
    return ids;
}

}  // namespace agents::codex::storage
