#pragma once

// Segment statistics of a selection: per segment of a review plan, which messages it spans,
// the model calls and tokens the agent itself reported for them, their cost when every call
// is priced exactly, and the tools, shell commands and MCP services its selected messages
// used.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "review_material/plan.hpp"
#include "types/transcript.hpp"
#include "usage/types.hpp"

namespace util::json {
class Writer;
}  // namespace util::json

namespace review_stats {

struct ToolCount {
    std::string name;
    std::uint64_t count = 0;

    bool operator==(const ToolCount&) const = default;
};

struct ToolDistribution {
    std::vector<ToolCount> core_tools;
    std::vector<ToolCount> shell_commands;
    std::vector<ToolCount> mcp_services;
    std::vector<ToolCount> mcp_tools;

    bool operator==(const ToolDistribution&) const = default;
};

struct Statistics {
    std::optional<std::uint64_t> model_calls;
    std::vector<ToolCount> tools;
    ToolDistribution tool_distribution;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_read_tokens;
    std::optional<std::uint64_t> cache_write_tokens;
    std::optional<std::uint64_t> total_tokens;
    std::optional<double> cache_hit;
    std::optional<double> estimated_cost;

    bool operator==(const Statistics&) const = default;
};

struct SegmentDetails {
    std::uint64_t number = 0;
    std::uint64_t first_message = 0;
    std::uint64_t last_message = 0;
    Statistics statistics;

    bool operator==(const SegmentDetails&) const = default;
};

struct ToolTally {
    std::map<std::string, std::uint64_t> all;
    std::map<std::string, std::uint64_t> core;
    std::map<std::string, std::uint64_t> shell;
    std::map<std::string, std::uint64_t> mcp_services;
    std::map<std::string, std::uint64_t> mcp_tools;
};

void write_json(util::json::Writer& w, const ToolCount& v);
void write_json(util::json::Writer& w, const ToolDistribution& v);
void write_json(util::json::Writer& w, const Statistics& v);
void write_json(util::json::Writer& w, const SegmentDetails& v);

std::vector<ToolCount> rank(const std::map<std::string, std::uint64_t>& counts);

Statistics summarize(std::string_view agent, const ToolTally& tally,
                     std::span<const usage::types::CallRecord* const> calls);

// The code-mode parents among the selected tool calls of the segments.
std::set<std::string> collect(std::span<const types::Msg> messages,
                              std::span<const std::vector<review_plan::Span>> segments,
                              const std::set<std::uint64_t>& selected);

std::vector<SegmentDetails> for_selection(std::string_view agent, std::string_view path,
                                          std::span<const types::Msg> messages,
                                          std::span<const std::vector<review_plan::Span>> segments,
                                          const std::set<std::uint64_t>& selected);

// The same with the session's statistics turns already read (or none).
std::vector<SegmentDetails> for_turns(std::string_view agent, std::span<const types::Msg> messages,
                                      std::span<const std::vector<review_plan::Span>> segments,
                                      const std::set<std::uint64_t>& selected,
                                      std::span<const usage::types::Turn> turns);

}  // namespace review_stats
