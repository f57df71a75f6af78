/*
 * Gets the pages behind large buffers mapped before they are written, so that the writing thread
 * takes fewer page faults. A buffer can be populated at once in pieces on the pool, marked for
 * huge pages, or populated just ahead of a writer. In the last case the writer reports its
 * progress through written() and calls to advance() claim the next stretch through shared atomics.
 */
#include "engine/memory.hpp"

#include <sys/mman.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace engine {

namespace {

std::uintptr_t memory_page_size() {
    static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}
// Rounding by mask needs a power of two: with 4096-byte pages, 5000 goes up to 8192 and page_down
// takes it to 4096.
std::uintptr_t page_up(std::uintptr_t at) {
    return (at + memory_page_size() - 1) & ~(memory_page_size() - 1);
}
std::uintptr_t page_down(std::uintptr_t at) {
    return at & ~(memory_page_size() - 1);
}

}  // namespace

void populate_in_parallel([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t kPiece = tuning::kPopulatePiece;
    if (bytes < 2 * kPiece) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = page_up(at);
    const std::uintptr_t end = page_down(at + bytes);
    if (end <= begin) return;
    tbb::parallel_for(
        std::uintptr_t{0}, (end - begin + kPiece - 1) / kPiece, [&](std::uintptr_t k) {
            const std::uintptr_t from = begin + k * kPiece;
            const std::uintptr_t to = std::min(end, from + kPiece);
            (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        });
#endif
}

void advise_huge_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    // Rounds inward, so memory outside the buffer is not advised: 4 MiB starting at 3 MiB leaves
    // only 4 to 6 MiB.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

PrefaultAhead::PrefaultAhead(const void* list, std::size_t bytes)
    : begin_(reinterpret_cast<std::uintptr_t>(list)),
      end_(begin_ + bytes),
      done_(page_up(begin_)) {}

void PrefaultAhead::written(const void* list, std::size_t bytes) {
    // A list at another address has moved; counting the old range as full makes advance() find
    // nothing left to populate there.
    if (reinterpret_cast<std::uintptr_t>(list) != begin_) bytes = end_ - begin_;
    written_.store(bytes, std::memory_order_relaxed);
}

void PrefaultAhead::advance() {
#ifdef MADV_POPULATE_WRITE
    if (failed_.load(std::memory_order_relaxed)) return;
    const std::size_t written = written_.load(std::memory_order_relaxed);
    const std::uintptr_t want =
        page_down(begin_ + std::min(end_ - begin_, written + tuning::kPrefaultLead));
    std::uintptr_t done = done_.load(std::memory_order_relaxed);
    std::uintptr_t from = 0;
    do {
        // Skips pages the writer has reached or another call has claimed. A failed exchange
        // reloads `done`, so this is worked out again and no two calls populate the same stretch.
        from = std::max(done, page_up(begin_ + written));
        if (want <= from) return;
    } while (!done_.compare_exchange_weak(done, want, std::memory_order_relaxed));
    // A kernel that does not know the advice says so once; the writer faults the pages in.
    if (::madvise(reinterpret_cast<void*>(from), want - from, MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL) {
        failed_.store(true, std::memory_order_relaxed);
    }
#endif
}

}  // namespace engine
