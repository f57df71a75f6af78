/*
 * Checks how a Claude JSONL history file becomes turns, each holding the model calls made after
 * one prompt, with token usage, cost, tools and source line. The tests read either a fixture or a
 * small file written into a temporary directory, pass it through the duration-returning reader,
 * and compare the turns with values worked out by hand. Two views of usage are checked side by
 * side: the counts used for pricing, and the counts the history itself reported. Prices are pinned
 * before each test because costs are compared through the same price table. The last test goes
 * through the source object, which accepts only paths under the configured history root.
 */
#include "agents/claude/turns.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/claude/source.hpp"
#include "agents/json_fields.hpp"
#include "history/sandbox.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "usage/pricing.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using usage::types::CallRecord;
using usage::types::ObservedUsage;
using usage::types::Turn;

namespace {

const fs::path kFixtures = test_paths::fixtures() / "claude" / "turns";

// Used both in the price table and in the expected costs, so the cost checks show which counts and
// which model were priced rather than testing the arithmetic of cost_of.
const usage::pricing::ModelCosts kSonnet{3e-6, 15e-6, 3.75e-6, 0.3e-6, 200000};

// Only one model is priced and none of the fallback's reference models is present, so an
// unknown model costs nothing.
void pin_prices() {
    usage::pricing::write_table({{"claude-sonnet-4-5", kSonnet}});
}

// The one-hour writes are a part of cache_write, not an addition to it, so they stay out of the
// total: usage(5, 8, 13, 9, 0) has the total 5 + 8 + 13 + 0 = 26. The sum is plain unsigned
// addition and wraps on overflow.
types::UsageSummary usage(std::uint64_t in, std::uint64_t out, std::uint64_t cache_write,
                          std::uint64_t cache_write_1h, std::uint64_t cache_read) {
    types::UsageSummary u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.cache_creation_input_tokens = cache_write;
    u.cache_creation_1h_input_tokens = cache_write_1h;
    u.cache_read_input_tokens = cache_read;
    u.total = in + out + cache_write + cache_read;
    return u;
}

// The text must be a valid time, since the parse result is dereferenced without a check.
std::int64_t ms(const char* iso) {
    return *util::parse_iso8601_ms(iso);
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
// failed read the caller gets an empty turn list, so a caller that asserts the size stops there
// instead of indexing into nothing.
agents::claude::TurnsWithDuration read_turns_ok(const fs::path& path) {
    auto read = agents::claude::read_turns_with_duration(path);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? std::move(*read) : agents::claude::TurnsWithDuration{};
}

class ClaudeTurns : public ::testing::Test {
  protected:
    // Runs before each test, so the different table written by the advisor test does not carry
    // over into a later one.
    void SetUp() override { pin_prices(); }

    // Creates missing parent directories, so a name may contain subdirectories. Writing the same
    // name again replaces the earlier content, which the table-driven tests rely on.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_.path() / name;
        fs::create_directories(p.parent_path());
        // Binary mode keeps CRLF endings and ill-formed bytes exactly as given. The stream is a
        // temporary, so it is closed and flushed at the end of this statement, before the path is
        // handed to the reader.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    test_support::TempDir dir_;
};

TEST_F(ClaudeTurns, StreamedRepliesBecomeOneCallPerMessage) {
    const fs::path file = kFixtures / "streamed.jsonl";
    const auto [turns, duration] = read_turns_ok(file);

    // The last well-formed cost-state record wins; a string or negative one is ignored.
    EXPECT_EQ(duration, 7000u);
    // Stops the test here on a wrong count, because the checks below index all four turns.
    ASSERT_EQ(turns.size(), 4u);
    for (const Turn& t : turns) EXPECT_EQ(t.session_id, "streamed");

    // A reply before any prompt opens a turn of its own.
    EXPECT_EQ(turns[0].prompt, "");
    EXPECT_EQ(turns[0].cwd, "/w/a");
    EXPECT_EQ(turns[0].timestamp_ms, ms("2025-03-01T10:00:00.000Z"));
    ASSERT_EQ(turns[0].calls.size(), 1u);
    const CallRecord& synthetic = turns[0].calls[0];
    EXPECT_EQ(synthetic.model, "<synthetic>");
    EXPECT_EQ(synthetic.usage, types::UsageSummary{});
    EXPECT_EQ(synthetic.cost_usd, 0.0);
    // A reported zero is a present value and differs from an absent one: input, output and total
    // are 0 here, while the fields the reply did not give stay empty.
    EXPECT_EQ(synthetic.observed, (ObservedUsage{0, 0, {}, {}, {}, {}, 0}));

    EXPECT_EQ(turns[1].prompt, "Fix the build");
    EXPECT_EQ(turns[1].cwd, "/w/b");
    EXPECT_EQ(turns[1].timestamp_ms, ms("2025-03-01T10:01:00.000Z"));
    ASSERT_EQ(turns[1].calls.size(), 1u);
    const CallRecord& streamed = turns[1].calls[0];
    // Three lines (thinking, text, tool uses): the line with the largest total counts, the
    // later one on equal totals; the call sits at its first line.
    EXPECT_EQ(streamed.id, "msg_1");
    EXPECT_EQ(streamed.model, "claude-sonnet-4-5");
    ASSERT_TRUE(streamed.source_line);
    EXPECT_EQ(streamed.source_line->line, 6u);
    EXPECT_EQ(*streamed.source_line->path, file.native());
    EXPECT_EQ(streamed.usage, usage(11, 4, 50, 0, 100));
    // The field order differs from the usage helper: cache reads come third and cache writes
    // fourth, then one-hour writes, reasoning and total. The total is 11 + 4 + 100 + 50 = 165.
    EXPECT_EQ(streamed.observed, (ObservedUsage{11, 4, 100, 50, {}, {}, 165}));
    EXPECT_DOUBLE_EQ(streamed.cost_usd, usage::pricing::cost_of(kSonnet, usage(11, 4, 50, 0, 100)));
    EXPECT_EQ(streamed.tools, (std::vector<std::string>{"Bash", "mcp__github__create_issue"}));
    EXPECT_EQ(streamed.shell_commands, std::vector<std::string>{"npm"});
    // The server is the middle segment of the tool name mcp__github__create_issue; the full name
    // still appears among the tools.
    EXPECT_EQ(streamed.mcp_servers, std::vector<std::string>{"github"});
    EXPECT_FALSE(streamed.plan);
    EXPECT_FALSE(streamed.delegation);
    EXPECT_EQ(streamed.count, 1u);
    EXPECT_EQ(streamed.price_source, usage::types::PriceSource::reader);
    EXPECT_FALSE(streamed.unpriced);
    EXPECT_FALSE(streamed.estimated);
    EXPECT_FALSE(streamed.mcp_tool);
    EXPECT_TRUE(streamed.extra_names.empty());

    // A user record with only a tool result ends the turn.
    EXPECT_EQ(turns[2].prompt, "");
    EXPECT_EQ(turns[2].cwd, "/w/b");
    EXPECT_EQ(turns[2].timestamp_ms, ms("2025-03-01T10:02:00.000Z"));
    ASSERT_EQ(turns[2].calls.size(), 1u);
    const CallRecord& delegating = turns[2].calls[0];
    // The repeated Task part counts once; "<synthetic>" never replaces a real model; the
    // smaller later usage does not replace the larger one.
    EXPECT_EQ(delegating.model, "claude-sonnet-4-5");
    EXPECT_EQ(delegating.tools, (std::vector<std::string>{"Task", "ExitPlanMode"}));
    EXPECT_TRUE(delegating.delegation);
    EXPECT_TRUE(delegating.plan);
    EXPECT_EQ(delegating.usage, usage(3, 20, 0, 0, 160));
    // The total is 3 + 20 + 160 = 183. The cache write is empty here because none was reported,
    // while the counted usage shows it as 0.
    EXPECT_EQ(delegating.observed, (ObservedUsage{3, 20, 160, {}, {}, {}, 183}));
    EXPECT_EQ(delegating.source_line->line, 10u);

    // The prompt is the first text part; the working directory is the latest one seen.
    EXPECT_EQ(turns[3].prompt, "Now the docs");
    EXPECT_EQ(turns[3].cwd, "/w/c");
    ASSERT_EQ(turns[3].calls.size(), 2u);
    const CallRecord& cached = turns[3].calls[0];
    EXPECT_EQ(cached.usage, usage(5, 8, 13, 9, 0));
    // The two views part here. The history reported a write of 10, giving 5 + 8 + 0 + 10 = 23,
    // while the counted usage has a write of 13 and so a total of 26. The 7 reasoning tokens are
    // in neither total.
    EXPECT_EQ(cached.observed, (ObservedUsage{5, 8, 0, 10, 9, 7, 23}));
    EXPECT_DOUBLE_EQ(cached.cost_usd, usage::pricing::cost_of(kSonnet, usage(5, 8, 13, 9, 0)));
    // An empty message id is no identity.
    const CallRecord& anonymous = turns[3].calls[1];
    EXPECT_FALSE(anonymous.id);
    EXPECT_EQ(anonymous.shell_commands, std::vector<std::string>{"ls"});
    EXPECT_EQ(anonymous.source_line->line, 18u);
    EXPECT_EQ(anonymous.source_line->path, cached.source_line->path);  // one shared path
}

// The session id comes from the transcript's own file name, agent-a1, and not from the session
// directory above it.
TEST_F(ClaudeTurns, SubAgentTranscriptReadsLikeASession) {
    const auto [turns, duration] =
        read_turns_ok(kFixtures / "session" / "subagents" / "agent-a1.jsonl");
    // Without a cost-state record the duration is absent, not zero.
    EXPECT_FALSE(duration);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].session_id, "agent-a1");
    EXPECT_EQ(turns[0].prompt, "Review the diff");
    ASSERT_EQ(turns[0].calls.size(), 1u);
    EXPECT_EQ(turns[0].calls[0].tools, std::vector<std::string>{"Read"});
    EXPECT_EQ(turns[0].calls[0].model, "claude-haiku-4-5");
    EXPECT_EQ(turns[0].calls[0].cost_usd, 0.0);  // no price and no fallback
    EXPECT_EQ(turns[1].prompt, "");
    ASSERT_EQ(turns[1].calls.size(), 1u);
    EXPECT_EQ(turns[1].calls[0].id, "msg_s2");
}

