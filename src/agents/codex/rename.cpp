#include "agents/codex/rename.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "agents/codex/format.hpp"
#include "agents/codex/sqlite.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/title_index.hpp"
#include "history/append.hpp"
#include "history/sandbox.hpp"
#include "util/durable_file.hpp"
#include "util/fail_point.hpp"
#include "util/io.hpp"
#include "util/json_writer.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadOnly =
    "Compressed/paginated Codex history is read-only here; manage it with Codex";
constexpr std::string_view kNotFound = "Codex JSONL session file not found";

constexpr int kMetaLines = 8;

std::string errno_text(int err) {
    return util::os_error_text(err);
}

// The thread id: the first "session_meta" line with a text payload id among the first
// eight lines, else the file name without its ".jsonl" endings.
std::string thread_id_of(std::string_view path, const fs::path& approved) {
    std::string fallback;
    if (const auto name = util::last_name(path); name && util::is_valid_utf8(*name)) {
        std::string_view id = *name;
        while (id.ends_with(".jsonl")) id.remove_suffix(6);
        fallback = std::string(id);
    }
    auto fd = history::open_approved(approved);
    if (!fd) return fallback;
    util::LineReader reader(fd->get(), 8192);
    for (int i = 0; i < kMetaLines; ++i) {
        const auto line = reader.next();
        if (!line) break;
        const auto value = parse_json_lossy(*line);
        if (!value) continue;
        if (text_member(*value, "type") != std::optional<std::string_view>(kSessionMeta)) continue;
        const Json* payload = member(*value, keys::payload);
        if (payload == nullptr) continue;
        if (const auto id = text_member(*payload, "id")) return std::string(*id);
    }
    return fallback;
}

std::string event_line(std::string_view thread_id, std::string_view name,
                       std::string_view timestamp) {
    std::string out;
    util::json::Writer w(out);
    w.begin_object();
    w.key(keys::payload);
    w.begin_object();
    w.key("thread_id");
    w.string(thread_id);
    w.key("thread_name");
    w.string(name);
    w.key("type");
    w.string(kThreadNameUpdated);
    w.end_object();
    w.key(keys::timestamp);
    w.string(timestamp);
    w.key("type");
    w.string(kEventMsg);
    w.end_object();
    w.flush().value();
    return out;
}

std::string index_entry(std::string_view thread_id, std::string_view name,
                        std::string_view updated_at) {
    std::string out;
    util::json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(thread_id);
    w.key("thread_name");
    w.string(name);
    w.key("updated_at");
    w.string(updated_at);
    w.end_object();
    w.flush().value();
    return out;
}

// The index as it stands: its bytes and permission bits, or nothing when there is none.
struct IndexFile {
    bool exists = false;
    std::string bytes;
    mode_t mode = 0666;
};

