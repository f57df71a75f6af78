// The search and the per-row session answers over a real Claude Code home.

#include <gtest/gtest.h>

#include <fstream>

#include "agents/caches.hpp"
#include "agents/claude/claude_home.hpp"
#include "agents/search.hpp"

namespace {

namespace fs = std::filesystem;

std::string line(const std::string& type, const std::string& uuid, const std::string& content) {
    return R"({"type":")" + type + R"(","uuid":")" + uuid +
           R"(","timestamp":"2026-01-02T10:00:00Z","cwd":"/work/demo","message":{"role":")" + type +
           R"(","content":)" + content + "}}\n";
}

class ClaudeSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        agents::test_seam::forget_caches();
        const fs::path dir = home_.project("-work-demo");
        fs::create_directories(dir);
        quoted_ = (dir / "quoted.jsonl").string();
        std::ofstream(quoted_) << R"({"type":"custom-title","customTitle":"Quoted"})"
                               << "\n"
                               << line("user", "q1", R"("Please wrap \"Zebra\" in quotes")")
                               << line("assistant", "q2", R"([{"type":"text","text":"Done"}])");
        plain_ = (dir / "plain.jsonl").string();
        std::ofstream(plain_)
            << line("user", "p1", R"("unrelated zebra-free prompt")")
            << R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":5,"output_tokens":2}}})"
            << "\n"
            << R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":5,"output_tokens":9}}})"
            << "\n";
    }
    void TearDown() override { agents::test_seam::forget_caches(); }

    agents::Result<std::vector<types::SearchHit>> run(std::string_view q) {
        gen_.store(1);
        return agents::search(source_, q, std::string_view("-work-demo"),
                              agents::SearchScope::keyword, gen_, 1);
    }

    claude_test::ClaudeHome home_;
    std::shared_ptr<const agents::SessionSource> source_{agents::source("claude").value()};
    std::atomic<std::uint64_t> gen_{0};
    std::string quoted_, plain_;
};

TEST_F(ClaudeSearch, FindsPromptTextHoldingQuotesAndCachesIt) {
    auto hits = run("\"zebra\" in");
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].session.path, quoted_);
    EXPECT_EQ((*hits)[0].matched_field, "text");
    EXPECT_EQ((*hits)[0].snippet, "Please wrap \"Zebra\" in quotes");
    EXPECT_EQ((*hits)[0].match_msg_uuid, "q1");
    EXPECT_TRUE(agents::test_seam::user_text_contains(quoted_));
    EXPECT_TRUE(run("no such words anywhere")->empty());
}

// A query without ASCII letters still folds case in the file pre-test of a session whose
// texts are not cached yet, and a prompt cut inside an emoji ("\ud83d" alone) is found
// with the damaged character read as U+FFFD.
TEST_F(ClaudeSearch, FoldsNonAsciiQueriesAndReadsCutEmoji) {
    const std::string cut = (home_.project("-work-demo") / "cut.jsonl").string();
    // A title of its own, so that the prompt is found as text, not as the title.
    std::ofstream(cut) << R"({"type":"custom-title","customTitle":"Cut"})"
                       << "\n"
                       << line("user", "c1", R"("Привет, мир \ud83d")");
    auto hits = run("привет");
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].session.path, cut);
    EXPECT_EQ((*hits)[0].matched_field, "text");
    EXPECT_EQ((*hits)[0].match_msg_uuid, "c1");
    EXPECT_EQ((*hits)[0].snippet, "Привет, мир \xef\xbf\xbd");
}

TEST_F(ClaudeSearch, SessionUsageAndLastPromptThroughTheSource) {
    const auto usage = agents::session_usage(*source_, plain_);
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->input_tokens, 5u);
    EXPECT_EQ(usage->output_tokens, 9u);
    EXPECT_EQ(usage->total, 14u);
    EXPECT_EQ(source_->last_prompt(quoted_).value(), "Please wrap \"Zebra\" in quotes");
    EXPECT_FALSE(source_->usage_summary("/etc/passwd.jsonl"));
}

// A slash command that is not the session's first prompt, in the shape Claude Code writes
// it: found by the command as typed and by the text it records, and shown as typed.
TEST_F(ClaudeSearch, FindsSlashCommandsAsTypedAndShowsThemSo) {
    const std::string path = (home_.project("-work-demo") / "slash.jsonl").string();
    std::ofstream(path)
        << R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/work/demo",)"
           R"("sessionId":"slash","version":"2.0.14","gitBranch":"main","type":"user","message":)"
           R"({"role":"user","content":"Plan a TODO app"},"uuid":"c1","timestamp":"2026-01-02T10:00:00.000Z"})"
        << "\n"
        << R"({"parentUuid":"c1","isSidechain":false,"userType":"external","cwd":"/work/demo",)"
           R"("sessionId":"slash","version":"2.0.14","gitBranch":"main","type":"assistant","message":)"
           R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":)"
           R"([{"type":"text","text":"Planned."}],"stop_reason":"end_turn","usage":{"input_tokens":10,)"
           R"("output_tokens":12,"cache_creation_input_tokens":42,"cache_read_input_tokens":0}},)"
           R"("requestId":"req_1","uuid":"a1","timestamp":"2026-01-02T10:00:04.000Z"})"
        << "\n"
        << R"({"parentUuid":"a1","isSidechain":false,"userType":"external","cwd":"/work/demo",)"
           R"("sessionId":"slash","version":"2.0.14","gitBranch":"main","type":"user","message":)"
           R"({"role":"user","content":"<command-message>orchestrator is running…</command-message>\n)"
           R"(<command-name>/orchestrator</command-name>\n<command-args>add tests</command-args>"},)"
           R"("uuid":"c2","timestamp":"2026-01-02T10:01:00.000Z"})"
        << "\n";
    const std::pair<std::string_view, bool> cases[] = {
        {"/orchestrator add tests", true},  // as the transcript shows it
        {"orchestrator add", true},
        {"orchestrator is running", true},  // as recorded
        {"add tests", true},
        {"/orchestrator add nothing", false},
        {"command-args>add", true},  // the recorded markup is searched, as before
    };
    // The first round reads the file for every query; the second finds its texts in the
    // cache that the first round's last read filled.
    for (const bool cached : {false, true}) {
        for (const auto& [q, found] : cases) {
            if (!cached) agents::test_seam::forget_caches();
            auto hits = run(q);
            ASSERT_TRUE(hits) << hits.error();
            ASSERT_EQ(hits->size(), found ? 1u : 0u) << q << (cached ? " (cached)" : "");
            if (!found) continue;
            EXPECT_EQ((*hits)[0].session.path, path) << q;
            EXPECT_EQ((*hits)[0].match_msg_uuid, "c2") << q;
            EXPECT_EQ((*hits)[0].snippet, "/orchestrator add tests") << q;
        }
        EXPECT_TRUE(agents::test_seam::user_text_contains(path));
    }
}

}  // namespace
