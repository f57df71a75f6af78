/*
 * Exercises the rollout reader end to end: small JSONL histories are composed line by line,
 * written into a temporary Codex home, read back, and compared with the turns, calls, MCP calls,
 * durations and token sums that come out. The free helpers build single records with chosen
 * timestamps, and the fixture owns the directory and environment that the reader works in. Line
 * order inside a rollout matters as much as its content, because prompts open turns, token totals
 * are cumulative, and a usage record and an event may describe one request. The later tests
 * compare the summary functions and the source object with the same turns.
 */
#include "agents/codex/turns.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "agents/codex/source.hpp"
#include "support/codex_home.hpp"
#include "support/record_shapes.hpp"
#include "support/temp_env.hpp"
#include "util/time.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;

using ::usage::types::CallRecord;
using ::usage::types::HistoryStatistics;
using ::usage::types::Turn;
using Strings = std::vector<std::string>;

// --- Rollout lines with their own timestamps ---------------------------------------------

std::string ts(int minute, int second = 0) {
    // The result is 24 characters, such as "2025-03-01T10:02:00.000Z" for ts(2). Minutes and
    // seconds are printed without a range check, so callers keep both within 0 to 59; the loops
    // that make many lines use i % 60 for that.
    char text[40];
    std::snprintf(text, sizeof text, "2025-03-01T10:%02d:%02d.000Z", minute, second);
    return text;
}

// The default for at is a view of a temporary string, which lives only until the full expression
// with the call ends, so the record has to be built before returning. The id and "/w" are assigned
// after extra is taken and therefore win over the same names in it.
std::string meta(std::string_view id, Json extra = Json::object(), std::string_view at = ts(0)) {
    extra["id"] = id;
    extra["cwd"] = "/w";
    return tc::record("session_meta", std::move(extra), at);
}

// The type goes inside the payload, next to the caller's fields, while the outer record type stays
// "event_msg". The same nesting is used for response items.
std::string ev(std::string_view at, std::string_view type, Json fields = Json::object()) {
    fields["type"] = type;
    return tc::record("event_msg", std::move(fields), at);
}

std::string item(std::string_view at, std::string_view type, Json fields = Json::object()) {
    fields["type"] = type;
    return tc::record("response_item", std::move(fields), at);
}

std::string user(std::string_view at, std::string_view text) {
    return ev(at, "user_message", {{"message", text}});
}

// Leaves out cached, reasoning and total counts, so a test that uses it also checks that the
// reader copes without them; for 1000 and 50 the total of 1050 is worked out by the reader.
Json io(std::uint64_t input, std::uint64_t output) {
    return {{"input_tokens", input}, {"output_tokens", output}};
}

// Total is the running sum of the session and last the share of the latest request. An absent
// optional leaves its member out altogether instead of writing null, which lets a test force the
// reader to work from running totals alone. Extra fields land beside "info", not in it.
std::string count(std::string_view at, std::optional<Json> total, std::optional<Json> last,
                  Json extra = Json::object()) {
    Json info = Json::object();
    if (total) info["total_token_usage"] = *total;
    if (last) info["last_token_usage"] = *last;
    extra["info"] = std::move(info);
    return ev(at, "token_count", std::move(extra));
}

// Carries the tokens of one request, not a running total. A request_id passed in extra is what
// ties the record to a token_count event or to a copy in another segment.
std::string usage_record(std::string_view at, Json usage, Json extra = Json::object()) {
    extra["usage"] = std::move(usage);
    return tc::record("token_usage_record", std::move(extra), at);
}

// Dereferences the parse result unchecked, so it is meant only for timestamps known to be valid.
std::int64_t ms(std::string_view at) {
    return *util::parse_rfc3339_ms(at);
}

// The result points into the turns, so a call on a temporary, such as
// model_calls(read({path}).turns), would leave dangling pointers. Deleting the overload for
// rvalues turns that into a compile error; callers keep the statistics in a named variable.
std::vector<const CallRecord*> model_calls(const std::vector<Turn>&& turns) = delete;
// Flattens the turns in order and keeps the calls with a count of 1. Tool uses that never reached
// a model call carry a count of 0 and are left out, so sizes here are numbers of model requests.
std::vector<const CallRecord*> model_calls(const std::vector<Turn>& turns) {
    std::vector<const CallRecord*> out;
    for (const Turn& turn : turns)
        for (const CallRecord& call : turn.calls)
            if (call.count == 1) out.push_back(&call);
    return out;
}

// Resets the time zone after the environment variable is put back.
struct ZoneReset {
    // The C library caches the zone, so restoring TZ alone would leave later tests with the old
    // rules until tzset runs again.
    ~ZoneReset() { ::tzset(); }
};

// Member order is part of the design: members are built top to bottom and destroyed bottom to top,
// and both directions are relied on here.
class CodexTurns : public ::testing::Test {
  protected:
    // Points the reader at the temporary home, so that the rollouts written there lie inside the
    // history root and no real history is touched.
    void SetUp() override { env_.set("CODEX_HOME", home_.root().native()); }

