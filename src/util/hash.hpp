#pragma once

// The hashes of text this code base uses. StringHash lets a table keyed by std::string be
// searched with a std::string_view (no copy of the key per lookup). Fnv1a64 is a stable
// 64-bit hash fed piece by piece, for stamps and content signatures that are only ever
// compared within one process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace util {

// Transparent hash for unordered containers keyed by std::string (pair it with
// std::equal_to<>).
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// FNV-1a, 64 bits.
class Fnv1a64 {
  public:
    static constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t kPrime = 0x100000001b3ull;

    void add_byte(unsigned char byte) {
        value_ ^= byte;
        value_ *= kPrime;
    }
    void add(std::string_view bytes) {
        for (char c : bytes) add_byte(static_cast<unsigned char>(c));
    }
    // The eight bytes of `n`, least significant first.
    void add_u64(std::uint64_t n) {
        for (int i = 0; i < 8; ++i) add_byte(static_cast<unsigned char>(n >> (8 * i)));
    }
    std::uint64_t value() const { return value_; }

  private:
    std::uint64_t value_ = kBasis;
};

}  // namespace util
