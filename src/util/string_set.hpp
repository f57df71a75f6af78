#pragma once

// A set of byte strings that only grows, for the many keys one read remembers (request and
// replay keys of a long thread). Open addressing over (hash, view) slots; the bytes live in
// chunks that are never freed one by one, so a rehash moves slots, not strings, and a key
// already present costs a lookup and no allocation. The hash can be worked out beforehand
// (on another thread) and passed in; it must be StringSet::hash of the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace util {

class StringSet {
  public:
    static std::uint64_t hash(std::string_view key) noexcept {
        return std::hash<std::string_view>{}(key);
    }

    // True when `key` was not in the set before.
    bool insert(std::string_view key) { return insert(key, hash(key)); }
    bool insert(std::string_view key, std::uint64_t h) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t at = find(key, h);
        if (slots_[at].data != nullptr) return false;
        slots_[at] = Slot{h, store(key), key.size()};
        ++used_;
        return true;
    }

    bool contains(std::string_view key) const { return contains(key, hash(key)); }
    bool contains(std::string_view key, std::uint64_t h) const {
        if (slots_.empty()) return false;
        return slots_[find(key, h)].data != nullptr;
    }

    std::size_t size() const { return used_; }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        const char* data = nullptr;  // null: free
        std::size_t size = 0;
    };

    // The slot holding `key`, else the free slot where it belongs.
    std::size_t find(std::string_view key, std::uint64_t h) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.data == nullptr) return at;
            if (slot.hash == h && slot.size == key.size() &&
                (key.empty() || std::memcmp(slot.data, key.data(), key.size()) == 0)) {
                return at;
            }
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.data == nullptr) continue;
            std::size_t at = static_cast<std::size_t>(slot.hash) & mask;
            while (slots_[at].data != nullptr) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    // A copy of the bytes in the current chunk; never null, even for an empty key.
    const char* store(std::string_view key) {
        if (key.size() + 1 > left_) {
            const std::size_t size = std::max(key.size() + 1, next_chunk_);
            chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
            cursor_ = chunks_.back().get();
            left_ = size;
            if (next_chunk_ < kMaxChunk) next_chunk_ *= 2;
        }
        char* out = cursor_;
        if (!key.empty()) std::memcpy(out, key.data(), key.size());
        cursor_ += key.size() + 1;
        left_ -= key.size() + 1;
        return out;
    }

    static constexpr std::size_t kMaxChunk = std::size_t{1} << 20;

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
    std::size_t next_chunk_ = 4096;
};

}  // namespace util