    fs::path write(std::string_view name, const std::vector<std::string>& lines) {
        return home_.write_rollout(name, lines);
    }
    // Reads the paths as one thread, in the order given, with the check against the history root
    // switched on. The optional root is a thread id that call identities are based on.
    HistoryStatistics read(const std::vector<fs::path>& paths,
                           std::optional<std::string_view> root = std::nullopt) {
        auto read = read_thread_stats(paths, true, root);
        // A failed read is recorded with its message but does not stop the test; the empty
        // statistics returned next let the caller go on to its own assertions. Tests that expect
        // an error call read_thread_stats directly.
        EXPECT_TRUE(read) << (read ? "" : read.error());
        return read ? std::move(*read) : HistoryStatistics{};
    }

    // Declared first so that it is destroyed last: env_ puts TZ back, and only then does this
    // member make the C library read it again. Moving it below env_ would reload the zone while
    // the test's value is still set.
    ZoneReset zone_reset_;
    test_support::ScopedEnv env_;
    test_support::TempDir dir_;
    // Built from dir_, which must therefore be declared earlier. It is one level below the
    // temporary directory, which leaves room for files outside the history root.
    tc::CodexHome home_{dir_.path() / "codex"};
};

// Tool items that come before a token_count belong to the call which that event reports. The
// function call without a name and the reasoning item add no tool, so six items give four names.
TEST_F(CodexTurns, OneCallWithItsTools) {
    const auto path =
        write("a.jsonl",
              {meta("t1"), tc::turn_context("gpt-5", "turn-1"), user(ts(1), "Fix it"),
               item(ts(2), "function_call",
                    {{"name", "shell"}, {"arguments", R"({"command":["ls","-a"]})"}}),
               item(ts(2), "web_search_call"),
               item(ts(2), "function_call", {{"name", "mcp__docs__search"}, {"arguments", "{}"}}),
               item(ts(2), "function_call", {{"name", "task_spawn"}, {"input", Json{{"x", 1}}}}),
               item(ts(2), "function_call", {{"arguments", "{}"}, {"call_id", "nameless"}}),
               item(ts(2), "reasoning", {{"summary", Json::array()}}),
               // The last line of the file: still counted.
               count(ts(3), io(1000, 50), io(1000, 50))});
    const auto stats = read({path});
    ASSERT_EQ(stats.turns.size(), 1u);
    const Turn& turn = stats.turns[0];
    EXPECT_EQ(turn.prompt, "Fix it");
    EXPECT_EQ(turn.cwd, "/w");
    EXPECT_EQ(turn.session_id, "t1");
    // A turn's time is that of its first call.
    EXPECT_EQ(turn.timestamp_ms, ms(ts(3)));
    ASSERT_EQ(turn.calls.size(), 1u);
    const CallRecord& call = turn.calls[0];
    // Names keep the order of their lines. The web search item has no name of its own and is
    // listed as "WebSearch".
    EXPECT_EQ(call.tools, (Strings{"shell", "WebSearch", "mcp__docs__search", "task_spawn"}));
    // Only the program is kept from the command array: ["ls","-a"] gives "ls".
    EXPECT_EQ(call.shell_commands, Strings{"ls"});
    // The server is the middle part of the tool name: mcp__docs__search gives "docs".
    EXPECT_EQ(call.mcp_servers, Strings{"docs"});
    EXPECT_TRUE(call.extra_names.empty());
    EXPECT_TRUE(call.delegation);
    EXPECT_EQ(call.model, "gpt-5");
    EXPECT_EQ(call.count, 1u);
    EXPECT_EQ(call.price_source, ::usage::types::PriceSource::reader);
    EXPECT_FALSE(call.unpriced || call.estimated || call.plan);
    ASSERT_TRUE(call.source_line && call.source_line->path);
    EXPECT_EQ(*call.source_line->path, path.native());
    // Lines are counted from 1 and the event is the tenth string written, so the call points at
    // its token_count line and not at the prompt or at its tools.
    EXPECT_EQ(call.source_line->line, 10u);
    ASSERT_TRUE(call.id);
    // Without a request id the identity is built from the thread and the event's timestamp. What
    // follows the last colon is left open here.
    EXPECT_TRUE(call.id->starts_with("codex:rollout:t1:" + ts(3) + ":")) << *call.id;
    EXPECT_EQ(call.usage, (::usage::types::UsageSummary{1000, 50, 0, 0, 0, 0, 1050}));
    EXPECT_EQ(call.observed.input, std::nullopt);
    EXPECT_EQ(call.observed.output, 50u);
    EXPECT_EQ(stats.duration_ms, std::nullopt);
}

// One request is reported twice, first by a usage record and then by an event with the same
// request_id, and must count once. The call keeps the place of the record that came first and
// takes the details that only the event has.
TEST_F(CodexTurns, UsageRecordThenItsEvent) {
    const auto path = write(
        "a.jsonl",
        {meta("t"), user(ts(1), "go"), usage_record(ts(2), io(100, 10), {{"request_id", "r1"}}),
         count(ts(3), Json{{"input_tokens", 100}, {"output_tokens", 10}, {"total_tokens", 110}},
               Json{{"input_tokens", 100},
                    {"output_tokens", 10},
                    {"reasoning_output_tokens", 4},
                    {"total_tokens", 110}},
               {{"request_id", "r1"}})});
    const auto stats = read({path});
    const auto calls = model_calls(stats.turns);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->id, "codex:request:r1");
    EXPECT_EQ(calls[0]->source_line->line, 3u);
    EXPECT_EQ(calls[0]->observed.reasoning, 4u);
    EXPECT_EQ(calls[0]->observed.total, 110u);
    EXPECT_EQ(calls[0]->usage.input_tokens, 100u);
}

