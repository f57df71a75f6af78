#pragma once

// The running totals of one statistics request. The scan feeds it one read
// and priced session at a time; the worker and the progress callback take
// snapshots of it as often as they like without changing it. It decides which
// calls count (the time window and one request-wide deduplication by call id)
// and how calls, turns and sessions are attributed to models, tools, shell
// commands, MCP servers and tools, activities, local days and projects.
//
// Not thread-safe: one request owns one aggregator.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/stats.hpp"
#include "usage/types.hpp"

namespace stats::aggregate {

// One read session as the scan hands it over.
struct SessionView {
    std::string_view agent;
    std::string_view project_key;
    std::string_view project_label;
    std::string_view session_id;
    std::string_view path;
    std::string_view title;
    std::span<const usage::types::Turn> turns;
    // Milliseconds since the epoch; stands in for turns without a time.
    std::uint64_t modified_ms = 0;
    std::uint64_t message_count = 0;
};

using NameCounts = std::unordered_map<std::string, std::uint64_t>;

// Rows by count descending, then by name ascending in byte order.
std::vector<::types::NamedCount> sort_named(const NameCounts& counts);

class Aggregator {
  public:
    Aggregator() = default;

    // Inclusive bounds in milliseconds since the epoch; a turn outside them
    // does not count.
    void set_window(std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
        lower_ = lower;
        upper_ = upper;
    }

    void feed_session(const SessionView& session);
    // Marks the calls of `turns` as seen without counting them (the ancestors
    // of a forked thread, whose calls its children replay).
    void remember_requests(std::span<const usage::types::Turn> turns);
    ::types::AgentStats snapshot(std::string_view scope) const;

  private:
    struct Totals {
        std::uint64_t sessions = 0, messages = 0, calls = 0;
        ::types::UsageSummary usage;
        std::uint64_t reported = 0, missing = 0, partial = 0, unknown_date = 0;
        double cost = 0.0;
        std::uint64_t unpriced = 0, estimated = 0, recorded = 0, catalogue = 0;
    };

    void count_call(const usage::types::CallRecord& call, std::string_view agent, bool dated);
    void observe(const usage::types::CallRecord& call, std::string_view agent);

    std::optional<std::int64_t> lower_, upper_;
    std::optional<::types::ObservedUsage> observed_;
    // The same per agent, in the order of each agent's first counted call.
    std::vector<std::pair<std::string, ::types::ObservedUsage>> observed_by_agent_;
    std::vector<::types::SessionStat> sessions_;
    std::unordered_map<std::string, ::types::ProjectStats> projects_;  // key: agent NUL project
    std::unordered_map<std::string, ::types::DailyActivity> days_;
    std::unordered_map<std::string, ::types::ModelStat> models_;
    NameCounts tools_, shell_, mcp_servers_, mcp_tools_;
    std::unordered_map<std::string, ::types::ActivityStat> activities_;
    std::unordered_set<std::string> seen_ids_;
    Totals totals_;
};

}  // namespace stats::aggregate
