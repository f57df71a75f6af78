#include "agents/claude/usage.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/session_budget.hpp"
#include "support/test_paths.hpp"
#include "transcript/postprocess.hpp"

namespace fs = std::filesystem;

namespace {

class ClaudeUsage : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("fw-usage-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    fs::path dir_;
};

std::string assistant(const std::string& id, int in, int out, int cw = 0, int cr = 0) {
    return R"({"type":"assistant","message":{"id":")" + id + R"(","usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) +
           R"(,"cache_creation_input_tokens":)" + std::to_string(cw) +
           R"(,"cache_read_input_tokens":)" + std::to_string(cr) + "}}}\n";
}

TEST_F(ClaudeUsage, SumsRecordsAndCountsEachReplyOnce) {
    const fs::path file = write(
        "s.jsonl",
        // One reply written as three lines: the one with the largest total counts.
        assistant("msg_1", 10, 1, 100, 1000) + assistant("msg_1", 10, 5, 100, 1000) +
            assistant("msg_1", 10, 3, 100, 1000) +
            // Two different replies with the same usage both count.
            assistant("msg_2", 10, 0) + assistant("msg_3", 10, 0) +
            // Records without an identity are added as they stand.
            R"({"type":"assistant","message":{"usage":{"input_tokens":4}}})"
            "\n"
            R"({"type":"assistant","message":{"usage":{"input_tokens":4}}})"
            "\n"
            // A top-level usage without "message".
            R"({"type":"x","usage":{"output_tokens":7,"input_tokens":-3,"cache_read_input_tokens":1.5}})"
            "\n"
            "not json at all usage\n"
            "\n"
            R"({"type":"user","message":{"content":"usage of nothing"}})");
    const auto s = agents::claude::usage_summary_of(file);
    EXPECT_EQ(s.input_tokens, 10u + 10 + 10 + 4 + 4);
    EXPECT_EQ(s.output_tokens, 5u + 7);
    EXPECT_EQ(s.cache_creation_input_tokens, 100u);
    EXPECT_EQ(s.cache_read_input_tokens, 1000u);
    EXPECT_EQ(s.cache_creation_1h_input_tokens, 0u);
    EXPECT_EQ(s.reasoning_output_tokens, 0u);
    EXPECT_EQ(s.total, 38u + 12 + 100 + 1000);
}

// The advisor's iterations count beside the reply's own usage, once per reply; the files of
// Claude Code 2.1 give their totals.
TEST_F(ClaudeUsage, AdvisorIterationsCountOncePerReply) {
    const fs::path shop =
        test_paths::fixtures() / "claude" / "v2_1" / "projects" / "-Users-ann-shop";
    struct Case {
        const char* file;
        std::uint64_t input, output, total;
    };
    const Case cases[] = {
        {"advice.jsonl", 10 + 300, 40 + 120, 770},
        {"advice-redacted.jsonl", 10 + 250, 40 + 90, 690},
        {"advice-failed.jsonl", 10, 40, 350},
        {"pdf.jsonl", 1210, 18, 1228},
        {"tool-search.jsonl", 13, 31, 674},
        {"workflow.jsonl", 16, 70, 946},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto s = agents::claude::usage_summary_of(shop / c.file);
        EXPECT_EQ(s.input_tokens, c.input);
        EXPECT_EQ(s.output_tokens, c.output);
        EXPECT_EQ(s.total, c.total);
    }
    // Iterations of other kinds, and entries that are no iteration, add nothing.
    const fs::path odd =
        write("odd.jsonl",
              R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":1,"iterations":[)"
              R"({"type":"message","input_tokens":1},{"type":"compaction","input_tokens":5},7,)"
              R"({"type":"advisor_message","output_tokens":2}]}}})"
              "\n");
    EXPECT_EQ(agents::claude::usage_summary_of(odd).total, 3u);
}

TEST_F(ClaudeUsage, EqualTotalsKeepTheLaterRecord) {
    const fs::path file = write("s.jsonl", assistant("m", 8, 2) + assistant("m", 2, 8));
    const auto s = agents::claude::usage_summary_of(file);
    EXPECT_EQ(s.input_tokens, 2u);
    EXPECT_EQ(s.output_tokens, 8u);
}

// Identities as long as a line makes them are told apart by their whole text: replies whose
// ids share all but their last byte count each, the lines of one reply once.
TEST_F(ClaudeUsage, LongIdentitiesCountEachReplyOnce) {
    const std::string shared(64 * 1024, 'i');
    std::string text;
    for (int n = 0; n < 100; ++n) {
        const std::string id = shared + std::to_string(n);
        text += assistant(id, 1, 1) + assistant(id, 1, 2);
    }
    const auto s = agents::claude::usage_summary_of(write("s.jsonl", text));
    EXPECT_EQ(s.input_tokens, 100u);
    EXPECT_EQ(s.output_tokens, 200u);
}

