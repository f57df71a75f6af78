// The Codex side of the statistics scan: threads read through their rollout segments, a
// fork counted without what it replays from its parent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "agents/codex/source.hpp"
#include "llm_trace/read.hpp"
#include "stats/stream.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using Json = nlohmann::json;

// Output is fixed at 1, so requests built here differ by input tokens alone. `total_in` is the
// running total after the request and `last_in` the request's own share: 180 and 80 mean that 100
// came before.
std::string count(std::string_view at, std::uint64_t total_in, std::uint64_t last_in) {
    return tc::record("event_msg",
                      {{"type", "token_count"},
                       {"info",
                        {{"total_token_usage", {{"input_tokens", total_in}, {"output_tokens", 1}}},
                         {"last_token_usage", {{"input_tokens", last_in}, {"output_tokens", 1}}}}}},
                      at);
}

// Builds by hand the entry a scan is fed with, so the test names the ancestors itself instead of
// having them found from the fork's session_meta. `ancestors` holds thread ids, such as "P", not
// paths.
stats::stream::Pending pending(const fs::path& path, std::string id,
                               std::vector<std::string> ancestors) {
    stats::stream::Pending p;
    p.meta.id = std::move(id);
    p.meta.path = path.native();
    p.project_key = p.project_label = "/w";
    p.segment_paths = {path.native()};
    p.ancestors = std::move(ancestors);
    return p;
}

// Feeds a parent and then its fork into one Scan. The fork's file holds two token counts, one of
// them the parent's line again. Counting each file on its own would give 3 calls and 280 input
// tokens; the right answer is 2 calls and 100 + 80 = 180.
TEST(StatisticsCodex, ForkCountsOnlyWhatItAdds) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    tc::CodexHome home(dir.path() / "codex");
    env.set("CODEX_HOME", home.root().native());
    const std::string prompt = tc::user_message("p1");
    // Written unchanged, timestamp included, into both files below: that makes it a replay and not
    // a second request with the same figures.
    const std::string parent_call = count("2025-03-01T10:00:02.000Z", 100, 100);
    const auto p =
        home.write_rollout("p.jsonl", {tc::session_meta("P", "/w"), prompt, parent_call});
    const auto f = home.write_rollout(
        "f.jsonl",
        {tc::record("session_meta", {{"id", "F"}, {"cwd", "/w"}, {"forked_from_id", "P"}}), prompt,
         parent_call, tc::user_message("f1"), count("2025-03-01T10:00:04.000Z", 180, 80)});

    const agents::codex::CodexSource source;
    stats::stream::Scan scan;
    const auto parent = pending(p, "P", {});
    const auto fork = pending(f, "F", {"P"});
    scan.feed_stats("codex", parent, source.read_stats(parent));
    scan.feed_stats("codex", fork, source.read_stats(fork));
    const auto stats = scan.aggregator.snapshot("codex");
    EXPECT_EQ(scan.skipped_files, 0u);
    EXPECT_EQ(stats.call_count, 2u);
    EXPECT_EQ(stats.usage.input_tokens, 180u);
    EXPECT_EQ(stats.session_count, 2u);

    // A thread known only to the databases has no usage to read.
    stats::stream::Pending db_only;
    // The path is no file name and no segment paths are set. The result has to be an error, as a
    // usage of zero would pass for a thread that made no requests.
    db_only.meta.path = "codex://abc";
    EXPECT_EQ(source.read_stats(db_only).error(),
              "Codex database projections do not contain complete model usage");
}

