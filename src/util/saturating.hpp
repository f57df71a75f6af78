#pragma once

// Sums of counters read from agents' files: a value near the top of the type (a damaged or
// hostile record) must not wrap around to a small total, so the sum stops at the largest
// value instead.

#include <cstdint>
#include <limits>

namespace util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace util