// The reverse order, and without a request id on either side: the two are joined although nothing
// but their tokens and nearness links them. The call stays at the event's line, and the cached
// share comes from the later record.
TEST_F(CodexTurns, EventThenItsUsageRecord) {
    const auto path =
        write("a.jsonl", {meta("t"), user(ts(1), "go"), count(ts(2), io(200, 20), io(200, 20)),
                          usage_record(ts(3), Json{{"input_tokens", 200},
                                                   {"output_tokens", 20},
                                                   {"cached_input_tokens", 50}})});
    const auto stats = read({path});
    const auto calls = model_calls(stats.turns);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->source_line->line, 3u);
    EXPECT_EQ(calls[0]->observed.cache_read, 50u);
    // Cached tokens are part of the reported input, so they are taken out of it: 200 minus 50
    // leaves 150 fresh tokens, with the 50 counted as cache reads.
    EXPECT_EQ(calls[0]->usage.input_tokens, 150u);
    EXPECT_EQ(calls[0]->usage.cache_read_input_tokens, 50u);
}

// With running totals only, a call is the growth since the previous total of the same rate limit
// bucket. An unchanged total is no call, and a total that falls is taken as a fresh start and
// counted whole.
TEST_F(CodexTurns, RepeatsRestartsAndBuckets) {
    const auto path =
        write("a.jsonl",
              {meta("t"), user(ts(1), "go"), count(ts(2), io(100, 10), std::nullopt),
               count(ts(3), io(100, 10), std::nullopt),  // the same totals again
               count(ts(4), io(1000, 100), std::nullopt, {{"rate_limits", {{"limit_id", "b"}}}}),
               count(ts(5), io(150, 12), std::nullopt),
               count(ts(6), io(1100, 110), std::nullopt, {{"rate_limits", {{"limit_id", "b"}}}}),
               count(ts(7), io(30, 3), std::nullopt)});  // restarted
    const auto stats = read({path});
    const auto calls = model_calls(stats.turns);
    std::vector<std::uint64_t> inputs;
    for (const auto* c : calls) inputs.push_back(c->usage.input_tokens);
    // The default bucket goes 100, 100, 150, 30 and gives 100, nothing, 50 and 30. Bucket "b" goes
    // 1000, 1100 and gives 1000 and 100. Mixing the two would turn the step from 1000 to 150 into
    // a false restart.
    EXPECT_EQ(inputs, (std::vector<std::uint64_t>{100, 1000, 50, 100, 30}));
}

// A continued thread may start its new file with a copy of the old lines. Those copies carry the
// same requests and must not add to the sums.
TEST_F(CodexTurns, SecondSegmentReplayingTheFirstCountsEachRequestOnce) {
    const std::vector<std::string> first = {
        meta("t"),
        user(ts(1), "one"),
        count(ts(2), io(100, 10), io(100, 10)),
        usage_record(ts(2, 1), io(100, 10), {{"request_id", "r1"}}),
        user(ts(3), "two"),
        count(ts(4), io(300, 30), io(200, 20)),
    };
    std::vector<std::string> second = {meta("t", {{"history_base", {{"thread_id", "t"}}}}, ts(5))};
    // Skips only the first file's meta line, since the second segment has its own; everything
    // after it is repeated unchanged, timestamps included.
    second.insert(second.end(), first.begin() + 1, first.end());
    second.push_back(user(ts(6), "three"));
    second.push_back(count(ts(7), io(350, 35), io(50, 5)));
    const auto a = write("rollout-2025-03-01T10-00-00-a.jsonl", first);
    const auto b = write("rollout-2025-03-01T10-05-00-b.jsonl", second);
    const auto stats = read({a, b});
    const auto calls = model_calls(stats.turns);
    ASSERT_EQ(calls.size(), 3u);
    // The three distinct requests bring 100, 200 and 50 input tokens. Counting the replay again
    // would add another 300.
    EXPECT_EQ(sum_usage(stats.turns).input_tokens, 350u);
    EXPECT_EQ(sum_usage(stats.turns).output_tokens, 35u);
    EXPECT_EQ(calls[0]->id, "codex:request:r1");
    // The replayed prompts still open their turns.
    EXPECT_EQ(stats.turns.size(), 5u);
}

