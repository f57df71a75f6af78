#pragma once

// A cache of values derived from files, keyed by path and valid only while the file's
// fingerprint (modification time in ms and size, as the caller read them) is unchanged.
// Bounded by count: a put that takes it over its bound drops the oldest insertions until
// three quarters of the bound remain. A hit does not refresh an entry, so the order is
// insertion order.
//
// The bound follows the home: 20,000 entries (15,000 kept), or twice the rollout files the
// walks of the Codex home found when that is more (one and a half times kept). A pass
// over every rollout of the home (a listing, a search) then always finds what the pass
// before it stored: with a fixed bound below the number of files, each pass evicted the
// entries the next one needed first and every lookup missed.
//
// A value may carry a part the cache can let go of while keeping the rest (what a file's
// value needs to follow the file's growth): its bytes, shed_bytes(), are summed over the
// entries, and a put that takes the sum over kFpShedMaxBytes sheds that part of the oldest
// entries until kFpShedKeepBytes remain, the new entry last.
//
// SharedFpCache is the process-wide form: one mutex, held only for a lookup or an
// insertion, never while the value is computed, so two threads may compute the same value
// at once and the later insertion wins with an equal value. A failed computation is not
// cached, nor one made for a request that is gone (its readers may have stopped early).

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/cancel.hpp"

namespace agents::codex {

inline constexpr std::size_t kFpCacheLimit = 20'000;
inline constexpr std::size_t kFpCacheKeep = 15'000;
inline constexpr std::uint64_t kFpShedMaxBytes = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kFpShedKeepBytes = std::uint64_t{24} << 20;

template <class T>
concept FpSheddable = requires(T& value, const T& kept) {
    { kept.shed_bytes() } -> std::convertible_to<std::uint64_t>;
    value.shed();
};

// Called by every walk of a Codex home with the number of rollout files it found; the
// bound follows the sum over the last few homes walked (a test, a changed CODEX_HOME), so
// that walking a small home does not shrink the caches below a large one's files.
void note_rollout_files(std::string_view home, std::size_t count);
// The bound of each file cache, and what a trim keeps.
std::size_t fp_cache_limit();
std::size_t fp_cache_keep();

template <class T>
struct FpEntry {
    T value;
    std::uint64_t mtime_ms = 0;
    std::uint64_t size = 0;
    std::uint64_t seq = 0;
    std::uint64_t shed_bytes = 0;
};

template <class T>
struct FpCache {
    std::unordered_map<std::string, FpEntry<T>> entries;
    std::uint64_t tick = 0;
    std::uint64_t shed_total = 0;  // the entries' shed_bytes

    // The value under `path` whatever its fingerprint.
    const FpEntry<T>* any(std::string_view path) const {
        const auto it = entries.find(std::string(path));
        return it == entries.end() ? nullptr : &it->second;
    }

    // The value for exactly this path and fingerprint.
    const T* find(std::string_view path, std::uint64_t mtime_ms, std::uint64_t size) const {
        const auto it = entries.find(std::string(path));
        if (it == entries.end() || it->second.mtime_ms != mtime_ms || it->second.size != size) {
            return nullptr;
        }
        return &it->second.value;
    }

    void put(std::string_view path, T value, std::uint64_t mtime_ms, std::uint64_t size) {
        const std::uint64_t seq = tick++;
        std::uint64_t bytes = 0;
        if constexpr (FpSheddable<T>) bytes = value.shed_bytes();
        const auto [it, inserted] = entries.try_emplace(std::string(path));
        if (!inserted) shed_total -= it->second.shed_bytes;
        it->second = FpEntry<T>{std::move(value), mtime_ms, size, seq, bytes};
        shed_total += bytes;
        if (entries.size() > fp_cache_limit()) {
            const auto order = oldest_first();
            const std::size_t drop = entries.size() - std::min(entries.size(), fp_cache_keep());
            for (std::size_t i = 0; i < drop; ++i) {
                const auto victim = entries.find(*order[i].second);
                shed_total -= victim->second.shed_bytes;
                entries.erase(victim);
            }
        }
        if constexpr (FpSheddable<T>) {
            if (shed_total <= kFpShedMaxBytes) return;
            for (const auto& [seq_of, key] : oldest_first()) {
                if (shed_total <= kFpShedKeepBytes) break;
                FpEntry<T>& entry = entries.find(*key)->second;
                shed_total -= entry.shed_bytes;
                entry.shed_bytes = 0;
                entry.value.shed();
            }
        }
    }

  private:
    std::vector<std::pair<std::uint64_t, const std::string*>> oldest_first() const {
        std::vector<std::pair<std::uint64_t, const std::string*>> order;
        order.reserve(entries.size());
        for (const auto& [key, entry] : entries) order.emplace_back(entry.seq, &key);
        std::sort(order.begin(), order.end());
        return order;
    }
};

template <class T>
class SharedFpCache {
  public:
    // The cached value, or compute(), cached when it gives one.
    template <class Compute>
    std::optional<T> get_or_compute(std::string_view path, std::uint64_t mtime_ms,
                                    std::uint64_t size, Compute&& compute) {
        return get_or_compute_if(path, mtime_ms, size, compute, [](const T&) { return true; });
    }

    // The same, handing out only a value that `wanted` accepts: a caller that filters
    // (one thread of many) copies nothing else out of the cache.
    template <class Compute, class Wanted>
    std::optional<T> get_or_compute_if(std::string_view path, std::uint64_t mtime_ms,
                                       std::uint64_t size, Compute&& compute, Wanted&& wanted) {
        {
            std::lock_guard lock(mutex_);
            if (const T* hit = cache_.find(path, mtime_ms, size)) {
                if (!wanted(*hit)) return std::nullopt;
                return *hit;
            }
        }
        std::optional<T> value = compute();
        if (!value || util::request_abandoned()) return value;
        {
            std::lock_guard lock(mutex_);
            cache_.put(path, *value, mtime_ms, size);
        }
        if (!wanted(*value)) return std::nullopt;
        return value;
    }

    // The same, `compute` given a copy of the value the path held under another fingerprint
    // (null when none).
    template <class Compute>
    std::optional<T> get_or_compute_after(std::string_view path, std::uint64_t mtime_ms,
                                          std::uint64_t size, Compute&& compute) {
        std::optional<T> before;
        {
            std::lock_guard lock(mutex_);
            if (const T* hit = cache_.find(path, mtime_ms, size)) return *hit;
            if (const FpEntry<T>* entry = cache_.any(path)) before = entry->value;
        }
        std::optional<T> value = compute(before ? &*before : nullptr);
        if (!value || util::request_abandoned()) return value;
        std::lock_guard lock(mutex_);
        cache_.put(path, *value, mtime_ms, size);
        return value;
    }

    std::uint64_t shed_total() const {
        std::lock_guard lock(mutex_);
        return cache_.shed_total;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return cache_.entries.size();
    }

  private:
    mutable std::mutex mutex_;
    FpCache<T> cache_;
};

}  // namespace agents::codex
