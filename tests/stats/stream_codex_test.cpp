// The Codex side of the statistics scan: threads read through their rollout segments, a
// fork counted without what it replays from its parent.

#include <gtest/gtest.h>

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

std::string count(std::string_view at, std::uint64_t total_in, std::uint64_t last_in) {
    return tc::record("event_msg",
                      {{"type", "token_count"},
                       {"info",
                        {{"total_token_usage", {{"input_tokens", total_in}, {"output_tokens", 1}}},
                         {"last_token_usage", {{"input_tokens", last_in}, {"output_tokens", 1}}}}}},
                      at);
}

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

TEST(StatisticsCodex, ForkCountsOnlyWhatItAdds) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    tc::CodexHome home(dir.path() / "codex");
    env.set("CODEX_HOME", home.root().native());
    const std::string prompt = tc::user_message("p1");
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
    db_only.meta.path = "codex://abc";
    EXPECT_EQ(source.read_stats(db_only).error(),
              "Codex database projections do not contain complete model usage");
}

// A fork that copied its parent's lines carries on its running totals: its row and its panel
// count the requests it made, as its statistics do, and the home counts each request once.
TEST(StatisticsCodex, LegacyForkRowAgreesWithItsStatistics) {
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
    const fs::path fork = home.write_rollout(
        "rollout-2025-03-01T10-01-00-F.jsonl",
        {tc::record("session_meta", {{"id", "F"}, {"cwd", "/w"}, {"forked_from_id", "P"}},
                    "2025-03-01T10:01:00.000Z"),
         tc::turn_context("gpt-5", "t1"), prompt, reply, parent_call,
         tc::turn_context("gpt-5", "t2"), tc::user_message("f1"), tc::agent_reply("fr1"),
         usage_at("2025-03-01T10:01:04.000Z", 2700, 270, 700, 70)});

    const agents::codex::CodexSource source;
    const auto row = source.usage_summary(fork.native());
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->input_tokens, 700u);
    EXPECT_EQ(row->output_tokens, 70u);
    EXPECT_EQ(row->total, 770u);
    const auto turns = source.read_turns(fork.native());
    ASSERT_TRUE(turns) << turns.error();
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
    const fs::path fork = home.write_rollout(
        "rollout-2025-03-01T10-01-00-F.jsonl",
        {tc::record("session_meta", {{"id", "F"}, {"cwd", "/w"}, {"forked_from_id", "P"}},
                    "2025-03-01T10:01:00.000Z"),
         prompt, parent_answer, parent_call, tc::user_message("f1"),
         answer("2025-03-01T10:01:03.000Z", "resp_f", "fr1"),
         usage_at("2025-03-01T10:01:04.000Z", "resp_f", 180, 80)});

    auto trace = llm_trace::read_mode("codex", fork.native(), false);
    ASSERT_TRUE(trace) << trace.error();
    ASSERT_EQ(trace->calls.size(), 2u);
    const auto inherited = [](const llm_trace::Call& call) {
        return std::any_of(call.gaps.begin(), call.gaps.end(), [](const std::string& gap) {
            return gap.find("父会话") != std::string::npos;
        });
    };
    EXPECT_EQ(trace->calls[0].id, "resp_p");
    EXPECT_TRUE(inherited(trace->calls[0]));
    EXPECT_FALSE(inherited(trace->calls[1]));
}

}  // namespace