// A fork that copied its parent's lines carries on its running totals: its row and its panel
// count the requests it made, as its statistics do, and the home counts each request once.
TEST(StatisticsCodex, LegacyForkRowAgreesWithItsStatistics) {
    // The order matters, because locals are destroyed in reverse: the environment is put back
    // before the directory that CODEX_HOME points into is removed.
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    tc::CodexHome home(dir.path() / "codex");
    env.set("CODEX_HOME", home.root().native());
    const auto usage_at = [](std::string_view at, std::uint64_t in, std::uint64_t out,
                             std::uint64_t last_in, std::uint64_t last_out) {
        return tc::record(
            "event_msg",
            {{"type", "token_count"},
             {"info",
              {{"total_token_usage", {{"input_tokens", in}, {"output_tokens", out}}},
               {"last_token_usage", {{"input_tokens", last_in}, {"output_tokens", last_out}}}}}},
            at);
    };
    const std::string prompt = tc::user_message("p1");
    const std::string reply = tc::agent_reply("r1");
    const std::string parent_call = usage_at("2025-03-01T10:00:02.000Z", 2000, 200, 2000, 200);
    home.write_rollout(
        "rollout-2025-03-01T10-00-00-P.jsonl",
        {tc::session_meta("P", "/w"), tc::turn_context("gpt-5", "t1"), prompt, reply, parent_call});
    // The fork opens with its own session_meta, then repeats the parent's turn t1 down to its
    // token count. Its own request moves the totals from 2000 and 200 to 2700 and 270, so its
    // share is 700 and 70. A reader that took the last running total would show 2970 instead of
    // 770.
    const fs::path fork = home.write_rollout(
        "rollout-2025-03-01T10-01-00-F.jsonl",
        {tc::record("session_meta", {{"id", "F"}, {"cwd", "/w"}, {"forked_from_id", "P"}},
                    "2025-03-01T10:01:00.000Z"),
         tc::turn_context("gpt-5", "t1"), prompt, reply, parent_call,
         tc::turn_context("gpt-5", "t2"), tc::user_message("f1"), tc::agent_reply("fr1"),
         usage_at("2025-03-01T10:01:04.000Z", 2700, 270, 700, 70)});

    const agents::codex::CodexSource source;
    // Gets the path alone, so whatever sets the parent's part aside must come from the rollout or
    // from the home that CODEX_HOME names.
    const auto row = source.usage_summary(fork.native());
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->input_tokens, 700u);
    EXPECT_EQ(row->output_tokens, 70u);
    EXPECT_EQ(row->total, 770u);
    const auto turns = source.read_turns(fork.native());
    ASSERT_TRUE(turns) << turns.error();
    // Added up over the turns, so the check holds whether the copied turn is left out or kept
    // without calls.
    std::uint64_t calls = 0;
    for (const auto& turn : *turns) calls += turn.calls.size();
    EXPECT_EQ(calls, 1u);

    const auto keep = [] { return true; };
    const auto quiet = [](const stats::stream::Scan&, std::uint64_t, std::uint64_t) {};
    auto session = stats::stream::scan("session:codex:" + fork.native(), "all", keep, quiet);
    ASSERT_TRUE(session) << session.error();
    const auto own = session->aggregator.snapshot("s");
    EXPECT_EQ(own.usage.input_tokens, row->input_tokens);
    EXPECT_EQ(own.usage.output_tokens, row->output_tokens);
    auto all = stats::stream::scan("codex", "all", keep, quiet);
    ASSERT_TRUE(all) << all.error();
    // 2000 from the parent and 700 from the fork. Counting the copied request again would give
    // 4700.
    EXPECT_EQ(all->aggregator.snapshot("codex").usage.input_tokens, 2700u);
}

// The LLM view of such a fork marks the requests it repeats from its parent as the parent's.
TEST(StatisticsCodex, LegacyForkMarksItsParentsRequestsInItsLlmView) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    tc::CodexHome home(dir.path() / "codex");
    env.set("CODEX_HOME", home.root().native());
    const auto answer = [](std::string_view at, std::string_view id, std::string_view text) {
        return tc::record("response_item",
                          {{"type", "message"},
                           {"role", "assistant"},
                           {"response_id", id},
                           {"content", Json::array({tc::text_item(text, "output_text")})}},
                          at);
    };
    const auto usage_at = [](std::string_view at, std::string_view id, std::uint64_t in,
                             std::uint64_t last_in) {
        return tc::record(
            "event_msg",
            {{"type", "token_count"},
             {"response_id", id},
             {"info",
              {{"total_token_usage", {{"input_tokens", in}, {"output_tokens", 1}}},
               {"last_token_usage", {{"input_tokens", last_in}, {"output_tokens", 1}}}}}},
            at);
    };
    const std::string prompt = tc::user_message("p1");
    const std::string parent_answer = answer("2025-03-01T10:00:01.000Z", "resp_p", "r1");
    const std::string parent_call = usage_at("2025-03-01T10:00:02.000Z", "resp_p", 100, 100);
    home.write_rollout("rollout-2025-03-01T10-00-00-P.jsonl",
                       {tc::session_meta("P", "/w"), prompt, parent_answer, parent_call});
    // Copies the parent's prompt, answer and usage with `resp_p` and the old timestamps left as
    // they were; `resp_f` ties together the answer and the usage of the fork's own request.
    const fs::path fork = home.write_rollout(
        "rollout-2025-03-01T10-01-00-F.jsonl",
        {tc::record("session_meta", {{"id", "F"}, {"cwd", "/w"}, {"forked_from_id", "P"}},
                    "2025-03-01T10:01:00.000Z"),
         prompt, parent_answer, parent_call, tc::user_message("f1"),
         answer("2025-03-01T10:01:03.000Z", "resp_f", "fr1"),
         usage_at("2025-03-01T10:01:04.000Z", "resp_f", 180, 80)});

    auto trace = llm_trace::read_mode("codex", fork.native(), false);
    ASSERT_TRUE(trace) << trace.error();
    // The view keeps the copied request and marks it, where the turns and statistics of the test
    // above count just the fork's one.
    ASSERT_EQ(trace->calls.size(), 2u);
    // Finds the mark by a piece of the gap's text, Chinese for "parent session". Rewording those
    // messages breaks this test and the next.
    const auto inherited = [](const llm_trace::Call& call) {
        return std::any_of(call.gaps.begin(), call.gaps.end(), [](const std::string& gap) {
            return gap.find("父会话") != std::string::npos;
        });
    };
    EXPECT_EQ(trace->calls[0].id, "resp_p");
    EXPECT_TRUE(inherited(trace->calls[0]));
    EXPECT_FALSE(inherited(trace->calls[1]));
}

