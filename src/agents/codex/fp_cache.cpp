/*
 * Sizes the file caches: each walk of a home records its file count under a mutex and publishes
 * the new sum in an atomic, from which both bounds are worked out without locking.
 */
#include "agents/codex/fp_cache.hpp"

#include <atomic>
#include <mutex>

#include "util/no_destructor.hpp"

namespace agents::codex {

namespace {

// The rollout files of the homes walked last, and their sum.
struct WalkedHomes {
    static constexpr std::size_t kHomes = 8;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::size_t>> homes;  // least recent first
    std::atomic<std::size_t> files{0};
};

WalkedHomes& walked_homes() {
    static util::NoDestructor<WalkedHomes> homes;  // caches on other threads may outlive exit
    return *homes;
}

std::size_t walked_files() {
    return walked_homes().files.load(std::memory_order_relaxed);
}

}  // namespace

void note_rollout_files(std::string_view home, std::size_t count) {
    WalkedHomes& w = walked_homes();
    std::lock_guard lock(w.mutex);
    // Removing the old entry first lets a repeated walk replace its count and become the most
    // recent; a count of zero just forgets the home.
    std::erase_if(w.homes, [&](const auto& h) { return h.first == home; });
    if (count > 0) {
        if (w.homes.size() == WalkedHomes::kHomes) w.homes.erase(w.homes.begin());
        w.homes.emplace_back(std::string(home), count);
    }
    std::size_t sum = 0;
    for (const auto& h : w.homes) sum += h.second;
    w.files.store(sum, std::memory_order_relaxed);
}

std::size_t fp_cache_limit() {
    return std::max(kFpCacheLimit, 2 * walked_files());
}

std::size_t fp_cache_keep() {
    const std::size_t files = walked_files();
    // With 12,000 files this gives 18,000, under a limit of 24,000; up to 10,000 files both
    // constants hold.
    return std::max(kFpCacheKeep, files + files / 2);
}

}  // namespace agents::codex
