#pragma once

// The lowest layer of the Codex reader: the Codex home, the "codex://" identities of threads
// that live only in the databases, rollout files stored plain (".jsonl") or compressed
// (".jsonl.zst"), and the two SQLite databases (state and paginated history), read strictly
// read-only. Nothing here keeps state: the environment, the directory and the databases are
// looked at afresh on every call, so a newer database file or a changed CODEX_HOME counts
// from the next call on. Every operation may run on any thread.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/sqlite.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"
#include "util/zstd_source.hpp"

namespace agents::codex::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view kInvalidHistoryPath = "Invalid Codex history path";
inline constexpr std::string_view kRolloutNotFound = "Codex rollout not found";
inline constexpr std::string_view kStatePrefix = "state_";
inline constexpr std::string_view kHistoryPrefix = "thread_history_";

// The Codex home: CODEX_HOME when set and not empty (as given, not checked), else the home
// directory joined with ".codex". Stops the program when there is no home directory.
fs::path codex_home();

// The thread id of a "codex://" identity (a view into `path`), or kInvalidHistoryPath.
std::expected<std::string_view, std::string> virtual_id(std::string_view path);

// Whether the name ends with ".jsonl.zst" (case-sensitive): the one test of compression.
bool is_compressed(const fs::path& path);

// The rollout a name stands for: the plain file when it exists, else its ".zst" twin (a
// compressed name looks for its plain twin first). Only regular files count, links
// followed.
std::optional<fs::path> rollout_path(const fs::path& path);

// An I/O failure: the system's (or the decoder's) error number and text.
struct IoError {
    int code = EIO;
    std::string message;

    bool not_found() const { return code == ENOENT; }
};

// One line of a rollout, in place until the next call of next().
struct RolloutLine {
    std::string_view text;     // without its line feed; a carriage return before it is cut
    std::uint64_t number = 0;  // 1-based, counting every line of the (decompressed) text
    bool valid_utf8 = true;
    // Whether the line holds no backslash and no byte below 0x20, so that every string in it
    // closes at its next quote: known only where the reader looked at every byte of a short
    // line anyway (RolloutLines), unknown elsewhere.
    enum class Plain : std::uint8_t { unknown, yes, no };
    Plain plain = Plain::unknown;
};

// The lines of one rollout file, plain or decompressed as they are read. Reading stops at
// the end of the file or at the first error; error() tells the two apart: a read error
// (the system's text) or a decompression error (the library's text, a stream that stops
// inside a frame, or one that expands past its bound, util/zstd_source.hpp). A line that
// is not valid UTF-8 is handed out all the same, flagged, and reading goes on. Empty lines
// are passed over (their numbers kept), and so is a line over util::kMaxLineBytes.
class RolloutReader {
  public:
    RolloutReader(const RolloutReader&) = delete;
    RolloutReader& operator=(const RolloutReader&) = delete;
    ~RolloutReader();

    std::optional<RolloutLine> next();
    // Whether next() checks each line's UTF-8 (it does unless told otherwise). A caller that
    // checks lines itself, away from the thread that reads, turns it off; every line then
    // comes with `valid_utf8` set.
    void check_utf8(bool on) { check_utf8_ = on; }
    // For a caller that needs only some fields of each record: a long line comes cut to its
    // first bytes, closed into JSON (util::LineReader::scan_window).
    void scan_window() { lines_.scan_window(); }
    // Empty at a clean end of the file (or while reading goes on).
    const std::optional<std::string>& error() const { return error_; }
    bool compressed() const { return zstd_ != nullptr; }
    int fd() const { return fd_; }
    // Of a compressed rollout: where decoding may begin again once frames are appended
    // (util::ZstdSource::place).
    std::optional<util::ZstdSource::Place> place() const {
        return zstd_ ? zstd_->place() : std::nullopt;
    }

  private:
    friend std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout_fd(util::UniqueFd fd,
                                                                                  bool compressed);
    friend std::expected<std::unique_ptr<RolloutReader>, IoError> resume_rollout_fd(
        util::UniqueFd fd, const util::ZstdSource::Place& at);
    RolloutReader(int fd, std::unique_ptr<util::ZstdSource> zstd, std::uint64_t size_hint);

    int fd_;
    util::FdSource file_source_;
    std::unique_ptr<util::ZstdSource> zstd_;
    util::LineReader lines_;
    std::optional<std::string> error_;
    bool check_utf8_ = true;
};

// A reader over the rollout that rollout_path finds; kRolloutNotFound (ENOENT) when there is
// none.
std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout(const fs::path& path);

// A reader over exactly the named file, decompressing when its name says compressed. A
// file whose content is not zstd data opens; reading it reports the error.
std::expected<std::unique_ptr<RolloutReader>, IoError> open_exact_rollout(const fs::path& path);

// A reader over a regular file already opened (the reader owns it from here on), for callers
// that open through the sandbox's walk that follows no link; `compressed` says whether its
// name ends ".jsonl.zst".
std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout_fd(util::UniqueFd fd,
                                                                       bool compressed);

// A reader over the lines of a compressed rollout already opened, decoded from `at` on (a
// place an earlier reader of the same file passed): its line numbers count from there.
std::expected<std::unique_ptr<RolloutReader>, IoError> resume_rollout_fd(
    util::UniqueFd fd, const util::ZstdSource::Place& at);

// --- Databases ---------------------------------------------------------------------------

// One row of the state database's `threads`.
struct ThreadRecord {
    std::string id;
    fs::path rollout_path;
    std::string cwd;
    std::string title;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;  // never negative
    bool archived = false;
    std::string source;
    std::optional<std::string> thread_source;
    std::optional<std::string> model;
    // The thread's own count of the tokens it used ("tokens_used"); none when not kept.
    std::optional<std::uint64_t> tokens_used;

    bool operator==(const ThreadRecord&) const = default;
};

// The database file "{prefix}{N}.sqlite" directly in the home with the highest N (an
// unsigned 64-bit decimal, one leading "+" allowed), as the home joined with its name. Only
// regular files whose canonical path stays inside the canonical home count.
std::optional<fs::path> newest_db(const fs::path& home, std::string_view prefix);

// A read-only connection (no mutex, no URI names, 1.5 s busy time-out). Errors: "Cannot
// read Codex database {path}: {message}", or the message alone when the time-out cannot be
// set.
std::expected<sqlite::Connection, std::string> open_readonly(const fs::path& path);

// Nothing without a paginated-history database, else open_readonly of the newest one.
std::optional<std::expected<sqlite::Connection, std::string>> history_connection(
    const fs::path& home);

// The column names of a table (empty when there is no such table).
std::expected<std::set<std::string>, std::string> columns(const sqlite::Connection& connection,
                                                          std::string_view table);

// Every row of `threads` in the database's order; empty without a state database. A NULL
// or wrongly typed value reads as its column's fallback (empty text, 0, absent); a row
// without a text id is skipped.
std::expected<std::vector<ThreadRecord>, std::string> threads(const fs::path& home);

// The row of a session: by thread id for a "codex://" identity, else by its rollout path
// (compared by components, or as the ".zst" twin of the stored plain name).
std::expected<std::optional<ThreadRecord>, std::string> thread_for_path(const fs::path& home,
                                                                        std::string_view path);

// The ids of the threads that have paginated history.
std::expected<std::set<std::string>, std::string> history_ids(const sqlite::Connection& connection);

// The direct children of a thread, as the state database links them.
std::expected<std::set<std::string>, std::string> direct_child_ids(const fs::path& home,
                                                                   std::string_view parent_id);

}  // namespace agents::codex::storage
