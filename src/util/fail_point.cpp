/*
 * Holds one hook for the process: set_fail_hook stores it under a mutex, and fail_at copies it out
 * and asks it about the step.
 */
#include "util/fail_point.hpp"

#include <atomic>
#include <mutex>

#include "util/no_destructor.hpp"

namespace util::test_seam {

namespace {

struct State {
    std::mutex mutex;
    FailHook hook;
    // Lets the production path skip the lock when no test installed anything.
    std::atomic<bool> armed{false};
};

State& state() {
    static util::NoDestructor<State> s;
    return *s;
}

}  // namespace

void set_fail_hook(FailHook hook) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Read before the move below, which may leave `hook` empty.
    s.armed = static_cast<bool>(hook);
    s.hook = std::move(hook);
}

bool fail_at(std::string_view step) {
    State& s = state();
    if (!s.armed.load(std::memory_order_acquire)) return false;
    FailHook hook;
    {
        std::lock_guard lock(s.mutex);
        // The copy runs after the lock is released, so a hook may itself call set_fail_hook
        // without deadlock.
        hook = s.hook;
    }
    return hook && hook(step);
}

}  // namespace util::test_seam