// The whole index, without following a link at its name. Only a missing index counts as
// empty: one that exists but cannot be read whole fails, so that no entry is lost.
std::expected<IndexFile, std::string> read_index(const fs::path& index) {
    IndexFile out;
    const util::UniqueFd fd =
        util::open_fd(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (errno == ENOENT) return out;
        return std::unexpected("Failed to read session_index: " + errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected("Failed to read session_index: " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(std::string("Failed to read session_index: not a regular file"));
    }
    out.exists = true;
    out.mode = st.st_mode & 07777;
    // Fresh memory is costly to touch page by page: a large index goes to huge pages.
    util::json::reserve_buffer(out.bytes, static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = util::read_some(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A descriptor of a regular file opened non-blocking reads as usual.
            return std::unexpected("Failed to read session_index: " + errno_text(errno));
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The index's lines without the thread's entries, then the new entry. Lines are bytes:
// one that is not JSON (or not UTF-8) is kept as it is. (load_title_index_in gives the
// current names only and stops at a damaged line; a rewrite must keep every line.)
std::string rewrite_index(std::string_view old, std::string_view thread_id,
                          std::string_view entry) {
    std::string out;
    util::json::reserve_buffer(out, old.size() + entry.size() + 1);
    while (!old.empty()) {
        const std::size_t lf = old.find('\n');
        std::string_view line = old.substr(0, lf);
        old.remove_prefix(lf == std::string_view::npos ? old.size() : lf + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.empty()) continue;
        // A line can only name the thread if it holds the id's bytes or an escape that
        // could spell them; every other line is kept without a parse.
        const bool may_name = line.find(thread_id) != std::string_view::npos ||
                              line.find('\\') != std::string_view::npos;
        if (const auto value = may_name ? parse_json_lossy(line) : std::nullopt;
            value && value->is_object()) {
            if (text_member(*value, "id") == std::optional<std::string_view>(thread_id)) continue;
        }
        out.append(line);
        out.push_back('\n');
    }
    out.append(entry);
    out.push_back('\n');
    return out;
}

// An open transaction on the state database; rolled back unless committed.
class StateUpdate {
  public:
    explicit StateUpdate(sqlite::Connection connection) : connection_(std::move(connection)) {}
    StateUpdate(StateUpdate&& other) noexcept
        : connection_(std::move(other.connection_)), open_(std::exchange(other.open_, false)) {}
    StateUpdate& operator=(StateUpdate&&) = delete;
    ~StateUpdate() {
        if (open_) (void)exec("ROLLBACK");
    }

    std::expected<void, std::string> begin() {
        if (auto ok = exec("BEGIN IMMEDIATE"); !ok) return ok;
        open_ = true;
        return {};
    }
    std::expected<void, std::string> commit() {
        auto ok = exec("COMMIT");
        if (ok) open_ = false;
        return ok;
    }
    const sqlite::Connection& connection() const { return connection_; }

  private:
    std::expected<void, std::string> exec(std::string_view sql) {
        auto stmt = sqlite::Statement::prepare(connection_, sql);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto done = stmt->step();
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    }

    sqlite::Connection connection_;
    bool open_ = false;
};

// Step 7, up to the commit: the title (and update times) of the thread's row.
std::expected<std::optional<StateUpdate>, std::string> update_state(std::string_view thread_id,
                                                                    std::string_view name,
                                                                    std::int64_t millis) {
    const auto db = storage::newest_db(storage::codex_home(), storage::kStatePrefix);
    if (!db) return std::optional<StateUpdate>{};
    if (util::test_seam::fail_at("db-open")) {
        return std::unexpected(std::string("Failed to open codex sqlite: injected failure"));
    }
    auto connection = sqlite::Connection::open(*db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                               std::chrono::milliseconds(5000));
    if (!connection) {
        return std::unexpected("Failed to open codex sqlite: " + connection.error().message);
    }
    StateUpdate update(std::move(*connection));
    const auto failed = [](std::string message) {
        return std::unexpected("Failed to update threads.title: " + std::move(message));
    };
    if (auto begun = update.begin(); !begun) return failed(std::move(begun.error()));
    const auto cols = storage::columns(update.connection(), "threads");
    if (!cols) return failed(cols.error());
    const bool with_ms = cols->contains("updated_at_ms");
    auto stmt = sqlite::Statement::prepare(
        update.connection(),
        with_ms ? "UPDATE threads SET title = ?1, updated_at = ?2, updated_at_ms = ?4 WHERE id = ?3"
                : "UPDATE threads SET title = ?1, updated_at = ?2 WHERE id = ?3");
    if (!stmt) return failed(std::move(stmt.error()));
    std::expected<void, std::string> bound = stmt->bind_text(1, name);
    if (bound) bound = stmt->bind_integer(2, millis / 1000);
    if (bound) bound = stmt->bind_text(3, thread_id);
    if (bound && with_ms) bound = stmt->bind_integer(4, millis);
    if (!bound) return failed(std::move(bound.error()));
    if (util::test_seam::fail_at("db-update")) return failed("injected failure");
    if (auto done = stmt->step(); !done) return failed(std::move(done.error()));
    return std::optional<StateUpdate>(std::move(update));
}

// Whether the index still holds exactly `expected` (and exists exactly when it did),
// compared through a small buffer: the check runs just before the index is replaced.
bool index_unchanged(const fs::path& index, const IndexFile& expected) {
    const util::UniqueFd fd =
        util::open_fd(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return errno == ENOENT && !expected.exists;
    struct stat st {};
    if (!expected.exists || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != expected.bytes.size()) {
        return false;
    }
    char buf[65536];
    std::size_t offset = 0;
    for (;;) {
        const ssize_t n = util::read_some(fd.get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return offset == expected.bytes.size();
        const auto got = static_cast<std::size_t>(n);
        if (offset + got > expected.bytes.size() ||
            std::string_view(buf, got) != std::string_view(expected.bytes).substr(offset, got)) {
            return false;
        }
        offset += got;
    }
}

// Puts the index back as it was, but only while it still holds what the rename wrote.
void restore_index(const fs::path& index, const IndexFile& old, std::string_view written) {
    const auto now = read_index(index);
    if (!now || !now->exists || now->bytes != written) return;
    if (!old.exists) {
        ::unlink(index.c_str());
        return;
    }
    util::DurableWriteOptions options;
    options.mode = old.mode;
    options.exact_mode = true;
    (void)util::write_file_durably(index, old.bytes, options);
}

// How long a temporary index of ours must have lain untouched before a rename takes it
// for the leftover of a crash: far longer than any write of the index takes, so that a
// rename running in another instance never loses its file.
constexpr auto kStaleIndexTemp = std::chrono::hours(1);

// "session_index." followed by a lower-case version 4 UUID and ".tmp": the temporary name
// under which write_file_durably replaces the index.
bool is_index_temp_name(std::string_view name) {
    constexpr std::string_view prefix = "session_index.";
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view id =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Removes the temporary indexes that a rename cut short by a crash left in the Codex home.
// Only regular files of our own naming that are old enough go; best effort.
void remove_stale_index_temps(const fs::path& home) {
    const util::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    auto listed = util::entry_names(dir.get());
    if (!listed) return;
    std::vector<std::string> names;
    for (std::string& name : *listed) {
        if (is_index_temp_name(name)) names.push_back(std::move(name));
    }
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - modified < kStaleIndexTemp) continue;
        (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
}

}  // namespace

std::expected<void, std::string> validate_session_path(std::string_view path) {
    if (path.ends_with(".jsonl.zst") || path.starts_with("codex://")) {
        return std::unexpected(std::string(kReadOnly));
    }
    const auto ext = util::extension_of(path);
    struct stat st {};
    const std::string text(path);
    if (text.find('\0') != std::string::npos || !ext || *ext != "jsonl" ||
        ::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(std::string(kNotFound));
    }
    return {};
}

std::expected<void, std::string> rename_session(std::string_view path, std::string_view name) {
    if (auto ok = validate_session_path(path); !ok) return ok;
    const auto trimmed = util::validate_rename_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    const auto approved = history::validate_history_path("codex", path);
    if (!approved) return std::unexpected(approved.error());
    // The sandbox may approve a compressed twin; only the plain file itself is written.
    if (!approved->native().ends_with(".jsonl")) return std::unexpected(std::string(kNotFound));

    const std::string thread_id = thread_id_of(path, *approved);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t millis = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    const std::string timestamp =
        util::format_iso8601_utc(millis / 1000, static_cast<std::uint32_t>(millis % 1000));
    std::string updated_at = timestamp;
    updated_at.insert(updated_at.size() - 1, "000");

    // Everything is read and prepared before the first change.
    const fs::path index = storage::codex_home() / kTitleIndexName;
    if (index.parent_path().empty()) {
        return std::unexpected(std::string("session_index parent directory does not exist"));
    }
    remove_stale_index_temps(index.parent_path());
    const auto old_index = read_index(index);
    if (!old_index) return std::unexpected(old_index.error());
    const std::string new_index =
        rewrite_index(old_index->bytes, thread_id, index_entry(thread_id, *trimmed, updated_at));

    auto state = update_state(thread_id, *trimmed, millis);
    if (!state) return std::unexpected(std::move(state.error()));

    const auto appended =
        history::append_lines(*approved, event_line(thread_id, *trimmed, timestamp));
    if (!appended) return std::unexpected(appended.error());

    const auto undo_append = [&] { (void)history::undo_append(*approved, *appended); };

    std::error_code ec;
    fs::create_directories(index.parent_path(), ec);
    if (ec) {
        undo_append();
        return std::unexpected("Failed to create .codex directory: " + ec.message());
    }
    bool changed = false;
    util::DurableWriteOptions options;
    options.mode = old_index->mode;
    options.exact_mode = old_index->exists;
    options.proceed = [&] {
        // Another writer (the Codex CLI) may have added an entry since the read: writing
        // now would drop it.
        if (!index_unchanged(index, *old_index)) {
            changed = true;
            return false;
        }
        return !util::test_seam::fail_at("index-replace");
    };
    std::expected<void, std::string> replaced =
        util::test_seam::fail_at("index-write")
            ? std::unexpected(std::string("injected failure"))
            : util::write_file_durably(index, new_index, options);
    if (!replaced) {
        undo_append();
        if (changed) return std::unexpected(std::string(kIndexChanged));
        return std::unexpected("Failed to replace session_index: " + replaced.error());
    }

    if (*state) {
        std::expected<void, std::string> committed =
            util::test_seam::fail_at("db-commit") ? std::unexpected(std::string("injected failure"))
                                                  : (*state)->commit();
        if (!committed) {
            restore_index(index, *old_index, new_index);
            undo_append();
            return std::unexpected("Failed to update threads.title: " + committed.error());
        }
    }
    return {};
}

}  // namespace agents::codex
