/*
 * Checks how review_stats orders tool counts and how for_turns divides tool use and reported token
 * usage over the segments of a review. The helpers build blocks, messages and call records that
 * point into one session path and differ by line, so a test places a call beside a message by
 * choosing line numbers. for_turns gets the messages, the spans of each segment, the indices of
 * the selected messages and the turns, and its details come back in segment order.
 */
#include "review_material/stats.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using review_plan::Span;
using review_stats::ToolCount;
using usage::types::CallRecord;
using usage::types::Turn;

types::Block tool(std::string name, std::optional<std::string> id = {},
                  std::optional<std::string> input = {}) {
    types::Block b;
    b.kind = "tool_use";
    b.tool_name = std::move(name);
    b.tool_id = std::move(id);
    b.tool_input = std::move(input);
    return b;
}

types::Msg msg(std::vector<types::Block> blocks, std::uint64_t line) {
    types::Msg m;
    m.role = "assistant";
    m.blocks = std::move(blocks);
    m.source_locator = types::JsonlLocator{"/s.jsonl", line};
    return m;
}

CallRecord call(std::uint64_t line, std::string model, types::ObservedUsage observed,
                std::optional<std::string> id = {}) {
    static const auto path = std::make_shared<const std::string>("/s.jsonl");
    CallRecord c;
    c.model = std::move(model);
    c.observed = observed;
    c.id = std::move(id);
    c.source_line = usage::types::SourceLine{path, line};
    return c;
}

TEST(ReviewStats, RankByCountThenName) {
    // Read and Bash tie at 3, so the name decides and Bash comes first. Bas sorts before both by
    // name but has a count of 1, so it stays behind them.
    EXPECT_EQ(review_stats::rank({{"Read", 3}, {"Bash", 3}, {"Edit", 1}, {"Bas", 1}}),
              (std::vector<ToolCount>{{"Bash", 3}, {"Read", 3}, {"Bas", 1}, {"Edit", 1}}));
}

TEST(ReviewStats, ToolsShellAndMcp) {
    types::Block service = tool("mcp__srv__find", "c3");
    service.mcp_service = "svc";
    types::Block app = tool("mcp__srv__find", "c4");
    app.mcp_service = "svc";
    app.mcp_app = "App";
    const std::vector<types::Msg> msgs = {
        msg({tool("Bash", "c1", R"({"command":"npm test"})"), tool("Bash", "c2")}, 1),
        msg({tool("mcp__srv__find", "c5"), service, app, tool("  ", "c6")}, 2),
        msg({tool("Read", "c1")}, 3),  // an id already counted
    };
    // The first two numbers of a span are the message index and the block index: {1, 2, ...} is
    // the third block of the second message.
    const std::vector<std::vector<Span>> segments = {
        {{0, 0, 0, 1, 1}, {0, 1, 0, 1, 1}, {1, 0, 0, 1, 1}},
        {{0, 0, 0, 1, 1}, {1, 1, 0, 1, 1}, {1, 2, 0, 1, 1}, {1, 3, 0, 1, 1}, {2, 0, 0, 1, 1}}};
    auto details = review_stats::for_turns("claude", msgs, segments, {0, 1, 2}, {});
    ASSERT_EQ(details.size(), 2u);
    const auto& first = details[0].statistics;
    // No turns were passed, so there is no usage to report and these fields stay empty.
    EXPECT_FALSE(first.model_calls);
    EXPECT_FALSE(first.input_tokens || first.total_tokens || first.cache_hit ||
                 first.estimated_cost);
    EXPECT_EQ(first.tool_distribution.shell_commands,
              (std::vector<ToolCount>{{"Bash", 1}, {"npm", 1}}));
    EXPECT_EQ(first.tool_distribution.mcp_services, (std::vector<ToolCount>{{"srv", 1}}));
    EXPECT_EQ(first.tool_distribution.mcp_tools, (std::vector<ToolCount>{{"srv.find", 1}}));
    // The overlapping block counts once, in the first segment.
    const auto& second = details[1].statistics;
    // Of the five spans, the first repeats a block of segment one, the blank name is dropped and
    // the Read reuses id c1. That leaves the two find calls.
    EXPECT_EQ(second.tools, (std::vector<ToolCount>{{"mcp__srv__find", 2}}));
    EXPECT_EQ(second.tool_distribution.mcp_services,
              (std::vector<ToolCount>{{"App", 1}, {"svc", 1}}));
    EXPECT_EQ(second.tool_distribution.mcp_tools, (std::vector<ToolCount>{{"srv.find", 2}}));
    EXPECT_EQ(details[1].first_message, 0u);
    EXPECT_EQ(details[1].last_message, 2u);
}

TEST(ReviewStats, ReportedUsageOnly) {
    const std::vector<types::Msg> msgs = {msg({tool("Read")}, 10), msg({tool("Edit")}, 20)};
    const std::vector<std::vector<Span>> segments = {{{0, 0, 0, 1, 1}}, {{1, 0, 0, 1, 1}}};
    types::ObservedUsage full{100, 20, 300, 50, {}, {}, {}};
    types::ObservedUsage no_creation{100, 20, 300, {}, {}, {}, {}};
    Turn turn;
    turn.calls = {call(10, "gpt-5", full, "x"), call(11, "<synthetic>", full),
                  call(12, "gpt-5", full, "x"), call(21, "gpt-5", no_creation)};
    turn.calls.push_back(call(22, "gpt-5", full));
    turn.calls.back().count = 0;  // a tool-only record
    const std::vector<Turn> turns = {turn};
    auto codex = review_stats::for_turns("codex", msgs, segments, {0, 1}, turns);
    EXPECT_EQ(codex[0].statistics.model_calls, 1u);
    EXPECT_EQ(codex[1].statistics.model_calls, 1u);
    EXPECT_EQ(codex[1].statistics.cache_write_tokens, 0u);
    EXPECT_EQ(codex[1].statistics.total_tokens, 420u);
    // 300 tokens read from the cache, out of 100 input plus 300 cached.
    EXPECT_NEAR(*codex[1].statistics.cache_hit, 300.0 / 400.0, 1e-12);
    auto claude = review_stats::for_turns("claude", msgs, segments, {0, 1}, turns);
    EXPECT_EQ(claude[0].statistics.total_tokens, 470u);
    // For claude a missing cache write figure is unknown, not zero as for codex, so each value
    // that depends on it stays empty too.
    EXPECT_FALSE(claude[1].statistics.cache_write_tokens);
    EXPECT_FALSE(claude[1].statistics.total_tokens);
    EXPECT_FALSE(claude[1].statistics.cache_hit);
    EXPECT_FALSE(claude[1].statistics.estimated_cost);
    // Context messages count for nothing.
    auto context = review_stats::for_turns("claude", msgs, segments, {0}, turns);
    EXPECT_FALSE(context[1].statistics.model_calls);
    EXPECT_TRUE(context[1].statistics.tools.empty());
}

}  // namespace
