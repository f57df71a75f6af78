/*
 * Checks how tool use is gathered from a session and credited to usage records. Statistics keeps
 * started calls by id, and finish, which consumes it and so comes last, moves them into the
 * records whose extra_names list those ids; ended calls that no record lists become turns of their
 * own. Completed items feed the same object but report MCP calls straight into a caller's vector.
 * OutputEvidence derives MCP calls from call outputs instead, either from a list of executed calls
 * or from a script that register_call must have seen before add_output.
 */
#include "agents/codex/tool_stats.hpp"

#include <gtest/gtest.h>

namespace agents::codex {
namespace {

using ::usage::types::CallRecord;
using ::usage::types::RecordedMcpCall;
using ::usage::types::Turn;
using Strings = std::vector<std::string>;

// The smallest payload that start and end can identify a call by.
Json call(std::string_view id) {
    return Json{{"call_id", id}};
}

// extra_names holds the ids of calls still waiting to be credited to this record; finish empties
// it.
Turn turn_with_pending(Strings pending) {
    Turn turn;
    CallRecord record;
    record.extra_names = std::move(pending);
    turn.calls.push_back(std::move(record));
    return turn;
}

// start returns the id when the call is held back for finish, and nullopt when the caller has to
// count it at once.
TEST(CodexToolStats, DeferredCallsAttachToTheRecordCarryingTheirIdentity) {
    tool_records::Statistics stats;
    EXPECT_EQ(stats.start("shell", call("c1"), R"({"command":["git","status"]})", 5), "c1");
    // A second call with the same identity keeps the first's contribution and time.
    EXPECT_EQ(stats.start("exec", call("c1"), "", 9), "c1");
    EXPECT_EQ(stats.start("mcp__docs__search", call("c2"), "{}", 6), "c2");
    // The name alone is no MCP name; the namespace supplies the server, and the tool is later
    // listed as mcp__kb__lookup.
    EXPECT_EQ(stats.start("lookup", Json{{"call_id", "c3"}, {"namespace", "mcp__kb"}}, "", 6),
              "c3");
    EXPECT_EQ(stats.start("exec", call("c4"), "", 7), "c4");
    // Plain tools and calls without identity are counted by the reader at once.
    EXPECT_EQ(stats.start("apply_patch", call("c5"), "", 7), std::nullopt);
    // A blank id is treated like a missing one, since neither could be matched with a record
    // later.
    EXPECT_EQ(stats.start("shell", call("  "), "ls", 7), std::nullopt);
    EXPECT_EQ(stats.start("shell", Json::object(), "ls", 7), std::nullopt);

    std::vector<Turn> turns = {turn_with_pending({"c1", "c2", "unknown"}),
                               turn_with_pending({"c3", "c4"})};
    std::move(stats).finish(turns);
    ASSERT_EQ(turns.size(), 2u);
    const CallRecord& a = turns[0].calls[0];
    // Tools follow the order of the pending ids. The id unknown matches no started call, so it
    // adds nothing but is still removed from extra_names.
    EXPECT_EQ(a.tools, (Strings{"shell", "mcp__docs__search"}));
    EXPECT_EQ(a.shell_commands, Strings{"git"});
    EXPECT_EQ(a.mcp_servers, Strings{"docs"});
    EXPECT_TRUE(a.extra_names.empty());
    const CallRecord& b = turns[1].calls[0];
    EXPECT_EQ(b.tools, (Strings{"mcp__kb__lookup", "exec"}));
    EXPECT_EQ(b.mcp_servers, Strings{"kb"});
}

TEST(CodexToolStats, ADeferredCallGoesToTheFirstRecordCarryingItOnly) {
    tool_records::Statistics stats;
    stats.start("exec", call("early"), "", 1);
    stats.start("exec", call("late"), "", 2);
    // Both calls are ended, so either would add a turn of its own if no record claimed it.
    stats.end(call("early"));
    stats.end(call("late"));
    // Enough turns that the records are looked at by several tasks of the pool.
    std::vector<Turn> turns;
    // Each id is wanted by nearly all the records, and late twice within one, so both kinds of
    // duplicate are exercised.
    for (int i = 0; i < 500; ++i) turns.push_back(turn_with_pending({"late", "early", "late"}));
    // The first record names neither call, which makes index 1 the rightful owner whatever order
    // the tasks run in.
    turns[0] = turn_with_pending({"none"});
    turns[137] = turn_with_pending({"late", "late"});
    std::move(stats).finish(turns);
    // Claimed, so no tool-only turn for either.
    ASSERT_EQ(turns.size(), 500u);
    // Three pending ids give two tools: one for late, one for early, and nothing for the repeated
    // late.
    EXPECT_EQ(turns[1].calls[0].tools, (Strings{"exec", "exec"}));
    // Later records lose their pending ids too, although the calls they name went elsewhere. Index
    // 137, with its doubled late, is included.
    for (std::size_t i = 2; i < turns.size(); ++i) {
        EXPECT_TRUE(turns[i].calls[0].tools.empty()) << i;
        EXPECT_TRUE(turns[i].calls[0].extra_names.empty()) << i;
    }
}

// The word is the program name after a shell wrapper and leading assignments are skipped: FOO=1
// make test gives make. The command may sit under command or cmd, as an array or a string, and
// arguments that are not JSON are read as the command line itself.
TEST(CodexToolStats, ShellCommandWord) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"command":["bash","-lc","rg -n x src"],"workdir":"/w"})", "rg"},
        {R"({"command":["/bin/zsh","-c","FOO=1 make test"]})", "make"},
        {R"({"command":["git","status"]})", "git"},
        {R"({"command":"npm test"})", "npm"},
        {R"({"cmd":"ls -la"})", "ls"},
        {"cargo build", "cargo"},
        {R"({"command":[]})", std::nullopt},
    };
    for (const auto& [arguments, word] : cases) {
        EXPECT_EQ(tool_records::shell_command_word(arguments), word) << arguments;
    }
}

