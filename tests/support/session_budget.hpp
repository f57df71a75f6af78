#pragma once

// The session budget a test runs under, given back to the process's own however the test
// ends: a failed assertion that left a small budget behind would cut every later test's reads.

#include <cstdint>

#include "engine/session_budget.hpp"

namespace test_support {

class ScopedSessionBudget {
  public:
    explicit ScopedSessionBudget(std::uint64_t bytes) {
        engine::SessionBudget::set_bytes_for_tests(bytes);
    }
    ~ScopedSessionBudget() { engine::SessionBudget::set_bytes_for_tests(0); }
    ScopedSessionBudget(const ScopedSessionBudget&) = delete;
    ScopedSessionBudget& operator=(const ScopedSessionBudget&) = delete;
};

}  // namespace test_support
