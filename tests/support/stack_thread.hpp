#pragma once

// Work run on a thread with a stack of a chosen size, as the pools' threads have, for tests of
// readers that must not need more stack than a worker has (sanitizer frames included).

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace test_support {

// The stack of a data-parallel pool thread (oneTBB's default on 64-bit): the smallest that
// the readers run on; the command workers have the system's default, which is larger.
inline constexpr std::size_t kPoolThreadStack = std::size_t{4} << 20;

// Runs `work` on a fresh thread with a stack of `bytes` and waits for it; false when no
// such thread could be started.
inline bool run_with_stack(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool sized = pthread_attr_setstacksize(&attr, bytes) == 0;
    pthread_t thread{};
    const int started = sized ? pthread_create(
                                    &thread, &attr,
                                    [](void* arg) -> void* {
                                        (*static_cast<const std::function<void()>*>(arg))();
                                        return nullptr;
                                    },
                                    const_cast<std::function<void()>*>(&work))
                              : -1;
    pthread_attr_destroy(&attr);
    if (started != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace test_support
