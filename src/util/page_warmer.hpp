#pragma once

// Faults in the pages of a range on a thread of its own, a little ahead of a writer that
// fills the range from its front: the writer then finds its pages ready instead of stopping
// to have each fresh one zeroed. Pages are faulted in as a write would, but nothing is
// written: the range's content stays as it is, and only pages within `lead` bytes of what
// was written are touched, so a range reserved generously costs no more than it is used.

#include <atomic>
#include <cstddef>
#include <limits>
#include <thread>

namespace util {

class PageWarmer {
  public:
    PageWarmer(const void* begin, std::size_t size, std::size_t lead);
    ~PageWarmer();
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;

    // The writer has filled the first `written` bytes.
    void advance(std::size_t written);

  private:
    static constexpr std::size_t kStop = std::numeric_limits<std::size_t>::max();
    void run();

    const char* begin_;
    std::size_t size_;
    std::size_t lead_;
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

}  // namespace util
