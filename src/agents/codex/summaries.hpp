#pragma once

// The listing record of a Codex thread (its title, message count, size and times) and one
// page of a project's threads. Rollout bodies are scanned at most once per fingerprint;
// a thread whose history lives in the paginated-history database is summarised by one
// aggregate query instead of decompressing anything.

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The body scan of a rollout, cached by path, modification time and size. Never fails: an
// unreadable file scans as empty, a read error keeps what came before it.
ScanBody scan_body(const std::filesystem::path& path, std::uint64_t mtime_ms, std::uint64_t size);
ScanBody scan_body_uncached(const std::filesystem::path& path);
// The same count with every line that names a counted word parsed whole: slower, and the
// measure the scan above is held to (it rules lines out from their bytes, and reads short
// ones with a validating parser that refuses whatever the whole parse would).
ScanBody scan_body_parsing_every_line(const std::filesystem::path& path);
SharedFpCache<ScanBody>& scan_body_cache();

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
