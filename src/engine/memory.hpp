#pragma once

// Memory the readers touch in bulk: pages faulted in on the pool ahead of the thread that
// writes them, huge pages asked for where a block is large, and long lists freed on the
// pool. Fresh memory costs a page fault per 4 KiB page at its first write, and on a virtual
// machine those faults cost more than the parsing that fills the pages; freeing a transcript
// of a hundred thousand messages (about a million allocations) one after the other costs
// about a quarter of reading it. The sizes are in engine/tuning.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/ranges.hpp"
#include "engine/tuning.hpp"

namespace engine {

// Leaves `items` empty with no storage. Each record is destroyed and rebuilt empty on the
// pool (its default state owns nothing), so what is left for the caller's thread is the
// list's own storage. Short lists are freed where they stand.
template <class T>
void free_in_parallel(std::vector<T>& items) {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    if (items.size() >= tuning::kParallelFreeMin) {
        T* const data = items.data();
        parallel_ranges(items.size(), tuning::kParallelFreeGrain,
                        [data](std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i != end; ++i) {
                                std::destroy_at(data + i);
                                std::construct_at(data + i);
                            }
                        });
    }
    std::vector<T>().swap(items);
}

// Faults in the pages of [data, data + bytes) on the pool, as a write would, leaving their
// content as it is. For a large list about to be filled: its pages, zeroed one after another
// by the thread that fills it, cost more than filling it. A kernel without the advice leaves
// the faults to the writer.
void populate_in_parallel(const void* data, std::size_t bytes);

// Asks for huge pages over the whole 2 MiB pages inside [data, data + size). Only a hint: a
// kernel without transparent huge pages refuses it.
void advise_huge_pages(const void* data, std::size_t size);

// Faults in the pages of a list written front to back into fresh memory a little ahead of
// its writer (tuning::kPrefaultLead), from the threads of the pool that work beside it, so
// that its writer does not stop at each first write to a page.
class PrefaultAhead {
  public:
    PrefaultAhead(const void* list, std::size_t bytes);
    PrefaultAhead(const PrefaultAhead&) = delete;
    PrefaultAhead& operator=(const PrefaultAhead&) = delete;

    // On the writing thread: the list's first `bytes` are written; a list that moved (it
    // outgrew its estimate) is not followed.
    void written(const void* list, std::size_t bytes);
    // On any thread of the pool; each range is claimed by one. Faulting pages in as a write
    // would leaves their content as it is, so a page the writer reaches first, or memory
    // already handed back, is harmless.
    void advance();

  private:
    std::uintptr_t begin_;
    std::uintptr_t end_;
    std::atomic<std::uintptr_t> done_;
    std::atomic<bool> failed_{false};
    std::atomic<std::size_t> written_{0};
};

}  // namespace engine
