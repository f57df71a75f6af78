#pragma once

// A serial stage that takes, one after the other, results that other threads just wrote
// waits on each one's transfer between caches. Asking for the results a few places ahead
// overlaps those transfers with the work on the one at hand.

#include <cstddef>
#include <cstdint>

namespace util {

// Asks for every cache line of the object `ahead` places after `at` in an array. A prefetch
// never faults, so places past the array's end need no check; the address is worked out as
// a number, never formed as a pointer past the end.
template <class T>
inline void prefetch_ahead(const T& at, std::size_t ahead) {
    const auto object = reinterpret_cast<std::uintptr_t>(&at) + ahead * sizeof(T);
    // Written out: a large result spans many cache lines, and a loop's own count and branch
    // would cost the taking thread more than the prefetches themselves.
#pragma GCC unroll 64
    for (std::size_t offset = 0; offset < sizeof(T); offset += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(object + offset));
    }
}

}  // namespace util