TEST(CodexToolStats, EndedCallsThatReachedNoRecordBecomeToolOnlyTurns) {
    tool_records::Statistics stats;
    stats.start("shell", call("ended"), R"({"command":["ls","-l"]})", 1000);
    // This call is never ended, so finish drops it instead of making a turn.
    stats.start("shell", call("open"), "ls", 2000);
    stats.end(call("ended"));
    // Ending an id that was not started is ignored and creates no call.
    stats.end(call("never-started"));
    std::vector<Turn> turns;
    std::move(stats).finish(turns);
    ASSERT_EQ(turns.size(), 1u);
    // The turn takes the time at which the call started.
    EXPECT_EQ(turns[0].timestamp_ms, 1000);
    EXPECT_EQ(turns[0].prompt, "");
    const CallRecord& r = turns[0].calls[0];
    EXPECT_EQ(r.id, "codex:tool:ended");
    // A zero count and empty usage let the turn carry tools without adding to calls or tokens.
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.price_source, ::usage::types::PriceSource::reader);
    EXPECT_EQ(r.tools, Strings{"shell"});
    EXPECT_EQ(r.shell_commands, Strings{"ls"});
    EXPECT_EQ(r.usage, ::usage::types::UsageSummary{});
    EXPECT_EQ(r.observed, ::usage::types::ObservedUsage{});
}

TEST(CodexToolStats, CompletedItems) {
    tool_records::Statistics stats;
    std::vector<RecordedMcpCall> recorded;
    // The MCP item below names this exec call in call_id, which is why its origin becomes x1 and
    // not its own id m1.
    stats.start("exec", call("x1"), "", 1);
    const Json mcp = {{"type", "mcpToolCall"}, {"id", "m1"},         {"server", "files"},
                      {"tool", "read"},        {"appName", "Files"}, {"call_id", "x1"}};
    stats.complete(mcp, 50, recorded);
    stats.complete(mcp, 60, recorded);  // completed twice: once
    // No start or end is needed for a command item: completing it is enough for a tool-only turn.
    const Json command = {{"type", "commandExecution"}, {"id", "k1"}, {"command", "cargo test"}};
    stats.complete(command, 70, recorded);
    stats.complete(command, 80, recorded);
    // Null items and unknown types must be passed over without a record or a failure.
    stats.complete(Json(nullptr), 90, recorded);
    stats.complete(Json{{"type", "Plan"}, {"id", "p"}}, 90, recorded);

    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].origin, "x1");
    EXPECT_EQ(recorded[0].call_id, "codex:mcp-item:m1");
    EXPECT_EQ(recorded[0].tool, "files.read");
    EXPECT_EQ(recorded[0].server, "files");
    EXPECT_EQ(recorded[0].server_label, "Files");
    // The first completion wins, so the time is 50 and not 60.
    EXPECT_EQ(recorded[0].timestamp_ms, 50);
    EXPECT_TRUE(recorded[0].standalone);

    // The wrapping exec call adds no "exec" of its own.
    std::vector<Turn> turns = {turn_with_pending({"x1"})};
    std::move(stats).finish(turns);
    EXPECT_TRUE(turns[0].calls[0].tools.empty());
    // The command k1 is listed by no record, so it is appended after the turn passed in.
    ASSERT_EQ(turns.size(), 2u);
    const CallRecord& r = turns[1].calls[0];
    EXPECT_EQ(r.id, "codex:tool:k1");
    EXPECT_EQ(r.tools, Strings{"exec_command"});
    EXPECT_EQ(r.shell_commands, Strings{"cargo"});
    EXPECT_EQ(turns[1].timestamp_ms, 70);
}

