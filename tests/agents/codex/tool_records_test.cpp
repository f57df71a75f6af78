/*
 * Checks how completed items and call names are turned into tool messages. CompletedTool::read
 * sorts a JSON item into a command or an MCP tool, or rejects it, and message then takes the same
 * item again for the parts that read does not keep, such as status and cwd. The optional second
 * argument of message is a parent id, the kind of value OpenCalls::wrapper finds for an item
 * nested in an exec call. The last test covers how server and tool names are split and joined.
 */
#include "agents/codex/tool_records.hpp"

#include <gtest/gtest.h>

#include "support/codex_json.hpp"

namespace agents::codex::tool_records {
namespace {

using test_support::codex::parse;

// An array command is unwrapped only for a bash or zsh program followed by -lc or -c; other arrays
// are joined with spaces, so zsh -x ls stays whole. A string command keeps its outer spaces. A
// blank id, script or server rejects the item, while a blank appName is merely dropped.
TEST(CodexCompletedTool, ReadsCommandsAndMcpCalls) {
    struct Case {
        std::string item;
        std::optional<CompletedTool> tool;
    } cases[] = {
        {R"({"type":"commandExecution","id":"c1","command":["/bin/zsh","-lc","ls -a"]})",
         CompletedTool{CommandTool{"c1", "ls -a"}}},
        {R"({"type":"CommandExecution","id":"c1","command":["bash","-c","x"]})",
         CompletedTool{CommandTool{"c1", "x"}}},
        {R"({"type":"commandExecution","id":"c1","command":["/bin/zsh","-lc","  "]})",
         std::nullopt},
        {R"({"type":"commandExecution","id":"c1","command":["/usr/bin/env","-lc","ls"]})",
         CompletedTool{CommandTool{"c1", "/usr/bin/env -lc ls"}}},
        {R"({"type":"commandExecution","id":"c1","command":["zsh","-x","ls"]})",
         CompletedTool{CommandTool{"c1", "zsh -x ls"}}},
        {R"({"type":"commandExecution","id":"c1","command":["ls",2]})", std::nullopt},
        {R"({"type":"commandExecution","id":"c1","command":" git status "})",
         CompletedTool{CommandTool{"c1", " git status "}}},
        {R"({"type":"commandExecution","id":"c1","command":[]})", std::nullopt},
        {R"({"type":"commandExecution","id":"  ","command":"ls"})", std::nullopt},
        {R"({"type":"commandExecution","id":"c1","command":{}})", std::nullopt},
        {R"({"type":"mcpToolCall","id":"m1","server":"docs","tool":"search","appName":" A "})",
         CompletedTool{McpTool{"m1", "docs", "search", " A "}}},
        {R"({"type":"McpToolCall","id":"m1","server":"docs","tool":"search","appName":" "})",
         CompletedTool{McpTool{"m1", "docs", "search", std::nullopt}}},
        {R"({"type":"mcpToolCall","id":"m1","server":" ","tool":"search"})", std::nullopt},
        {R"({"type":"fileChange","id":"f1"})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompletedTool::read(parse(c.item)), c.tool) << c.item;
    }
}

// An error comes from a non-zero exit code or from the exact statuses failed and cancelled, so
// exit code 0 with failed is still an error. Only integers that fit 64 signed bits count: 2.0 and
// 9223372036854775808 give no code. A present null exit_code hides exitCode, but a blank
// aggregated_output falls through to aggregatedOutput.
TEST(CodexCompletedTool, CommandMessageCarriesExitCodeErrorAndOutput) {
    struct Case {
        std::string fields;
        std::optional<std::int64_t> exit_code;
        bool error;
        std::optional<std::string> output;
        bool result_block = true;
    } cases[] = {
        {R"("exit_code":0,"status":"failed")", 0, true, std::nullopt},
        {R"("exitCode":2,"status":"completed")", 2, true, std::nullopt},
        {R"("exitCode":1.5)", std::nullopt, false, std::nullopt, false},
        {R"("exitCode":2.0)", std::nullopt, false, std::nullopt, false},
        {R"("exitCode":9223372036854775808)", std::nullopt, false, std::nullopt, false},
        {R"("exitCode":-3)", -3, true, std::nullopt},
        {R"("exit_code":null,"exitCode":3)", std::nullopt, false, std::nullopt, false},
        {R"("status":"completed")", std::nullopt, false, std::nullopt, false},
        {R"("status":"cancelled")", std::nullopt, true, std::nullopt},
        {R"("status":"Failed")", std::nullopt, false, std::nullopt, false},
        {R"("aggregated_output":"  ","aggregatedOutput":" out ")", std::nullopt, false, " out "},
        {R"("aggregated_output":"a","aggregatedOutput":"b","exitCode":0)", 0, false, "a"},
    };
    for (const auto& c : cases) {
        // The fields are spliced after a fixed valid prefix, so read succeeds for each case and
        // only the message can differ.
        const Json item =
            parse(R"({"type":"commandExecution","id":"c1","command":"ls",)" + c.fields + "}");
        const auto tool = CompletedTool::read(item);
        ASSERT_TRUE(tool) << c.fields;
        const auto msg = tool->message(item, std::nullopt);
        ASSERT_TRUE(msg) << c.fields;
        EXPECT_EQ(msg->role, "assistant");
        // The result block exists only when there is an exit code, an error or an output to carry.
        // This must be a fatal check, because blocks[1] is indexed below.
        ASSERT_EQ(msg->blocks.size(), c.result_block ? 2u : 1u) << c.fields;
        const auto& use = msg->blocks[0];
        EXPECT_EQ(use.kind, "tool_use");
        EXPECT_EQ(use.tool_name, "exec_command");
        // A missing cwd is written as null rather than left out, so the input has the same two
        // members either way.
        EXPECT_EQ(use.tool_input, "{\n  \"command\": \"ls\",\n  \"cwd\": null\n}");
        EXPECT_EQ(use.tool_id, "c1");
        EXPECT_EQ(use.is_error, c.error) << c.fields;
        EXPECT_FALSE(use.code_mode_parent_id);
        if (!c.result_block) continue;
        const auto& result = msg->blocks[1];
        EXPECT_EQ(result.kind, "tool_result");
        EXPECT_EQ(result.exit_code, c.exit_code) << c.fields;
        EXPECT_EQ(result.is_error, c.error) << c.fields;
        EXPECT_EQ(result.text, c.output) << c.fields;
        EXPECT_EQ(result.tool_id, "c1");
    }
}

TEST(CodexCompletedTool, CwdIsCopiedAndTheWrapperBecomesTheParent) {
    const Json item =
        parse(R"({"type":"commandExecution","id":"c1","command":"ls","cwd":{"b":1,"a":[2]}})");
    const auto msg = CompletedTool::read(item)->message(item, "e1");
    ASSERT_TRUE(msg);
    // The whole cwd value is copied, whatever its JSON type, and its keys come out sorted: b, a in
    // the item becomes a, b here.
    EXPECT_EQ(msg->blocks[0].tool_input,
              "{\n  \"command\": \"ls\",\n  \"cwd\": {\n    \"a\": [\n      2\n    ],\n    \"b\": "
              "1\n  }\n}");
    EXPECT_EQ(msg->blocks[0].code_mode_parent_id, "e1");

    const Json mcp = parse(
        R"({"type":"mcpToolCall","id":"m1","server":"docs","tool":"search","appName":"Docs",
            "status":"completed","arguments":{"q":"x"},"result":{"content":[{"type":"text","text":"hit"}]}})");
    const auto mcp_msg = CompletedTool::read(mcp)->message(mcp, "e2");
    ASSERT_TRUE(mcp_msg);
    ASSERT_FALSE(mcp_msg->blocks.empty());
    EXPECT_EQ(mcp_msg->blocks[0].tool_name, "docs.search");
    EXPECT_EQ(mcp_msg->blocks[0].mcp_service, "docs");
    EXPECT_EQ(mcp_msg->blocks[0].mcp_app, "Docs");
    EXPECT_EQ(mcp_msg->blocks[0].code_mode_parent_id, "e2");
}

TEST(CodexOpenCalls, WrapperFindsTheExecCallAroundAnItem) {
    OpenCalls calls;
    calls.start("e1", "exec");
    const Json other = parse(R"({"id":"x"})");
    // The item names no parent, so the wrapper is inferred from e1 being the only open call.
    EXPECT_EQ(calls.wrapper(other, "x"), "e1");
    EXPECT_EQ(calls.wrapper(other, "e1"), std::nullopt) << "not its own wrapper";
    calls.start("o1", "shell");
    // With two calls open the inference is ambiguous, even though only one of them is an exec.
    EXPECT_EQ(calls.wrapper(other, "x"), std::nullopt) << "another call is open";

    calls.finish("e1");
    calls.finish("o1");
    // finish closes a call but keeps exec ids known, so an explicit parent id still resolves until
    // clear.
    EXPECT_EQ(calls.wrapper(parse(R"({"parent_call_id":"e1"})"), "x"), "e1")
        << "an exec call of the turn, even after its output";
    // A blank id member is passed over and the next one, call_id, is tried.
    EXPECT_EQ(calls.wrapper(parse(R"({"model_visible_call_id":" ","call_id":"e1"})"), "x"), "e1");
    // o1 was started as shell, so naming it as parent gives nothing; the next line shows that ids
    // are compared without trimming.
    EXPECT_EQ(calls.wrapper(parse(R"({"parent_call_id":"o1"})"), "x"), std::nullopt);
    EXPECT_EQ(calls.wrapper(parse(R"({"parent_call_id":" e1"})"), "x"), std::nullopt);
    calls.clear();
    EXPECT_EQ(calls.wrapper(parse(R"({"parent_call_id":"e1"})"), "x"), std::nullopt);
}

// The name is split at the first double underscore after the mcp__ prefix, so mcp__s__t__u gives s
// and t__u. If the name yields no server and tool, the namespace supplies the server and the full
// name stays as the tool. The namespace server must be non-empty, but a single space is accepted.
TEST(CodexMcpNames, IdentityAndToolName) {
    struct Case {
        std::string name;
        std::string value;
        std::optional<std::pair<std::string, std::string>> identity;
    } cases[] = {
        {"mcp__files__read_file", "{}", std::pair{"files", "read_file"}},
        {"mcp__s__t__u", "{}", std::pair{"s", "t__u"}},
        {"mcp____t", R"({"namespace":"mcp__ns"})", std::pair{"ns", "mcp____t"}},
        {"mcp__s__", "{}", std::nullopt},
        {"mcp__s", "{}", std::nullopt},
        {"read", R"({"namespace":"mcp__s"})", std::pair{"s", "read"}},
        {"read", R"({"namespace":"mcp__"})", std::nullopt},
        {"read", R"({"namespace":" mcp__s"})", std::nullopt},
        {"read", R"({"namespace":"mcp__ "})", std::pair{" ", "read"}},
        {"read", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mcp_identity(c.name, parse(c.value)), c.identity) << c.name << " " << c.value;
    }
    EXPECT_EQ(mcp_tool_name("s", "t"), "s.t");
    // A tool name that already holds a dot is taken as qualified and gets no server prefix.
    EXPECT_EQ(mcp_tool_name("s", "a.b"), "a.b");
}

}  // namespace
}  // namespace agents::codex::tool_records
