// Sub-agent transcripts as Claude Code 2.0.x kept them: agent-<id>.jsonl beside the session
// file in the project directory (tests/fixtures/claude/v2_0 holds a session of 2.0.46 with the
// sub-agent of its Task call and a warm-up sub-agent that no call links).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/caches.hpp"
#include "agents/claude/claude_home.hpp"
#include "agents/claude/layout.hpp"
#include "agents/claude/scan.hpp"
#include "agents/claude/source.hpp"
#include "agents/claude/stats_discovery.hpp"
#include "agents/claude/subagents.hpp"
#include "agents/search.hpp"
#include "stats/stream.hpp"

namespace subagents_beside {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProject = "-Users-ann-legacy";
constexpr const char* kSession = "3c1d9a52-6e0b-4f7a-9d21-8b5e2f4a7c10";
constexpr const char* kChild = "5f1c2a9e";
constexpr const char* kWarmup = "0d3e7b41";

std::string sidechain(std::string_view session, std::string_view agent, bool side = true) {
    return nlohmann::json{{"parentUuid", nullptr},
                          {"isSidechain", side},
                          {"sessionId", session},
                          {"agentId", agent},
                          {"type", "user"},
                          {"message", {{"role", "user"}, {"content", "do it"}}},
                          {"uuid", std::string(agent) + "-u1"},
                          {"timestamp", "2025-11-20T09:20:00.000Z"}}
               .dump() +
           "\n";
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> listed_names(const fs::path& root) {
    auto page = agents::claude::list_sessions_in(root, kProject, 0, 100);
    EXPECT_TRUE(page) << page.error();
    std::vector<std::string> names;
    if (page) {
        for (const auto& s : page->sessions) names.push_back(s.file_name);
        EXPECT_EQ(page->total, names.size());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SubagentsBeside : public ::testing::Test {
  protected:
    void SetUp() override { agents::claude::clear_scan_cache(); }
    claude_test::ClaudeHome home{"v2_0"};
    fs::path project = home.project(kProject);
    fs::path parent = project / (std::string(kSession) + ".jsonl");
};

TEST_F(SubagentsBeside, TheParentsLinkOpensTheChildBesideIt) {
    const agents::claude::ClaudeSource source;
    const auto parent_msgs = source.read_session(parent.string());
    ASSERT_TRUE(parent_msgs) << parent_msgs.error();
    std::vector<std::string> linked;
    for (const auto& m : *parent_msgs)
        for (const auto& b : m.blocks)
            linked.insert(linked.end(), b.child_thread_ids.begin(), b.child_thread_ids.end());
    EXPECT_EQ(linked, std::vector<std::string>{kChild});

    const auto t = source.read_child_session(parent.string(), kChild);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->path, (fs::canonical(project) / "agent-5f1c2a9e.jsonl").string());
    ASSERT_EQ(t->messages.size(), 4u);
    EXPECT_TRUE(t->messages[0].sidechain);
    EXPECT_EQ(t->messages[3].blocks.at(0).text,
              "The retry limit is set in src/net/client.ts line 42 (MAX_RETRIES = 5).");
    // The warm-up sub-agent is the session's too, but no call of the parent links it.
    EXPECT_EQ(source.read_child_session(parent.string(), kWarmup).error(),
              agents::claude::kChildNotLinked);

    // Read from beside its session or from a "subagents" directory, a child is the same
    // transcript: its prompt starts its turn alike.
    fs::create_directories(project / kSession / "subagents");
    fs::rename(project / "agent-5f1c2a9e.jsonl",
               project / kSession / "subagents" / "agent-5f1c2a9e.jsonl");
    const auto nested = source.read_child_session(parent.string(), kChild);
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_EQ(nested->messages.size(), t->messages.size());
    for (std::size_t i = 0; i < t->messages.size(); ++i) {
        EXPECT_EQ(nested->messages[i].turn_id, t->messages[i].turn_id) << i;
        EXPECT_EQ(nested->messages[i].blocks, t->messages[i].blocks) << i;
    }
    EXPECT_TRUE(t->messages[0].turn_id.has_value());
}

// Beside its session a child is verified as in a "subagents" directory: its own agent, the
// parent's session, a sidechain, no link.
TEST_F(SubagentsBeside, AChildBesideItsSessionMustProveItself) {
    const agents::claude::ClaudeSource source;
    const fs::path child = project / "agent-5f1c2a9e.jsonl";
    for (const std::string& content :
         {sidechain("another-session", kChild), sidechain(kSession, "ffff0000"),
          sidechain(kSession, kChild, false)}) {
        write(child, content);
        EXPECT_EQ(source.read_child_session(parent.string(), kChild).error(),
                  agents::claude::kChildNotVerified)
            << content;
    }
    const fs::path elsewhere = home.root() / "elsewhere.jsonl";
    write(elsewhere, sidechain(kSession, kChild));
    fs::remove(child);
    fs::create_symlink(elsewhere, child);
    EXPECT_EQ(source.read_child_session(parent.string(), kChild).error(),
              agents::claude::kChildNotVerified);

    // A child beside its session is a parent too: its own children name that session.
    fs::remove(child);
    write(
        child,
        sidechain(kSession, kChild) +
            R"({"parentUuid":"5f1c2a9e-u1","isSidechain":true,"sessionId":")" + kSession +
            R"(","agentId":"5f1c2a9e","type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_g","name":"Task","input":{"prompt":"x"}}]},"uuid":"c-a1","timestamp":"2025-11-20T09:20:01.000Z"})"
            "\n"
            R"({"parentUuid":"c-a1","isSidechain":true,"sessionId":")" +
            kSession +
            R"(","agentId":"5f1c2a9e","type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_g","content":"ok"}]},"toolUseResult":{"status":"completed","agentId":"9a9a9a9a"},"uuid":"c-u2","timestamp":"2025-11-20T09:20:02.000Z"})"
            "\n");
    write(project / "agent-9a9a9a9a.jsonl", sidechain(kSession, "9a9a9a9a"));
    const auto grandchild = source.read_child_session(child.string(), "9a9a9a9a");
    ASSERT_TRUE(grandchild) << grandchild.error();
    EXPECT_EQ(grandchild->path, (fs::canonical(project) / "agent-9a9a9a9a.jsonl").string());
}

