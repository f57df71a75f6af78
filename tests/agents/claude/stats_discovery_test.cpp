/*
 * Checks which transcript files count for a project's statistics and which sub-agent files belong
 * to one session. Each test builds a project directory of small transcripts, mixed with files that
 * are nested too deep, wrongly named or reached through links, and compares the paths found with
 * those expected. Discovery of a project can fail and so returns a result to test before use;
 * companions of a session come as a plain list that is empty when there is nothing to find. The
 * config directory in the environment points into the temporary directory, so SetUp must run
 * before any discovery.
 */
#include "agents/claude/stats_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/claude/scan.hpp"
#include "agents/claude/source.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> paths_of(const std::vector<types::SessionMeta>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.path);
    return out;
}

class ClaudeStatsDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("CLAUDE_CONFIG_DIR", home().native());
        fs::create_directories(project());
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path project() const { return home() / "projects" / "-w-proj"; }

    // The prompt goes into the JSON unescaped, so it must hold no quotes or backslashes. The
    // temporary stream closes at the end of its statement, so the file is complete when the path
    // is returned.
    fs::path session(const fs::path& path, const std::string& prompt) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << R"({"type":"user","cwd":"/w/proj","message":{"content":")" << prompt
                            << R"("},"timestamp":"2025-03-01T10:00:00.000Z"})"
                            << "\n";
        return path;
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
};

TEST_F(ClaudeStatsDiscovery, ProjectSessionsWithTheirSubAgents) {
    const fs::path a = session(project() / "a.jsonl", "main work");
    std::ofstream(project() / "b.txt") << "notes\n";
    const fs::path x = session(project() / "a" / "subagents" / "agent-x.jsonl", "side work");
    session(project() / "a" / "subagents" / "deeper" / "agent-y.jsonl", "too deep");
    std::ofstream(project() / "a" / "subagents" / "agent-x.txt") << "not a transcript\n";
    fs::create_symlink(a, project() / "a" / "subagents" / "agent-link.jsonl");
    fs::create_symlink(a, project() / "c.jsonl");
    fs::create_directories(project() / "d");
    // A linked "subagents" directory is not followed.
    fs::create_directories(project() / "e");
    fs::create_directory_symlink(project() / "a" / "subagents", project() / "e" / "subagents");
    // A directory named like a transcript is not one.
    fs::create_directories(project() / "f.jsonl");

    // Listing order decides: the sub-agents of "a" stand where "a" is listed.
    std::vector<std::string> expected;
    // A directory iterator has no specified order, so the expectation is read from the same
    // unchanged directory. The file "a.jsonl" and the directory "a" are separate entries, and
    // either may come first.
    for (const auto& entry : fs::directory_iterator(project())) {
        if (entry.path().filename() == "a.jsonl") expected.push_back(a.native());
        if (entry.path().filename() == "a") expected.push_back(x.native());
    }

    const agents::claude::ClaudeSource source;
    auto found = source.discover_stats_sessions("-w-proj");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(paths_of(*found), expected);
    ASSERT_EQ(found->size(), 2u);
    for (const auto& meta : *found) EXPECT_EQ(meta, agents::claude::scan(fs::path(meta.path)));
    // The session is at index 0 if its file was listed before the directory "a", otherwise its
    // agent is there and the session is at 1.
    const auto& main = found->at(expected[0] == a.native() ? 0 : 1);
    EXPECT_EQ(main.id, "a");
    EXPECT_EQ(main.title, "main work");
}

