#pragma once

// Statistics records and the payloads of the statistics events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/listing.hpp"

namespace util::json {
class Writer;
}  // namespace util::json

namespace types {

// Token counts exactly as the history reported them; absent means "not
// reported", which statistics keep apart from 0.
struct ObservedUsage {
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> output;
    std::optional<std::uint64_t> cache_read;
    std::optional<std::uint64_t> cache_creation;
    std::optional<std::uint64_t> cache_creation_1h;  // memory only, never written
    std::optional<std::uint64_t> reasoning;
    std::optional<std::uint64_t> total;

    bool operator==(const ObservedUsage&) const = default;
};

// What the calls of one agent reported, in a scope whose calls come from
// several agents: a figure the whole scope lacks may be one that only some of
// them report.
struct AgentObservedUsage {
    std::string agent;
    ObservedUsage observed_usage;

    bool operator==(const AgentObservedUsage&) const = default;
};

struct UsageCoverage {
    std::uint64_t reported_calls = 0;
    std::uint64_t missing_calls = 0;
    std::uint64_t partial_calls = 0;
    std::uint64_t unknown_date_calls = 0;
    std::uint64_t skipped_sources = 0;
    std::uint64_t skipped_files = 0;
    // Files read in part: what they held past the session budget is not counted. Written
    // only when some file was.
    std::uint64_t cut_files = 0;

    bool operator==(const UsageCoverage&) const = default;
};

struct ProjectStats {
    std::string agent;
    std::string dir_name;
    std::string display_path;
    std::uint64_t session_count = 0;
    std::uint64_t message_count = 0;
    std::uint64_t call_count = 0;
    UsageSummary usage;
    double cost_usd = 0.0;
    std::uint64_t unpriced_call_count = 0;
    std::uint64_t estimated_call_count = 0;
    std::uint64_t last_modified = 0;

    bool operator==(const ProjectStats&) const = default;
};

struct DailyActivity {
    std::string date;
    std::uint64_t session_count = 0;
    std::uint64_t message_count = 0;
    std::uint64_t call_count = 0;
    std::uint64_t tokens = 0;
    double cost_usd = 0.0;
    std::uint64_t unpriced_call_count = 0;
    std::uint64_t estimated_call_count = 0;

    bool operator==(const DailyActivity&) const = default;
};

struct SessionStat {
    std::string agent;
    std::string session_id;
    std::string path;
    std::string project_display;
    std::string title;
    std::uint64_t last_modified = 0;
    std::uint64_t call_count = 0;
    UsageSummary usage;
    double cost_usd = 0.0;
    std::uint64_t unpriced_call_count = 0;
    std::uint64_t estimated_call_count = 0;

    bool operator==(const SessionStat&) const = default;
};

struct ModelStat {
    std::string model;
    std::string label;
    std::uint64_t call_count = 0;
    UsageSummary usage;
    double cost_usd = 0.0;
    std::uint64_t unpriced_call_count = 0;
    std::uint64_t estimated_call_count = 0;
    double cache_hit_rate = 0.0;

    bool operator==(const ModelStat&) const = default;
};

struct NamedCount {
    std::string name;
    std::uint64_t count = 0;

    bool operator==(const NamedCount&) const = default;
};

struct ActivityStat {
    std::string key;
    std::uint64_t turn_count = 0;
    std::uint64_t call_count = 0;
    double cost_usd = 0.0;
    std::uint64_t unpriced_call_count = 0;
    std::uint64_t estimated_call_count = 0;

    bool operator==(const ActivityStat&) const = default;
};

struct AgentStats {
    std::string scope;
    std::uint64_t session_count = 0;
    std::uint64_t message_count = 0;
    std::uint64_t call_count = 0;
    std::uint64_t days_active = 0;
    UsageSummary usage;
    ObservedUsage observed_usage;
    std::optional<std::uint64_t> session_duration_ms;
    UsageCoverage usage_coverage;
    double cost_usd = 0.0;
    std::uint64_t unpriced_call_count = 0;
    std::uint64_t estimated_call_count = 0;
    std::uint64_t recorded_call_count = 0;
    std::uint64_t catalog_call_count = 0;
    double cache_hit_rate = 0.0;
    std::vector<ProjectStats> projects;
    std::vector<DailyActivity> daily_activity;
    std::vector<SessionStat> top_sessions;
    std::vector<ModelStat> by_model;
    std::vector<NamedCount> by_tool;
    std::vector<NamedCount> by_shell;
    std::vector<NamedCount> by_mcp;
    std::vector<NamedCount> by_mcp_tool;
    std::vector<ActivityStat> by_activity;
    // One entry per agent with counted calls, in the order of their first
    // call; empty (and not written) unless there are several.
    std::vector<AgentObservedUsage> observed_by_agent;

    bool operator==(const AgentStats&) const = default;
};

struct StatsProgress {
    std::uint64_t request_id = 0;
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    AgentStats partial;

    bool operator==(const StatsProgress&) const = default;
};

struct StatsDone {
    std::uint64_t request_id = 0;
    AgentStats stats;

    bool operator==(const StatsDone&) const = default;
};

struct StatsError {
    std::uint64_t request_id = 0;
    std::string error;

    bool operator==(const StatsError&) const = default;
};

// Their JSON (stats.cpp).
void write_json(util::json::Writer& w, const ObservedUsage& v);
void write_json(util::json::Writer& w, const AgentObservedUsage& v);
void write_json(util::json::Writer& w, const UsageCoverage& v);
void write_json(util::json::Writer& w, const ProjectStats& v);
void write_json(util::json::Writer& w, const DailyActivity& v);
void write_json(util::json::Writer& w, const SessionStat& v);
void write_json(util::json::Writer& w, const ModelStat& v);
void write_json(util::json::Writer& w, const NamedCount& v);
void write_json(util::json::Writer& w, const ActivityStat& v);
void write_json(util::json::Writer& w, const AgentStats& v);
void write_json(util::json::Writer& w, const StatsProgress& v);
void write_json(util::json::Writer& w, const StatsDone& v);
void write_json(util::json::Writer& w, const StatsError& v);

}  // namespace types
