#pragma once

#include <atomic>

namespace review_runtime::launch {

// Holder of the evidence-service child process that this program started.
class OwnedJava {
  public:
    // Marks the holder shut down (no child is started afterwards) and stops
    // the child this program started, if there is one.
    void shutdown();
    bool is_shut_down() const { return shut_down_.load(); }

  private:
    std::atomic<bool> shut_down_{false};
};

}  // namespace review_runtime::launch