// A thread read through its lineage counts each request once, for the thread that made it:
// its row, its turns, its own statistics and its LLM view agree, and the home counts the
// parent's requests and the child's own once each, whichever way the child was made.
TEST(StatisticsCodex, EveryLineageShapeCountsEachRequestOnceForTheThreadThatMadeIt) {
    // Turns seconds after 10:00:00 into a timestamp: `at(4)` gives 10:00:04 and `at(62)` gives
    // 10:01:02. The minute is one digit after a fixed 0, so the argument must stay below 600.
    const auto at = [](int second) {
        return "2025-03-01T10:0" + std::to_string(second / 60) + ":" +
               (second % 60 < 10 ? "0" : "") + std::to_string(second % 60) + ".000Z";
    };
    const auto usage = [](std::uint64_t in, std::uint64_t out) {
        return Json{{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", in + out}};
    };
    // Output is a tenth of input, so 1000 in makes 1,100 tokens and 700 in makes 770.
    const auto used = [&](int second, std::string_view id, std::uint64_t in) {
        return tc::record("token_usage_record",
                          {{"response_id", id}, {"usage", usage(in, in / 10)}}, at(second));
    };
    // Reports the same request as `used` but without a response id, so the two can be matched by
    // figures, time and position, not by name.
    const auto counted = [&](int second, std::uint64_t total_in, std::uint64_t last_in) {
        return tc::record("event_msg",
                          {{"type", "token_count"},
                           {"info",
                            {{"total_token_usage", usage(total_in, total_in / 10)},
                             {"last_token_usage", usage(last_in, last_in / 10)}}}},
                          at(second));
    };
    const auto turn = [&](int second, std::string_view id, std::string_view prompt) {
        return std::vector<std::string>{
            tc::record("turn_context", {{"model", "gpt-5"}, {"turn_id", id}}, at(second)),
            tc::record("event_msg", {{"type", "user_message"}, {"message", prompt}}, at(second))};
    };
    // The parent: two requests of 1,100 tokens, each a usage record and its token count.
    std::vector<std::string> parent = {tc::session_meta("P", "/w", at(0))};
    for (const auto& l : turn(1, "t1", "p1")) parent.push_back(l);
    // A tool the parent called: a fork that copies it did not call it.
    parent.push_back(tc::record("response_item",
                                {{"type", "function_call"},
                                 {"name", "mcp__docs__search"},
                                 {"arguments", "{}"},
                                 {"call_id", "call_P1"}},
                                at(1)));
    parent.push_back(tc::record(
        "response_item",
        {{"type", "function_call_output"}, {"call_id", "call_P1"}, {"output", "found"}}, at(2)));
    // Record and token count describe one request at the same second. Adding up both would make
    // 2,200 of its 1,100 tokens.
    parent.push_back(used(2, "resp_P1", 1000));
    parent.push_back(counted(2, 1000, 1000));
    for (const auto& l : turn(3, "t2", "p2")) parent.push_back(l);
    parent.push_back(used(4, "resp_P2", 1000));
    parent.push_back(counted(4, 2000, 1000));
    // The parent's lines as a fork copies them: with its usage records or without, stamped
    // as the parent wrote them or at the time of the copy.
    const auto copied = [&](bool records, bool restamped = false, bool opening = false) {
        std::vector<std::string> lines;
        for (std::size_t i = opening ? 0 : 1; i < parent.size(); ++i) {
            // Matches on the text of the line; among the parent's lines this name occurs just in
            // the two usage records.
            if (!records && parent[i].find("token_usage_record") != std::string::npos) continue;
            Json line = Json::parse(parent[i]);
            // The same second as the child's session_meta, so time no longer separates the copied
            // lines from the child's opening.
            if (restamped) line["timestamp"] = at(60);
            lines.push_back(line.dump());
        }
        return lines;
    };
    // `extra` tells the shapes apart: `forked_from_id`, a spawning `source`, or both. `update`
    // would replace the id, cwd or timestamp if `extra` held one.
    const auto meta = [&](Json extra) {
        Json payload = {{"id", "F"}, {"cwd", "/w"}, {"timestamp", at(60)}};
        payload.update(extra);
        return tc::record("session_meta", payload, at(60));
    };
    const Json spawned = {{"subagent", {{"thread_spawn", {{"parent_thread_id", "P"}}}}}};
    // The child's own request: 770 tokens, its running total going on from the parent's or
    // starting again.
    const auto own = [&](std::vector<std::string> lines, std::uint64_t before) {
        for (const auto& l : turn(61, "t3", "f1")) lines.push_back(l);
        lines.push_back(used(62, "resp_F1", 700));
        // With `before` at 2000 the running input ends at 2700, with 0 at 700. The last usage is
        // 700 either way, which is why 770 tokens are expected in each case.
        lines.push_back(counted(62, before + 700, 700));
        return lines;
    };
    const auto joined = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        std::string name;
        std::vector<std::string> child;
        std::size_t inherited_calls;  // in its LLM view, marked as the parent's
    };
    // A child is its session_meta, the copied lines if it has them, and its own turn. Where usage
    // records are dropped, the copied requests must be known by their token counts. Where the
    // total starts again, it falls from 2000 to 700. Where the lines are restamped, their times
    // match none of the parent's. The last child copies nothing and so inherits no request.
    std::vector<Case> cases = {
        {"records and counts copied",
         own(joined({meta({{"forked_from_id", "P"}})}, copied(true)), 2000), 2},
        {"records and counts copied, the parent's opening too",
         own(joined({meta({{"forked_from_id", "P"}})}, copied(true, false, true)), 2000), 2},
        {"counts copied, going on",
         own(joined({meta({{"forked_from_id", "P"}})}, copied(false)), 2000), 2},
        {"counts copied, starting again",
         own(joined({meta({{"forked_from_id", "P"}, {"source", spawned}})}, copied(false)), 0), 2},
        {"counts copied at the fork's time, starting again",
         own(joined({meta({{"forked_from_id", "P"}, {"source", spawned}})}, copied(false, true)),
             0),
         2},
        {"spawned afresh", own({meta({{"source", spawned}})}, 0), 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        test_support::ScopedEnv env;
        tc::CodexHome home(dir.path() / "codex");
        env.set("CODEX_HOME", home.root().native());
        const fs::path p = home.write_rollout("rollout-2025-03-01T10-00-00-P.jsonl", parent);
        const fs::path f = home.write_rollout("rollout-2025-03-01T10-01-00-F.jsonl", c.child);
        // The parent's rollout as it was when the child began.
        const timespec then[2] = {{1740823230, 0}, {1740823230, 0}};
        // The time is 10:00:30 UTC, after the parent's last line at 10:00:04 and before the
        // child's opening at 10:01:00. Without this call the file would bear the time of the test
        // run.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), then, 0), 0);

        const agents::codex::CodexSource source;
        const auto row = source.usage_summary(f.native());
        ASSERT_TRUE(row) << row.error();
        EXPECT_EQ(row->total, 770u);
        const auto turns = source.read_turns(f.native());
        ASSERT_TRUE(turns) << turns.error();
        std::uint64_t calls = 0;
        std::uint64_t tools = 0;
        for (const auto& t : *turns) {
            calls += t.calls.size();
            // Listed tools and an MCP tool are both added up, so the parent's copied
            // `mcp__docs__search` would show in either place.
            for (const auto& call : t.calls) tools += call.tools.size() + call.mcp_tool.has_value();
        }
        EXPECT_EQ(calls, 1u);
        EXPECT_EQ(tools, 0u);

        const auto keep = [] { return true; };
        const auto quiet = [](const stats::stream::Scan&, std::uint64_t, std::uint64_t) {};
        auto session = stats::stream::scan("session:codex:" + f.native(), "all", keep, quiet);
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->aggregator.snapshot("s").usage.total, 770u);
        auto all = stats::stream::scan("codex", "all", keep, quiet);
        ASSERT_TRUE(all) << all.error();
        // The parent's two requests of 1,100 and the child's 770, 2970 together. Counting the
        // copies again would give 5170.
        EXPECT_EQ(all->aggregator.snapshot("codex").usage.total, 2200u + 770u);

        auto trace = llm_trace::read_mode("codex", f.native(), false);
        ASSERT_TRUE(trace) << trace.error();
        std::size_t marked = 0;
        for (const auto& call : trace->calls) {
            marked += std::any_of(call.gaps.begin(), call.gaps.end(), [](const std::string& gap) {
                return gap.find("父会话") != std::string::npos;
            });
        }
        // The copied requests plus the child's own. Together with the next check this leaves
        // exactly one call unmarked.
        EXPECT_EQ(trace->calls.size(), c.inherited_calls + 1);
        EXPECT_EQ(marked, c.inherited_calls);
    }
}

}  // namespace