// Turns store absolute instants; a calendar date appears only when one is converted to local time.
// The file is therefore read once and the same turns are dated under three time zones.
TEST_F(ClaudeTurns, TurnsAcrossMidnightKeepTheirOwnInstants) {
    test_support::ScopedEnv env;
    const auto dates = [](const std::vector<Turn>& turns) {
        std::vector<std::string> out;
        for (const Turn& t : turns) out.push_back(util::yyyymmdd_local(t.timestamp_ms));
        return out;
    };
    const auto [turns, duration] = read_turns_ok(kFixtures / "midnight.jsonl");
    // The two turns start 180000 ms apart, so this value is not derived from their timestamps. It
    // belongs to the whole file, not to a turn.
    EXPECT_EQ(duration, 185000u);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].timestamp_ms, ms("2025-03-01T23:58:00.000Z"));
    EXPECT_EQ(turns[1].timestamp_ms, ms("2025-03-02T00:01:00.000Z"));
    EXPECT_EQ(turns[0].calls.size(), 1u);
    EXPECT_EQ(turns[1].calls.size(), 1u);

    // tzset has to follow each change of TZ, because the C library may otherwise go on using the
    // zone it loaded before.
    env.set("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(dates(turns), (std::vector<std::string>{"2025-03-01", "2025-03-02"}));
    // POSIX zone strings count westward, so JST-9 is nine hours ahead of UTC. 23:58 UTC on March 1
    // is 08:58 on March 2, which puts both turns on the second day.
    env.set("TZ", "JST-9");
    ::tzset();
    EXPECT_EQ(dates(turns), (std::vector<std::string>{"2025-03-02", "2025-03-02"}));
    // EST5 is five hours behind UTC: the turns fall at 18:58 and 19:01 on March 1.
    env.set("TZ", "EST5");
    ::tzset();
    EXPECT_EQ(dates(turns), (std::vector<std::string>{"2025-03-01", "2025-03-01"}));
    // Keeps the C library from staying on EST5 for tests that run later in this process.
    env.unset("TZ");
    ::tzset();
}