// Here the second segment declares no history base, so the request id alone marks r9 as already
// counted; r10 is new and stays.
TEST_F(CodexTurns, RequestKeySeenInAnEarlierSegmentIsNotCountedAgain) {
    const auto a = write("rollout-2025-03-01T10-00-00-a.jsonl",
                         {meta("t"), usage_record(ts(1), io(10, 1), {{"request_id", "r9"}})});
    const auto b =
        write("rollout-2025-03-01T10-05-00-b.jsonl",
              {meta("t", {}, ts(5)), usage_record(ts(6), io(10, 1), {{"request_id", "r9"}}),
               usage_record(ts(7), io(20, 2), {{"request_id", "r10"}})});
    const auto stats = read({a, b});
    const auto calls = model_calls(stats.turns);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]->id, "codex:request:r10");
    // Calls before any prompt open a turn with an empty prompt.
    EXPECT_EQ(read({a}).turns.at(0).prompt, "");
}

// A parent and its fork are read separately, yet the copied call must get the same identity in
// both, so that whoever merges the two can drop the duplicate.
TEST_F(CodexTurns, ForkReplayingItsParentSharesItsCallIdentities) {
    const std::string prompt = user(ts(1), "p1");
    const std::string parent_call = count(ts(2), io(100, 10), io(100, 10));
    const auto p = write("p.jsonl", {meta("P"), prompt, parent_call});
    const auto f = write(
        "f.jsonl", {meta("F", {{"forked_from_id", "P"}, {"history_base", {{"thread_id", "P"}}}}),
                    prompt, parent_call, user(ts(3), "f1"), count(ts(4), io(180, 18), io(80, 8))});
    const auto parent_stats = read({p}, "P");
    const auto fork_stats = read({f}, "P");
    const auto alone_stats = read({f});
    const auto parent = model_calls(parent_stats.turns);
    const auto fork = model_calls(fork_stats.turns);
    ASSERT_EQ(parent.size(), 1u);
    ASSERT_EQ(fork.size(), 2u);
    EXPECT_EQ(fork[0]->id, parent[0]->id);
    EXPECT_NE(fork[1]->id, parent[0]->id);
    // The fork's running total goes on from the replayed one: 180 minus 100 is 80, which is also
    // what the event gives as its last usage.
    EXPECT_EQ(fork[1]->usage.input_tokens, 80u);
    // Read on its own, a fork's replay keys belong to its parent as well.
    EXPECT_EQ(model_calls(alone_stats.turns).at(0)->id, parent[0]->id);
}

// A call is held back for a while in case a matching record follows. A turn_started between the
// call and the next prompt must not move it, so it still ends up under "a" and not under "b".
TEST_F(CodexTurns, TurnStartedDoesNotFileTheHeldCall) {
    const auto path =
        write("a.jsonl", {meta("t"), user(ts(1), "a"), count(ts(2), io(10, 1), io(10, 1)),
                          ev(ts(3), "turn_started", {{"turn_id", "x"}}), user(ts(4), "b"),
                          count(ts(5), io(30, 3), io(20, 2))});
    const auto stats = read({path});
    ASSERT_EQ(stats.turns.size(), 2u);
    EXPECT_EQ(stats.turns[0].prompt, "a");
    EXPECT_EQ(stats.turns[0].calls.size(), 1u);
    EXPECT_EQ(stats.turns[1].prompt, "b");
    EXPECT_EQ(stats.turns[1].calls.size(), 1u);
}

// Tool calls with a call_id are matched with their outputs before they are placed. Those followed
// by a model call join it, and a finished one with no model call after it gets a record of its
// own.
TEST_F(CodexTurns, ExecAndShellCallsAttachAtTheEndOfTheSegment) {
    const auto path = write(
        "a.jsonl",
        {meta("t"), user(ts(1), "a"),
         item(ts(2), "custom_tool_call", {{"name", "exec"}, {"call_id", "e1"}, {"input", "1+1"}}),
         item(ts(2), "function_call",
              {{"name", "shell"}, {"call_id", "s1"}, {"arguments", R"({"command":["rg","x"]})"}}),
         item(ts(2), "custom_tool_call_output", {{"call_id", "e1"}, {"output", "2"}}),
         count(ts(3), io(10, 1), io(10, 1)),
         // A shell call that ends without reaching a model call is a tool use of its own.
         item(ts(4), "function_call",
              {{"name", "shell"}, {"call_id", "s2"}, {"arguments", R"({"command":["make"]})"}}),
         item(ts(4), "function_call_output", {{"call_id", "s2"}, {"output", "ok"}}),
         user(ts(5), "b")});
    const auto stats = read({path});
    ASSERT_EQ(stats.turns.size(), 3u);
    // Joins both tools to the model call, although only e1 has an output line; s1 is never
    // answered in this rollout.
    const CallRecord& call = stats.turns[0].calls.at(0);
    EXPECT_EQ(call.tools, (Strings{"exec", "shell"}));
    EXPECT_EQ(call.shell_commands, Strings{"rg"});
    // Index 1 is the turn for "b", which has no calls. The turn for the lone make command comes
    // after it.
    const CallRecord& tool = stats.turns[2].calls.at(0);
    EXPECT_EQ(tool.id, "codex:tool:s2");
    EXPECT_EQ(tool.count, 0u);
    EXPECT_EQ(tool.shell_commands, Strings{"make"});
    // Its time is that of the tool line, one minute before the prompt "b", so turns are not
    // strictly sorted by time.
    EXPECT_EQ(stats.turns[2].timestamp_ms, ms(ts(4)));
}

