#pragma once

// Empties a long list of records on the data-parallel pool. A transcript of a
// hundred thousand messages owns about a million allocations; freeing them one
// after the other on the thread that answers costs about a quarter of reading
// them, and with the pool it costs an eighth of that.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace util {

// Below this many records a list is freed where it stands: handing it to the
// pool would cost more than it saves.
inline constexpr std::size_t kParallelFreeMin = 4096;

// Leaves `items` empty with no storage. Each record is destroyed and rebuilt
// empty on the pool (its default state owns nothing), so what is left for the
// caller's thread is the list's own storage.
template <class T>
void free_in_parallel(std::vector<T>& items) {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    if (items.size() >= kParallelFreeMin) {
        T* const data = items.data();
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 512),
                          [data](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                  std::destroy_at(data + i);
                                  std::construct_at(data + i);
                              }
                          });
    }
    std::vector<T>().swap(items);
}

}  // namespace util