// Builds one assistant line, ending in a line feed so that replies can be concatenated. The usage
// text is inserted as it stands, which lets a case pass a string or malformed counts. The id and
// model are not escaped, so they must not contain quotes or backslashes.
std::string reply(const std::string& id, const std::string& usage_json,
                  const std::string& model = "claude-sonnet-4-5") {
    return R"({"type":"assistant","message":{"id":")" + id + R"(","model":")" + model +
           R"(","usage":)" + usage_json + "}}\n";
}

// The counted cache write is the larger of the reported write and the sum of the five-minute and
// one-hour parts: 20 against 4 + 9 stays 20, but 10 against 4 + 9 becomes 13. Taking the larger
// keeps the one-hour part from exceeding the write that contains it.
TEST_F(ClaudeTurns, UsageAsReportedAndAsCounted) {
    struct Case {
        const char* name;
        std::string usage_json;
        types::UsageSummary usage;
        // Stays closer to the record than the counted usage. A missing write is filled in only
        // when both parts are given, as 6 + 3 = 9; one part alone leaves it empty. A one-hour part
        // above the reported write, 5 against 2, is dropped. Reasoning is kept but not added to
        // the total.
        ObservedUsage observed;
    };
    const std::vector<Case> cases = {
        {"write above the ephemeral sum",
         R"({"cache_creation_input_tokens":20,"cache_creation":{"ephemeral_5m_input_tokens":4,"ephemeral_1h_input_tokens":9}})",
         usage(0, 0, 20, 9, 0), ObservedUsage{{}, {}, {}, 20, 9, {}, 20}},
        {"ephemeral sum above the write",
         R"({"input_tokens":1,"cache_creation_input_tokens":10,"cache_creation":{"ephemeral_5m_input_tokens":4,"ephemeral_1h_input_tokens":9}})",
         usage(1, 0, 13, 9, 0), ObservedUsage{1, {}, {}, 10, 9, {}, 11}},
        {"only the five-minute part",
         R"({"output_tokens":2,"cache_creation":{"ephemeral_5m_input_tokens":6}})",
         usage(0, 2, 6, 0, 0), ObservedUsage{{}, 2, {}, {}, {}, {}, 2}},
        {"both parts without a write",
         R"({"cache_creation":{"ephemeral_5m_input_tokens":6,"ephemeral_1h_input_tokens":3}})",
         usage(0, 0, 9, 3, 0), ObservedUsage{{}, {}, {}, 9, 3, {}, 9}},
        {"only the one-hour part", R"({"cache_creation":{"ephemeral_1h_input_tokens":3}})",
         usage(0, 0, 3, 3, 0), ObservedUsage{}},
        {"one-hour part above the reported write",
         R"({"cache_creation_input_tokens":2,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":5}})",
         usage(0, 0, 5, 5, 0), ObservedUsage{{}, {}, {}, 2, {}, {}, 2}},
        {"malformed counts are absent",
         R"({"input_tokens":-3,"output_tokens":1.5,"cache_read_input_tokens":"7","cache_creation_input_tokens":99999999999999999999,"output_tokens_details":{"thinking_tokens":null}})",
         usage(0, 0, 0, 0, 0), ObservedUsage{}},
        {"usage that is no object", R"("lots")", usage(0, 0, 0, 0, 0), ObservedUsage{}},
        {"observed total saturates",
         R"({"input_tokens":18446744073709551615,"output_tokens":1,"output_tokens_details":{"thinking_tokens":4}})",
         [] {
             // The helper's own sum would wrap to 0 with the largest input plus one output token,
             // so the saturated input and total are set by hand.
             auto u = usage(0, 1, 0, 0, 0);
             u.input_tokens = UINT64_MAX;
             u.total = UINT64_MAX;
             return u;
         }(),
         ObservedUsage{UINT64_MAX, 1, {}, {}, {}, 4, UINT64_MAX}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file and reuses the id "m"; nothing may carry over from
        // one read to the next.
        const auto [turns, duration] = read_turns_ok(write("u.jsonl", reply("m", c.usage_json)));
        ASSERT_EQ(turns.size(), 1u);
        ASSERT_EQ(turns[0].calls.size(), 1u);
        const CallRecord& call = turns[0].calls[0];
        EXPECT_EQ(call.usage, c.usage);
        EXPECT_EQ(call.observed, c.observed);
        EXPECT_DOUBLE_EQ(call.cost_usd,
                         c.usage.total == 0 ? 0.0 : usage::pricing::cost_of(kSonnet, c.usage));
    }
}