// MCP calls are collected per thread, beside the turns, from two sources: completed items and the
// list of executed tools in a script's output.
TEST_F(CodexTurns, McpCallsOfTheThread) {
    const auto path =
        write("a.jsonl",
              {meta("t"), user(ts(1), "a"),
               ev(ts(2), "item_completed",
                  {{"item",
                    {{"type", "mcpToolCall"}, {"id", "m1"}, {"server", "kb"}, {"tool", "find"}}}}),
               ev(ts(2), "item_completed",
                  {{"item", {{"type", "commandExecution"}, {"id", "k1"}, {"command", "ls -l"}}}}),
               item(ts(3), "custom_tool_call_output",
                    {{"call_id", "o1"},
                     {"internal_chat_message_metadata_passthrough",
                      {{"cell_id", "c1"},
                       {"executed_tool_calls", Json::array({{{"name", "mcp__kb__get"}}})}}}}),
               ev(ts(4), "item_completed",
                  {{"item",
                    {{"type", "UserMessage"},
                     {"content", Json::array({tc::text_item("next", "text")})}}}}),
               count(ts(5), io(5, 1), io(5, 1))});
    const auto stats = read({path});
    ASSERT_EQ(stats.mcp_calls.size(), 2u);
    EXPECT_EQ(stats.mcp_calls[0].call_id, "codex:mcp-item:m1");
    // The identity joins the output's call_id with the position in its list of executed calls, so
    // several calls from one script stay distinct.
    EXPECT_EQ(stats.mcp_calls[1].call_id, "codex:mcp-output:o1:0");
    ASSERT_EQ(stats.turns.size(), 3u);
    // A completed UserMessage item opens a turn just as a user_message event does, so the call at
    // minute 5 falls under "next".
    EXPECT_EQ(stats.turns[1].prompt, "next");
    // The completed command has no model call to join before that prompt and becomes a tool use in
    // a turn of its own.
    EXPECT_EQ(stats.turns[2].calls.at(0).id, "codex:tool:k1");
}

// Texts that are there but blank, and members of the wrong kind, on the lines whose members
// are read ahead of the turn state.
TEST_F(CodexTurns, BlankAndMistypedMembersOfToolCalls) {
    const Json direct_output =
        Json::array({tc::text_item("Script completed\nWall time 0.1 seconds\nOutput:\n"),
                     tc::text_item(R"({"content":[{"type":"text","text":"hit"}]})")});
    const auto path = write(
        "a.jsonl",
        {meta("t"), user(ts(1), "a"),
         // A blank call identity is no identity, yet the script's output is still its own.
         item(ts(2), "custom_tool_call",
              {{"name", "exec"},
               {"call_id", "  "},
               {"input", "text(await tools.mcp__docs__search({q: \"x\"}))"}}),
         item(ts(2), "custom_tool_call_output", {{"call_id", "  "}, {"output", direct_output}}),
         // A namespace that is no text names no MCP server; one that is does.
         item(ts(3), "function_call", {{"name", "find"}, {"call_id", "f1"}, {"namespace", 7}}),
         item(ts(3), "function_call",
              {{"name", "find"}, {"call_id", "f2"}, {"namespace", "mcp__kb"}}),
         ev(ts(4), "thread_settings_applied", {{"thread_settings", {{"model", " o3 "}}}}),
         ev(ts(4), "thread_settings_applied", {{"thread_settings", {{"model", "   "}}}}),
         count(ts(5), io(5, 1), io(5, 1))});
    const auto stats = read({path});
    ASSERT_EQ(stats.mcp_calls.size(), 1u);
    // The two blanks are kept as they are between the colons, where an id such as "o1" would
    // stand.
    EXPECT_EQ(stats.mcp_calls[0].call_id, "codex:mcp-output:  :0");
    EXPECT_EQ(stats.mcp_calls[0].origin, "  ");
    EXPECT_EQ(stats.mcp_calls[0].tool, "mcp__docs__search");
    const auto calls = model_calls(stats.turns);
    ASSERT_EQ(calls.size(), 1u);
    // The namespace "mcp__kb" is put in front of the second "find", while the numeric one is
    // ignored and leaves the plain name.
    EXPECT_EQ(calls[0]->tools, (Strings{"exec", "find", "mcp__kb__find"}));
    EXPECT_EQ(calls[0]->mcp_servers, Strings{"kb"});
    // The setting " o3 " is trimmed, and the blank one after it does not replace it.
    EXPECT_EQ(calls[0]->model, "o3");
}

TEST_F(CodexTurns, DurationsCountOncePerTurn) {
    const auto path =
        write("a.jsonl",
              {meta("t"), ev(ts(1), "task_complete", {{"turn_id", "u1"}, {"duration_ms", 100}}),
               ev(ts(2), "turn_complete", {{"turn_id", "u1"}, {"duration_ms", 250}}),
               ev(ts(3), "task_complete", {{"turn_id", "u2"}, {"duration_ms", 50}}),
               ev(ts(3), "task_complete", {{"turn_id", "u3"}, {"duration_ms", -5}}),
               ev(ts(3), "task_complete", {{"turn_id", "u4"}, {"duration_ms", 5.0}}),
               ev(ts(3), "task_complete", {{"turn_id", ""}, {"duration_ms", 7}})});
    // u1 is reported twice and adds 250 rather than 350; with 50 for u2 that makes 300. The
    // negative value, the 5.0 written as a fraction and the entry with an empty turn_id add
    // nothing.
    EXPECT_EQ(read({path}).duration_ms, 300u);
}

