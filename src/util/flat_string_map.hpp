#pragma once

// A map from text keys to values for a reader's per-file state, built for the one thread
// that advances that state: the key's hash is computed by the caller (typically on the pool
// that parsed the line the key came from), probing is linear in a power-of-two table of
// small slots, and no node is allocated per entry. Keys are copied once into blocks owned by
// the map; entries sit in fixed chunks in the order they were added, so the map grows
// without moving them (and without asking for one ever larger array of fresh memory).
//
// Entries are only ever added (clear() empties the map): the state that uses it keeps its
// records for the whole file. References to entries stay valid until clear().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "util/hash.hpp"

namespace util {

// The hash a FlatStringMap expects with its keys.
inline std::uint64_t string_hash(std::string_view key) {
    return StringHash{}(key);
}

template <class Value>
class FlatStringMap {
  public:
    struct Entry {
        std::string_view key;  // in the map's own key blocks
        std::uint64_t hash = 0;
        std::size_t position = 0;  // in the order entries were added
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
            Entry& entry = at(slot.index - 1);
            if (entry.hash == hash && entry.key == key) return &entry;
        }
    }
    const Entry* find(std::string_view key, std::uint64_t hash) const {
        return const_cast<FlatStringMap*>(this)->find(key, hash);
    }

    // The entry of `key`, added with a default value when absent; second: whether it was.
    std::pair<Entry*, bool> try_emplace(std::string_view key, std::uint64_t hash) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        for (;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.index == 0) break;
            if (slot.tag != tag) continue;
            Entry& entry = at(slot.index - 1);
            if (entry.hash == hash && entry.key == key) return {&entry, false};
        }
        if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<Entry[]>(kChunk));
        Entry& added = at(size_);
        added.key = store(key);
        added.hash = hash;
        added.position = size_;
        ++size_;
        slots_[i] = Slot{static_cast<std::uint32_t>(size_), tag};
        return {&added, true};
    }

    // Room for `entries` entries in all, so that a caller that can estimate its key count
    // sizes the table once instead of rehashing it as it fills.
    void reserve(std::size_t entries) {
        std::size_t size = 16;
        while (size < entries * 2) size *= 2;
        if (size > slots_.size()) rehash(size);
        chunks_.reserve((entries + kChunk - 1) / kChunk);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Entries in the order they were added; an entry's position never changes.
    Entry& entry(std::size_t position) { return at(position); }
    const Entry& entry(std::size_t position) const {
        return const_cast<FlatStringMap*>(this)->at(position);
    }

    void clear() {
        chunks_.clear();
        size_ = 0;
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
    static constexpr std::size_t kChunk = 256;

    Entry& at(std::size_t position) { return chunks_[position / kChunk][position % kChunk]; }

    void grow() { rehash(std::max<std::size_t>(16, slots_.size() * 2)); }

    // `size` is a power of two, at least twice the entries.
    void rehash(std::size_t size) {
        slots_.assign(size, Slot{});
        const std::size_t mask = size - 1;
        for (std::size_t k = 0; k < size_; ++k) {
            const std::uint64_t hash = at(k).hash;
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

    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::size_t size_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = 0;
    std::size_t block_size_ = 0;
};

// A set of text keys a reader only needs to remember, kept as their 64-bit hashes: a key
// costs the same whatever its length (a file may make its identities as long as its lines),
// and two keys are taken for one only when their string_hash is the same, which a 64-bit hash
// makes far rarer than any damage a file may hold.
class FlatStringSet {
  public:
    // True when `key` (whose string_hash is `hash`) was not in the set before.
    bool insert(std::string_view, std::uint64_t hash) {
        if (hash == 0) {
            const bool added = !zero_;
            zero_ = true;
            return added;
        }
        if ((size_ + 1) * 2 > slots_.size()) grow();
        std::uint64_t* slot = find_slot(hash);
        if (*slot == hash) return false;
        *slot = hash;
        ++size_;
        return true;
    }
    bool insert(std::string_view key) { return insert(key, string_hash(key)); }
    bool contains(std::string_view, std::uint64_t hash) const {
        if (hash == 0) return zero_;
        return !slots_.empty() && *const_cast<FlatStringSet*>(this)->find_slot(hash) == hash;
    }
    bool contains(std::string_view key) const { return contains(key, string_hash(key)); }
    std::size_t size() const { return size_ + (zero_ ? 1 : 0); }
    // What the set holds in memory.
    std::size_t bytes() const { return slots_.size() * sizeof(std::uint64_t); }

  private:
    // The slot of `hash`, or the empty one where it would go.
    std::uint64_t* find_slot(std::uint64_t hash) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0 || slots_[i] == hash) return &slots_[i];
        }
    }
    void grow() {
        std::vector<std::uint64_t> old(std::max<std::size_t>(16, slots_.size() * 2), 0);
        old.swap(slots_);
        for (const std::uint64_t hash : old)
            if (hash != 0) *find_slot(hash) = hash;
    }

    std::vector<std::uint64_t> slots_;  // 0: empty
    std::size_t size_ = 0;              // of the hashes in slots_
    bool zero_ = false;                 // the one hash a slot cannot hold
};

}  // namespace util
