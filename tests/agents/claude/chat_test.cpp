/*
 * Checks how a chat's command line is put together, how one line of the program's output becomes a
 * ChatEvent, and which token usage is read back from a session file. The parser gets nothing but
 * the line, so most of its cases are a plain table of input and expected event. The usage test
 * writes a real file and first points CLAUDE_CONFIG_DIR at a temporary directory, so that the file
 * lies below the configured projects folder.
 */
#include "agents/claude/chat.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/claude/source.hpp"
#include "support/temp_env.hpp"

namespace {

using agents::ChatEvent;
using agents::ChatIgnored;
using agents::ChatPermissionRequest;
using agents::ChatQuestionRequest;
using agents::ChatSessionStart;
using agents::ChatStream;
using agents::ChatTurnResult;
using agents::claude::parse_chat_line;
using Json = nlohmann::json;

TEST(ClaudeChatCommand, BuildsTheArgumentsInOrder) {
    const std::vector<std::string> base = {"--print",
                                           "--input-format",
                                           "stream-json",
                                           "--output-format",
                                           "stream-json",
                                           "--verbose",
                                           "--include-partial-messages",
                                           "--permission-prompt-tool",
                                           "stdio",
                                           "--permission-mode",
                                           "default"};
    // The last argument asks for a fork, yet no session id is given: there is nothing to fork, and
    // the list stays equal to the base.
    const auto plain =
        agents::claude::chat_command(std::nullopt, "default", std::nullopt, std::nullopt, true);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->program, "claude");
    EXPECT_EQ(plain->args, base);
    EXPECT_EQ(plain->cwd, "");

    // The optional parts follow the base in a fixed order: model, effort, session to resume, fork.
    auto full = base;
    for (const char* a :
         {"--model", "opus", "--effort", "high", "--resume", "s1", "--fork-session"})
        full.emplace_back(a);
    EXPECT_EQ(agents::claude::chat_command("s1", "default", "opus", "high", true)->args, full);
    // Dropping the last entry removes --fork-session, which leaves the list expected when the same
    // session is continued without a fork.
    full.pop_back();
    EXPECT_EQ(agents::claude::chat_command("s1", "default", "opus", "high", false)->args, full);
}

// A session id is placed after "--resume": one the program would read as an option gives
// no command line, for a chat as for a plain resume.
TEST(ClaudeChatCommand, RefusesAnIdThatReadsAsAnOption) {
    const agents::claude::ClaudeSource source;
    // The lone dash and the empty string are refused as well as real options. The free function is
    // asked without a fork and the source with one, so the refusal does not hang on that flag.
    for (const char* id : {"-p", "--dangerously-skip-permissions", "-", ""}) {
        EXPECT_FALSE(agents::claude::chat_command(id, "default", std::nullopt, std::nullopt, false))
            << id;
        EXPECT_FALSE(source.chat_command(id, "default", std::nullopt, std::nullopt, true)) << id;
        EXPECT_FALSE(source.resume_command(id)) << id;
    }
    // A dash inside the id is accepted; it is a leading one that makes an argument look like an
    // option.
    EXPECT_EQ(source.resume_command("s-1"),
              (agents::AgentCommand{"claude", {"--resume", "s-1"}, {}}));
    EXPECT_TRUE(source.chat_command("s-1", "default", std::nullopt, std::nullopt, false));
}

