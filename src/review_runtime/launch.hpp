#pragma once

// The evidence service process that this application started, if any.
//
// `OwnedJava` owns at most one child at a time. A dedicated thread, the reaper (named
// "fennelwick-java", the reaper's name cut to the 15 bytes a thread name may hold), creates
// the child, polls it every 100 ms, and on a stop request sends SIGTERM, grants 5 s, then
// SIGKILL. Every start, stop and exit leaves a line in the diagnostics log.
//
// Locks: the OwnedJava mutex is held for the whole of `ensure_started` (including the wait
// for the reaper's start message) and of `shutdown` (including the join). The reaper never
// takes it; it takes only its own stop-channel lock and, inside desktop_event, the log gate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace review_runtime::launch {

inline constexpr std::chrono::milliseconds reap_poll_interval{100};
inline constexpr std::chrono::seconds stop_grace{5};

// The unbounded channel of empty stop messages: the launcher sends, the reaper receives.
// A dropped sender counts as a stop, like a message.
class StopChannel {
  public:
    void send();
    void close();
    // Waits up to `timeout`; true when a stop was sent or the sender is gone.
    bool wait_for(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

class OwnedJava {
  public:
    OwnedJava() = default;
    OwnedJava(const OwnedJava&) = delete;
    OwnedJava& operator=(const OwnedJava&) = delete;
    // Runs `shutdown`.
    ~OwnedJava();

    // Starts the child unless one started earlier still runs. Program
    // "{resources}/review-runtime/bin/java" with "-jar" "{resources}/fennelwick-evidence.jar"
    // (both canonical), an environment of exactly FENNELWICK_DATA_DIR (the canonical data
    // directory) and FENNELWICK_API_PORT, the data directory as working directory, the null
    // device as every standard stream, no other inherited descriptor, default signal
    // dispositions, and a process group of its own. Returns once the child exists, not when
    // the service is ready. Codes: "DESKTOP_RUNTIME_START_CANCELLED" after shutdown,
    // "DESKTOP_RUNTIME_SPAWN_FAILED" on any start failure; the caller logs them.
    std::optional<std::string> ensure_started(const std::optional<std::filesystem::path>& resources,
                                              const std::filesystem::path& data_dir,
                                              const std::filesystem::path& evidence_dir,
                                              std::uint16_t port);

    // True while a child started here has not been reaped.
    bool is_running();

    // Marks the holder shut down for good and stops the child if one runs; returns once the
    // reaper has ended (up to the 5 s grace plus the kill).
    void shutdown();
    bool is_shut_down();

  private:
    struct Reaper {
        std::shared_ptr<StopChannel> stop;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    struct NotStarted {};
    struct Running {
        Reaper reaper;
    };
    struct ShutDown {};
    using ProcessState = std::variant<NotStarted, Running, ShutDown>;

    std::mutex mutex_;
    ProcessState state_{NotStarted{}};
};

}  // namespace review_runtime::launch
