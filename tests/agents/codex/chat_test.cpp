/*
 * Checks both directions of a chat with the codex program: the command lines that start or resume
 * a thread, and the JSON lines it prints, which are parsed one at a time into events. Completed
 * items become assistant messages made of blocks; lines that say nothing useful are ignored rather
 * than reported as errors. The tests at the end run against a temporary Codex home and cover
 * whether a thread can be resumed and which skills are offered as slash commands.
 */
#include "agents/codex/chat.hpp"

#include <gtest/gtest.h>

#include "agents/codex/source.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using agents::ChatIgnored;
using agents::ChatSessionStart;
using agents::ChatTurnRequest;
using agents::ChatTurnResult;
using agents::codex::parse_chat_line;
using Args = std::vector<std::string>;

TEST(CodexChatCommands, BuildEveryCommandLine) {
    agents::codex::CodexSource source;
    EXPECT_EQ(source.resume_command("t1"), (agents::AgentCommand{"codex", {"resume", "t1"}, {}}));
    // An id the program would read as an option, or no thread id at all, gives no command.
    for (const char* id : {"-c", "--dangerously-bypass-approvals-and-sandbox", "-", "", "a b"}) {
        EXPECT_FALSE(source.resume_command(id)) << id;
    }
    EXPECT_EQ(source.new_session_command(), (agents::AgentCommand{"codex", {}, {}}));
    EXPECT_EQ(source.chat_process_model(), 2);

    // The inner quotes belong to the value: the setting after -c is written as TOML, where a
    // string has to be quoted.
    const std::string ro = "sandbox_mode=\"read-only\"";
    const std::string ws = "sandbox_mode=\"workspace-write\"";
    struct Case {
        ChatTurnRequest turn;
        // No value means that the turn has to be refused, not run with other arguments.
        std::optional<Args> expected;
    };
    // The fields are thread id, prompt, permission mode, model and effort. Modes plan and ask give
    // a read-only sandbox, default and acceptEdits a writable workspace, and bypassPermissions
    // replaces the setting with its own flag. A mode that is not recognised, such as "Plan" with a
    // capital, adds no sandbox argument. The prompt comes after "--", so "--help" is sent as text
    // instead of being read as an option. A thread id that is empty, looks like an option or has
    // 129 characters gives no command.
    const Case cases[] = {
        {{std::nullopt, "fix it", "plan"},
         Args{"exec", "--json", "--skip-git-repo-check", "-c", ro, "--", "fix it"}},
        {{"t-1", "go", "ask", "gpt-5", "high"},
         Args{"exec", "resume", "t-1", "--json", "--skip-git-repo-check", "-m", "gpt-5", "-c",
              "model_reasoning_effort=\"high\"", "-c", ro, "--", "go"}},
        {{std::nullopt, "p", "acceptEdits"},
         Args{"exec", "--json", "--skip-git-repo-check", "-c", ws, "--", "p"}},
        {{std::nullopt, "p", "default"},
         Args{"exec", "--json", "--skip-git-repo-check", "-c", ws, "--", "p"}},
        {{std::nullopt, "p", "bypassPermissions"},
         Args{"exec", "--json", "--skip-git-repo-check",
              "--dangerously-bypass-approvals-and-sandbox", "--", "p"}},
        {{std::nullopt, "--help", "Plan"},
         Args{"exec", "--json", "--skip-git-repo-check", "--", "--help"}},
        // The effort cannot end its string and add a setting of its own.
        {{std::nullopt, "p", "x", std::nullopt, "high\"\nsandbox_mode=\"danger\\"},
         Args{"exec", "--json", "--skip-git-repo-check", "-c",
              "model_reasoning_effort=\"high\\\"\\nsandbox_mode=\\\"danger\\\\\"", "--", "p"}},
        {{"--dangerously-bypass-approvals-and-sandbox", "p", "plan"}, std::nullopt},
        {{"", "p", "plan"}, std::nullopt},
        {{std::string(129, 'a'), "p", "plan"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto command = source.chat_turn_command(c.turn);
        // A refused turn has no command to look into, so the checks on program and arguments are
        // skipped.
        if (!c.expected) {
            EXPECT_FALSE(command) << c.turn.session_id.value_or("");
            continue;
        }
        ASSERT_TRUE(command);
        EXPECT_EQ(command->program, "codex");
        EXPECT_EQ(command->args, *c.expected);
    }
    EXPECT_EQ(agents::codex::toml_string("a\x01\x7F"), "\"a\\u0001\\u007F\"");
}

// Blank lines, broken JSON, unknown types and blank messages are ignored, and so is an error item
// that only reports a deprecation. A missing thread id still starts a session, just without an id.
TEST(CodexChatLine, UnderstandsEveryEventLine) {
    struct Case {
        std::string line;
        agents::ChatEvent expected;
    };
    // Cached input is part of the input and reasoning is part of the output, so the total is 10 +
    // 3 = 13 and the 4 and 2 are not added again. Missing usage gives no summary, usage of the
    // wrong type gives an empty one, and a failed turn drops its usage even if the line has some.
    const std::vector<Case> cases = {
        {"", ChatIgnored{}},
        {"  \n", ChatIgnored{}},
        {"{", ChatIgnored{}},
        {R"({"type":1})", ChatIgnored{}},
        {R"({"type":"turn.started"})", ChatIgnored{}},
        {R"({"type":"thread.started","thread_id":"t1"})", ChatSessionStart{"t1", std::nullopt}},
        {R"({"type":"thread.started"})", ChatSessionStart{}},
        {R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":3,"reasoning_output_tokens":2}})",
         ChatTurnResult{types::UsageSummary{.input_tokens = 10,
                                            .output_tokens = 3,
                                            .cache_read_input_tokens = 4,
                                            .reasoning_output_tokens = 2,
                                            .total = 13},
                        true}},
        {R"({"type":"turn.completed"})", ChatTurnResult{std::nullopt, true}},
        {R"({"type":"turn.completed","usage":"x"})", ChatTurnResult{types::UsageSummary{}, true}},
        {R"({"type":"turn.failed","usage":{"input_tokens":1}})",
         ChatTurnResult{std::nullopt, false}},
        {R"({"type":"error","message":"boom"})", ChatTurnResult{std::nullopt, false}},
        {R"({"type":"item.completed"})", ChatIgnored{}},
        {R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})", ChatIgnored{}},
        {R"({"type":"item.completed","item":{"type":""}})", ChatIgnored{}},
        {R"({"type":"item.completed","item":{"type":"error","message":"x is deprecated"}})",
         ChatIgnored{}},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":"  "}})", ChatIgnored{}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_chat_line(c.line), c.expected) << c.line;
}

TEST(CodexChatLine, ItemsBecomeMessages) {
    // Wraps the item in an item.completed line, parses it and returns the blocks, checking on the
    // way that the message is the assistant's and has an empty id.
    const auto blocks_of = [](std::string_view item) {
        const auto event =
            parse_chat_line(R"({"type":"item.completed","item":)" + std::string(item) + "}");
        const auto* msg = std::get_if<types::Msg>(&event);
        EXPECT_NE(msg, nullptr) << item;
        // The expectation above records a failure but does not stop, and the ASSERT macros cannot
        // be used in a function that returns a value, so the null pointer is handled here.
        if (msg == nullptr) return std::vector<types::Block>{};
        EXPECT_EQ(msg->role, "assistant");
        EXPECT_EQ(msg->msg_id, "");
        return msg->blocks;
    };
    auto blocks = blocks_of(R"({"type":"error","message":"Bad thing"})");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].kind, "system_event");
    EXPECT_EQ(blocks[0].text, "Bad thing");

    // One text is split in two: the tagged part becomes a thinking block and the rest an ordinary
    // one.
    blocks = blocks_of(R"({"type":"agent_message","text":"<thinking>hm</thinking>Done"})");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].kind, "thinking");
    EXPECT_EQ(blocks[1].text, "Done");

    // An exit code is enough for a result block, even when the output is empty; code 0 means no
    // error.
    blocks = blocks_of(
        R"({"type":"command_execution","id":"c1","command":"ls","aggregated_output":"","exit_code":0})");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].kind, "tool_use");
    EXPECT_EQ(blocks[0].tool_name, "shell");
    EXPECT_EQ(blocks[0].tool_input, "ls");
    EXPECT_EQ(blocks[0].tool_id, "c1");
    EXPECT_EQ(blocks[1].kind, "tool_result");
    EXPECT_EQ(blocks[1].text, "");
    EXPECT_FALSE(blocks[1].is_error);
    // Any output is missing here, yet exit code 2 still gives a result, marked as an error.
    // Without an id in the item the block has none either, rather than an empty string.
    blocks = blocks_of(R"({"type":"command_execution","command":"false","exit_code":2})");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[1].is_error);
    EXPECT_EQ(blocks[1].tool_id, std::nullopt);
    // With neither output nor a numeric exit code there is only the tool_use block. The string "2"
    // does not count as a code.
    EXPECT_EQ(blocks_of(R"({"type":"command_execution","command":7})").size(), 1u);
    EXPECT_EQ(blocks_of(R"({"type":"command_execution","exit_code":"2"})").size(), 1u);

    // An item kind without a display of its own shows its JSON as the tool input. The keys come
    // out sorted, so "a" leads although it was written last.
    const std::string big = R"({"type":"todo_list","z":")" + std::string(5000, 'x') + R"(","a":1})";
    blocks = blocks_of(big);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].tool_name, "todo_list");
    const std::string expected_start = R"({"a":1,"type":"todo_list","z":")";
    ASSERT_TRUE(blocks[0].tool_input);
    EXPECT_TRUE(blocks[0].tool_input->starts_with(expected_start));
    EXPECT_TRUE(blocks[0].tool_input->ends_with("x …"));
    // The text is cut at 1200 bytes, then a space and an ellipsis are added; the ellipsis takes
    // three bytes in UTF-8, which makes four in all.
    EXPECT_EQ(blocks[0].tool_input->size(), 1200u + 4u);
}

