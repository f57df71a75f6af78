#include "agents/codex/home_snapshot.hpp"

#include <mutex>

#include "agents/codex/storage.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

struct Snapshots {
    std::mutex mutex;
    // One per home; a handful of homes at most (tests, a changed CODEX_HOME).
    std::unordered_map<std::string, std::shared_ptr<const HomeSnapshot>> by_home;
};

Snapshots& snapshots() {
    static auto* instance = new Snapshots();  // readers may outlive static destruction
    return *instance;
}

constexpr std::size_t kMaxHomes = 8;

std::shared_ptr<const HomeSnapshot> build(const fs::path& home,
                                          std::vector<RolloutSegment> segments) {
    auto snapshot = std::make_shared<HomeSnapshot>();
    snapshot->home = home.native();
    snapshot->taken = std::chrono::steady_clock::now();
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
    {
        Snapshots& s = snapshots();
        std::lock_guard lock(s.mutex);
        const auto it = s.by_home.find(home.native());
        if (it != s.by_home.end() &&
            std::chrono::steady_clock::now() - it->second->taken < kSnapshotTrust) {
            return it->second;
        }
    }
    // Walked without the lock: two callers may walk at once, the later one is kept.
    return publish(build(home, rollout_segments_in(home, std::nullopt)));
}

std::shared_ptr<const HomeSnapshot> remember_walk(const fs::path& home,
                                                  std::vector<RolloutSegment> segments) {
    return publish(build(home, std::move(segments)));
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
