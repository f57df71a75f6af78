/*
 * Exercises the checks between a path or project key given as text and the history file that is
 * finally read. The fixture builds a real directory tree with links and points the environment at
 * it, so the outcomes come from the file system and not from mocks. Validation turns text into an
 * approved path inside the agent's root, and open_approved then opens that path and must notice if
 * it has changed since. Tests that need another root change CLAUDE_CONFIG_DIR before they
 * validate.
 */
#include "history/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/roots.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// The tests compare whole messages, so a refusal for the wrong reason fails as well. A changed
// wording in the history code has to be changed here too.
const std::string kOutside = "Session is outside this agent's history root";
const std::string kInvalidPath = "Invalid history path";
const std::string kNotPersisted = "Only persisted session history can be read";
const std::string kBadIdentity = "Invalid Codex history identity";
const std::string kUnknownAgentMessage = "R7 supports Codex and Claude Code history only";
const std::string kNotFound = "Cannot read session: No such file or directory";

// Creates missing parent directories and replaces existing content. The default content is three
// bytes long, which OpenApprovedReadsOnlyRegularFiles counts on when it reads s.jsonl back.
void touch(const fs::path& p, const std::string& bytes = "{}\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A home with both agents' roots, files inside and outside them, and links across.
//   T/claude/projects   the Claude root (CLAUDE_CONFIG_DIR=T/claude)
//   T/codex             the Codex root (CODEX_HOME)
//   T/outside           a directory no root covers
class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.unset("FENNELWICK_DATA_DIR");
        // This directory is never created. Both agents have their own variable set below, so no
        // expected path lies under it.
        env_.set("FENNELWICK_TEST_HOME", (t() / "home").string());
        env_.set("CLAUDE_CONFIG_DIR", (t() / "claude").string());
        env_.set("CODEX_HOME", (t() / "codex").string());

        touch(claude_root() / "p1" / "s.jsonl");
        touch(claude_root() / "p1" / ".jsonl");
        touch(claude_root() / "p1" / "s.jsonl.zst");
        touch(claude_root() / "p1" / "s.txt");
        // `projects2` begins with the same characters as the root `projects`. A containment test
        // on plain string prefixes would accept it; one on whole path components does not.
        touch(t() / "claude" / "projects2" / "x.jsonl");
        touch(t() / "outside" / "secret.jsonl");
        touch(t() / "outside" / "t.jsonl.zst");
        touch(t() / "outside" / "u.jsonl");
        // Three ways out through links: a file link, a directory link directly under the root, and
        // a directory link inside a project. Their text lies wholly under the root, so only
        // resolving them shows that the target is outside.
        fs::create_symlink(t() / "outside" / "secret.jsonl", claude_root() / "p1" / "link.jsonl");
        fs::create_symlink(t() / "outside", claude_root() / "dirlink");
        fs::create_symlink(t() / "outside", claude_root() / "p1" / "up");

        touch(t() / "codex" / "sessions" / "r.jsonl");
        // Each of these two exists in one form only, so a request for the other form has to find
        // its twin: only-zst.jsonl leads to only-zst.jsonl.zst, and only-plain.jsonl.zst leads to
        // only-plain.jsonl.
        touch(t() / "codex" / "sessions" / "only-zst.jsonl.zst");
        touch(t() / "codex" / "sessions" / "only-plain.jsonl");
        touch(t() / "codex" / "notes" / "a.jsonl");
        // Twins that resolve outside: the requested name is missing, its sibling is a link.
        fs::create_symlink(t() / "outside" / "t.jsonl.zst",
                           t() / "codex" / "sessions" / "t.jsonl.zst");
        fs::create_symlink(t() / "outside" / "u.jsonl", t() / "codex" / "sessions" / "u.jsonl");
    }

    const fs::path& t() const { return tmp_.path(); }
    fs::path claude_root() const { return t() / "claude" / "projects"; }

    // "@" stands for the temporary directory.
    std::string at(std::string_view pattern) const {
        // Goes byte by byte and replaces each "@", so a pattern cannot hold a literal one. Other
        // bytes pass unchanged, including NUL and invalid UTF-8, which some cases depend on.
        std::string out;
        for (const char c : pattern) {
            if (c == '@') {
                out += t().string();
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so env_ goes first, while the directories its
    // variables name are still there.
    TempDir tmp_;
    ScopedEnv env_;
};

// One input that has to be refused, with the exact error expected; `what` labels the case when it
// fails.
struct Attack {
    const char* what;
    std::string agent;
    // A std::string and not a C string: the case with a NUL inside the name would otherwise end at
    // s.txt and be refused for its extension, not for the NUL.
    std::string path;
    std::string error;
};

// The expected errors also fix how ".." is resolved: by the file system and not by folding the
// text. p1/s.jsonl/.. fails with "Not a directory" because s.jsonl is a file, although folding
// would simply drop both parts. In p1/up/../secret.jsonl the ".." leaves the link's target,
// outside, and so arrives at the temporary directory, which holds no secret.jsonl.
TEST_F(Sandbox, RefusesEveryAttack) {
    // One character over the limit; ApprovesTheCanonicalPath covers the longest accepted identity,
    // 128 characters.
    const std::string long_id(129, 'a');
    const std::vector<Attack> attacks = {
        // ".." in every position.
        {"dotdot out of the root", "claude", "@/claude/projects/../../outside/secret.jsonl",
         kOutside},
        {"dotdot from a project", "claude", "@/claude/projects/p1/../../../outside/secret.jsonl",
         kOutside},
        {"dotdot into the sibling root", "claude", "@/claude/projects/p1/../../projects2/x.jsonl",
         kOutside},
        {"dotdot as last component", "claude", "@/claude/projects/..", kInvalidPath},
        {"dotdot after a project", "claude", "@/claude/projects/p1/..", kInvalidPath},
        {"bare dotdot", "claude", "..", kInvalidPath},
        {"dotdot after a file", "claude",
         "@/claude/projects/p1/s.jsonl/../../../outside/secret.jsonl",
         "Cannot read session: Not a directory"},
        {"dotdot through a linked dir", "claude", "@/claude/projects/p1/up/../secret.jsonl",
         kNotFound},
        {"codex dotdot out of the home", "codex", "@/codex/../outside/secret.jsonl", kOutside},
        {"codex dotdot out of sessions", "codex", "@/codex/sessions/../../outside/u.jsonl",
         kOutside},
        // Links out of the root.
        {"file link out", "claude", "@/claude/projects/p1/link.jsonl", kOutside},
        {"directory link out", "claude", "@/claude/projects/dirlink/secret.jsonl", kOutside},
        {"link in a project out", "claude", "@/claude/projects/p1/up/secret.jsonl", kOutside},
        // A sibling root sharing the prefix.
        {"prefix sibling", "claude", "@/claude/projects2/x.jsonl", kOutside},
        // Names that are no persisted history.
        {"empty path", "claude", "", kInvalidPath},
        {"root only", "claude", "/", kInvalidPath},
        {"trailing separator on a file", "claude", "@/claude/projects/p1/s.jsonl/",
         "Cannot read session: Not a directory"},
        {"compressed twin for claude", "claude", "@/claude/projects/p1/s.jsonl.zst", kNotPersisted},
        {"upper-case extension", "claude", "@/claude/projects/p1/S.JSONL", kNotPersisted},
        {"gzip twin", "codex", "@/codex/sessions/r.jsonl.gz", kNotPersisted},
        {"plain text file", "claude", "@/claude/projects/p1/s.txt", kNotPersisted},
        {"identity for claude", "claude", "codex://abc", kNotPersisted},
        {"NUL inside the name", "claude",
         std::string("@/claude/projects/p1/s.txt") + '\0' + ".jsonl",
         "Cannot read session: file name contained an unexpected NUL byte"},
        // Names that are not UTF-8.
        {"invalid byte", "claude", "@/claude/projects/p1/\xff.jsonl", kInvalidPath},
        {"overlong dot", "claude", "@/claude/projects/p1/\xc0\xae.jsonl", kInvalidPath},
        {"lone surrogate", "codex", "@/codex/\xed\xa0\x80.jsonl", kInvalidPath},
        // Codex thread identities.
        {"identity of 0 characters", "codex", "codex://", kBadIdentity},
        {"identity of 129 characters", "codex", "codex://" + long_id, kBadIdentity},
        {"identity with a full stop", "codex", "codex://abc.def", kBadIdentity},
        {"identity with a path", "codex", "codex://../../etc/passwd", kBadIdentity},
        {"identity with a slash", "codex", "codex://abc/def", kBadIdentity},
        {"identity with a space", "codex", "codex://abc def", kBadIdentity},
        {"identity with a non-ASCII letter", "codex", "codex://\xc3\xa9t\xc3\xa9", kBadIdentity},
        // Twins resolved out of the root.
        {"plain name whose .zst twin links out", "codex", "@/codex/sessions/t.jsonl", kOutside},
        {"compressed name whose plain twin links out", "codex", "@/codex/sessions/u.jsonl.zst",
         kOutside},
        {"neither twin exists", "codex", "@/codex/sessions/none.jsonl", kNotFound},
        // Unknown agents.
        {"capitalised agent", "Claude", "@/claude/projects/p1/s.jsonl", kUnknownAgentMessage},
        {"other agent", "pi", "@/claude/projects/p1/s.jsonl", kUnknownAgentMessage},
    };
    // Keeps the table from shrinking unnoticed, since the loop below would pass on an empty one.
    ASSERT_GE(attacks.size(), 30u);
    for (const Attack& a : attacks) {
        const auto r = history::validate_history_path(a.agent, at(a.path));
        // Stops at the first approval, since r holds no error to compare then; a merely different
        // message is reported and the loop goes on.
        ASSERT_FALSE(r) << a.what << " was approved as " << r->string();
        EXPECT_EQ(r.error(), a.error) << a.what;
    }
}

TEST_F(Sandbox, ApprovesTheCanonicalPath) {
    const std::string id128 = "codex://" + std::string(128, 'Z');
    struct Case {
        std::string agent, path;
        std::string approved;
    };
    const std::vector<Case> cases = {
        {"claude", "@/claude/projects/p1/s.jsonl", "@/claude/projects/p1/s.jsonl"},
        {"claude", "@/claude/projects/p1/.jsonl", "@/claude/projects/p1/.jsonl"},
        {"claude", "@/claude/projects//p1/./s.jsonl", "@/claude/projects/p1/s.jsonl"},
        // Outside in the text, inside once resolved.
        {"claude", "@/outside/../claude/projects/p1/s.jsonl", "@/claude/projects/p1/s.jsonl"},
        {"codex", "@/codex/notes/a.jsonl", "@/codex/notes/a.jsonl"},
        {"codex", "@/codex/sessions/only-zst.jsonl", "@/codex/sessions/only-zst.jsonl.zst"},
        {"codex", "@/codex/sessions/only-plain.jsonl.zst", "@/codex/sessions/only-plain.jsonl"},
        {"codex", "codex://abc_DEF-123", "codex://abc_DEF-123"},
        {"codex", id128, id128},
    };
    for (const Case& c : cases) {
        const auto r = history::validate_history_path(c.agent, at(c.path));
        ASSERT_TRUE(r) << c.path << ": " << r.error();
        // The approved path is compared as text, so this holds only if the temporary directory's
        // own path contains no links.
        EXPECT_EQ(r->string(), at(c.approved)) << c.path;
    }
}

// The root may be a link, in which case containment is judged against its target. The approved
// path therefore starts with real and not with linked/projects.
TEST_F(Sandbox, RootThatIsItselfALink) {
    touch(t() / "real" / "p" / "s.jsonl");
    // This is where real/.. leads, so the ".." request below finds an existing file and is refused
    // for its place, not for being missing.
    touch(t() / "escaped.jsonl");
    fs::create_directories(t() / "linked");
    fs::create_symlink(t() / "real", t() / "linked" / "projects");
    env_.set("CLAUDE_CONFIG_DIR", (t() / "linked").string());

    const auto inside = history::validate_history_path("claude", at("@/linked/projects/p/s.jsonl"));
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(inside->string(), at("@/real/p/s.jsonl"));
    // ".." after the linked root leaves the real root, not the link's parent.
    const auto up =
        history::validate_history_path("claude", at("@/linked/projects/../escaped.jsonl"));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), kOutside);
}