// The same file is read in two zones, which shows that the split depends on the reader's local
// date and not on what the rollout says.
TEST_F(CodexTurns, CallsAcrossLocalMidnightSplitTheTurn) {
    const std::vector<std::string> lines = {
        meta("t"), user("2025-03-01T21:50:00.000Z", "late"),
        count("2025-03-01T21:55:00.000Z", io(10, 1), io(10, 1)),
        count("2025-03-01T22:05:00+00:00", io(30, 3), io(20, 2))};
    const auto path = write("a.jsonl", lines);
    {
        env_.set("TZ", "UTC0");
        ::tzset();
        EXPECT_EQ(read({path}).turns.size(), 1u);
    }
    // At this offset 21:55 UTC is 23:55 and 22:05 UTC is 00:05 of the next day. The second turn
    // repeats the prompt but takes its time from its own first call.
    env_.set("TZ", "XXX-2");  // two hours east: the second call falls on the next day
    ::tzset();
    const auto stats = read({path});
    ASSERT_EQ(stats.turns.size(), 2u);
    EXPECT_EQ(stats.turns[1].prompt, "late");
    EXPECT_EQ(stats.turns[1].timestamp_ms, ms("2025-03-01T22:05:00.000Z"));
    EXPECT_EQ(stats.turns[1].calls.size(), 1u);
}

// Days of clock changes (a spring forward at 02:00, one at midnight, a fall back) and the
// days around them: a turn is split exactly where the local date, as localtime_r gives it,
// differs from that of the turn's first call.
TEST_F(CodexTurns, TurnsSplitAtLocalDatesAroundClockChanges) {
    const auto rfc3339 = [](std::time_t t) {
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
        return std::string(text);
    };
    // The year goes with the day of the year, because the day number alone repeats every year.
    const auto local_day = [](std::time_t t) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        return std::pair{tm.tm_year, tm.tm_yday};
    };
    struct Case {
        const char* tz;
        std::time_t from;  // UTC seconds
    };
    // In these rules a positive number means west of Greenwich, so XXX3 is three hours behind UTC.
    // That zone changes its clocks at midnight: in October one local day starts at 01:00, and in
    // February 23:00 to 24:00 happens twice, which makes a 25-hour day.
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1743206400},  // 2025-03-29 00:00 UTC
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1761350400},  // 2025-10-25 00:00 UTC
        {"XXX3YYY,M10.3.0/0,M2.3.0/0", 1760659200},  // 2025-10-17 00:00 UTC
        {"XXX3YYY,M10.3.0/0,M2.3.0/0", 1739491200},  // 2025-02-14 00:00 UTC
        {"UTC0", 1743206400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        env_.set("TZ", c.tz);
        ::tzset();
        std::vector<std::string> lines = {meta("t"), user(rfc3339(c.from), "long")};
        std::vector<std::time_t> times;
        // Every 37 minutes for three days, so that calls fall on both sides of each change.
        for (std::time_t t = c.from + 60; t < c.from + 3 * 86400; t += 37 * 60) {
            const auto k = static_cast<std::uint64_t>(times.size()) + 1;
            // The totals grow by 10 with every call, matching the last usage of 10; a constant
            // total would look like a repeat and drop the call.
            lines.push_back(count(rfc3339(t), io(10 * k, k), io(10, 1)));
            times.push_back(t);
        }
        std::vector<std::size_t> expected;  // calls per turn
        std::time_t first = times.front();
        for (std::time_t t : times) {
            // Each call is compared with the first call of the current turn, not with the one just
            // before, which is the rule being tested. The empty check opens the first turn.
            if (expected.empty() || local_day(t) != local_day(first)) {
                expected.push_back(0);
                first = t;
            }
            ++expected.back();
        }
        const auto stats = read({write("a.jsonl", lines)});
        std::vector<std::size_t> got;
        for (const auto& turn : stats.turns) got.push_back(turn.calls.size());
        EXPECT_EQ(got, expected);
    }
}