TEST_F(ClaudeStatsDiscovery, AgentsOfTheSessionsWorkflows) {
    const fs::path a = session(project() / "a.jsonl", "main work");
    const fs::path x = session(project() / "a" / "subagents" / "agent-x.jsonl", "side work");
    const fs::path run = project() / "a" / "subagents" / "workflows" / "wf_1c2d";
    const fs::path w = session(run / "agent-w1.jsonl", "review one part");
    // The run's journal is no transcript; nothing deeper, in a directory not named as a run,
    // or reached through a link counts.
    session(run / "journal.jsonl", "started");
    session(run / "deeper" / "agent-w2.jsonl", "too deep");
    session(project() / "a" / "subagents" / "workflows" / "wf.1" / "agent-w3.jsonl", "odd run");
    fs::create_symlink(w, run / "agent-w4.jsonl");
    fs::create_directory_symlink(run, run.parent_path() / "wf_link");
    const fs::path b = session(project() / "b.jsonl", "linked workflows");
    fs::create_directories(project() / "b" / "subagents");
    // Here "b" and its "subagents" are real and only "workflows" is a link, so the run's agent
    // must not turn up again under b.
    fs::create_directory_symlink(run.parent_path(), project() / "b" / "subagents" / "workflows");

    const agents::claude::ClaudeSource source;
    auto found = source.discover_stats_sessions("-w-proj");
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> paths = paths_of(*found);
    // Sorted, "a.jsonl" comes before "a/subagents/..." because '.' (0x2E) is less than '/' (0x2F);
    // the expected list relies on that.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{a.native(), x.native(), w.native(), b.native()}));
    for (const auto& meta : *found) {
        if (meta.path == w.native()) {
            // A workflow agent carries the id of the session that owns it, not one made from its
            // own name, agent-w1.
            EXPECT_EQ(meta.id, "a");
        }
    }
    // This list is compared unsorted: the session's direct agents come first, then those of its
    // workflows.
    EXPECT_EQ(paths_of(source.discover_session_companions(a.native())),
              (std::vector<std::string>{x.native(), w.native()}));
    EXPECT_TRUE(source.discover_session_companions(b.native()).empty());
}

TEST_F(ClaudeStatsDiscovery, EmptyMissingAndOutsideProjects) {
    auto empty = agents::claude::discover_stats_sessions("-w-proj");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    // A missing project is an error, while an empty one succeeds with no sessions, so a caller can
    // tell the two apart.
    auto missing = agents::claude::discover_stats_sessions("-w-gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read session directory: No such file or directory");

    // A key that leads out of the history root lists files the sandbox refuses.
    session(home() / "elsewhere" / "s.jsonl", "outside");
    // From "projects" this key resolves to home/elsewhere, which exists, so the result is an empty
    // success and not the read error above.
    auto outside = agents::claude::discover_stats_sessions("../elsewhere");
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_TRUE(outside->empty());
}

TEST_F(ClaudeStatsDiscovery, CompanionsOfOneSession) {
    const fs::path a = session(project() / "a.jsonl", "main work");
    const fs::path x = session(project() / "a" / "subagents" / "agent-x.jsonl", "side work");
    session(project() / "a" / "subagents" / "deeper" / "agent-y.jsonl", "too deep");
    const fs::path e = session(project() / "e.jsonl", "linked");
    fs::create_directories(project() / "e");
    fs::create_directory_symlink(project() / "a" / "subagents", project() / "e" / "subagents");
    // For g the session directory itself is the link, and the "subagents" inside it is real; for e
    // it is the other way round. Both must give nothing.
    const fs::path g = session(project() / "g.jsonl", "linked session directory");
    fs::create_directory_symlink(project() / "a", project() / "g");
    const fs::path plain = session(project() / "plain.jsonl", "alone");

    const agents::claude::ClaudeSource source;
    EXPECT_EQ(paths_of(source.discover_session_companions(a.native())),
              std::vector<std::string>{x.native()});
    EXPECT_TRUE(source.discover_session_companions(e.native()).empty());
    EXPECT_TRUE(source.discover_session_companions(g.native()).empty());
    EXPECT_TRUE(source.discover_session_companions(plain.native()).empty());
    // A session file that does not exist and an empty path are not errors here; they just have no
    // companions.
    EXPECT_TRUE(source.discover_session_companions((project() / "none.jsonl").native()).empty());
    EXPECT_TRUE(source.discover_session_companions("").empty());
}

}  // namespace
