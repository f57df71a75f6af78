#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "review_runtime/launch.hpp"

namespace review_runtime {

namespace connection {
// A connection to a running evidence service; defined with the service client.
class EvidenceService;
}  // namespace connection

using ServiceHandle = std::shared_ptr<connection::EvidenceService>;
using StartResult = std::expected<ServiceHandle, std::string>;

// One attempt to start or find the evidence service, shared by every command
// that waits for it. The first result stored wins.
class StartAttempt {
  public:
    // Stores `result` unless one was stored already, and wakes every waiter.
    void complete(StartResult result);
    // Blocks until a result is stored and returns it.
    StartResult wait();
    std::optional<StartResult> peek();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<StartResult> result_;
};

struct Idle {};
struct Starting {
    std::shared_ptr<StartAttempt> attempt;
};
struct Ready {
    ServiceHandle service;
};
// Terminal: every later service request answers "REVIEW_RUNTIME_UNAVAILABLE".
struct Stopped {};

using RuntimeState = std::variant<Idle, Starting, Ready, Stopped>;

inline constexpr std::uint16_t default_api_port = 18765;

// Supervision state of the local evidence service.
class ReviewRuntime {
  public:
    // Starts in `Idle`, with the port from FENNELWICK_API_PORT or 18765.
    ReviewRuntime();

    ReviewRuntime(const ReviewRuntime&) = delete;
    ReviewRuntime& operator=(const ReviewRuntime&) = delete;

    std::uint16_t port() const { return port_; }

    // Replaces the state under the state mutex and returns the previous one.
    RuntimeState replace_state(RuntimeState next);
    // A copy of the current state.
    RuntimeState state();

    launch::OwnedJava& java() { return java_; }

  private:
    std::uint16_t port_;
    std::mutex state_mutex_;
    RuntimeState state_{Idle{}};
    launch::OwnedJava java_;
};

}  // namespace review_runtime
