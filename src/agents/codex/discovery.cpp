#include "agents/codex/discovery.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agents/codex/activity.hpp"
#include "agents/codex/home_snapshot.hpp"
#include "util/no_destructor.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

bool below(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // a trailing separator of the directory
        if (p == path.end() || *p != *d) return false;
    }
    return p != path.end();
}

bool kept(bool internal, bool archived, bool include_internal, bool include_archived) {
    return archived ? include_archived : (include_internal || !internal);
}

}  // namespace

std::pair<bool, bool> thread_flags_from_fields(bool archived, std::string_view source,
                                               const std::optional<std::string>& thread_source,
                                               const std::optional<std::string>& model) {
    const std::string src = util::to_lower(source);
    const bool internal = util::to_lower(thread_source.value_or("")) == "subagent" ||
                          src.find("guardian") != std::string::npos ||
                          util::to_lower(model.value_or("")) == "codex-auto-review";
    return {internal, archived};
}

std::optional<std::string> rfc3339_millis(std::int64_t ms) {
    constexpr std::int64_t kFirst = -62'167'219'200'000;  // 0000-01-01T00:00:00.000Z
    constexpr std::int64_t kLast = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z
    if (ms < kFirst || ms > kLast) return std::nullopt;
    std::int64_t seconds = ms / 1000;
    std::int64_t millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    return util::format_iso8601_utc(seconds, static_cast<std::uint32_t>(millis));
}

