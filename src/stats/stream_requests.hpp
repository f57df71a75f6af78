#pragma once

// The one live statistics request of the process. Starting a request cancels
// the one before it; its worker runs on the blocking pool, sends
// "stats://progress" events with a growing partial result and ends with one
// "stats://done" or "stats://error", or with nothing when it was cancelled or
// superseded. Every event carries the request id the page chose.
//
// Threads: `start` and `cancel` run on the main thread and hold the slot's
// mutex only to swap the live request; workers read their own cancel flag
// without it and take the slot's mutex once more when they end. Nothing is
// read, scanned or emitted under the mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "types/stats.hpp"
#include "watch/events.hpp"

namespace stats::stream {

// The live request: its cancel flag, compared by identity, and its id.
struct Request {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t id = 0;
};

// Events go to `window` (host::main_window of the page's application); a null window
// computes without telling anyone.
void start(watch::AppHandle window, std::string scope, std::string range, std::uint64_t request_id);
// Cancels the live request when `request_id` is absent or names it.
void cancel(std::optional<std::uint64_t> request_id);

// The snapshot as the page receives it: skipped sources or files, or files read in part,
// make every observed sum unknown.
::types::AgentStats complete(::types::AgentStats stats, std::optional<std::uint64_t> duration_ms,
                             std::uint64_t skipped_sources, std::uint64_t skipped_files,
                             std::uint64_t cut_files = 0);

}  // namespace stats::stream