// The listing shows sessions: a child beside its session opens from it. A file is hidden only
// when its session's own file is there to open it from and is no child itself.
TEST_F(SubagentsBeside, TheListingLeavesOutChildrenOfSessionsBesideThem) {
    const fs::path root = home.projects();
    EXPECT_EQ(listed_names(root), std::vector<std::string>{std::string(kSession) + ".jsonl"});
    auto projects = agents::claude::list_projects_in(root);
    ASSERT_TRUE(projects) << projects.error();
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ((*projects)[0].session_count, 1u);
    EXPECT_EQ((*projects)[0].display_path, "/Users/ann/legacy");

    write(project / "agent-orphan01.jsonl", sidechain("gone-session", "orphan01"));
    write(project / "agent-notside.jsonl", sidechain(kSession, "notside", false));
    write(project / "agent-misnamed.jsonl", sidechain(kSession, "other"));
    // Two files that name each other as their session: neither hides behind the other.
    write(project / "agent-aa.jsonl", sidechain("agent-bb", "aa"));
    write(project / "agent-bb.jsonl", sidechain("agent-aa", "bb"));
    // A session id that is no file name finds no file.
    write(project / "agent-up.jsonl",
          sidechain("../" + std::string(kProject) + "/" + kSession, "up"));
    EXPECT_EQ(
        listed_names(root),
        (std::vector<std::string>{std::string(kSession) + ".jsonl", "agent-aa.jsonl",
                                  "agent-bb.jsonl", "agent-misnamed.jsonl", "agent-notside.jsonl",
                                  "agent-orphan01.jsonl", "agent-up.jsonl"}));
    projects = agents::claude::list_projects_in(root);
    ASSERT_TRUE(projects);
    EXPECT_EQ((*projects)[0].session_count, 7u);

    // Once its session is gone, a child is listed rather than lost.
    fs::remove(parent);
    EXPECT_EQ(listed_names(root).size(), 8u);
}

// Every file counts once: the home's statistics read the session and both of its sub-agents,
// and the session's own statistics read the same three.
TEST_F(SubagentsBeside, StatisticsAndSearchCountEachFileOnce) {
    auto discovered = agents::claude::discover_stats_sessions(kProject);
    ASSERT_TRUE(discovered) << discovered.error();
    std::vector<std::string> files;
    for (const auto& m : *discovered) files.push_back(m.file_name);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{std::string(kSession) + ".jsonl",
                                               "agent-0d3e7b41.jsonl", "agent-5f1c2a9e.jsonl"}));

    std::vector<std::string> companions;
    for (const auto& m : agents::claude::discover_session_companions(parent.string()))
        companions.push_back(m.file_name);
    std::sort(companions.begin(), companions.end());
    EXPECT_EQ(companions,
              (std::vector<std::string>{"agent-0d3e7b41.jsonl", "agent-5f1c2a9e.jsonl"}));

    const auto keep = [] { return true; };
    const auto quiet = [](const stats::stream::Scan&, std::uint64_t, std::uint64_t) {};
    auto all = stats::stream::scan("claude", "all", keep, quiet);
    ASSERT_TRUE(all) << all.error();
    auto one = stats::stream::scan("session:claude:" + parent.string(), "all", keep, quiet);
    ASSERT_TRUE(one) << one.error();
    const auto whole = all->aggregator.snapshot("claude");
    const auto session = one->aggregator.snapshot("session");
    EXPECT_EQ(whole.session_count, 3u);
    EXPECT_EQ(whole.call_count, 5u);  // two of the session, two of its task, one warm-up
    EXPECT_EQ(session.session_count, whole.session_count);
    EXPECT_EQ(session.call_count, whole.call_count);
    EXPECT_EQ(session.usage, whole.usage);

    // The search looks at sessions as the listing shows them: the task's prompt and the
    // warm-up are no sessions of their own.
    agents::test_seam::forget_caches();
    std::shared_ptr<const agents::SessionSource> source = agents::source("claude").value();
    std::atomic<std::uint64_t> generation{1};
    for (const char* query : {"retry limit", "warmup", "search the repository"}) {
        auto hits =
            agents::search(source, query, std::nullopt, agents::SearchScope::all, generation, 1);
        ASSERT_TRUE(hits) << hits.error();
        for (const auto& hit : *hits) EXPECT_EQ(hit.session.path, parent.string()) << query;
        EXPECT_EQ(hits->size(), std::string_view(query) == "retry limit" ? 1u : 0u) << query;
    }
    agents::test_seam::forget_caches();
}

}  // namespace
}  // namespace subagents_beside