TEST_F(Sandbox, MissingRoot) {
    env_.set("CLAUDE_CONFIG_DIR", (t() / "nowhere").string());
    // The file is checked before the root.
    EXPECT_EQ(history::validate_history_path("claude", at("@/outside/secret.jsonl")).error(),
              "History directory unavailable: No such file or directory");
    // With both the file and the root missing, the session's error is the one reported.
    EXPECT_EQ(history::validate_history_path("claude", at("@/outside/none.jsonl")).error(),
              kNotFound);
}

// Approval covers the path as it was at validation time. If a link later takes the place of the
// file or of a directory above it, open_approved has to fail and not follow the link.
TEST_F(Sandbox, SwapAfterValidationCannotRedirectTheRead) {
    const fs::path file = claude_root() / "p1" / "swap.jsonl";
    touch(file, "inside\n");
    touch(claude_root() / "p2" / "d.jsonl", "inside\n");
    const auto approved_file = history::validate_history_path("claude", file.string());
    const auto approved_dir =
        history::validate_history_path("claude", (claude_root() / "p2" / "d.jsonl").string());
    ASSERT_TRUE(approved_file && approved_dir);
    // Shows that the path opens before the swap, so the later refusal is due to the swap.
    ASSERT_TRUE(history::open_approved(*approved_file));

    // The file becomes a link out of the root, and a directory on the way becomes one too.
    fs::remove(file);
    fs::create_symlink(t() / "outside" / "secret.jsonl", file);
    // The directory has to go first, because create_symlink fails on a name that already exists.
    fs::remove_all(claude_root() / "p2");
    fs::create_directories(t() / "outside" / "p2");
    // Gives the redirected path a real file to reach. Without it the open would fail as missing
    // and prove nothing about links.
    touch(t() / "outside" / "p2" / "d.jsonl", "outside\n");
    fs::create_symlink(t() / "outside" / "p2", claude_root() / "p2");

    for (const fs::path& approved : {*approved_file, *approved_dir}) {
        const auto opened = history::open_approved(approved);
        ASSERT_FALSE(opened) << approved;
        // Only the prefix is fixed, so a replaced file and a replaced directory may fail with
        // different system errors.
        EXPECT_TRUE(opened.error().starts_with("Cannot read session: ")) << opened.error();
    }
    // Validating again refuses what the text now resolves to.
    EXPECT_EQ(history::validate_history_path("claude", file.string()).error(), kOutside);
}

