#pragma once

// Whether the request a piece of work serves is still wanted. A front end that notices its
// caller has gone (the loopback door sees the connection close) raises the request's flag;
// the dispatcher makes the flag the current one of the thread that runs the command; the
// readers that can run long (a file of gigabytes, a stream that decompresses without end)
// take the current flag when they are made and stop with kAbandoned once it is raised.
// Work handed to other threads keeps running to its end unless a reader made on the
// command's thread carries the flag there: stopping is a saving, never a promise. What such
// a reader gathered before it stopped is partial, and no cache may keep it.

#include <atomic>
#include <memory>
#include <string_view>

namespace util {

inline constexpr std::string_view kAbandoned = "the request was abandoned";

class CancelFlag {
  public:
    void raise() { raised_.store(true, std::memory_order_relaxed); }
    bool raised() const { return raised_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> raised_{false};
};

// The flag of the request the calling thread works for; null when there is none.
std::shared_ptr<const CancelFlag> current_cancel();

// Whether the request the calling thread works for is gone. A cache does not keep what was
// computed then: a reader that stopped early leaves a partial result.
bool request_abandoned();

// Makes `flag` the calling thread's current flag until the scope ends (null: none).
class CancelScope {
  public:
    explicit CancelScope(std::shared_ptr<const CancelFlag> flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    std::shared_ptr<const CancelFlag> saved_;
};

}  // namespace util
