#pragma once

// The listing record of a Codex thread (its title, message count, size and times) and one
// page of a project's threads. Rollout bodies are scanned at most once per fingerprint;
// a thread whose history lives in the paginated-history database is summarised by one
// aggregate query instead of decompressing anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/codex/discovery.hpp"
#include "agents/codex/fp_cache.hpp"
#include "agents/codex/sqlite.hpp"
#include "agents/codex/title_index.hpp"
#include "types/listing.hpp"

namespace agents::codex {

inline constexpr std::string_view kHistoryDatabaseMissing = "Codex history database missing";

struct ScanBody {
    std::string title;                        // a cleaned user text; may be empty
    std::optional<std::string> updated_name;  // the last non-blank rename, trimmed
    std::uint64_t messages = 0;
    bool operator==(const ScanBody&) const = default;
};

// Where a body scan ended and what it had counted there, for a later scan of the same file
// grown since (a rollout being written) to go on from instead of reading it all again.
struct ScanResume;

// What the cache keeps of a rollout: its body, and where a scan of it grown may go on from
// (none when the scan could not end at such a place, or what it counted there was too large
// to keep). The cache may let go of the second to stay within its bound of bytes.
struct ScanEntry {
    ScanBody body;
    std::shared_ptr<const ScanResume> resume;
    bool resumed = false;  // whether the scan went on from an earlier one
    std::uint64_t shed_bytes() const;
    void shed() { resume.reset(); }
};

// The body scan of a rollout, cached by path, modification time and size. Never fails: an
// unreadable file scans as empty, a read error keeps what came before it. A file that only
// grew since its entry was made (the same file, longer, its bytes before the entry's place
// unchanged) is read from that place on: the body is the same as a scan from the start.
ScanBody scan_body(const std::filesystem::path& path, std::uint64_t mtime_ms, std::uint64_t size);
ScanBody scan_body_uncached(const std::filesystem::path& path);
// The scan behind the cache: from `before`'s place when the file `path` names, of `size`
// bytes as its fingerprint was taken, only grew since, else from the start.
ScanEntry scan_body_after(const std::filesystem::path& path, std::uint64_t size,
                          const ScanResume* before);
// The same count with every line that names a counted word parsed whole: slower, and the
// measure the scan above is held to (it rules lines out from their bytes, and reads short
// ones with a validating parser that refuses whatever the whole parse would).
ScanBody scan_body_parsing_every_line(const std::filesystem::path& path);
SharedFpCache<ScanEntry>& scan_body_cache();

// The listing record of one discovered thread. Fails with kHistoryDatabaseMissing or
// "Cannot read Codex history summary: {}" when the thread needs the database summary.
std::expected<types::SessionMeta, std::string> summarize_candidate(
    SessionCandidate candidate, const TitleIndex& index, const sqlite::Connection* history);

// One page of the threads whose working directory is exactly `project`, by last activity.
std::expected<types::SessionPage, std::string> session_page_in(
    const std::filesystem::path& home, std::string_view project, std::uint64_t offset,
    std::uint64_t limit, bool include_internal, bool include_archived);

// The page of already discovered candidates (kept and ordered as session_page_in does).
std::expected<types::SessionPage, std::string> page_of(const std::filesystem::path& home,
                                                       std::vector<SessionCandidate> candidates,
                                                       std::string_view project,
                                                       std::uint64_t offset, std::uint64_t limit);

}  // namespace agents::codex
