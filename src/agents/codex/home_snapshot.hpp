#pragma once

// What one walk of a Codex home found, kept for a moment so that a burst of per-session
// calls does not walk the whole home once per session: the page asks for the usage and the
// last prompt of fifty rows right after listing them, and a search stamps every session of
// every project. Each of those needs the thread's segment list (and the newest databases),
// which only a walk of the home can give.
//
// A snapshot is trusted for kSnapshotTrust after it was taken; every discovery takes a new
// one. Within that time a rollout file created or removed elsewhere in the home may be
// missed; changes to the files themselves are not, since callers still read their status.
// After that time it is still used while every directory the walk listed (and the home
// itself) keeps the stamps it had: no rollout file and no database came or went, so a walk
// would find the same files. A home of many thousands of rollouts is then looked at with a
// few hundred stats instead of a walk per call. A snapshot whose directories changed just
// before the walk is not kept past kSnapshotTrust: a file system with coarse times might not
// show a change made in the same tick.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/codex/segments.hpp"

namespace agents::codex {

inline constexpr std::chrono::milliseconds kSnapshotTrust{1000};

struct HomeSnapshot {
    std::string home;  // as passed
    std::chrono::steady_clock::time_point taken;
    std::vector<RolloutSegment> segments;  // rollout_segments_in order
    std::unordered_map<std::string, std::vector<std::size_t>> by_thread;  // id -> indices
    std::optional<std::filesystem::path> state_db;
    std::optional<std::filesystem::path> history_db;
    std::vector<WalkedDir> dirs;  // the home first, then every directory listed
    bool settled = false;         // whether `dirs` can keep it valid past kSnapshotTrust
    // When `dirs` were last found unchanged (steady clock, in its ticks): trusted as a walk
    // of that moment for kSnapshotTrust more.
    mutable std::atomic<std::chrono::steady_clock::rep> checked{0};
};

// The snapshot of `home`, taken afresh when there is none younger than kSnapshotTrust.
std::shared_ptr<const HomeSnapshot> home_snapshot(const std::filesystem::path& home);

// Publishes a walk the caller has just made (discovery does) with the directories it listed,
// and returns it.
std::shared_ptr<const HomeSnapshot> remember_walk(const std::filesystem::path& home,
                                                  std::vector<RolloutSegment> segments,
                                                  std::vector<WalkedDir> dirs);

// The segments of one thread, in walk order (not sorted).
std::vector<RolloutSegment> thread_segments(const std::filesystem::path& home,
                                            std::string_view thread_id);

// Forgets every snapshot (tests that rewrite a home in place).
void forget_home_snapshots();

}  // namespace agents::codex