// The advisor a reply consulted is a call of its own model, at that model's prices, counted
// once however many lines repeat the reply's usage; the files of Claude Code 2.1 give their
// token totals.
TEST_F(ClaudeTurns, AdvisorIterationsAreCallsOfTheirOwnModel) {
    const usage::pricing::ModelCosts opus{15e-6, 75e-6, 18.75e-6, 1.5e-6, 200000};
    // Replaces the pinned table with two models at different prices, so a call priced at the wrong
    // model's rates fails the cost checks.
    usage::pricing::write_table({{"claude-sonnet-4-6", kSonnet}, {"claude-opus-4-6", opus}});
    const fs::path shop =
        test_paths::fixtures() / "claude" / "v2_1" / "projects" / "-Users-ann-shop";
    const auto [turns, duration] = read_turns_ok(shop / "advice.jsonl");
    ASSERT_EQ(turns.size(), 1u);
    ASSERT_EQ(turns[0].calls.size(), 2u);
    const CallRecord& executor = turns[0].calls[0];
    const CallRecord& advisor = turns[0].calls[1];
    EXPECT_EQ(executor.id, "msg_01adv");
    EXPECT_EQ(executor.model, "claude-sonnet-4-6");
    // The whole write of 100 is one-hour cache. The total is 10 + 40 + 100 + 200 = 350, the figure
    // used again in the table below.
    EXPECT_EQ(executor.usage, usage(10, 40, 100, 100, 200));
    EXPECT_DOUBLE_EQ(executor.cost_usd, usage::pricing::cost_of(kSonnet, executor.usage));
    // The id is derived from the reply's id plus a zero-based index, so it stays the same on each
    // line that repeats the iterations and the advisor is merged rather than counted again.
    EXPECT_EQ(advisor.id, "msg_01adv#advisor-0");
    EXPECT_EQ(advisor.model, "claude-opus-4-6");
    EXPECT_EQ(advisor.usage, usage(300, 120, 0, 0, 0));
    EXPECT_EQ(advisor.observed, (ObservedUsage{300, 120, 0, 0, {}, {}, 420}));
    EXPECT_DOUBLE_EQ(advisor.cost_usd, usage::pricing::cost_of(opus, advisor.usage));
    EXPECT_EQ(advisor.source_line->line, executor.source_line->line);
    // Tools belong to the reply alone; repeating them on the advisor's call would count them
    // twice.
    EXPECT_TRUE(advisor.tools.empty());

    // Each iteration by its place; one without a model is the reply's; "message" entries are
    // the reply's own counts already.
    const auto [more, d2] = read_turns_ok(write(
        "two.jsonl",
        reply(
            "m",
            R"({"input_tokens":1,"iterations":[{"type":"message","input_tokens":1},)"
            R"({"type":"advisor_message","model":"claude-opus-4-6","output_tokens":5},)"
            R"({"type":"advisor_message","input_tokens":7},"x",{"type":"compaction","input_tokens":9}]})",
            "claude-sonnet-4-6")));
    // Three calls: the reply itself and two advisor entries. The "message" and "compaction"
    // entries and the bare string "x" add none.
    ASSERT_EQ(more.at(0).calls.size(), 3u);
    EXPECT_EQ(more[0].calls[1].usage, usage(0, 5, 0, 0, 0));
    // The index counts advisor entries only: this one is fourth-from-first in no sense of the raw
    // array, where the leading "message" entry is skipped, but the second advisor, hence 1.
    EXPECT_EQ(more[0].calls[2].id, "m#advisor-1");
    EXPECT_EQ(more[0].calls[2].model, "claude-sonnet-4-6");
    EXPECT_EQ(more[0].calls[2].usage, usage(7, 0, 0, 0, 0));

    struct Case {
        const char* file;
        std::size_t calls;
        std::uint64_t total;
    };
    // Totals are written as the reply's share plus the advisor's where there is one, such as 350 +
    // 420. With the failed advice only the reply's 350 remains. The sub-agent transcript is read
    // through its own path.
    const Case cases[] = {
        {"advice.jsonl", 2, 350 + 420},
        {"advice-redacted.jsonl", 2, 350 + 340},
        {"advice-failed.jsonl", 1, 350},
        {"pdf.jsonl", 1, 1228},
        {"tool-search.jsonl", 2, 674},
        {"workflow.jsonl", 2, 946},
        {"workflow/subagents/workflows/wf_5c1e9a07-3b2/agent-a7d2b5e8c1f0936a4.jsonl", 1, 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto [file_turns, file_duration] = read_turns_ok(shop / c.file);
        std::size_t calls = 0;
        std::uint64_t total = 0;
        for (const Turn& t : file_turns) {
            for (const CallRecord& call : t.calls) {
                ++calls;
                total += call.usage.total;
            }
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(total, c.total);
    }
}

// A reply that lists far more advisor iterations than any makes keeps the first ones.
TEST_F(ClaudeTurns, AReplyOfThousandsOfIterationsKeepsItsFirstOnes) {
    std::string iterations;
    for (int i = 0; i < 10'000; ++i) {
        // The separator goes before each entry except the first, since a trailing comma would make
        // the whole line invalid JSON.
        iterations += (i == 0 ? "" : ",");
        iterations += R"({"type":"advisor_message","model":"claude-opus-4-6","output_tokens":1})";
    }
    const auto [turns, duration] =
        read_turns_ok(write("many.jsonl", reply("m", R"({"iterations":[)" + iterations + "]}")));
    ASSERT_EQ(turns.size(), 1u);
    // The limit applies to the iterations; the reply's own call comes on top. The loop above must
    // produce more than kMaxParts entries for the limit to be reached.
    EXPECT_EQ(turns[0].calls.size(), 1 + agents::json::kMaxParts);
}

// When lines of one reply are merged, the two views are chosen independently. The counted usage
// takes the larger total, the later line on a tie. The observed usage first takes the line with
// more reported values, then the larger total, again the later on a tie. In the first case the
// counted usage keeps 50 from the first line, while the observed usage takes 1 and 1 from the
// second.
TEST_F(ClaudeTurns, MergedLinesKeepTheFullestObservedUsage) {
    struct Case {
        const char* name;
        // Usage of two lines written in this order under the same message id. The order matters,
        // because ties go to the later line.
        std::string first, second;
        ObservedUsage observed;
        types::UsageSummary usage;
    };
    const std::vector<Case> cases = {
        {"more reported values win although smaller", R"({"input_tokens":50})",
         R"({"input_tokens":1,"output_tokens":1})", ObservedUsage{1, 1, {}, {}, {}, {}, 2},
         usage(50, 0, 0, 0, 0)},
        {"fewer reported values lose although larger", R"({"input_tokens":1,"output_tokens":1})",
         R"({"input_tokens":50})", ObservedUsage{1, 1, {}, {}, {}, {}, 2}, usage(50, 0, 0, 0, 0)},
        {"equal counts: a smaller total loses", R"({"input_tokens":5})", R"({"input_tokens":4})",
         ObservedUsage{5, {}, {}, {}, {}, {}, 5}, usage(5, 0, 0, 0, 0)},
        {"equal counts: an equal total wins", R"({"input_tokens":5})", R"({"output_tokens":5})",
         ObservedUsage{{}, 5, {}, {}, {}, {}, 5}, usage(0, 5, 0, 0, 0)},
        {"equal counts: a missing total loses", R"({"input_tokens":5})",
         R"({"output_tokens_details":{"thinking_tokens":1}})",
         ObservedUsage{5, {}, {}, {}, {}, {}, 5}, usage(5, 0, 0, 0, 0)},
        {"equal counts, nothing but reasoning before",
         R"({"output_tokens_details":{"thinking_tokens":1}})", R"({"input_tokens":3})",
         ObservedUsage{3, {}, {}, {}, {}, {}, 3}, usage(3, 0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [turns, duration] =
            read_turns_ok(write("m.jsonl", reply("m", c.first) + reply("m", c.second)));
        ASSERT_EQ(turns.size(), 1u);
        ASSERT_EQ(turns[0].calls.size(), 1u);
        EXPECT_EQ(turns[0].calls[0].observed, c.observed);
        EXPECT_EQ(turns[0].calls[0].usage, c.usage);
    }
}

// Message ids are remembered across the whole file, not per turn. The second "m" comes after a new
// prompt but still updates the call in the first turn, so a reply is never split over two turns.
TEST_F(ClaudeTurns, RepeatedIdentityInALaterTurnMergesIntoItsFirstCall) {
    const std::string user = R"({"type":"user","message":{"content":"next"}})"
                             "\n";
    const auto [turns, duration] = read_turns_ok(
        write("later.jsonl", reply("m", R"({"input_tokens":1})", "<synthetic>") + user +
                                 reply("m", R"({"input_tokens":2})", "claude-x") +
                                 reply("n", R"({"input_tokens":3})")));
    ASSERT_EQ(turns.size(), 2u);
    ASSERT_EQ(turns[0].calls.size(), 1u);
    // The real model replaces "<synthetic>" although it arrives later.
    EXPECT_EQ(turns[0].calls[0].model, "claude-x");
    EXPECT_EQ(turns[0].calls[0].usage.input_tokens, 2u);
    ASSERT_EQ(turns[1].calls.size(), 1u);
    // The new prompt opened this turn, but the repeated "m" left no call in it, so "n" is the
    // first.
    EXPECT_EQ(turns[1].calls[0].id, "n");
    EXPECT_EQ(turns[1].prompt, "next");
}

// When no line reports a cache write, the growth of the cache read over the preceding call is
// taken as newly written. Reads of 100, 100 and 250 give writes of 100, 0 and 150 with reads of 0,
// 100 and 100. Each total is unchanged: the third stays 1 + 250 = 251.
TEST_F(ClaudeTurns, CacheWritesAreEstimatedFromGrowingReads) {
    const std::string user = R"({"type":"user","message":{"content":"again"}})"
                             "\n";
    const auto [turns, duration] = read_turns_ok(write(
        "reads.jsonl", reply("a", R"({"input_tokens":1,"cache_read_input_tokens":100})") + user +
                           reply("b", R"({"input_tokens":1,"cache_read_input_tokens":100})") +
                           reply("c", R"({"input_tokens":1,"cache_read_input_tokens":250})")));
    ASSERT_EQ(turns.size(), 2u);
    // Flattens the calls of both turns, as the comparison with the preceding read goes on across a
    // prompt. The pointers refer into turns, which must outlive them.
    std::vector<const CallRecord*> calls{&turns[0].calls.at(0), &turns[1].calls.at(0),
                                         &turns[1].calls.at(1)};
    const std::vector<types::UsageSummary> expected{usage(1, 0, 100, 0, 0), usage(1, 0, 0, 0, 100),
                                                    usage(1, 0, 150, 0, 100)};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i]->usage, expected[i]);
        // The cost follows the estimated split, so pricing has to come after the estimate; the
        // reads as reported would give a different cost.
        EXPECT_DOUBLE_EQ(calls[i]->cost_usd, usage::pricing::cost_of(kSonnet, expected[i]));
    }
    // What the history reported stays as reported.
    EXPECT_EQ(calls[0]->observed.cache_read, 100u);
    EXPECT_FALSE(calls[0]->observed.cache_creation);

    // One reported write anywhere leaves every read as it is.
    const auto [kept, unused] =
        read_turns_ok(write("kept.jsonl", reply("a", R"({"cache_read_input_tokens":100})") +
                                              reply("b", R"({"cache_creation_input_tokens":1})")));
    // The reported write is on the later line, yet it keeps the earlier read from being changed.
    // Whether to estimate can therefore be decided only after the whole file is read.
    EXPECT_EQ(kept[0].calls[0].usage, usage(0, 0, 0, 0, 100));
}

TEST_F(ClaudeTurns, LineHandling) {
    const std::string bytes =
        // CRLF endings; a record of another type still sets the working directory.
        "{\"type\":\"system\",\"cwd\":\"/w/sys\"}\r\n"
        // Valid JSON that is no record, a non-string type, and trailing garbage.
        "[1,2]\r\n"
        "{\"type\":7,\"cwd\":\"/w/seven\"}\n"
        "{\"type\":\"user\",\"cwd\":\"/w/garbage\",\"message\":{\"content\":\"x\"}} trailing\n"
        "   \t\n"
        "{\"type\":\"assistant\",\"timestamp\":\"not a time\",\"message\":{\"id\":\"m\","
        "\"content\":[{\"type\":\"tool_use\",\"name\":\"\",\"id\":\"t0\"},"
        "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"BashTool\",\"input\":{\"command\":["
        "\"bash\",\"-lc\",\"ls\"]}},"
        "{\"type\":\"tool_use\",\"id\":\"t2\",\"name\":\"Bash\"},"
        "{\"type\":\"tool_use\",\"id\":\"t0\",\"name\":\"agent_x\"},"
        "{\"type\":\"tool_use\",\"name\":\"task_spawn\"},{\"type\":\"tool_use\",\"name\":\"task_"
        "spawn\"}]}}\r\n";
    // The doubled suffix checks that both are removed from the session id, leaving "s".
    const auto [turns, duration] = read_turns_ok(write("s.jsonl.jsonl", bytes));
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].session_id, "s");
    // The record with the numeric type is still an object and sets the directory. The line after
    // it has trailing garbage, so its "/w/garbage" is not taken over.
    EXPECT_EQ(turns[0].cwd, "/w/seven");
    // A timestamp that cannot be parsed becomes 0 and does not discard the reply.
    EXPECT_EQ(turns[0].timestamp_ms, 0);
    ASSERT_EQ(turns[0].calls.size(), 1u);
    const CallRecord& call = turns[0].calls[0];
    // Line numbers start at 1 and count every line, including the blank one and those that were
    // rejected.
    EXPECT_EQ(call.source_line->line, 6u);
    // A nameless part does not claim its id; parts without an id are all counted.
    EXPECT_EQ(call.tools, (std::vector<std::string>{"BashTool", "Bash", "agent_x", "task_spawn",
                                                    "task_spawn"}));
    // A non-string input is read as its compact JSON text; no input gives no command.
    ASSERT_EQ(call.shell_commands.size(), 1u);
    // Only the two ends of the command are checked, which leaves the exact form of the text
    // between them open.
    EXPECT_TRUE(call.shell_commands[0].starts_with("command"));
    EXPECT_TRUE(call.shell_commands[0].ends_with("ls"));
    // No tool here is named exactly "Task", so delegation is also recognised from names such as
    // agent_x or task_spawn.
    EXPECT_TRUE(call.delegation);
    EXPECT_EQ(call.model, "");
    EXPECT_EQ(call.usage, types::UsageSummary{});
    // Without a usage object nothing is reported at all, so every observed field is absent rather
    // than zero.
    EXPECT_EQ(call.observed, ObservedUsage{});
}

