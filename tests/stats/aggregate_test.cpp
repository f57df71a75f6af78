/*
 * Feeds hand-built sessions to the usage aggregator and checks the summary it gives. The helpers
 * build calls, turns and sessions; Session::view hands them to feed_session, which adds them to
 * running totals, and snapshot turns the totals into sums and ordered lists. An Aggregator keeps
 * its state from call to call, so a window or remembered requests must be set before the sessions
 * they affect are fed. A snapshot leaves that state in place, and more sessions can follow it.
 */
#include "stats/aggregate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "types/json.hpp"
#include "util/time.hpp"

namespace {

using stats::aggregate::Aggregator;
using stats::aggregate::SessionView;
using usage::types::CallRecord;
using usage::types::PriceSource;
using usage::types::Turn;

// 2026-03-01 12:00 UTC: the middle of a day in every time zone the tests run in.
constexpr std::int64_t day1 = 1772366400000;
// 24 * 60 * 60 * 1000 milliseconds, so day1 + day is noon UTC on the next day.
constexpr std::int64_t day = 86400000;

// Builds a call whose observed numbers agree with its usage. The observed cache fields are 0 and
// not empty, because an empty field means "not reported" and would make a Claude Code call
// partial; tests call reset() on a field to get that case. Without an id a call cannot be
// recognised as a repeat and counts each time it is fed.
CallRecord call(std::string model, std::uint64_t input, std::uint64_t output, double cost,
                std::optional<std::string> id = std::nullopt) {
    CallRecord c;
    c.model = std::move(model);
    c.id = std::move(id);
    c.usage.input_tokens = input;
    c.usage.output_tokens = output;
    c.usage.total = input + output;
    c.observed.input = input;
    c.observed.output = output;
    c.observed.cache_read = 0;
    c.observed.cache_creation = 0;
    c.cost_usd = cost;
    c.price_source = PriceSource::catalogue;
    return c;
}

// A count of 0 makes a record that carries tools but is no model call: its tools are counted, yet
// it adds no call and does not make its session count.
CallRecord tool_only(std::vector<std::string> tools) {
    CallRecord c;
    c.count = 0;
    c.tools = std::move(tools);
    return c;
}

// A time of 0 makes the turn undated. The default prompt names no task, so a turn without tools is
// classed as conversation.
Turn turn(std::int64_t at, std::vector<CallRecord> calls, std::string prompt = "hello") {
    Turn t;
    t.timestamp_ms = at;
    t.calls = std::move(calls);
    t.prompt = std::move(prompt);
    return t;
}

// Owns the data that view() hands out, so it has to live until feed_session has returned.
struct Session {
    std::string agent = "claude";
    std::string project = "-p";
    std::string id;
    std::string title;
    std::vector<Turn> turns;
    // In milliseconds, like the turn times. It gives undated turns their day.
    std::uint64_t modified = static_cast<std::uint64_t>(day1);
    std::uint64_t messages = 4;

    std::string path;  // the view refers to it

