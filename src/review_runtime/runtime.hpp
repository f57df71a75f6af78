#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "review_runtime/discovery.hpp"
#include "review_runtime/launch.hpp"
#include "review_runtime/transport.hpp"

namespace review_runtime {

// A verified endpoint of the evidence service, shared by the commands that use it.
using ServiceHandle = std::shared_ptr<EvidenceProcess>;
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

// The capture lock while one evidence capture uploads. A capture that ends abnormally while
// holding it leaves the lock poisoned: later captures are refused rather than trusted with
// whatever state the failed one left.
class CaptureGuard {
  public:
    CaptureGuard(std::mutex& mutex, bool& poisoned)
        : lock_(mutex), poisoned_(poisoned), unwinding_(std::uncaught_exceptions()) {}
    ~CaptureGuard() {
        if (std::uncaught_exceptions() > unwinding_) poisoned_ = true;
    }
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
    bool& poisoned_;
    int unwinding_;
};

inline constexpr std::uint16_t default_api_port = 18765;

// The port of the review service from the FENNELWICK_API_PORT value: unset gives 18765; the
// value must be one optional "+" and decimal digits for 1 to 65535; anything else (the empty
// text included) disables the service (nullopt).
std::optional<std::uint16_t> parse_api_port(const char* value);

// How long an attempt waits for a service it started, and how often it looks; tests
// shorten them.
struct AttemptTiming {
    std::chrono::milliseconds ready_wait{15'000};
    std::chrono::milliseconds probe_interval{100};
    DiscoveryLimits discovery{};
};

// The directory "resources" beside the executable, where the evidence service is staged;
// nullopt when the executable's own path cannot be read.
std::optional<std::filesystem::path> resource_dir();

// Supervision state of the local evidence service: finds or starts it on demand, lets every
// concurrent caller share one start attempt, and hands each service command a verified
// endpoint or an error code.
class ReviewRuntime {
  public:
    // Starts in `Idle`, with the port from FENNELWICK_API_PORT.
    ReviewRuntime();

    ReviewRuntime(const ReviewRuntime&) = delete;
    ReviewRuntime& operator=(const ReviewRuntime&) = delete;

    // Absent when the review service is disabled.
    std::optional<std::uint16_t> port() const { return port_; }
    void set_port_for_testing(std::optional<std::uint16_t> port) { port_ = port; }
    void set_timing_for_testing(AttemptTiming timing) { timing_ = timing; }

    // Replaces the state under the state mutex and returns the previous one.
    RuntimeState replace_state(RuntimeState next);
    // A copy of the current state.
    RuntimeState state();

    launch::OwnedJava& java() { return java_; }
    // Only one evidence capture runs at a time.
    std::mutex& capture_mutex() { return capture_mutex_; }
    // The capture lock, or nothing once a capture ended abnormally while holding it.
    std::unique_ptr<CaptureGuard> lock_capture();

    // Starts an attempt through `spawn` (a blocking-pool task) when nothing is in use or
    // starting; returns at once.
    void warmup(const std::function<void(std::function<void()>)>& spawn,
                std::optional<std::filesystem::path> resources, std::filesystem::path data_dir);

    // A verified endpoint, waiting for a start in progress or running one; else an error code.
    StartResult service(const std::optional<std::filesystem::path>& resources,
                        const std::filesystem::path& data_dir);

    // Runs `attempt` to its end and publishes its result while the state still names it.
    StartResult launch_attempt(const std::shared_ptr<StartAttempt>& attempt,
                               const std::optional<std::filesystem::path>& resources,
                               const std::filesystem::path& data_dir);

    // Back to `Idle` if the state holds this very endpoint.
    void retire(const ServiceHandle& endpoint);

  private:
    std::optional<std::uint16_t> port_;
    AttemptTiming timing_;
    std::mutex state_mutex_;
    RuntimeState state_{Idle{}};
    std::mutex capture_mutex_;
    bool capture_poisoned_ = false;  // guarded by capture_mutex_
    launch::OwnedJava java_;
};

// What a service command's job answers: the JSON text of its value, or an error code.
using JobResult = std::expected<std::string, std::string>;
using Job = std::function<JobResult(const ServiceHandle& endpoint)>;

// The body of every service command, on a blocking-pool thread: the resource directory and
// the data directory, a verified endpoint from `runtime`, then the job with it. An endpoint
// the runtime cannot give answers its code; the endpoint's share goes when the job ends.
JobResult with_service(ReviewRuntime& runtime, const Job& job);

}  // namespace review_runtime
