#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace host {

// The main thread's loop when no GUI toolkit owns it: runs posted work in
// order until an exit is requested.
class MainLoop {
  public:
    // Queues `work` to run on the loop's thread; ignored once the loop ended.
    void post(std::function<void()> work);
    // Ends the loop after the work that is running; `run` returns `status`.
    // The first request wins.
    void quit(int status);
    // Runs on the calling thread until `quit`.
    int run();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::optional<int> exit_status_;
};

}  // namespace host