// Members as JSON reads them, whatever their spelling: escapes in names and texts, "-0" as a
// count, a "model" of another type that hides "/info/model", arguments written as an object,
// and of a repeated member the last one.
TEST_F(CodexTurns, MembersReadAsJsonReadsThem) {
    const auto path = write(
        "a.jsonl",
        {meta("t"), tc::turn_context("gpt-5", "turn-1"), user(ts(1), "go"),
         R"({"timestamp":"2025-03-01T10:02:00.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":{"command":["git","status"]},"call_id":" "}})",
         R"({"timestamp":"2025-03-01T10:03:00\u002e000Z","type":"token_usage_record","payload":{"usage":{"input_\u0074okens":-0,"output_tokens":7},"model":null,"info":{"model":"o3"},"request_id":"r1"}})",
         R"({"timestamp":"2025-03-01T10:04:00.000Z","type":"token_usage_record","payload":{"usage":{"input_tokens":5,"output_tokens":1},"info":{"model":"o3","request_id":"r2"}}})",
         R"({"timestamp":"2025-03-01T10:05:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":900,"output_tokens":9}},"info":null}})"});
    const auto stats = read({path});
    ASSERT_EQ(stats.turns.size(), 1u);
    EXPECT_EQ(stats.turns[0].timestamp_ms, ms(ts(3)));
    const auto calls = model_calls(stats.turns);
    // Three token lines give two calls: in the last one the second "info" is null and replaces the
    // one with 900 tokens.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->id, "codex:request:r1");
    // The null "model" counts as present, so "o3" under "info" is not consulted and the model
    // falls back to that of the turn context. The next record has no "model" member and does take
    // "o3".
    EXPECT_EQ(calls[0]->model, "gpt-5");
    EXPECT_EQ(calls[0]->tools, Strings{"shell"});
    EXPECT_EQ(calls[0]->shell_commands, Strings{"git"});
    // The escaped name reads as "input_tokens" and its -0 as zero. A call with no input still
    // counts because of its 7 output tokens.
    EXPECT_EQ(calls[0]->usage, (::usage::types::UsageSummary{0, 7, 0, 0, 0, 0, 7}));
    EXPECT_EQ(calls[1]->id, "codex:request:r2");
    EXPECT_EQ(calls[1]->model, "o3");
}

// Each damaged line is passed over without ending the read. Exactly one prompt and one call
// survive.
TEST_F(CodexTurns, DamagedInput) {
    std::string invalid_prompt = user(ts(1), "caf!");
    // The byte goes in after the record is serialized, between "caf" and "!", so the file really
    // holds invalid UTF-8. The reader is expected to put U+FFFD in its place and keep the rest of
    // the prompt.
    invalid_prompt.replace(invalid_prompt.find("caf!") + 3, 0, "\xff");
    const auto path = write(
        "a.jsonl",
        {meta("t"), "not json", "", "{\"type\":\"event_msg\"}", invalid_prompt,
         "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"x\"}} "
         "trailing",
         count(ts(2), Json{{"input_tokens", 5.0}, {"output_tokens", -1}}, std::nullopt),
         ev(ts(2), "token_count"), ev(ts(2), "token_count", {{"info", nullptr}}),
         usage_record(ts(3), Json{{"input_tokens", 1.5}}),
         usage_record(ts(3), Json{{"total_tokens", 0}}),
         tc::record("token_usage_record", {{"usage", io(7, 1)}, {"model", "gpt-x"}}, "yesterday"),
         item(ts(4), "function_call", {{"name", 3}})});
    const auto stats = read({path});
    // The "x" prompt with text after its closing brace opens no turn, since the line as a whole is
    // not valid JSON.
    ASSERT_EQ(stats.turns.size(), 1u);
    EXPECT_EQ(stats.turns[0].prompt, "caf\xEF\xBF\xBD!");
    const auto calls = model_calls(stats.turns);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->model, "gpt-x");
    // Damaged and empty lines still take a number, which puts this record at 12. Its timestamp
    // "yesterday" cannot be parsed, yet the tokens are counted.
    EXPECT_EQ(calls[0]->source_line->line, 12u);
}

