/*
 * Keeps the usage sums and the user texts of sessions in two in-memory maps, each behind its own
 * mutex. An entry answers only while its stamp equals the one asked for, and a store under the
 * same path replaces it. Each store numbers its entry and then trims its map from the lowest
 * number up, so a replaced entry counts as young again while a lookup prolongs nothing. The slow
 * read of a session runs between lookup and store with no lock held.
 */
#include "agents/caches.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "util/cancel.hpp"
#include "util/hash.hpp"
#include "util/saturating.hpp"

namespace agents {

namespace {

constexpr std::uint64_t kBytesPerText = 56;

// The transparent hash and equal_to<> let find and contains take a string_view, so a lookup builds
// no std::string.
template <class Entry>
using PathMap = std::unordered_map<std::string, Entry, util::StringHash, std::equal_to<>>;

struct UsageEntry {
    std::uint64_t stamp = 0;
    std::uint64_t seq = 0;
    types::UsageSummary summary;
};

struct UsageCache {
    PathMap<UsageEntry> entries;
    std::uint64_t next_seq = 0;
};

struct UserTextEntry {
    UserTextList texts;
    std::uint64_t stamp = 0;
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;
};

struct UserTextCache {
    PathMap<UserTextEntry> entries;
    // Sum of the bytes of the entries held; each insertion, replacement and trim has to keep it in
    // step, since trimming is decided by it alone.
    std::uint64_t total = 0;
    std::uint64_t next_seq = 0;
};

// Both caches come into being with their first store and live until the process ends.
template <class Cache>
struct Guarded {
    std::mutex mutex;
    std::optional<Cache> cache;
};

Guarded<UsageCache>& usage_cache() {
    static Guarded<UsageCache> instance;
    return instance;
}

Guarded<UserTextCache>& user_text_cache() {
    static Guarded<UserTextCache> instance;
    return instance;
}

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// The keys of a map ordered by store order, oldest first.
template <class Entry>
std::vector<std::pair<std::uint64_t, const std::string*>> by_store_order(
    const PathMap<Entry>& entries) {
    // The pointers refer to keys inside the map: a rehash leaves them valid, erasing their entry
    // does not.
    std::vector<std::pair<std::uint64_t, const std::string*>> order;
    order.reserve(entries.size());
    for (const auto& [path, entry] : entries) order.emplace_back(entry.seq, &path);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return order;
}

void trim_usage(UsageCache& cache) {
    if (cache.entries.size() <= kUsageMaxEntries) return;
    const auto order = by_store_order(cache.entries);
    // The paths are copied before anything is erased, as the ordered pointers die with their
    // entries. With 20,001 entries the excess is 5,001, which leaves 15,000; that gap below the
    // limit keeps the sort from running again at the next store.
    std::vector<std::string> doomed;
    const std::size_t excess = cache.entries.size() - kUsageTrimTo;
    doomed.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i) doomed.push_back(*order[i].second);
    for (const std::string& path : doomed) cache.entries.erase(path);
}

// Works out the new total first and erases afterwards, so running out of memory while collecting
// paths leaves map and total unchanged. At 65 MiB with oldest entries of 10 MiB each, it drops two
// (55, then 45) and stops. The entry just stored comes last in the order, yet it goes too if it
// alone exceeds 48 MiB.
void trim_user_text(UserTextCache& cache) {
    if (cache.total <= kUserTextMaxBytes) return;
    const auto order = by_store_order(cache.entries);
    std::vector<std::string> doomed;
    std::uint64_t total = cache.total;
    for (const auto& [seq, path] : order) {
        if (total <= kUserTextTrimTo) break;
        total = sub_floor(total, cache.entries.find(*path)->second.bytes);
        doomed.push_back(*path);
    }
    for (const std::string& path : doomed) cache.entries.erase(path);
    cache.total = total;
}

void store_usage(std::string_view path, std::uint64_t stamp, const types::UsageSummary& summary) {
    auto& guarded = usage_cache();
    std::lock_guard lock(guarded.mutex);
    try {
        if (!guarded.cache) guarded.cache.emplace();
        UsageCache& cache = *guarded.cache;
        const UsageEntry entry{stamp, cache.next_seq++, summary};
        if (auto it = cache.entries.find(path); it != cache.entries.end()) {
            it->second = entry;
        } else {
            cache.entries.emplace(std::string(path), entry);
        }
        trim_usage(cache);
    } catch (const std::bad_alloc&) {
        // An entry that cannot be stored is simply not cached.
    }
}

}  // namespace

// A text of 100 bytes with a 36-byte uuid is charged 56 + 36 + 100 = 192; an empty list is charged
// 0.
std::uint64_t user_text_bytes(const std::vector<UserText>& texts) {
    std::uint64_t bytes = 0;
    for (const UserText& t : texts) {
        bytes = util::saturating_add(bytes, kBytesPerText);
        if (t.uuid) bytes = util::saturating_add(bytes, t.uuid->size());
        bytes = util::saturating_add(bytes, t.text.size());
    }
    return bytes;
}