TEST_F(ClaudeTurns, FailuresReturnNothingButTheMessage) {
    auto missing = agents::claude::read_turns_with_duration(dir_.path() / "gone.jsonl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cannot open Claude history: No such file or directory");

    // A directory gets past the opening step and fails at the first read, which is why its message
    // says "read" and not "open".
    fs::create_directories(dir_.path() / "dir.jsonl");
    auto dir = agents::claude::read_turns_with_duration(dir_.path() / "dir.jsonl");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Cannot read Claude history: Is a directory");

    // An empty file is a success with no turns and no duration, not an error.
    auto empty = agents::claude::read_turns_with_duration(write("empty.jsonl", ""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.empty());
    EXPECT_FALSE(empty->second);
}

TEST_F(ClaudeTurns, IllFormedBytesAreReplacedAndReadingGoesOn) {
    const auto [turns, duration] = read_turns_ok(kFixtures / "ill_formed.jsonl");
    // The UTF-8 encoding of U+FFFD, the replacement character that stands in for ill-formed input.
    const std::string fffd = "\xef\xbf\xbd";
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].prompt, "caf" + fffd + " menu");
    EXPECT_EQ(turns[0].cwd, "/w/caf" + fffd);
    ASSERT_EQ(turns[0].calls.size(), 1u);
    const CallRecord& damaged = turns[0].calls[0];
    EXPECT_EQ(damaged.tools, (std::vector<std::string>{"Bash"}));
    EXPECT_EQ(damaged.shell_commands, (std::vector<std::string>{"ls"}));
    EXPECT_EQ(damaged.usage, usage(10, 5, 0, 0, 0));
    // Everything after the damaged lines, the unparsable one included, still counts.
    EXPECT_EQ(turns[1].prompt, "after");
    ASSERT_EQ(turns[1].calls.size(), 1u);
    EXPECT_EQ(turns[1].calls[0].id, "msg_2");
    // The number refers to the file as it is on disk, so damaged lines before this one are
    // included.
    EXPECT_EQ(turns[1].calls[0].source_line->line, 5u);
}

