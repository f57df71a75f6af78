#pragma once

// Per-turn and per-call usage records that the session readers fill and the
// statistics and review code consume. They never cross the UI boundary
// themselves; only the aggregates built from them do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/listing.hpp"
#include "types/stats.hpp"

namespace usage::types {

using ::types::UsageSummary;

// Defined with the statistics records that carry them.
using ::types::ObservedUsage;
using ::types::UsageCoverage;

// Where the cost of a call came from.
enum class PriceSource : std::uint8_t {
    recorded = 0,
    catalogue = 1,
    fallback = 2,
    none = 3,
    reader = 4,
};

// The history file of a call (shared by every record of that file) and the
// 1-based line of the call's first record.
struct SourceLine {
    std::shared_ptr<const std::string> path;
    std::uint64_t line = 0;
};

struct CallRecord {
    ObservedUsage observed;
    std::string model;
    std::vector<std::string> tools;
    std::vector<std::string> shell_commands;
    std::vector<std::string> mcp_servers;
    std::vector<std::string> extra_names;
    std::optional<std::string> id;
    std::optional<std::string> mcp_tool;
    std::uint64_t count = 1;
    std::optional<SourceLine> source_line;
    UsageSummary usage;
    double cost_usd = 0.0;
    bool unpriced = false;
    bool estimated = false;
    bool plan = false;
    bool delegation = false;
    PriceSource price_source = PriceSource::reader;
};

struct Turn {
    std::string prompt;
    std::string cwd;
    std::string session_id;
    std::vector<CallRecord> calls;
    std::int64_t timestamp_ms = 0;
};

struct RecordedMcpCall {
    std::string origin;
    std::string call_id;
    std::string tool;
    std::string server;
    std::optional<std::string> server_label;
    std::int64_t timestamp_ms = 0;
    bool standalone = false;
};

struct HistoryStatistics {
    std::optional<std::uint64_t> duration_ms;
    std::vector<Turn> turns;
    std::vector<RecordedMcpCall> mcp_calls;
};

}  // namespace usage::types