TEST(ClaudeChatLine, UnderstandsEveryLineType) {
    // The result line below carries no total; the parser adds the four counts itself, 3 + 4 + 5 +
    // 6 = 18.
    types::UsageSummary usage{.input_tokens = 3,
                              .output_tokens = 4,
                              .cache_creation_input_tokens = 5,
                              .cache_read_input_tokens = 6,
                              .total = 18};
    struct Case {
        std::string line;
        ChatEvent expected;
    };
    // A field of the wrong type reads like a missing one where the event can do without it: a
    // numeric session_id leaves the start event empty, index -4 becomes 0, and counts of -1 and
    // 1.5 read as zero. A control request whose request_id is not a string is ignored instead. A
    // turn succeeds when the subtype is success and is_error is not true. Absent input gives null
    // JSON, while an absent description or suggestion list stays nullopt.
    const std::vector<Case> cases = {
        {"", ChatIgnored{}},
        {"   \t ", ChatIgnored{}},
        {"not json", ChatIgnored{}},
        {R"({"type":7})", ChatIgnored{}},
        {R"({"type":"other"})", ChatIgnored{}},
        {R"(  {"type":"system","subtype":"init","session_id":"s1","apiKeySource":"none"}  )",
         ChatSessionStart{"s1", "none"}},
        {R"({"type":"system","subtype":"init","session_id":5})", ChatSessionStart{}},
        {R"({"type":"system","subtype":"compact"})", ChatIgnored{}},
        {R"({"type":"result","subtype":"success","usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,"cache_read_input_tokens":6}})",
         ChatTurnResult{usage, true}},
        {R"({"type":"result","subtype":"success","is_error":true})", ChatTurnResult{{}, false}},
        {R"({"type":"result","subtype":"error_max_turns"})", ChatTurnResult{{}, false}},
        {R"({"type":"result","subtype":"success","usage":{"input_tokens":-1,"output_tokens":1.5}})",
         ChatTurnResult{types::UsageSummary{}, true}},
        {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking"}}})",
         ChatStream{"start", "thinking", std::nullopt, 0}},
        {R"({"type":"stream_event","event":{"type":"content_block_stop","index":2}})",
         ChatStream{"stop", std::nullopt, std::nullopt, 2}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}}})",
         ChatStream{"delta", "text", "Hi", 1}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","index":-4,"delta":{"type":"thinking_delta","thinking":"hm"}}})",
         ChatStream{"delta", "thinking", "hm", 0}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
         ChatIgnored{}},
        {R"({"type":"stream_event","event":{"type":"message_start"}})", ChatIgnored{}},
        {R"({"type":"stream_event"})", ChatIgnored{}},
        {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion"}})",
         ChatQuestionRequest{"r1", nullptr}},
        {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"q":"?"}]}}})",
         ChatQuestionRequest{"r2", Json::parse(R"([{"q":"?"}])")}},
        {R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"description":"List","permission_suggestions":[1]}})",
         ChatPermissionRequest{"r3", "Bash", Json::parse(R"({"command":"ls"})"), "List",
                               Json::parse("[1]")}},
        {R"({"type":"control_request","request_id":"r4","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
         ChatPermissionRequest{"r4", "Bash", nullptr, std::nullopt, std::nullopt}},
        {R"({"type":"control_request","request_id":5,"request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
         ChatIgnored{}},
        {R"({"type":"control_request","request_id":"r6","request":{"subtype":"interrupt"}})",
         ChatIgnored{}},
        {std::string(600, '[') + std::string(600, ']'), ChatIgnored{}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_chat_line(c.line), c.expected) << c.line;
}

TEST(ClaudeChatLine, MessagesComeFromTheRecordConverter) {
    const auto event = parse_chat_line(
        R"({"type":"assistant","uuid":"a1","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"Hello"}]}})");
    const auto* msg = std::get_if<types::Msg>(&event);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->role, "assistant");
    ASSERT_EQ(msg->blocks.size(), 1u);
    EXPECT_EQ(msg->blocks[0].text, "Hello");
    // Ill-formed UTF-8 reads as U+FFFD.
    const auto damaged = parse_chat_line(
        "{\"type\":\"user\",\"uuid\":\"u1\",\"message\":{\"role\":\"user\",\"content\":\"a\xFF\"}"
        "}");
    ASSERT_TRUE(std::holds_alternative<types::Msg>(damaged));
    EXPECT_EQ(std::get<types::Msg>(damaged).blocks.at(0).text, "a\xEF\xBF\xBD");
    // A user record without a message has nothing to convert and ends as ignored, not as an empty
    // Msg.
    EXPECT_TRUE(std::holds_alternative<ChatIgnored>(parse_chat_line(R"({"type":"user"})")));
}

TEST(ClaudeContextUsage, ReportsTheLatestCallWithAContext) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("CLAUDE_CONFIG_DIR", dir.path().string());
    const auto file = dir.path() / "projects" / "p" / "s.jsonl";
    std::filesystem::create_directories(file.parent_path());
    // Three usage records and one line that is not JSON. The temporary stream closes at the end of
    // the statement, so the text is in the file before it is read.
    std::ofstream(file)
        << R"({"message":{"usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":5}}})"
        << "\nnot json\n"
        << R"({"usage":{"input_tokens":7,"output_tokens":1}})"
        << "\n"
        << R"({"message":{"usage":{"input_tokens":0,"output_tokens":9}}})"
        << "\n";
    const auto usage = agents::claude::context_usage(file.string());
    // The latest record has no input and no cached tokens, so despite its 9 output tokens it is
    // passed over. The one before it wins with 7 + 1 = 8, although its usage stands at the top
    // level and not inside message.
    EXPECT_EQ(usage, (types::UsageSummary{.input_tokens = 7, .output_tokens = 1, .total = 8}));

    std::ofstream(file, std::ios::app) << "\xFF\n"
                                       << R"({"usage":{"input_tokens":99}})"
                                       << "\n";
    // With a line that is not UTF-8 in front of it, the appended 99 does not replace the earlier
    // answer of 7.
    EXPECT_EQ(agents::claude::context_usage(file.string()).input_tokens, 7u);
    // This path lies outside the projects folder and no file was written there; the answer is an
    // all-zero summary and not an error.
    EXPECT_EQ(agents::claude::context_usage((dir.path() / "outside.jsonl").string()),
              types::UsageSummary{});
}

}  // namespace