TEST_F(ClaudeTurns, SourceChecksThePathFirst) {
    test_support::ScopedEnv env;
    const fs::path home = dir_.path() / "home";
    // Mirrors the layout the source expects, with project directories below "projects" in the
    // configured root.
    const fs::path project = home / "projects" / "-w-b";
    fs::create_directories(project);
    fs::copy_file(kFixtures / "streamed.jsonl", project / "streamed.jsonl");
    // Has to be set before the source reads, because the allowed root is taken from this variable.
    env.set("CLAUDE_CONFIG_DIR", home.native());

    const agents::claude::ClaudeSource source;
    const std::string inside = (project / "streamed.jsonl").native();
    auto turns = source.read_turns(inside);
    ASSERT_TRUE(turns) << turns.error();
    const auto direct = read_turns_ok(project / "streamed.jsonl");
    ASSERT_EQ(turns->size(), direct.first.size());
    // Reading through the source must give the same result as the direct read; the path check adds
    // no change of its own.
    EXPECT_EQ(turns->at(1).calls.at(0).usage, direct.first[1].calls[0].usage);
    EXPECT_EQ(*turns->at(1).calls.at(0).source_line->path, inside);

    // The same content as the accepted copy, so the refusal can come only from where the file
    // lies.
    const std::string outside = (kFixtures / "streamed.jsonl").native();
    auto refused = source.read_turns(outside);
    ASSERT_FALSE(refused);
    // The expected message is computed while the variable is still set, so both sides judge the
    // path against the same root.
    EXPECT_EQ(refused.error(), history::validate_history_path("claude", outside).error());
}

}  // namespace
