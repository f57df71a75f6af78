#pragma once

// A loop over [0, n) cut into ranges of at least `grain` indices on the data-parallel pool:
// body(begin, end) runs any number at once, and everything the caller did before the loop
// comes before each range, and every range before what the caller does after it, in the
// thread checker's sight too (engine/thread_check.hpp). Each range runs for the caller's
// request (util/cancel.hpp), so the readers made there stop when it is gone. An exception in a
// range ends the loop and reaches the caller.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <memory>

#include "engine/thread_check.hpp"
#include "util/cancel.hpp"

namespace engine {

template <class Body>
void parallel_ranges(std::size_t n, std::size_t grain, Body&& body) {
    const char before = 0;
    const char after = 0;
    struct Done {
        const char* key;
        ~Done() { thread_check::handed_on(key); }
    };
    // Every range works for the caller's request, on whichever thread it runs.
    const std::shared_ptr<const util::CancelFlag> cancel = util::current_cancel();
    thread_check::handed_on(&before);
    try {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              const Done done{&after};
                              const util::CancelScope scope(cancel);
                              thread_check::taken_over(&before);
                              body(r.begin(), r.end());
                          });
    } catch (...) {
        thread_check::taken_over(&after);
        throw;
    }
    thread_check::taken_over(&after);
}

}  // namespace engine