// The kinds a stored history records too look as they do there, not as raw JSON.
TEST(CodexChatLine, ToolItemsAsTheHistoryShowsThem) {
    // Anything other than a message gives an empty list here, which the size checks that follow
    // turn into a failure.
    const auto blocks_of = [](std::string_view item) {
        const auto event =
            parse_chat_line(R"({"type":"item.completed","item":)" + std::string(item) + "}");
        const auto* msg = std::get_if<types::Msg>(&event);
        return msg ? msg->blocks : std::vector<types::Block>{};
    };
    // The input shown is the bare query, not the action object around it.
    auto blocks = blocks_of(
        R"({"id":"w","type":"web_search","query":"fmt","action":{"type":"search","query":"fmt"}})");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].tool_name, "web_search");
    EXPECT_EQ(blocks[0].tool_input, "fmt");

    // The first block is the tool call; the path and the kind of change are on the second.
    blocks = blocks_of(
        R"({"id":"f","type":"file_change","changes":[{"path":"/a","kind":"add"}],"status":"completed"})");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].file_path, "/a");
    EXPECT_EQ(blocks[1].file_change_type, "add");

    // The result is null, so the text of the result block comes from the error's message and the
    // block is marked as an error.
    blocks = blocks_of(
        R"({"id":"m","type":"mcp_tool_call","server":"docs","tool":"find","arguments":{"q":1},
            "result":null,"error":{"message":"timed out"},"status":"failed"})");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].mcp_service, "docs");
    EXPECT_EQ(blocks[1].text, "timed out");
    EXPECT_TRUE(blocks[1].is_error);

    // The prompt serves as the tool input, and the agents' states become lines such as "k:
    // running". The receiver's id appears in that text but is not added to the child threads.
    blocks = blocks_of(
        R"({"id":"c","type":"collab_tool_call","tool":"spawn_agent","sender_thread_id":"p",
            "receiver_thread_ids":["k"],"prompt":"go","agents_states":{"k":{"status":"running"}},
            "status":"completed"})");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].tool_name, "spawn_agent");
    EXPECT_EQ(blocks[0].tool_input, "go");
    EXPECT_EQ(blocks[1].text, "k: running");
    EXPECT_TRUE(blocks[1].child_thread_ids.empty());

    blocks = blocks_of(R"({"id":"p","type":"plan","text":"1. read"})");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].text, "1. read");
}