Result<types::UsageSummary> session_usage(const SessionSource& source, std::string_view path) {
    // The stamp is taken before the read: if the file changes meanwhile, the sums are stored under
    // the old stamp, and a lookup under the new one misses.
    const std::uint64_t stamp = source.source_mtime(path);
    {
        auto& guarded = usage_cache();
        std::lock_guard lock(guarded.mutex);
        if (guarded.cache) {
            const auto it = guarded.cache->entries.find(path);
            if (it != guarded.cache->entries.end() && it->second.stamp == stamp) {
                return it->second.summary;
            }
        }
    }
    // Two threads that miss on the same path both compute, and the later store wins.
    auto summary = source.usage_summary(path);
    if (!summary) return summary;
    // Sums cut short for a request that is gone are not the session's.
    if (!util::request_abandoned()) store_usage(path, stamp, *summary);
    return summary;
}

UserTextList cached_user_text(std::string_view path, std::uint64_t stamp) {
    auto& guarded = user_text_cache();
    std::lock_guard lock(guarded.mutex);
    if (!guarded.cache) return nullptr;
    const auto it = guarded.cache->entries.find(path);
    if (it == guarded.cache->entries.end() || it->second.stamp != stamp) return nullptr;
    return it->second.texts;
}

void lookup_user_texts(std::span<UserTextLookup> lookups) {
    auto& guarded = user_text_cache();
    std::lock_guard lock(guarded.mutex);
    for (UserTextLookup& l : lookups) {
        l.texts = nullptr;
        if (!guarded.cache) continue;
        const auto it = guarded.cache->entries.find(l.path);
        if (it != guarded.cache->entries.end() && it->second.stamp == l.stamp) {
            l.texts = it->second.texts;
        }
    }
}

// A question reply is taken whatever the block's kind and wins over its text. The separator
// depends on the text gathered so far, so an empty first block adds nothing, while "a", "", "b"
// gives "a", an empty line and "b".
std::string user_text_of(const types::Msg& msg) {
    std::string text;
    if (msg.role != "user") return text;
    for (const types::Block& block : msg.blocks) {
        if (block.question_reply) {
            if (!text.empty()) text += '\n';
            text += block.question_reply->question;
            text += '\n';
            text += block.question_reply->answer;
        } else if (block.kind == "text" && block.text) {
            if (!text.empty()) text += '\n';
            text += *block.text;
        }
    }
    return text;
}

void store_user_text(std::string_view path, std::uint64_t stamp, UserTextList texts) {
    if (!texts) return;
    const std::uint64_t bytes = user_text_bytes(*texts);
    UserTextList released;  // a replaced list is let go outside the lock
    auto& guarded = user_text_cache();
    std::lock_guard lock(guarded.mutex);
    try {
        if (!guarded.cache) guarded.cache.emplace();
        UserTextCache& cache = *guarded.cache;
        UserTextEntry entry{std::move(texts), stamp, cache.next_seq++, bytes};
        if (auto it = cache.entries.find(path); it != cache.entries.end()) {
            // The old charge comes off before the new one is added below, so replacing 10 MiB with
            // 12 raises the total by 2.
            cache.total = sub_floor(cache.total, it->second.bytes);
            released = std::exchange(it->second.texts, nullptr);
            it->second = std::move(entry);
        } else {
            cache.entries.emplace(std::string(path), std::move(entry));
        }
        // Charged only once the entry is in the map: an insertion that throws leaves the total as
        // it was.
        cache.total = util::saturating_add(cache.total, bytes);
        trim_user_text(cache);
    } catch (const std::bad_alloc&) {
        // An entry that cannot be stored is simply not cached.
    }
}

namespace test_seam {

std::size_t usage_entries() {
    auto& guarded = usage_cache();
    std::lock_guard lock(guarded.mutex);
    return guarded.cache ? guarded.cache->entries.size() : 0;
}

bool usage_contains(std::string_view path) {
    auto& guarded = usage_cache();
    std::lock_guard lock(guarded.mutex);
    return guarded.cache && guarded.cache->entries.contains(path);
}

std::size_t user_text_entries() {
    auto& guarded = user_text_cache();
    std::lock_guard lock(guarded.mutex);
    return guarded.cache ? guarded.cache->entries.size() : 0;
}

std::uint64_t user_text_total_bytes() {
    auto& guarded = user_text_cache();
    std::lock_guard lock(guarded.mutex);
    return guarded.cache ? guarded.cache->total : 0;
}

bool user_text_contains(std::string_view path) {
    auto& guarded = user_text_cache();
    std::lock_guard lock(guarded.mutex);
    return guarded.cache && guarded.cache->entries.contains(path);
}

// Takes the locks one after the other, never both at once, so no lock order arises. Store numbers
// and the byte total start again at 0.
void forget_caches() {
    {
        auto& guarded = usage_cache();
        std::lock_guard lock(guarded.mutex);
        guarded.cache.reset();
    }
    auto& guarded = user_text_cache();
    std::lock_guard lock(guarded.mutex);
    guarded.cache.reset();
}

}  // namespace test_seam

}  // namespace agents