namespace {

// discover_sessions_in, handing out the walk it made.
std::expected<std::vector<SessionCandidate>, std::string> discover_walked(
    const fs::path& home, bool include_internal, bool include_archived,
    std::shared_ptr<const HomeSnapshot>* walked) {
    auto rows = storage::threads(home);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::unordered_map<std::string_view, const storage::ThreadRecord*> by_id;
    by_id.reserve(rows->size());
    for (const auto& row : *rows) by_id.insert_or_assign(row.id, &row);

    std::set<std::string> history;
    if (auto connection = storage::history_connection(home)) {
        if (!*connection) return std::unexpected(std::move(connection->error()));
        auto ids = storage::history_ids(**connection);
        if (!ids) return std::unexpected(std::move(ids.error()));
        history = std::move(*ids);
    }

    const fs::path archive = home / "archived_sessions";
    // The walk is published for the per-session calls that usually follow a listing.
    std::vector<WalkedDir> dirs;
    auto segments = rollout_segments_in(home, std::nullopt, &dirs);
    const auto walk = remember_walk(home, std::move(segments), std::move(dirs));
    if (walked != nullptr) *walked = walk;
    std::unordered_map<std::string, std::vector<RolloutSegment>> groups;
    std::vector<std::string> order;  // keeps the result independent of the hash order
    for (const RolloutSegment& segment : walk->segments) {
        std::string key = segment.meta.id.empty() ? segment.path.native() : segment.meta.id;
        auto [it, fresh] = groups.try_emplace(key);
        if (fresh) order.push_back(std::move(key));
        it->second.push_back(segment);
    }

    std::vector<SessionCandidate> candidates;
    candidates.reserve(order.size());
    std::unordered_map<std::string_view, bool> listed;
    for (const std::string& key : order) {
        std::vector<RolloutSegment>& segments = groups[key];
        sort_segments(segments);
        const RolloutSegment& first = segments.front();
        const auto found = by_id.find(first.meta.id);
        const storage::ThreadRecord* row = found == by_id.end() ? nullptr : found->second;
        auto [internal, archived] = row ? thread_flags_from_fields(row->archived, row->source,
                                                                   row->thread_source, row->model)
                                        : std::pair{false, false};
        // Without a row, a child that another thread of this home spawned is listed under
        // that thread, as the database's children are: its rollout names its parent.
        if (!row && first.meta.spawn_parent && *first.meta.spawn_parent != first.meta.id &&
            (groups.contains(*first.meta.spawn_parent) ||
             by_id.contains(*first.meta.spawn_parent))) {
            internal = true;
        }
        bool all_archived = true;
        for (const auto& segment : segments) all_archived &= below(segment.path, archive);
        archived = archived || all_archived;
        if (!kept(internal, archived, include_internal, include_archived)) continue;
        listed.emplace(key, true);

        SessionCandidate candidate;
        candidate.activity_ms = thread_activity(segments, row);
        for (const auto& segment : segments) candidate.size += segment.size;
        candidate.path = first.path;
        candidate.meta = first.meta;
        candidate.has_history = history.contains(first.meta.id);
        if (row) candidate.thread = *row;
        candidate.internal = internal;
        candidate.archived = archived;
        candidate.segments = std::move(segments);
        candidates.push_back(std::move(candidate));
    }

    for (const storage::ThreadRecord& row : *rows) {
        if (listed.contains(row.id) || !history.contains(row.id)) continue;
        const auto [internal, archived] =
            thread_flags_from_fields(row.archived, row.source, row.thread_source, row.model);
        if (!kept(internal, archived, include_internal, include_archived)) continue;
        SessionCandidate candidate;
        candidate.path = fs::path("codex://" + row.id);
        candidate.meta.id = row.id;
        candidate.meta.cwd = row.cwd;
        candidate.meta.timestamp = rfc3339_millis(row.created_at_ms);
        candidate.thread = row;
        candidate.activity_ms = static_cast<std::uint64_t>(row.updated_at_ms);
        candidate.internal = internal;
        candidate.archived = archived;
        candidate.has_history = true;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// The stamps of a database file a discovery reads. The change time is left out: a
// connection that opens a database in WAL mode touches its empty log each time.
struct FileStamp {
    std::string path;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::uint64_t size = 0, ino = 0;  // ino 0: no such file

    bool operator==(const FileStamp&) const = default;
};

// The newest database of each kind and its write-ahead log, stamped before they are read.
std::vector<FileStamp> database_stamps(const fs::path& home) {
    std::vector<FileStamp> out;
    for (std::string_view prefix : {storage::kStatePrefix, storage::kHistoryPrefix}) {
        const auto db = storage::newest_db(home, prefix);
        if (!db) continue;
        for (std::string path : {db->native(), db->native() + "-wal"}) {
            struct stat st {};
            FileStamp stamp{path};
            if (::stat(path.c_str(), &st) == 0) {
                stamp.mtime_sec = st.st_mtim.tv_sec;
                stamp.mtime_nsec = st.st_mtim.tv_nsec;
                stamp.size = static_cast<std::uint64_t>(st.st_size);
                stamp.ino = static_cast<std::uint64_t>(st.st_ino) + 1;
            }
            out.push_back(std::move(stamp));
        }
    }
    return out;
}

// A discovery kept for the listings after it, with what it was made from.
struct KeptListing {
    std::string home;
    bool include_internal = false;
    bool include_archived = false;
    std::shared_ptr<const std::vector<SessionCandidate>> candidates;
    std::shared_ptr<const HomeSnapshot> walk;  // its directories' stamps
    std::vector<FileStamp> databases;
    // When it was made or last found unchanged (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> checked{0};
};

// Whether a discovery made now would give the same list: no rollout file came, went or
// changed (every segment keeps the time and size it was listed with, every directory its
// stamps) and neither database did. A file system with coarse times may hide a change made
// in the tick of the walk: such a walk is never taken as unchanged.
bool listing_unchanged(const KeptListing& k) {
    if (!k.walk || !k.walk->settled) return false;
    for (const WalkedDir& d : k.walk->dirs) {
        const auto now = walked_dir(d.path);
        if (!now || *now != d) return false;
    }
    if (database_stamps(k.home) != k.databases) return false;
    for (const SessionCandidate& candidate : *k.candidates) {
        for (const RolloutSegment& segment : candidate.segments) {
            struct stat st {};
            if (::stat(segment.path.c_str(), &st) != 0 ||
                util::mtime_millis(st.st_mtim) != segment.mtime_ms ||
                static_cast<std::uint64_t>(st.st_size) != segment.size) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::expected<std::vector<SessionCandidate>, std::string> discover_sessions_in(
    const fs::path& home, bool include_internal, bool include_archived) {
    return discover_walked(home, include_internal, include_archived, nullptr);
}

std::expected<std::shared_ptr<const std::vector<SessionCandidate>>, std::string>
discover_sessions_cached(const fs::path& home, bool include_internal, bool include_archived) {
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    // One per flag pair at most; never destroyed, as listings on other threads may outlive
    // static destruction.
    static util::NoDestructor<std::vector<std::shared_ptr<KeptListing>>> kept_lists;
    std::shared_ptr<KeptListing> kept;
    {
        std::lock_guard lock(mutex);
        for (const auto& k : *kept_lists) {
            if (k->home == home.native() && k->include_internal == include_internal &&
                k->include_archived == include_archived) {
                kept = k;
            }
        }
    }
    if (kept) {
        const Clock::time_point now = Clock::now();
        if (now - Clock::time_point(Clock::duration(kept->checked.load())) < kSnapshotTrust)
            return kept->candidates;
        // Looked at without the lock: stamps only, no file is read.
        if (listing_unchanged(*kept)) {
            kept->checked.store(Clock::now().time_since_epoch().count());
            return kept->candidates;
        }
    }
    auto fresh = std::make_shared<KeptListing>();
    fresh->home = home.native();
    fresh->include_internal = include_internal;
    fresh->include_archived = include_archived;
    fresh->databases = database_stamps(home);
    auto found = discover_walked(home, include_internal, include_archived, &fresh->walk);
    if (!found) return std::unexpected(std::move(found.error()));
    fresh->candidates = std::make_shared<const std::vector<SessionCandidate>>(std::move(*found));
    fresh->checked.store(Clock::now().time_since_epoch().count());
    std::lock_guard lock(mutex);
    std::erase_if(*kept_lists, [&](const auto& k) {
        return k->home != home.native() ||
               (k->include_internal == include_internal && k->include_archived == include_archived);
    });
    kept_lists->push_back(fresh);
    return fresh->candidates;
}

std::optional<fs::path> find_state_db() {
    return storage::newest_db(storage::codex_home(), storage::kStatePrefix);
}

}  // namespace agents::codex