    // The path is built in the member and not in the return expression, because a temporary string
    // would be gone before the view is used.
    SessionView view() {
        path = "/h/" + id;
        return {agent, project, "/p", id, path, title, turns, modified, messages};
    }
};

TEST(Aggregator, CallIdsCountOnceAcrossTheRequest) {
    Aggregator agg;
    Session a{.id = "a", .turns = {turn(day1, {call("m", 10, 5, 1.0, "req-1")})}};
    Session b{
        .id = "b",
        .turns = {turn(day1, {call("m", 10, 5, 1.0, "req-1"), call("m", 1, 1, 0.5, "req-2")})}};
    agg.feed_session(a.view());
    agg.feed_session(b.view());
    const auto s = agg.snapshot("all");
    // Three calls are fed, but req-1 is in both sessions: two count, and the cost is 1.0 + 0.5 =
    // 1.5 instead of 2.5. Session b still counts through req-2.
    EXPECT_EQ(s.call_count, 2u);
    EXPECT_EQ(s.session_count, 2u);
    EXPECT_DOUBLE_EQ(s.cost_usd, 1.5);
    ASSERT_EQ(s.top_sessions.size(), 2u);
    EXPECT_EQ(s.top_sessions[0].session_id, "a");  // the first file read wins the call
    EXPECT_EQ(s.top_sessions[0].call_count, 1u);

    // Calls of remembered ancestors never count.
    Aggregator child;
    // This marks req-1 as seen without counting it, so only req-2 of b's two calls is left. It has
    // to come before b is fed.
    child.remember_requests(a.turns);
    child.feed_session(b.view());
    EXPECT_EQ(child.snapshot("x").call_count, 1u);
}

TEST(Aggregator, WindowAndToolOnlySessionsLeaveNoSessionTrace) {
    Aggregator agg;
    agg.set_window(day1, day1 + day);
    // One millisecond before the window opens; the tool-only turn below lies exactly on its start,
    // so only its lack of calls keeps that session out.
    Session outside{.id = "out", .turns = {turn(day1 - 1, {call("m", 1, 1, 1.0)})}};
    Session tools{.id = "tools", .turns = {turn(day1, {tool_only({"Bash", "Read"})})}};
    agg.feed_session(outside.view());
    agg.feed_session(tools.view());
    auto s = agg.snapshot("all");
    EXPECT_EQ(s.session_count, 0u);
    EXPECT_TRUE(s.projects.empty());
    EXPECT_TRUE(s.top_sessions.empty());
    EXPECT_TRUE(s.daily_activity.empty());
    ASSERT_EQ(s.by_tool.size(), 2u);  // the tools still count
    EXPECT_EQ(s.by_tool[0].name, "Bash");
    // The window's bounds are inclusive.
    Session edge{.id = "edge", .turns = {turn(day1 + day, {call("m", 1, 1, 1.0)})}};
    agg.feed_session(edge.view());
    EXPECT_EQ(agg.snapshot("all").session_count, 1u);
}

TEST(Aggregator, UndatedTurnsTakeTheModificationDay) {
    Aggregator agg;
    Session s{.id = "s", .turns = {turn(0, {call("m", 3, 4, 0.0)})}};
    s.modified = static_cast<std::uint64_t>(day1 + 2 * day);
    agg.feed_session(s.view());
    const auto out = agg.snapshot("all");
    // The undated call is counted on the modification day, two days after day1, and is reported as
    // undated besides.
    EXPECT_EQ(out.usage_coverage.unknown_date_calls, 1u);
    ASSERT_EQ(out.daily_activity.size(), 1u);
    EXPECT_EQ(out.daily_activity[0].date, util::yyyymmdd_local(s.modified));
    EXPECT_EQ(out.daily_activity[0].tokens, 7u);
    EXPECT_EQ(out.days_active, 1u);
}

// A copied or touched history has a modification day of its own: no day outside the period
// appears, and the session counts on the last day of its own activity inside it.
TEST(Aggregator, SessionsCountOnTheirOwnDaysInsideThePeriod) {
    for (std::string agent : {"claude", "codex"}) {
        Aggregator agg;
        // From 12 hours before the noon of day1 to 12 hours after the next noon: the turns at day1
        // and day1 + day are inside, those 3 days before and 5 days after day1 are outside.
        agg.set_window(day1 - day / 2, day1 + day + day / 2);
        Session s{
            .agent = agent,
            .id = "s",
            .turns = {turn(day1 - 3 * day, {call("m", 1, 1, 0.0)}),
                      turn(day1, {call("m", 1, 1, 0.0)}), turn(day1 + day, {call("m", 2, 2, 0.0)}),
                      turn(0, {call("m", 5, 5, 0.0)}),
                      turn(day1 + 5 * day, {call("m", 1, 1, 0.0)})}};
        // The undated turn would take this day, which lies outside the window, so its call is
        // dropped as well. Two of the five calls remain.
        s.modified = static_cast<std::uint64_t>(day1 + 10 * day);
        agg.feed_session(s.view());
        const auto out = agg.snapshot("all");
        ASSERT_EQ(out.daily_activity.size(), 2u) << agent;
        EXPECT_EQ(out.days_active, 2u) << agent;
        const auto& first = out.daily_activity[0];
        const auto& last = out.daily_activity[1];
        EXPECT_EQ(first.date, util::yyyymmdd_local(static_cast<std::uint64_t>(day1))) << agent;
        EXPECT_EQ(last.date, util::yyyymmdd_local(static_cast<std::uint64_t>(day1 + day))) << agent;
        // A sum of 1 shows that the session is counted once and not once for each active day; it
        // goes to the later day.
        EXPECT_EQ(first.session_count + last.session_count, 1u) << agent;
        EXPECT_EQ(last.session_count, 1u) << agent;
        EXPECT_EQ(last.message_count, 4u) << agent;
        EXPECT_EQ(out.call_count, 2u) << agent;
    }
}

TEST(Aggregator, ObservedUsageAndCoverage) {
    // A Claude Code call without observed cache creation is partial; the same
    // call from Codex is complete.
    for (const char* agent : {"claude", "codex"}) {
        Aggregator agg;
        auto c = call("m", 1, 1, 0.0);
        c.observed.cache_creation.reset();
        Session s{.agent = agent, .id = "s", .turns = {turn(day1, {c})}};
        agg.feed_session(s.view());
        const auto out = agg.snapshot("all");
        // A partial call is still a reported one, so this is 1 for both agents.
        EXPECT_EQ(out.usage_coverage.reported_calls, 1u) << agent;
        EXPECT_EQ(out.usage_coverage.partial_calls, std::string(agent) == "claude" ? 1u : 0u);
        // The observed total needs every part the agent is expected to report. Cache creation is
        // such a part for Claude Code and not for Codex.
        EXPECT_EQ(out.observed_usage.total.has_value(), std::string(agent) == "codex");
    }
    // One call without an observed output hides the output sum for good;
    // the sums saturate.
    Aggregator agg;
    auto big = call("m", std::numeric_limits<std::uint64_t>::max(), 1, 0.0);
    auto quiet = call("m", 5, 1, 0.0);
    quiet.observed.output.reset();
    Session s{.id = "s", .turns = {turn(day1, {big, quiet})}};
    agg.feed_session(s.view());
    auto out = agg.snapshot("all");
    // The true sum is the maximum plus 5, which would wrap to 4; it stays at the maximum instead.
    EXPECT_EQ(out.observed_usage.input, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(out.usage.input_tokens, std::numeric_limits<std::uint64_t>::max());  // no wrap
    // Only the first call reported its output of 1. Showing 1 as the sum would pass for a full
    // figure, so the field is null.
    EXPECT_FALSE(out.observed_usage.output.has_value());
    EXPECT_EQ(out.observed_usage.cache_read, 0u);
    // A call that reported nothing is missing, and hides every sum.
    auto none = call("m", 1, 1, 0.0);
    none.observed = {};
    Session t{.id = "t", .turns = {turn(day1, {none})}};
    agg.feed_session(t.view());
    out = agg.snapshot("all");
    EXPECT_EQ(out.usage_coverage.missing_calls, 1u);
    // Still the two calls of session s, since a missing call is not also a reported one.
    EXPECT_EQ(out.usage_coverage.reported_calls, 2u);
    // Input and cache_read had sums until now and lose them too, because one silent call leaves
    // each sum incomplete.
    EXPECT_EQ(out.observed_usage, types::ObservedUsage{});
    // Nothing counted: every observed field is null.
    EXPECT_EQ(Aggregator().snapshot("x").observed_usage, types::ObservedUsage{});
}

TEST(Aggregator, ObservedUsagePerAgentInAScopeOfSeveral) {
    // Claude Code reports cache writes and no reasoning, Codex the other way
    // round: the whole scope has neither, each agent its own.
    auto claude = call("m", 10, 5, 0.0);
    claude.usage.cache_creation_input_tokens = 7;
    claude.observed.cache_creation = 7;
    auto codex = call("m", 20, 8, 0.0);
    codex.observed.cache_creation.reset();
    codex.observed.reasoning = 3;
    Aggregator agg;
    Session a{.agent = "codex", .id = "a", .turns = {turn(day1, {codex})}};
    Session b{.agent = "claude", .id = "b", .turns = {turn(day1, {claude, claude})}};
    agg.feed_session(a.view());
    agg.feed_session(b.view());
    const auto out = agg.snapshot("all");
    // The 14 cache writes and 3 reasoning tokens are each known for one agent only, so the whole
    // scope gives null and not a sum that leaves the other agent out.
    EXPECT_FALSE(out.observed_usage.cache_creation.has_value());
    EXPECT_FALSE(out.observed_usage.reasoning.has_value());
    ASSERT_EQ(out.observed_by_agent.size(), 2u);
    EXPECT_EQ(out.observed_by_agent[0].agent, "codex");
    EXPECT_EQ(out.observed_by_agent[0].observed_usage.reasoning, 3u);
    EXPECT_FALSE(out.observed_by_agent[0].observed_usage.cache_creation.has_value());
    EXPECT_EQ(out.observed_by_agent[1].agent, "claude");
    // 7 + 7: the same record is in the turn twice and has no id, so both count.
    EXPECT_EQ(out.observed_by_agent[1].observed_usage.cache_creation, 14u);
    EXPECT_EQ(out.observed_by_agent[1].observed_usage.input, 20u);
    EXPECT_FALSE(out.observed_by_agent[1].observed_usage.reasoning.has_value());

    // The JSON has them last, and a scope of one agent has none.
    const std::string json = types::to_json(out);
    const auto at = json.find(R"(,"observedByAgent":[{"agent":"codex","observedUsage":)"
                              R"({"inputTokens":20,)");
    ASSERT_NE(at, std::string::npos) << json;
    EXPECT_LT(json.find(R"("byActivity":)"), at);
    Aggregator one;
    one.feed_session(b.view());
    EXPECT_TRUE(one.snapshot("claude").observed_by_agent.empty());
    // With one agent the key is left out of the JSON altogether and not written as an empty list.
    EXPECT_EQ(types::to_json(one.snapshot("claude")).find("observedByAgent"), std::string::npos);
}

TEST(Aggregator, OrdersWithoutCostAndTruncatesTopSessions) {
    Aggregator agg;
    for (int i = 0; i < 11; ++i) {
        // Even numbers use model b and odd ones a, which gives b six calls (0, 2, 4, 6, 8, 10) and
        // a five. Tokens rise from 10 for s0 to 20 for s10, and with every cost at 0 the cost
        // cannot decide the order.
        Session s{.id = "s" + std::to_string(i),
                  .turns = {turn(day1, {call(i % 2 ? "a" : "b", 10 + i, 0, 0.0)})}};
        agg.feed_session(s.view());
    }
    const auto out = agg.snapshot("all");
    EXPECT_EQ(out.session_count, 11u);
    // The cut to ten applies to this list only; session_count above still has all eleven.
    ASSERT_EQ(out.top_sessions.size(), 10u);
    EXPECT_EQ(out.top_sessions[0].session_id, "s10");  // most tokens first
    ASSERT_EQ(out.by_model.size(), 2u);
    EXPECT_EQ(out.by_model[0].model, "b");  // 6 calls before 5
    EXPECT_EQ(out.by_model[0].call_count, 6u);
}

TEST(Aggregator, McpToolNamesSplitOnlyWhenBothPartsExist) {
    Aggregator agg;
    // The second name has an empty server part and the third an empty tool part, so neither gives
    // an MCP tool. The other two become github.search and a.b.
    auto c = tool_only({"mcp__github__search", "mcp____x", "mcp__srv__", "mcp__a__b"});
    auto labelled = tool_only({"mcp__a__b"});
    labelled.mcp_tool = "label.tool";
    labelled.mcp_servers = {"a"};
    labelled.shell_commands = {"git", "git"};
    Session s{.id = "s", .turns = {turn(day1, {c, labelled})}};
    agg.feed_session(s.view());
    const auto out = agg.snapshot("all");
    std::vector<std::pair<std::string, std::uint64_t>> mcp_tools;
    for (const auto& r : out.by_mcp_tool) mcp_tools.emplace_back(r.name, r.count);
    // mcp__a__b is used twice, yet a.b counts 1: the labelled record counts under its own
    // label.tool instead. Equal counts are ordered by name.
    EXPECT_EQ(mcp_tools, (std::vector<std::pair<std::string, std::uint64_t>>{
                             {"a.b", 1}, {"github.search", 1}, {"label.tool", 1}}));
    // Each name also counts as a plain tool under its full spelling, whether it splits or not:
    // four different names, with mcp__a__b used twice.
    ASSERT_EQ(out.by_tool.size(), 4u);
    EXPECT_EQ(out.by_tool[0].name, "mcp__a__b");
    EXPECT_EQ(out.by_tool[0].count, 2u);
    ASSERT_EQ(out.by_shell.size(), 1u);
    // Both git entries of the one record count: uses are counted, not records.
    EXPECT_EQ(out.by_shell[0].count, 2u);
    EXPECT_EQ(out.by_mcp[0].name, "a");
}

TEST(Aggregator, TurnsAreClassifiedIntoActivities) {
    Aggregator agg;
    auto bash = call("m", 1, 1, 3.0);
    bash.tools = {"Bash"};
    // The Bash call with a prompt about a test is classed as testing; the two turns without tools
    // keep the default prompt and are conversation.
    Session s{.id = "s",
              .turns = {turn(day1, {bash}, "run the test"), turn(day1, {call("m", 1, 1, 1.0)}),
                        turn(day1, {call("m", 1, 1, 1.0)})}};
    agg.feed_session(s.view());
    const auto out = agg.snapshot("all");
    ASSERT_EQ(out.by_activity.size(), 2u);
    // One turn at 3.0 comes before two turns that cost 1.0 + 1.0 = 2.0, so cost decides here and
    // not the number of turns.
    EXPECT_EQ(out.by_activity[0].key, "testing");  // higher cost first
    EXPECT_EQ(out.by_activity[1].key, "conversation");
    EXPECT_EQ(out.by_activity[1].turn_count, 2u);
}

}  // namespace