TEST_F(Sandbox, OpenApprovedReadsOnlyRegularFiles) {
    const auto good = history::open_approved(claude_root() / "p1" / "s.jsonl");
    ASSERT_TRUE(good) << good.error();
    char buf[8] = {};
    EXPECT_EQ(::read(good->get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "{}\n");

    EXPECT_EQ(history::open_approved(claude_root() / "p1").error(),
              "Cannot read session: Is a directory");
    // An approved path has to be absolute; a relative one would depend on the working directory.
    EXPECT_EQ(history::open_approved(fs::path("relative/s.jsonl")).error(),
              "Cannot read session: Invalid argument");
    // A plain blocking open for reading on a FIFO waits until a writer appears. None does here, so
    // open_approved has to return an error and not hang the test.
    const fs::path fifo = claude_root() / "p1" / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(history::open_approved(fifo));
}

// A Claude key has to name one directory directly under the root. A trailing "/" or "/." is
// tolerated, but a leading "./", an inner separator or any ".." is refused as an identity before
// the file system matters. Only a well-formed key goes on to the existence and containment checks,
// which have errors of their own.
TEST_F(Sandbox, ValidateProject) {
    EXPECT_EQ(history::validate_project("claude", "p1").value(), claude_root() / "p1");
    EXPECT_TRUE(history::validate_project("claude", "p1/"));
    EXPECT_TRUE(history::validate_project("claude", "p1/."));
    for (const std::string key : {"", "..", ".", "a/b", "./p1", "/p1", "p1/..", "../claude"}) {
        const auto r = history::validate_project("claude", key);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error(), "Invalid Claude project identity") << key;
    }
    EXPECT_EQ(history::validate_project("claude", "missing").error(), "No such file or directory");
    EXPECT_EQ(history::validate_project("claude", "dirlink").error(),
              "Project is outside history root");
    // Codex accepts even a key with "..", so success here says nothing about the key as a path.
    EXPECT_TRUE(history::validate_project("codex", "../anything"));
    EXPECT_EQ(history::validate_project("Claude", "p1").error(), kUnknownAgentMessage);

    // A missing root gives the same error as a missing project.
    env_.set("CLAUDE_CONFIG_DIR", (t() / "nowhere").string());
    EXPECT_EQ(history::validate_project("claude", "p1").error(), "No such file or directory");
}

}  // namespace