// Each distinct reply is kept, and charged to the session budget as a read's messages are: a
// file of more distinct replies than the budget holds is summed up to where it ends, the same
// every time; the lines of a reply kept already cost nothing more.
TEST_F(ClaudeUsage, DistinctRepliesAreChargedToTheSessionBudget) {
    std::string text;
    for (int n = 0; n < 3000; ++n) text += assistant("msg_" + std::to_string(n), 1, 0);
    text += assistant("msg_0", 1, 5);
    const fs::path file = write("s.jsonl", text);
    EXPECT_EQ(agents::claude::usage_summary_of(file).input_tokens, 3000u);
    EXPECT_EQ(agents::claude::usage_summary_of(file).output_tokens, 5u);
    // Room for a thousand replies of the 80 bytes each is charged.
    engine::SessionBudget::set_bytes_for_tests(80'000);
    const auto cut = agents::claude::usage_summary_of(file);
    const auto again = agents::claude::usage_summary_of(file);
    engine::SessionBudget::set_bytes_for_tests(0);
    EXPECT_EQ(cut.input_tokens, 1000u);
    EXPECT_EQ(cut, again);
    EXPECT_EQ(engine::SessionBudget::held(), 0u);
}

TEST_F(ClaudeUsage, DamagedBytesDoNotEndTheSums) {
    const fs::path file =
        write("s.jsonl", assistant("a", 1, 0) +
                             "{\"type\":\"assistant\",\"note\":\"\xff\xfe\",\"message\":{\"id\":"
                             "\"b\",\"usage\":{\"input_tokens\":2}}}\n" +
                             assistant("c", 4, 0));
    EXPECT_EQ(agents::claude::usage_summary_of(file).input_tokens, 7u);
}

TEST_F(ClaudeUsage, MissingFileIsAllZeros) {
    EXPECT_EQ(agents::claude::usage_summary_of(dir_ / "missing.jsonl"), types::UsageSummary{});
}

TEST_F(ClaudeUsage, PathsOutsideTheHistoryRootAreRefused) {
    const fs::path config = dir_ / "config";
    fs::create_directories(config / "projects" / "p");
    const fs::path inside = write("config/projects/p/s.jsonl", assistant("a", 3, 0));
    const fs::path outside = write("elsewhere.jsonl", assistant("a", 3, 0));
    ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
    const auto ok = agents::claude::usage_summary(inside.string());
    const auto refused = agents::claude::usage_summary(outside.string());
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->input_tokens, 3u);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

std::string user_line(const std::string& content_json) {
    return R"({"type":"user","message":{"role":"user","content":)" + content_json + "}}\n";
}

TEST_F(ClaudeUsage, LastPromptSkipsToolResultsAndBlankPrompts) {
    const fs::path file = write(
        "s.jsonl", user_line(R"("Fix the login page")") + assistant("a", 1, 1) +
                       user_line(R"([{"type":"tool_result","tool_use_id":"t","content":"ok"}])") +
                       user_line(R"("   ")") + assistant("b", 1, 1) + "\n\n");
    EXPECT_EQ(agents::claude::last_prompt_of(file), "Fix the login page");
}

TEST_F(ClaudeUsage, LastPromptJoinsNonBlankTextParts) {
    const fs::path file =
        write("s.jsonl", user_line(R"([{"type":"text","text":"a"},{"type":"text","text":"  "},)"
                                   R"({"type":"image"},{"type":"text","text":"b"}])"));
    EXPECT_EQ(agents::claude::last_prompt_of(file), transcript::truncate_subtitle("a\nb"));
}

TEST_F(ClaudeUsage, LastPromptOfFirstLineWithoutLineFeedAndOfNothing) {
    std::string only = user_line(R"("only line")");
    only.pop_back();
    EXPECT_EQ(agents::claude::last_prompt_of(write("one.jsonl", only)), "only line");
    EXPECT_EQ(agents::claude::last_prompt_of(write("empty.jsonl", "")), std::nullopt);
    EXPECT_EQ(agents::claude::last_prompt_of(write("none.jsonl", assistant("a", 1, 1))),
              std::nullopt);
    EXPECT_EQ(agents::claude::last_prompt_of(dir_ / "missing.jsonl"), std::nullopt);
    EXPECT_EQ(agents::claude::last_user_text(R"({"type":"user","message":{"content":"hi"}})"),
              "hi");
    EXPECT_EQ(agents::claude::last_user_text(R"({"type":"assistant","message":{"content":"hi"}})"),
              std::nullopt);
    EXPECT_EQ(agents::claude::last_user_text("not json"), std::nullopt);
}

TEST_F(ClaudeUsage, LastPromptAssemblesALineSpanningReadBlocks) {
    // 1.5 MiB prompt as the last line of a 3 MiB file: read in two blocks from the end.
    const std::string prompt = "start " + std::string(3 << 19, 'p') + " end";
    std::string bytes = user_line(R"("earlier")");
    while (bytes.size() < (3u << 19)) bytes += assistant("x", 1, 1);
    bytes += user_line("\"" + prompt + "\"");
    const fs::path file = write("big.jsonl", bytes);
    EXPECT_EQ(agents::claude::last_prompt_of(file), transcript::truncate_subtitle(prompt));
}

}  // namespace