// Points both home variables into a fresh temporary directory before each test body runs; the
// tests create their CodexSource only after that. The environment is declared after the directory,
// so it is destroyed first.
class CodexChatHome : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("FENNELWICK_TEST_HOME", dir_.path().string());
        env_.set("CODEX_HOME", (dir_.path() / ".codex").string());
        fs::create_directories(dir_.path() / ".codex");
    }
    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
};

TEST_F(CodexChatHome, ValidateResumeNeedsTheRollout) {
    using test_support::codex::CodexHome;
    CodexHome home(dir_.path() / ".codex");
    const fs::path kept = home.write_rollout("kept.jsonl", {"{}"});
    // Both threads have a row in the database, but only the rollout of "kept" was written to disk.
    home.write_state(1, {{.id = "kept", .rollout_path = kept.string()},
                         {.id = "gone", .rollout_path = (dir_.path() / "gone.jsonl").string()}});
    agents::codex::CodexSource source;
    const std::string missing =
        "The original Codex rollout is missing. Recovered display history can be "
        "viewed/exported but cannot be resumed.";
    EXPECT_TRUE(source.validate_resume("kept", kept.string()));
    EXPECT_TRUE(source.validate_resume("file-only", "/x/rollout.jsonl"));
    EXPECT_EQ(source.validate_resume("gone", "/x/gone.jsonl").error(), missing);
    EXPECT_EQ(source.validate_resume("nope", "codex://nope").error(), missing);
}

