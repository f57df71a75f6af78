#pragma once

// A map from text keys to values for a reader's per-file state, built for the one thread
// that advances that state: the key's hash is computed by the caller (typically on the pool
// that parsed the line the key came from), probing is linear in a power-of-two table of
// small slots, and no node is allocated per entry. Keys are copied once into blocks owned by
// the map; entries sit in one array in the order they were added.
//
// Entries are only ever added (clear() empties the map): the state that uses it keeps its
// records for the whole file. A value reference stays valid until the next insertion.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// The hash a FlatStringMap expects with its keys.
inline std::uint64_t string_hash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

template <class Value>
class FlatStringMap {
  public:
    struct Entry {
        std::string_view key;  // in the map's own key blocks
        std::uint64_t hash = 0;
        Value value{};
    };

    // The entry of `key` (whose string_hash is `hash`), or nullptr.
    Entry* find(std::string_view key, std::uint64_t hash) {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.index == 0) return nullptr;
            if (slot.tag != tag) continue;
            Entry& entry = entries_[slot.index - 1];
            if (entry.hash == hash && entry.key == key) return &entry;
        }
    }
    const Entry* find(std::string_view key, std::uint64_t hash) const {
        return const_cast<FlatStringMap*>(this)->find(key, hash);
    }

    // The entry of `key`, added with a default value when absent; second: whether it was.
    std::pair<Entry*, bool> try_emplace(std::string_view key, std::uint64_t hash) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        for (;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.index == 0) break;
            if (slot.tag != tag) continue;
            Entry& entry = entries_[slot.index - 1];
            if (entry.hash == hash && entry.key == key) return {&entry, false};
        }
        Entry& added = entries_.emplace_back();
        added.key = store(key);
        added.hash = hash;
        slots_[i] = Slot{static_cast<std::uint32_t>(entries_.size()), tag};
        return {&added, true};
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Entries in the order they were added; an entry's position never changes.
    Entry& entry(std::size_t position) { return entries_[position]; }
    const Entry& entry(std::size_t position) const { return entries_[position]; }
    std::size_t position(const Entry& e) const {
        return static_cast<std::size_t>(&e - entries_.data());
    }

    void clear() {
        entries_.clear();
        slots_.clear();
        blocks_.clear();
        block_used_ = block_size_ = 0;
    }

  private:
    struct Slot {
        std::uint32_t index = 0;  // entry position + 1; 0: empty
        std::uint32_t tag = 0;    // the hash's high half, so most misses skip the entry
    };

    static constexpr std::size_t kBlockBytes = 16 * 1024;

    void grow() {
        const std::size_t size = std::max<std::size_t>(16, slots_.size() * 2);
        slots_.assign(size, Slot{});
        const std::size_t mask = size - 1;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            const std::uint64_t hash = entries_[k].hash;
            std::size_t i = static_cast<std::size_t>(hash) & mask;
            while (slots_[i].index != 0) i = (i + 1) & mask;
            slots_[i] =
                Slot{static_cast<std::uint32_t>(k + 1), static_cast<std::uint32_t>(hash >> 32)};
        }
    }

    std::string_view store(std::string_view key) {
        if (key.empty()) return {};
        if (key.size() > block_size_ - block_used_) {
            block_size_ = std::max(kBlockBytes, key.size());
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
            block_used_ = 0;
        }
        char* at = blocks_.back().get() + block_used_;
        std::memcpy(at, key.data(), key.size());
        block_used_ += key.size();
        return {at, key.size()};
    }

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = 0;
    std::size_t block_size_ = 0;
};

}  // namespace util
