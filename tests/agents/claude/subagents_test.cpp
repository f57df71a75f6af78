/*
 * Checks when a sub-agent transcript may be opened from its parent. A read passes two gates, each
 * with its own error: the parent's messages must link the id, and the file found for it must prove
 * by its records that it is a sidechain of that agent and session. Most tests start from a parent
 * linking "a1" and "b-2", place a child that fails in one respect, and compare the error. A
 * line-based test reader supplies the links there, while the last two tests go through the Claude
 * reader and fixture homes.
 */
#include "agents/claude/subagents.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/source.hpp"
#include "watch/watch_test_support.hpp"

namespace fs = std::filesystem;
using agents::claude::kChildNotLinked;
using agents::claude::kChildNotVerified;
using watch_test::write_file;

namespace {

constexpr const char* kSession = "7d1f2a40-aaaa-4000-8000-000000000001";

// Makes the one record that proves a child: the session and agent ids and the sidechain flag are
// what the checks compare, so each refusal case changes one of them and leaves the others right.
std::string child_record(std::string_view session, std::string_view agent, bool sidechain,
                         std::string_view type = "user") {
    return nlohmann::json{{"type", type},
                          {"sessionId", session},
                          {"agentId", agent},
                          {"isSidechain", sidechain},
                          {"text", "sub-agent prompt"}}
               .dump() +
           "\n";
}

// Makes a parent of two lines, a prompt and a message whose childIds are the links. An id left out
// of the list gives kChildNotLinked, whatever its file holds.
std::string linking_parent(std::initializer_list<std::string> ids) {
    return watch_test::line("prompt") +
           nlohmann::json{{"text", "spawned"}, {"childIds", std::vector<std::string>(ids)}}.dump() +
           "\n";
}

// Holds one project with one session and its "subagents" directory. The parent's file name without
// ".jsonl", the directory beside it and the sessionId in child records must all be kSession, or
// valid children would be refused.
class SubagentTranscripts : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.path() / "home";
        project = home / ".claude" / "projects" / "-work-app";
        subagents = project / kSession / "subagents";
        fs::create_directories(subagents);
        parent = project / (std::string(kSession) + ".jsonl");
        write_file(parent, linking_parent({"a1", "b-2"}));
        ::setenv("FENNELWICK_TEST_HOME", home.c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    // This also clears the value that the linked-home test puts in place of the one from SetUp.
    void TearDown() override { ::unsetenv("FENNELWICK_TEST_HOME"); }

    agents::Result<types::SessionTranscript> read(const fs::path& parent_path,
                                                  std::string_view id) {
        return agents::claude::read_child_session(source, parent_path.string(), id);
    }

    watch_test::TempDir tmp;
    fs::path home, project, subagents, parent;
    // Takes the links from childIds, so these tests need no real Task calls in the parent.
    watch_test::LineSource source{std::make_shared<watch_test::Probe>()};
};

TEST_F(SubagentTranscripts, ReadsALinkedAndVerifiedChild) {
    const fs::path child = subagents / "agent-a1.jsonl";
    // A blank line, broken JSON and a summary come before the record that proves the child, so the
    // check must read past lines that are no conversation instead of judging the first one.
    write_file(child,
               "\n{broken\n"
               R"({"type":"summary","text":"not a turn"})"
               "\n" +
                   child_record(kSession, "a1", true) + watch_test::line("answer"));
    const auto t = read(parent, "a1");
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->schema_version, 1);
    EXPECT_EQ(t->agent, "claude");
    EXPECT_EQ(t->path, child.string());
    EXPECT_EQ(t->messages.size(), 3u);
    EXPECT_FALSE(t->watch_digest.has_value());
    EXPECT_FALSE(t->matched_message_count.has_value());
}