TEST_F(CodexChatHome, SlashCommandsAreTheSkillsFirstOfferedWins) {
    // The stream is a temporary, so the file is closed and complete when the statement ends.
    const auto skill = [](const fs::path& dir, std::string_view text) {
        fs::create_directories(dir);
        std::ofstream(dir / "SKILL.md") << text;
    };
    const fs::path project = dir_.path() / "work" / "app";
    // Five skill files make three commands, because review and plan are each offered twice. The
    // project's directories come before the user's, so the project's review hides the user's, and
    // for the user .codex comes before .agents, which hides the "shadowed" plan.
    skill(project / ".codex/skills/review", "---\ndescription: project review\n---\n");
    skill(dir_.path() / ".codex/skills/review", "---\ndescription: user review\n---\n");
    skill(dir_.path() / ".codex/skills/plan", "Plans\n");
    skill(dir_.path() / ".agents/skills/plan", "shadowed\n");
    skill(project / ".agents/skills/ship-it", "---\nname: ship\n---\n");

    const auto list = agents::codex::CodexSource{}.chat_slash_commands(project.string());
    ASSERT_EQ(list.size(), 3u);
    // The scope carries the last part of the project path, "app"; a user skill has no such name.
    EXPECT_EQ(list[0], (types::SlashCommand{"review", "Review", "project review", "skill",
                                            "project", "app", std::nullopt}));
    // The name in the front matter replaces the directory name ship-it.
    EXPECT_EQ(list[1].name, "ship");
    // Without front matter the directory gives the name and the text of the file gives the
    // description.
    EXPECT_EQ(list[2], (types::SlashCommand{"plan", "Plan", "Plans", "skill", "user", std::nullopt,
                                            std::nullopt}));
}

}  // namespace
