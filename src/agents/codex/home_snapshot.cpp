#include "agents/codex/home_snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "agents/codex/storage.hpp"
#include "util/no_destructor.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

struct Snapshots {
    std::mutex mutex;
    // One per home; a handful of homes at most (tests, a changed CODEX_HOME).
    std::unordered_map<std::string, std::shared_ptr<const HomeSnapshot>> by_home;
};

Snapshots& snapshots() {
    static util::NoDestructor<Snapshots> instance;  // readers may outlive static destruction
    return *instance;
}

constexpr std::size_t kMaxHomes = 8;
// Directories changed less than this before a walk may change again within the same tick of
// a coarse file-system clock without their stamps showing it.
constexpr std::int64_t kRacySeconds = 2;

// Whether every directory changed at least kRacySeconds before `now` (seconds since the
// epoch), the home among them.
bool settled_at(const std::vector<WalkedDir>& dirs, const fs::path& home, std::int64_t now) {
    if (dirs.empty() || dirs.front().path != home.native()) return false;
    for (const WalkedDir& d : dirs) {
        if (d.mtime_sec > now - kRacySeconds || d.ctime_sec > now - kRacySeconds) return false;
    }
    return true;
}

// Whether no directory of the walk changed since: every one still there with its stamps.
bool dirs_unchanged(const HomeSnapshot& snapshot) {
    for (const WalkedDir& d : snapshot.dirs) {
        const auto now = walked_dir(d.path);
        if (!now || *now != d) return false;
    }
    return true;
}

std::shared_ptr<const HomeSnapshot> build(const fs::path& home,
                                          std::vector<RolloutSegment> segments,
                                          std::vector<WalkedDir> dirs, std::int64_t walked_at) {
    auto snapshot = std::make_shared<HomeSnapshot>();
    snapshot->home = home.native();
    snapshot->taken = std::chrono::steady_clock::now();
    snapshot->settled = settled_at(dirs, home, walked_at);
    snapshot->dirs = std::move(dirs);
    snapshot->segments = std::move(segments);
    snapshot->by_thread.reserve(snapshot->segments.size());
    for (std::size_t i = 0; i < snapshot->segments.size(); ++i) {
        const std::string& id = snapshot->segments[i].meta.id;
        if (!id.empty()) snapshot->by_thread[id].push_back(i);
    }
    snapshot->state_db = storage::newest_db(home, storage::kStatePrefix);
    snapshot->history_db = storage::newest_db(home, storage::kHistoryPrefix);
    return snapshot;
}

std::shared_ptr<const HomeSnapshot> publish(std::shared_ptr<const HomeSnapshot> snapshot) {
    Snapshots& s = snapshots();
    std::lock_guard lock(s.mutex);
    if (s.by_home.size() >= kMaxHomes && !s.by_home.contains(snapshot->home)) s.by_home.clear();
    s.by_home.insert_or_assign(snapshot->home, snapshot);
    return snapshot;
}

}  // namespace

std::shared_ptr<const HomeSnapshot> home_snapshot(const fs::path& home) {
    std::shared_ptr<const HomeSnapshot> kept;
    {
        Snapshots& s = snapshots();
        std::lock_guard lock(s.mutex);
        const auto it = s.by_home.find(home.native());
        if (it != s.by_home.end()) kept = it->second;
    }
    if (kept) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const Clock::time_point checked{Clock::duration(kept->checked.load())};
        if (now - std::max(kept->taken, checked) < kSnapshotTrust) return kept;
        // Looked at without the lock: the directories' stamps, not the files.
        if (kept->settled && dirs_unchanged(*kept)) {
            kept->checked.store(now.time_since_epoch().count());
            return kept;
        }
    }
    // Walked without the lock: two callers may walk at once, the later one is kept.
    const std::int64_t walked_at = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<WalkedDir> dirs;
    auto segments = rollout_segments_in(home, std::nullopt, &dirs);
    return publish(build(home, std::move(segments), std::move(dirs), walked_at));
}

std::shared_ptr<const HomeSnapshot> remember_walk(const fs::path& home,
                                                  std::vector<RolloutSegment> segments,
                                                  std::vector<WalkedDir> dirs) {
    // The walk began before now: its directories' times are judged as of a moment earlier.
    const std::int64_t walked_at = static_cast<std::int64_t>(std::time(nullptr));
    return publish(build(home, std::move(segments), std::move(dirs), walked_at));
}

std::vector<RolloutSegment> thread_segments(const fs::path& home, std::string_view thread_id) {
    const auto snapshot = home_snapshot(home);
    std::vector<RolloutSegment> out;
    const auto it = snapshot->by_thread.find(std::string(thread_id));
    if (it == snapshot->by_thread.end()) return out;
    out.reserve(it->second.size());
    for (std::size_t i : it->second) out.push_back(snapshot->segments[i]);
    return out;
}

void forget_home_snapshots() {
    Snapshots& s = snapshots();
    std::lock_guard lock(s.mutex);
    s.by_home.clear();
}

}  // namespace agents::codex