// Damaged text costs the characters it touches, as in the transcript: a line
// with ill-formed bytes or an unpaired surrogate escape is read repaired.
TEST_F(SubagentTranscripts, ReadsAChildWhoseFirstLinesAreDamaged) {
    const std::string record = child_record(kSession, "a1", true);
    std::string many;
    // 50,000 lines of three bytes put about 150 kB before the proof, so a check that read only a
    // short head of the file would fail here.
    for (int i = 0; i < 50'000; ++i) many += "{}\n";
    // Each entry is followed by an intact record when written. In the last one, cutting two
    // characters removes the closing brace and the newline, so the damaged "note" becomes a member
    // of the same object.
    const std::string damaged_first[] = {
        "\xff\xfe\n",
        // Records of no conversation, many of them, one naming a user only inside a member.
        many + R"({"type":"progress","data":{"type":"user","isSidechain":false}})"
               "\n",
        R"({"type":"summary","text":"cut \ud83d"})"
        "\n",
        record.substr(0, record.size() - 2) + R"(,"note":"\udc00\xff"})"
                                              "\n",
    };
    for (const std::string& first : damaged_first) {
        SCOPED_TRACE(first);
        write_file(subagents / "agent-a1.jsonl", first + record);
        const auto t = read(parent, "a1");
        ASSERT_TRUE(t.has_value()) << t.error();
    }
}

TEST_F(SubagentTranscripts, RefusesWhatTheParentDoesNotLinkOrTheFileDoesNotProve) {
    // The file itself would pass every check; only the missing link in the parent refuses it.
    write_file(subagents / "agent-zz.jsonl", child_record(kSession, "zz", true));
    EXPECT_EQ(read(parent, "zz").error(), kChildNotLinked);

    struct Case {
        const char* name;
        std::string content;
    };
    // All of these use "a1", which the parent does link, so the refusal comes from the file's
    // content alone. The assistant case shows that the sidechain flag is required whichever role
    // speaks first.
    const Case cases[] = {
        {"not a sidechain", child_record(kSession, "a1", false)},
        {"another session", child_record("other-session", "a1", true)},
        {"another agent", child_record(kSession, "b-2", true)},
        {"assistant first, not a sidechain", child_record(kSession, "a1", false, "assistant")},
        {"no conversational record", R"({"type":"summary"})"
                                     "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(subagents / "agent-a1.jsonl", c.content);
        EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);
    }
    // A linked child with no file gives the same error as one that fails the checks.
    fs::remove(subagents / "agent-a1.jsonl");
    EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);
}

TEST_F(SubagentTranscripts, RefusesAChildThatIsALink) {
    const fs::path real = tmp.path() / "elsewhere.jsonl";
    write_file(real, child_record(kSession, "a1", true));
    fs::create_symlink(real, subagents / "agent-a1.jsonl");
    EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);

    // A link to a proper transcript inside the same directory is refused too.
    fs::remove(subagents / "agent-a1.jsonl");
    // The target is named for b-2 but its record proves a1, so its content would pass and the link
    // is the only ground for refusal.
    write_file(subagents / "agent-b-2.jsonl", child_record(kSession, "a1", true));
    fs::create_symlink(subagents / "agent-b-2.jsonl", subagents / "agent-a1.jsonl");
    EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);
}

TEST_F(SubagentTranscripts, IdentityMustBeShortAndPlain) {
    // 128 characters is the longest id accepted and 129 is refused. Even the longer one makes a
    // file name of 6 + 129 + 6 = 141 characters, within the usual limit of 255, so it is the id
    // check that fails and not the file system.
    const std::string long_id(129, 'x');
    const std::string max_id(128, 'y');
    // All three ids are linked and get a matching file, which leaves the form of the id to decide.
    // The dot alone refuses "a.b".
    write_file(parent, linking_parent({long_id, max_id, "a.b"}));
    write_file(subagents / ("agent-" + long_id + ".jsonl"), child_record(kSession, long_id, true));
    write_file(subagents / ("agent-" + max_id + ".jsonl"), child_record(kSession, max_id, true));
    write_file(subagents / "agent-a.b.jsonl", child_record(kSession, "a.b", true));
    EXPECT_EQ(read(parent, long_id).error(), kChildNotVerified);
    EXPECT_EQ(read(parent, "a.b").error(), kChildNotVerified);
    EXPECT_TRUE(read(parent, max_id).has_value());
}

TEST_F(SubagentTranscripts, AChildFindsItsOwnChildrenBesideIt) {
    const fs::path child = subagents / "agent-a1.jsonl";
    // The child starts with its own proof and then links g1, so one file serves as child and as
    // parent. The grandchild lies in the same directory and names the top session, not the child.
    write_file(child, child_record(kSession, "a1", true) + linking_parent({"g1"}));
    const fs::path grandchild = subagents / "agent-g1.jsonl";
    write_file(grandchild, child_record(kSession, "g1", true));
    const auto t = read(child, "g1");
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->path, grandchild.string());

    // A file in "subagents" that is not named as an agent's is no parent.
    const fs::path odd = subagents / "notes.jsonl";
    // The link and the grandchild's file are both good here, so only the parent's name can be the
    // reason.
    write_file(odd, linking_parent({"g1"}));
    EXPECT_EQ(read(odd, "g1").error(), kChildNotVerified);
}

TEST_F(SubagentTranscripts, AWorkflowsAgentIsCheckedAsStrictly) {
    // No agent-a1.jsonl lies directly in "subagents", so the child can only be found inside the
    // run's directory.
    const fs::path run = subagents / "workflows" / "wf_9a";
    fs::create_directories(run);
    write_file(run / "agent-a1.jsonl", child_record(kSession, "a1", true));
    const auto t = read(parent, "a1");
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->path, (run / "agent-a1.jsonl").string());

    write_file(run / "agent-a1.jsonl", child_record("other-session", "a1", true));
    EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);
    write_file(run / "agent-a1.jsonl", child_record(kSession, "a1", false));
    EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);

    // A run, or the workflows, reached through a link are not followed.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere / "wf_9a");
    write_file(elsewhere / "wf_9a" / "agent-a1.jsonl", child_record(kSession, "a1", true));
    // The real directory has to go before a link can take its name. The file behind the link is
    // valid, so following it would succeed.
    fs::remove_all(run);
    fs::create_directory_symlink(elsewhere / "wf_9a", run);
    EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);
    // remove_all deletes the link wf_9a without following it, so the transcript in "elsewhere"
    // survives and the next check again has a valid file behind a link.
    fs::remove_all(subagents / "workflows");
    fs::create_directory_symlink(elsewhere, subagents / "workflows");
    EXPECT_EQ(read(parent, "a1").error(), kChildNotVerified);
}

