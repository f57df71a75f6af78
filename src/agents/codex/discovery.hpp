#pragma once

// Every Codex thread of a home, as the listings see it: rollout segments grouped by thread,
// each with its state-database row, the threads that exist only in the databases, the
// internal and archived flags, the UI's two include filters, and the thread's last
// activity. The order of the list means nothing; every caller sorts it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"

namespace agents::codex {

struct SessionCandidate {
    std::filesystem::path path;  // the first segment's, or "codex://" + id (database only)
    Meta meta;                   // the first segment's; the thread id is meta.id
    std::vector<RolloutSegment> segments;  // in sort_segments order; empty: database only
    std::optional<storage::ThreadRecord> thread;
    std::uint64_t activity_ms = 0;
    std::uint64_t size = 0;  // all segments together; 0 for a database-only thread
    bool internal = false;   // a sub-agent, a guardian or an automatic review
    bool archived = false;
    bool has_history = false;  // the paginated-history database knows the thread
};

// (internal, archived) from a thread row's fields; texts compared lower-cased.
std::pair<bool, bool> thread_flags_from_fields(bool archived, std::string_view source,
                                               const std::optional<std::string>& thread_source,
                                               const std::optional<std::string>& model);

// Fails only with the unchanged error of reading the state database or of opening or
// reading the paginated-history database.
std::expected<std::vector<SessionCandidate>, std::string> discover_sessions_in(
    const std::filesystem::path& home, bool include_internal, bool include_archived);

// The same, shared and reused: for kSnapshotTrust (home_snapshot.hpp) after it was made or
// last checked, and after that for as long as nothing it was made from changed (no rollout
// file came, went or changed, no directory of the walk and neither database did), which a
// few stats per file tell. A search lists every project of the home one after the other,
// each from the same discovery, however long the discovery took; a second search finds it
// still valid.
std::expected<std::shared_ptr<const std::vector<SessionCandidate>>, std::string>
discover_sessions_cached(const std::filesystem::path& home, bool include_internal,
                         bool include_archived);

// The newest state database of the current Codex home.
std::optional<std::filesystem::path> find_state_db();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a database time in ms; none outside years 0 to 9999.
std::optional<std::string> rfc3339_millis(std::int64_t ms);

}  // namespace agents::codex