TEST_F(CodexTurns, Errors) {
    EXPECT_EQ(
        read_thread_stats({home_.root() / "sessions/missing.jsonl"}, true, std::nullopt).error(),
        "Codex rollout not found");
    // A sibling of the Codex home inside the same temporary directory, so the file exists but lies
    // outside the history root.
    const fs::path outside = dir_.path() / "elsewhere" / "x.jsonl";
    tc::write_file(outside, tc::joined({meta("t")}));
    const auto refused = read_thread_stats({outside}, true, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Session is outside this agent's history root");
    // The same file is accepted once the second argument turns the root check off.
    EXPECT_TRUE(read_thread_stats({outside}, false, std::nullopt));

    const auto good = write("good.jsonl", {meta("t"), count(ts(1), io(1, 1), io(1, 1))});
    const auto cut = home_.write_zst("cut.jsonl", {meta("t"), user(ts(1), "x")}, 5);
    // A readable first file does not rescue the result: one damaged segment makes the whole read
    // fail instead of returning partial sums.
    const auto failed = read_thread_stats({good, cut}, true, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Cannot read Codex history: ")) << failed.error();
    const auto packed =
        home_.write_zst("packed.jsonl", {meta("t"), count(ts(1), io(4, 1), io(4, 1))});
    const auto packed_stats = read({packed});
    // An intact compressed rollout gives the same kind of result as a plain one, so the failure
    // above comes from the damage and not from the format.
    EXPECT_EQ(model_calls(packed_stats.turns).size(), 1u);
}

// A long line costs its bytes and the parser's index of them, and is read like any other.
TEST_F(CodexTurns, HugeLineIsReadAndSkipped) {
    std::string huge = item(ts(2), "function_call_output", {{"call_id", "s1"}, {"output", ""}});
    // The searched text, "output":" with its quotes, is 10 characters long, so the 64 MiB of x
    // land inside the empty string value and the line stays valid JSON.
    huge.insert(huge.find("\"output\":\"") + 10, std::string(std::size_t{64} << 20, 'x'));
    const auto path =
        write("a.jsonl", {meta("t"), user(ts(1), "a"), huge, count(ts(3), io(9, 1), io(9, 1))});
    // Gives back the test's own copy before reading, so that it does not add to the memory in use
    // while the reader works.
    huge.clear();
    huge.shrink_to_fit();
    const auto stats = read({path});
    EXPECT_EQ(model_calls(stats.turns).size(), 1u);
}

TEST_F(CodexTurns, SourceOperations) {
    const CodexSource source;
    const auto path =
        write("a.jsonl", {meta("t"), user(ts(1), "a"), count(ts(2), io(100, 10), io(100, 10)),
                          count(ts(3), io(150, 15), io(50, 5))});
    const auto summary = source.usage_summary(path.native());
    ASSERT_TRUE(summary) << summary.error();
    // The two calls add up to 100 plus 50, which equals the last running total; the sum of all
    // tokens is 150 plus 15.
    EXPECT_EQ(summary->input_tokens, 150u);
    EXPECT_EQ(summary->output_tokens, 15u);
    EXPECT_EQ(summary->total, 165u);
    EXPECT_EQ(source.usage_summary("codex://abc"), ::usage::types::UsageSummary{});
    EXPECT_EQ(source.read_turns("codex://abc")->size(), 0u);
    EXPECT_EQ(source.read_turns(path.native())->size(), 1u);
    // A path outside the home is refused, as the root check applies here as well.
    EXPECT_FALSE(source.usage_summary((dir_.path() / "x.jsonl").native()));
}

// Usage records wait for their events among a bounded few: those filed before their event
// came still count once, and a file of usage records alone counts each.
TEST_F(CodexTurns, UsageRecordsFarFromTheirEventsCountOnce) {
    // All records come first and all events afterwards, so each event is 600 lines away from its
    // record. Timestamps repeat every 60 requests, which leaves the request ids to tell them
    // apart.
    constexpr int kRequests = 600;
    std::vector<std::string> lines = {meta("t")};
    for (int i = 0; i < kRequests; ++i)
        lines.push_back(
            usage_record(ts(1, i % 60), io(10, 1), {{"request_id", "r" + std::to_string(i)}}));
    for (int i = 0; i < kRequests; ++i)
        lines.push_back(count(ts(2, i % 60), io(10 * (i + 1), i + 1), io(10, 1),
                              {{"request_id", "r" + std::to_string(i)}}));
    const auto path = write("rollout-2025-03-01T10-00-00-far.jsonl", lines);
    const auto stats = read({path});
    EXPECT_EQ(model_calls(stats.turns).size(), static_cast<std::size_t>(kRequests));
    // Counting both the record and the event would double this to 12000 instead of 6000.
    EXPECT_EQ(sum_usage(stats.turns).input_tokens, 10u * kRequests);
    EXPECT_EQ(session_usage_summary(path.native())->output_tokens,
              static_cast<std::uint64_t>(kRequests));
}

// The usage summary sums each call as it is filed instead of keeping the thread's turns: the
// same totals as the turns give, for every record type a rollout repeats.
TEST_F(CodexTurns, UsageSummaryIsTheSumOfTheTurnsItDoesNotKeep) {
    namespace shapes = test_support::shapes;
    std::vector<fs::path> paths;
    std::size_t n = 0;
    for (const auto& shape : shapes::codex_shapes()) {
        // The counter starts at 100000 so that each id is different and has the same length.
        const std::string id = "0195a1b2-0000-7000-8000-" + std::to_string(100000 + n++);
        const fs::path path = home_.session_path("rollout-2025-03-01T10-00-00-" + id + ".jsonl");
        shapes::write_codex_shape(path, shape, id, 300);
        paths.push_back(path);
    }
    // Adds a file that mixes the cases: an event followed by its usage record, the same total
    // twice in a row, and a usage record without a request id.
    paths.push_back(
        write("rollout-2025-03-01T11-00-00-mixed.jsonl",
              {meta("mixed"), user(ts(1), "one"), count(ts(2), io(100, 10), io(100, 10)),
               usage_record(ts(2, 1), io(100, 10), {{"request_id", "r1"}}), user(ts(3), "two"),
               count(ts(4), io(300, 30), io(200, 20)), count(ts(4), io(300, 30), io(200, 20)),
               usage_record(ts(5), io(7, 1))}));
    std::uint64_t counted = 0;
    for (const fs::path& path : paths) {
        const auto summary = session_usage_summary(path.native());
        const auto turns = session_turns(path.native());
        ASSERT_TRUE(summary && turns) << path;
        // Compares whole summaries, so every token kind must agree and not just the total.
        EXPECT_EQ(*summary, sum_usage(*turns)) << path;
        counted += summary->total;
    }
    // Without this the comparison would also pass if both ways of reading found nothing.
    EXPECT_GT(counted, 0u);
}

}  // namespace
}  // namespace agents::codex