TEST_F(SubagentTranscripts, ParentThroughALinkedHomeGivesTheCanonicalChildPath) {
    const fs::path link = tmp.path() / "home-link";
    fs::create_directory_symlink(home, link);
    ::setenv("FENNELWICK_TEST_HOME", link.c_str(), 1);
    write_file(subagents / "agent-a1.jsonl", child_record(kSession, "a1", true));
    // The parent is given through the link, yet the returned path must be the one under the real
    // home. Links above the history root are thus resolved, unlike links in place of a child or a
    // run.
    const fs::path linked_parent =
        link / ".claude" / "projects" / "-work-app" / (std::string(kSession) + ".jsonl");
    const auto t = read(linked_parent, "a1");
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->path, (subagents / "agent-a1.jsonl").string());
}

TEST_F(SubagentTranscripts, ParentOutsideTheLayoutOrUnreadable) {
    // This parent is one directory deeper than a project's sessions, so it is refused although it
    // links "a1".
    const fs::path deep = project / "nested" / "s.jsonl";
    fs::create_directories(deep.parent_path());
    write_file(deep, linking_parent({"a1"}));
    write_file(project / "nested" / "s" / "subagents" / "agent-a1.jsonl",
               child_record("s", "a1", true));
    EXPECT_EQ(read(deep, "a1").error(), kChildNotVerified);

    // The file name and the link are right here, but the parent lies outside the configured home.
    const fs::path outside = tmp.path() / "outside" / (std::string(kSession) + ".jsonl");
    fs::create_directories(outside.parent_path());
    write_file(outside, linking_parent({"a1"}));
    EXPECT_EQ(read(outside, "a1").error(), kChildNotVerified);

    // A parent missing from a proper place gives an open error with its path, not a refusal, so
    // the two causes stay distinct.
    EXPECT_EQ(read(project / "missing.jsonl", "a1").error(),
              "Failed to open session: " + (project / "missing.jsonl").string());
}

// The Claude reader links the sub-agent from the tool result of its Task call.
TEST(SubagentTranscriptsOfClaudeHistory, TheSourceOpensTheLinkedSubAgent) {
    claude_test::ClaudeHome home;
    const agents::claude::ClaudeSource source;
    const fs::path parent = home.session("-Users-ann-proj", "sess-main.jsonl");
    const auto t = source.read_child_session(parent.string(), "abc123");
    ASSERT_TRUE(t.has_value()) << t.error();
    // The expected path starts from the canonical project directory because the reader returns
    // resolved paths, and a temporary directory may itself be reached through a link.
    EXPECT_EQ(t->path, (fs::canonical(home.project("-Users-ann-proj")) / "sess-main" / "subagents" /
                        "agent-abc123.jsonl")
                           .string());
    ASSERT_EQ(t->messages.size(), 2u);
    EXPECT_EQ(t->messages[1].blocks.at(0).text, "All 12 tests pass.");
    EXPECT_TRUE(t->messages[0].sidechain);

    // An id that no call in the parent mentions is refused with the same error as with the test
    // reader.
    EXPECT_EQ(source.read_child_session(parent.string(), "zzz").error(), kChildNotLinked);
}

// The Claude reader links a workflow's agents from the result of its Workflow call.
TEST(SubagentTranscriptsOfClaudeHistory, TheSourceOpensAWorkflowsAgent) {
    claude_test::ClaudeHome home("v2_1");
    const agents::claude::ClaudeSource source;
    const fs::path parent = home.session("-Users-ann-shop", "workflow.jsonl");
    const auto t = source.read_child_session(parent.string(), "a7d2b5e8c1f0936a4");
    ASSERT_TRUE(t.has_value()) << t.error();
    // The parent gives only the agent's id; the result must name the run directory in which its
    // file was found.
    EXPECT_EQ(t->path, (fs::canonical(home.project("-Users-ann-shop")) / "workflow" / "subagents" /
                        "workflows" / "wf_5c1e9a07-3b2" / "agent-a7d2b5e8c1f0936a4.jsonl")
                           .string());
    ASSERT_EQ(t->messages.size(), 2u);
    EXPECT_EQ(t->messages[1].blocks.at(0).text, "Checkout misses a null check.");
}

}  // namespace