// With no call_id to point at a wrapper, the item's own id serves as origin. The tool t.x already
// has a dot, so the server s is not put in front.
TEST(CodexToolStats, McpItemWithoutWrapperIsItsOwnOrigin) {
    tool_records::Statistics stats;
    std::vector<RecordedMcpCall> recorded;
    stats.complete({{"type", "McpToolCall"}, {"id", "m2"}, {"server", "s"}, {"tool", "t.x"}}, 1,
                   recorded);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].origin, "m2");
    EXPECT_EQ(recorded[0].tool, "t.x");
    EXPECT_EQ(recorded[0].server_label, std::nullopt);
}

// Builds an output whose metadata lists the calls a code cell executed; the cell id, not the call
// id, becomes their origin.
Json cell_output(std::string_view id, Json executed, std::string_view cell = "cell-1") {
    return {{"call_id", id},
            {"internal_chat_message_metadata_passthrough",
             {{"cell_id", cell}, {"executed_tool_calls", std::move(executed)}}}};
}

TEST(CodexOutputEvidence, CodeModeCellList) {
    mcp::OutputEvidence evidence;
    std::vector<RecordedMcpCall> recorded;
    // A truncation marker rules an entry out unless its omitted_calls is 0. Entries 0 and 2
    // therefore remain; 1 and 3 are cut, shell is no MCP name and 3 is not text.
    const Json executed = Json::array(
        {{{"name", "mcp__files__read"}},
         {{"name", "mcp__files__list"},
          {"arguments", {{"_codex_executed_tool_call_truncated", {{"omitted_calls", 2}}}}}},
         {{"name", "mcp__web__fetch"},
          {"arguments", {{"_codex_executed_tool_call_truncated", {{"omitted_calls", 0}}}}}},
         {{"name", "mcp__x__y"},
          {"arguments", {{"_codex_executed_tool_call_truncated", {{"original_name_bytes", 9}}}}}},
         {{"name", "shell"}},
         {{"name", 3}}});
    evidence.add_output(cell_output("o1", executed), 42, recorded);
    // The same call id is used up by the first output, so this one adds nothing and the time stays
    // 42.
    evidence.add_output(cell_output("o1", executed), 43, recorded);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].call_id, "codex:mcp-output:o1:0");
    // The suffix is the position in the full list, counted before skipping, so the second recorded
    // call ends in 2 and not 1.
    EXPECT_EQ(recorded[1].call_id, "codex:mcp-output:o1:2");
    EXPECT_EQ(recorded[1].tool, "mcp__web__fetch");
    EXPECT_EQ(recorded[1].server, "web");
    EXPECT_EQ(recorded[0].origin, "cell-1");
    EXPECT_EQ(recorded[0].timestamp_ms, 42);
    EXPECT_FALSE(recorded[0].standalone);
    EXPECT_EQ(recorded[0].server_label, std::nullopt);

    // Only truncated entries: nothing, and the identity stays free.
    recorded.clear();
    const Json cut = Json::array(
        {{{"name", "mcp__a__b"},
          {"arguments", {{"_codex_executed_tool_call_truncated", {{"omitted_calls", 1}}}}}}});
    evidence.add_output(cell_output("o2", cut), 1, recorded);
    evidence.add_output(cell_output("o2", Json::array({{{"name", "mcp__a__b"}}})), 2, recorded);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].call_id, "codex:mcp-output:o2:0");
}

// A script output is two text blocks: a status header and then the printed result.
Json script_output(std::string_view id, std::string head, std::string body) {
    return {{"call_id", id},
            {"output", Json::array({{{"type", "input_text"}, {"text", std::move(head)}},
                                    {{"type", "input_text"}, {"text", std::move(body)}}})}};
}

constexpr std::string_view kHead = "Script completed\nWall time 0.2s\nOutput:\n";
constexpr std::string_view kBody = R"({"content":[{"type":"text","text":"hello"}]})";

