#include "agents/codex/discovery.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agents/codex/activity.hpp"
#include "agents/codex/home_snapshot.hpp"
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

std::expected<std::vector<SessionCandidate>, std::string> discover_sessions_in(
    const fs::path& home, bool include_internal, bool include_archived) {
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

std::expected<std::vector<SessionCandidate>, std::string> discover_sessions_cached(
    const fs::path& home, bool include_internal, bool include_archived) {
    struct Kept {
        std::string home;
        bool include_internal = false;
        bool include_archived = false;
        std::chrono::steady_clock::time_point taken;
        std::shared_ptr<const std::vector<SessionCandidate>> candidates;
    };
    static std::mutex mutex;
    static auto* kept_lists = new std::vector<Kept>();  // one per flag pair at most
    {
        std::lock_guard lock(mutex);
        for (const Kept& k : *kept_lists) {
            if (k.home == home.native() && k.include_internal == include_internal &&
                k.include_archived == include_archived &&
                std::chrono::steady_clock::now() - k.taken < kSnapshotTrust) {
                return *k.candidates;
            }
        }
    }
    auto found = discover_sessions_in(home, include_internal, include_archived);
    if (!found) return found;
    auto shared = std::make_shared<const std::vector<SessionCandidate>>(*found);
    std::lock_guard lock(mutex);
    std::erase_if(*kept_lists, [&](const Kept& k) {
        return k.home != home.native() ||
               (k.include_internal == include_internal && k.include_archived == include_archived);
    });
    kept_lists->push_back(Kept{home.native(), include_internal, include_archived,
                               std::chrono::steady_clock::now(), std::move(shared)});
    return found;
}

std::optional<fs::path> find_state_db() {
    return storage::newest_db(storage::codex_home(), storage::kStatePrefix);
}

}  // namespace agents::codex
