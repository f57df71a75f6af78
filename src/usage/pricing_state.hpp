#pragma once

// Process-wide pricing state shared by the pricing sources; not part of the module's API.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "usage/pricing.hpp"

namespace usage::pricing::detail {

struct State {
    // Lookups and copies take it shared; only publishing a new table takes it exclusively.
    std::shared_mutex table_mutex;
    PriceTable table;
    // Bumped inside the exclusive lock each time the table is replaced.
    std::atomic<std::uint64_t> generation{0};

    // Never held together with table_mutex.
    std::mutex error_mutex;
    std::optional<std::string> last_error;

    // The only guard against two refreshes at once.
    std::atomic<bool> fetching{false};
};

// Created on first use and deliberately never destroyed: a refresh thread may still be
// running while the process exits.
State& state();

}  // namespace usage::pricing::detail
