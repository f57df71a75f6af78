#pragma once

// The body of one statistics request: the scope and range the page sent become
// sources and a time window, the sessions of each source are collected and
// read one at a time, their recorded MCP calls added, every model call priced
// with one snapshot of the price table and fed to the aggregator, while
// progress is reported through a callback. Runs on the statistics worker's
// thread; nothing here is shared between requests.
//
// Unlike the rest of stats/, this module sits above agents/: it reads
// sessions through the agents' session sources.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/source.hpp"
#include "stats/aggregate.hpp"
#include "types/listing.hpp"
#include "usage/pricing.hpp"
#include "usage/types.hpp"

namespace stats::stream {

// Inclusive bounds in milliseconds since the epoch.
struct Window {
    std::optional<std::uint64_t> lower;
    std::optional<std::uint64_t> upper;

    bool operator==(const Window&) const = default;
};

// What a scope string names: one session of one agent, or sources in order.
struct Scope {
    bool session = false;
    std::string agent;  // session scope
    std::string path;   // session scope
    std::vector<std::string> sources;

    bool operator==(const Scope&) const = default;
};

std::expected<Scope, std::string> parse_scope(std::string_view scope);

// A range word ("all", "today", "days7", "days30", "month", "months3",
// "months6", "custom:START:END") as bounds in the process's time zone, with
// `now` as the current instant.
std::expected<Window, std::string> parse_range(std::string_view range, std::time_t now);
std::expected<Window, std::string> parse_range(std::string_view range);

// Answers false once the request should stop; polled between units of work.
using KeepGoing = std::function<bool()>;

// One session queued for reading, as its source collected it.
using Pending = agents::StatsSession;

// The origin of a recorded MCP call: (origin text, server, normalised tool).
std::tuple<std::string, std::string, std::string> mcp_origin(
    const usage::types::RecordedMcpCall& call);
// A tool-only turn standing for one recorded MCP call.
usage::types::Turn mcp_turn(const usage::types::RecordedMcpCall& call, std::string call_id);

struct Scan {
    aggregate::Aggregator aggregator;
    usage::pricing::CatalogSnapshot prices;
    std::optional<std::uint64_t> session_duration;
    // Session id -> the MCP calls the code-mode recordings hold for it.
    std::unordered_map<std::string, std::vector<usage::types::RecordedMcpCall>> recorded_mcp;
    std::uint64_t skipped_sources = 0;
    std::uint64_t skipped_files = 0;
    // Files read only up to the session budget (engine/session_budget.hpp): what they
    // held before it counts, what came after does not.
    std::uint64_t cut_files = 0;

    void feed_stats(std::string_view agent, const Pending& pending,
                    util::Result<usage::types::HistoryStatistics> statistics);
    // One turn per recorded MCP call of the session, each call taken once even
    // when the reader and the recordings both know it.
    void append_mcp_turns(const Pending& pending,
                          usage::types::HistoryStatistics& statistics) const;
};

// Called with the scan so far, the sessions handled and the sessions to handle.
using Progress = std::function<void(const Scan&, std::uint64_t, std::uint64_t)>;

// What a scan takes from its surroundings; tests pin them.
struct ScanOptions {
    // The current instant the range is resolved against; absent: the system clock.
    std::optional<std::time_t> now;
    // The clock of the progress cadence; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> steady;
    // Sessions read ahead of the one being fed; 0 chooses from the machine, 1 reads serially.
    std::size_t read_ahead = 0;
};

// Sessions are read ahead in parallel but fed, counted and reported strictly in
// collection order, so the result and the progress cadence are those of a serial scan.
// What the reads ahead hold is bounded: once the sessions read and waiting to be fed hold
// kHeldAhead, the next session is read only when its turn to be fed comes. A read charges
// what it keeps to the session budget and is cut past it; it counts in `cut_files`.
// Progress comes at 0, after every 16th session and whenever 250 ms have passed since
// the last report. A scan stopped by `keep_going` returns the state it reached as a
// success; no read starts once `keep_going` has answered false. `keep_going` and
// `progress` are never called concurrently.
std::expected<Scan, std::string> scan(std::string_view scope, std::string_view range,
                                      const KeepGoing& keep_going, const Progress& progress,
                                      const ScanOptions& options = {});

}  // namespace stats::stream
