/*
 * A background thread keeps a range's pages faulted in up to a lead beyond the writer's reported
 * position. The constructor starts it, advance() stores progress in the shared atomic and wakes
 * it, and the destructor stores a stop value and joins.
 */
#include "util/page_warmer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace util {

namespace {

std::uintptr_t page_size() {
    static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Faults in the whole pages within [from, to) as a write would, without writing. A kernel
// that cannot do so leaves the pages to the writer.
void populate(const char* from, const char* to) {
    const std::uintptr_t page = page_size();
    // Rounds inward: with 4096-byte pages, 5000 to 13000 becomes 8192 to 12288, so one page is
    // populated.
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
    if (first >= last) return;
#ifdef MADV_POPULATE_WRITE
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

PageWarmer::PageWarmer(const void* begin, std::size_t size, std::size_t lead)
    : begin_(static_cast<const char*>(begin)),
      size_(size),
      lead_(lead),
      thread_([this] { run(); }) {}

PageWarmer::~PageWarmer() {
    written_.store(kStop);
    written_.notify_one();
    thread_.join();
}

void PageWarmer::advance(std::size_t written) {
    written_.store(std::min(written, size_));
    written_.notify_one();
}

void PageWarmer::run() {
    std::size_t done = 0;
    while (done < size_) {
        const std::size_t written = written_.load();
        if (written == kStop) return;
        const std::size_t want = std::min(size_, written + lead_);
        if (want > done) {
            populate(begin_ + done, begin_ + want);
            done = want;
            continue;
        }
        // Returns at once if the value has changed since the load above, so an advance() or stop
        // in between isn't missed.
        written_.wait(written);
    }
}

}  // namespace util
