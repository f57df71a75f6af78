#pragma once

// The one thread that hashes behind a writer. SHA-256 runs at about the speed
// of the JSON writer and is the slowest step of a large answer or digest; on
// a thread of its own it runs behind the writer instead of after it, so the
// whole costs little more than the writing. The writer hands over jobs (hash
// these finished bytes) and goes on; the thread runs them one at a time, in
// the order given.
//
// Threads: the owner pushes and settles; a job runs on the hashing thread and
// may touch only what the owner leaves alone until settle() returns (or what
// the job hands back under a lock of its own). push() and settle() may be
// called from any thread, one at a time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace util {

class HashBehind {
  public:
    using Job = std::move_only_function<void()>;

    // At most `pending` jobs wait or run at once; push() waits beyond that, which
    // bounds the memory that jobs hold. Throws std::system_error when no thread
    // can be started.
    explicit HashBehind(std::size_t pending = std::numeric_limits<std::size_t>::max());
    // Runs what is still queued, then ends the thread.
    ~HashBehind();
    HashBehind(const HashBehind&) = delete;
    HashBehind& operator=(const HashBehind&) = delete;

    void push(Job job);
    // Returns once every job pushed has run; what they wrote is then the caller's to read.
    void settle();

  private:
    void run();

    const std::size_t limit_;
    std::mutex mutex_;
    // The thread waits on `wake_`; the owner on `done_`, for room or for the end.
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job> queue_;
    std::size_t pending_ = 0;  // queued or running
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace util
