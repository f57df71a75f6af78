#pragma once

// A small deterministic generator for generated test inputs, the same on every platform
// (the standard engines' distributions are not).

#include <cstdint>

namespace test_support {

struct Lcg {
    std::uint64_t state;
    std::uint32_t next(std::uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33) % bound;
    }
};

}  // namespace test_support