TEST(CodexOutputEvidence, DirectCallScript) {
    mcp::OutputEvidence evidence;
    std::vector<RecordedMcpCall> recorded;
    // Registering stores the tool name found in the script under e1; the output itself does not
    // name the tool. The escaped quote checks that the string argument is matched to its real end.
    evidence.register_call(
        "exec", {{"call_id", "e1"},
                 {"input", "text(await tools.mcp__files__read({ path: 'a\\'b.txt' }))"}});
    evidence.add_output(script_output("e1", std::string(kHead), std::string(kBody)), 7, recorded);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].tool, "mcp__files__read");
    EXPECT_EQ(recorded[0].server, "files");
    EXPECT_EQ(recorded[0].origin, "e1");
    EXPECT_EQ(recorded[0].call_id, "codex:mcp-output:e1:0");

    // Outputs that fail the checks give nothing.
    const std::pair<std::string, std::string> bad[] = {
        {"Script completed\nWall time 0.2s\n", std::string(kBody)},
        {std::string(kHead), R"({"content":[]})"},
        {std::string(kHead), R"({"content":[{"type":"text"},{"text":"x"}]})"},
        {std::string(kHead), "not json"},
    };
    for (const auto& [head, body] : bad) {
        // A fresh object for each case keeps an id used up by an earlier case from being the
        // reason for an empty result.
        mcp::OutputEvidence fresh;
        std::vector<RecordedMcpCall> none;
        // This script does match, so only the header or body can be what rejects the output.
        fresh.register_call("exec",
                            {{"call_id", "e2"}, {"input", "text(await tools.mcp__a__b())"}});
        fresh.add_output(script_output("e2", head, body), 1, none);
        EXPECT_TRUE(none.empty()) << head << body;
    }
    // An unregistered call, or one whose script matched no direct call, gives nothing.
    evidence.register_call("exec", {{"call_id", "e3"}, {"input", "const x = 1;"}});
    evidence.add_output(script_output("e3", std::string(kHead), std::string(kBody)), 1, recorded);
    evidence.add_output(script_output("e4", std::string(kHead), std::string(kBody)), 1, recorded);
    EXPECT_EQ(recorded.size(), 1u);
}

// The call must open the script, apart from whitespace, and be followed by a semicolon, a line
// break or nothing but spaces. Arguments are limited to flat members with string, number, boolean
// or null values, so an array value or a raw line break inside a string fails.
TEST(CodexOutputEvidence, DirectCallPattern) {
    struct Case {
        const char* script;
        const char* name;  // nullptr: no match
    };
    const Case cases[] = {
        {"text(await tools.mcp__files__read({ path: 'a.txt' }))", "mcp__files__read"},
        {"text(await tools.mcp__files__read({path:'a.txt'})); const y = 2;", "mcp__files__read"},
        {"  text( await  tools.mcp__s__t() )\nmore", "mcp__s__t"},
        {"text(await tools.mcp__s__t({a: 1, b: true, c: null, d: \"x\\\"y\",}))\r\n", "mcp__s__t"},
        {"text(await tools.mcp__s__t({a: 1}))  ", "mcp__s__t"},
        {"const x = 1; text(await tools.mcp__s__t())", nullptr},
        {"text(await tools.shell())", nullptr},
        {"text(await tools.mcp__s__t({a: [1]}))", nullptr},
        {"text(await tools.mcp__s__t({a: 'line\nbreak'}))", nullptr},
        {"text(await tools.mcp__s__t()) x", nullptr},
        {"text(tools.mcp__s__t())", nullptr},
    };
    for (const auto& c : cases) {
        const std::string_view script = c.script;
        const auto match = mcp::legacy_direct_call().search(script);
        if (c.name == nullptr) {
            EXPECT_FALSE(match) << c.script;
        } else {
            ASSERT_TRUE(match) << c.script;
            // Group 1 is the tool name, read from the same script text that was searched.
            EXPECT_EQ(match->str(script, 1), c.name);
        }
    }
    EXPECT_EQ(mcp::split_mcp_name("mcp__s__t__u"),
              (std::pair<std::string_view, std::string_view>{"s", "t__u"}));
    // An empty server or tool gives no split. Unlike mcp_identity, there is no namespace to fall
    // back on here.
    EXPECT_EQ(mcp::split_mcp_name("mcp____t"), std::nullopt);
    EXPECT_EQ(mcp::split_mcp_name("mcp__s__"), std::nullopt);
    EXPECT_EQ(mcp::split_mcp_name("mcp__s"), std::nullopt);
}

TEST(CodexOutputEvidence, HostileScriptIsNoMatchInBoundedTime) {
    std::string script = "text(await tools.mcp__s__t({";
    for (int i = 0; i < 100000; ++i) script += "a:1 ";
    // The members take about 400,000 characters, so this resize pads with spaces up to 1,048,576
    // and cuts nothing off.
    script.resize(1 << 20, ' ');
    // The object and the call are never closed, so no match exists and the search has to fail
    // after trying the alternatives.
    script += "x";
    // The match limit gives up on the ambiguous member separators; a hang would time out.
    EXPECT_FALSE(mcp::legacy_direct_call().search(script));
}

}  // namespace
}  // namespace agents::codex
