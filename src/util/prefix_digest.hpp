#pragma once

// A digest of a file's first bytes that follows the file as it grows. A reader that goes on
// from where an earlier read of the same file stopped asks it whether every byte before that
// place is still the one the earlier read saw: an edit anywhere before the place changes it
// (one that keeps the file's size included), an append after the place does not.
//
// What it costs: taking it reads the bytes once more, from the page cache when they were
// just read, and checking it reads every byte before the place again. The hash is a fast
// 64-bit one of four multiply-rotate lanes (several GB/s), not a cryptographic one: it tells
// a file's edits apart and is neither shown nor stored.

#include <array>
#include <cstddef>
#include <cstdint>

namespace util {

class PrefixDigest {
  public:
    PrefixDigest();

    // Takes in the file's bytes from where the digest stands up to `offset`; false when they
    // cannot all be read (the digest is then of no use).
    bool extend(int fd, std::uint64_t offset);
    // The bytes taken in: the file's first ones.
    std::uint64_t offset() const { return total_; }
    std::uint64_t value() const;
    // Whether the first offset() bytes of `fd` are those this digest was taken of.
    bool matches(int fd) const;

    void take(const void* data, std::size_t size);

  private:
    static constexpr std::size_t kStripe = 32;
    std::array<std::uint64_t, 4> lanes_;
    std::array<unsigned char, kStripe> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace util
