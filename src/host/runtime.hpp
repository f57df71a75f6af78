#pragma once

#include <cstddef>
#include <functional>

namespace host::runtime {

// Runs `work` on the worker pool (command tasks). Work that throws is
// contained; callers that need to answer must catch themselves.
void spawn(std::function<void()> work);

// Runs `work` on the blocking pool, which grows a thread whenever every
// thread it has is busy (statistics and reviews hold one for minutes).
void spawn_blocking(std::function<void()> work);

// Threads the blocking pool has started so far.
std::size_t blocking_threads();

}  // namespace host::runtime
