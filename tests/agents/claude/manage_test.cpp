/*
 * Checks the operations that write to Claude's session history: renaming a session and forking
 * one, whole or up to a chosen user prompt. The ClaudeManage fixture gives its tests a temporary
 * configuration directory with one project and a one-record session, and the tests compare file
 * contents and directory listings before and after a call. Failures are brought about through a
 * process-wide hook that the code consults at named steps: FailHook makes a step report failure,
 * while crash_at ends a forked child there. Renaming appends to the existing file, whereas forking
 * builds a new one and links it into place, so the two leave different traces when interrupted.
 */
#include "agents/claude/manage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agents/claude/source.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "util/fail_point.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads in binary so that comparisons hold to the byte. A file that can't be opened reads as an
// empty string, without an error.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using test_support::write_file;

// A final line break adds no empty last line, but blank lines in between count and a carriage
// return stays on its line. The line counts below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// Takes in whatever the directory holds, temporary files included, so comparing two of these sets
// also shows leftovers. A set makes the order of the directory irrelevant.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Runs `body` in a child process that ends at the step `step`, as a crash would.
void crash_at(std::string_view step, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child only. After the fork the parent has its own copy of the hook, so
        // nothing needs resetting there.
        util::test_seam::set_fail_hook([step = std::string(step)](std::string_view at) {
            // _exit runs no destructors and no exit handlers, so cleanup code gets no chance, just
            // as in a crash. Status 42 tells the parent that the step was reached.
            if (at == step) ::_exit(42);
            return false;
        });
        // If the body returns, the child leaves with status 0 and the check below reports that the
        // step never came. It must not return into the test runner, or the remaining tests would
        // run twice.
        body();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the child never reached " << step;
}

// Makes one named step fail for as long as the object lives. There is a single hook for the
// process, so a second FailHook would replace the first, and the destructor clears whatever is
// set.
struct FailHook {
    explicit FailHook(std::string step) {
        util::test_seam::set_fail_hook([step](std::string_view at) { return at == step; });
    }
    ~FailHook() { util::test_seam::set_fail_hook({}); }
};

class ClaudeManage : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("FENNELWICK_TEST_HOME", dir_.path().string());
        env_.set("CLAUDE_CONFIG_DIR", (dir_.path() / ".claude").string());
        project_ = dir_.path() / ".claude" / "projects" / "proj";
        fs::create_directories(project_);
        session_ = project_ / "s1.jsonl";
        write_file(
            session_,
            R"({"type":"user","uuid":"u1","sessionId":"s1","message":{"role":"user","content":"hi"}})"
            "\n");
    }

    // Members are destroyed in reverse order, so env_ goes before dir_, whose path its variables
    // hold.
    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    fs::path project_, session_;
};

TEST_F(ClaudeManage, RenameAppendsBothRecordsAndUpdatesDescriptions) {
    const fs::path sessions = dir_.path() / ".claude" / "sessions";
    // Only a.json should change. The others differ in one respect each: another session's id,
    // content that is not JSON, and a name not ending in .json.
    write_file(sessions / "a.json", R"({"sessionId":"s1","name":"old","pid":7,"cwd":"/w"})");
    write_file(sessions / "b.json", R"({"sessionId":"other"})");
    write_file(sessions / "c.json", "not json");
    write_file(sessions / "d.txt", R"({"sessionId":"s1"})");
    ::chmod((sessions / "a.json").c_str(), 0600);
    // An unterminated last line is ended first.
    std::ofstream(session_, std::ios::app) << R"({"type":"x"})";

    ASSERT_TRUE(agents::claude::rename_session(session_.string(), "  New \"name\"  "));
    const auto lines = lines_of(read(session_));
    // One record from the fixture, the unterminated one added above, and the two that the rename
    // appends.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], R"({"type":"x"})");
    EXPECT_EQ(lines[2], R"({"customTitle":"New \"name\"","sessionId":"s1","type":"custom-title"})");
    EXPECT_EQ(lines[3], R"({"agentName":"New \"name\"","sessionId":"s1","type":"agent-name"})");
    EXPECT_EQ(read(sessions / "a.json"),
              R"({"cwd":"/w","name":"New \"name\"","pid":7,"sessionId":"s1"})");
    // The new content must not widen access: the file keeps the 0600 set before the rename.
    EXPECT_EQ(fs::status(sessions / "a.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(sessions / "b.json"), R"({"sessionId":"other"})");
    EXPECT_EQ(read(sessions / "c.json"), "not json");
    // The same four names as before, so updating a description leaves no temporary file beside it.
    EXPECT_EQ(names_in(sessions), (std::set<std::string>{"a.json", "b.json", "c.json", "d.txt"}));
    EXPECT_EQ(agents::claude::trash_title(session_.string()), "New \"name\"");
}

TEST_F(ClaudeManage, RenameRefusesBadNamesAndPathsWritingNothing) {
    const std::string before = read(session_);
    const fs::path outside = dir_.path() / "outside.jsonl";
    write_file(outside, "{}\n");
    const fs::path link = project_ / "link.jsonl";
    fs::create_symlink(outside, link);
    const fs::path fifo = project_ / "fifo.jsonl";
    // A plain open of a FIFO can block until the other end is opened. The case below wants an
    // error back and not a hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Links that stay inside the history root: one at another session's name, one for a
    // project directory.
    const fs::path alias = project_ / "alias.jsonl";
    fs::create_symlink(session_, alias);
    const fs::path linked_project = project_.parent_path() / "linked-proj";
    fs::create_directory_symlink(project_, linked_project);
    const std::string kLink = "Failed to open session file: Too many levels of symbolic links";

    struct Case {
        std::string path, name, error;
    };
    // Where a link leads decides the error. One that resolves outside the history root fails the
    // root check, while links that stay inside get past it and are refused when the file is
    // opened.
    const Case cases[] = {
        {session_.string(), "   ", "Name cannot be empty"},
        {session_.string(), std::string(201, 'n'), "Name too long"},
        {outside.string(), "x", "Session is outside this agent's history root"},
        {link.string(), "x", "Session is outside this agent's history root"},
        {alias.string(), "x", kLink},
        {(linked_project / "s1.jsonl").string(), "x", kLink},
        {(project_ / "none.jsonl").string(), "x", "Cannot read session: No such file or directory"},
        {fifo.string(), "x", "Failed to open session file: Invalid argument"},
        {(project_ / "s1.txt").string(), "x", "Only persisted session history can be read"},
    };
    for (const Case& c : cases) {
        const auto result = agents::claude::rename_session(c.path, c.name);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
    }
    // None of the nine refused calls may have written anything, not even a line break.
    EXPECT_EQ(read(session_), before);
    // The limit is inclusive: 200 characters pass and 201 were refused above.
    EXPECT_TRUE(agents::claude::rename_session(session_.string(), std::string(200, 'n')));
    EXPECT_EQ(read(outside), "{}\n");
    EXPECT_EQ(lines_of(read(session_)).size(), 3u);
    // Renaming only ever appends here, so the old content must still be the start of the file,
    // byte for byte.
    EXPECT_EQ(read(session_).substr(0, before.size()), before);

    // A configuration directory reached through a link is the root as the user set it.
    const fs::path config_link = dir_.path() / "config-link";
    fs::create_directory_symlink(dir_.path() / ".claude", config_link);
    env_.set("CLAUDE_CONFIG_DIR", config_link.string());
    EXPECT_TRUE(agents::claude::rename_session(
        (config_link / "projects" / "proj" / "s1.jsonl").string(), "via the root"));
    EXPECT_TRUE(agents::claude::rename_session(session_.string(), "canonical"));
    // Three lines from before plus two for each of the two renames. Both spellings of the path,
    // through the link and direct, reach the same file.
    EXPECT_EQ(lines_of(read(session_)).size(), 7u);
}

TEST_F(ClaudeManage, RenameFailureOrCrashLeavesTheSessionWhole) {
    const std::string before = read(session_);
    {
        // The step reports failure before anything is written, and the caller sees it as a full
        // disk.
        FailHook fail("append");
        const auto result = agents::claude::rename_session(session_.string(), "x");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Failed to write rename entry: No space left on device");
    }
    EXPECT_EQ(read(session_), before);

    crash_at("append", [&] { (void)agents::claude::rename_session(session_.string(), "x"); });
    EXPECT_EQ(read(session_), before);
    // The records are in before the descriptions are touched.
    write_file(dir_.path() / ".claude/sessions/a.json", R"({"sessionId":"s1"})");
    crash_at("description", [&] { (void)agents::claude::rename_session(session_.string(), "y"); });
    // The session already has its two new records while a.json is still the old one. With this
    // order, an interruption leaves at worst an outdated description and never a lost title.
    EXPECT_EQ(lines_of(read(session_)).size(), 3u);
    EXPECT_EQ(read(dir_.path() / ".claude/sessions/a.json"), R"({"sessionId":"s1"})");
}

TEST(ClaudeForkJsonl, ReidentifiesRecordsAndKeepsWhatItCannotRead) {
    const std::string text = R"({"uuid":"a","sessionId":"old","type":"user","parentUuid":null})"
                             "\n\n   \r\n"
                             "not json {\r\n"
                             R"({"type":"assistant","parentUuid":"a","uuid":"b","leafUuid":"a"})"
                             "\n"
                             R"({"parentUuid":"later","uuid":"later","z":1,"a":2})"
                             "\n[1,2]";
    const std::string out = agents::claude::fork_jsonl(text, "new-id", "  My fork ");
    const auto lines = lines_of(out);
    // Five lines survive from the source, as the empty one and the one with only blanks are
    // dropped, and two title records follow.
    ASSERT_EQ(lines.size(), 7u);
    const Json first = Json::parse(lines[0]);
    const Json second = Json::parse(lines[2]);
    const Json third = Json::parse(lines[3]);
    EXPECT_EQ(first["sessionId"], "new-id");
    EXPECT_NE(first["uuid"], "a");
    // The usual text form of a UUID: 32 hex digits and four hyphens.
    EXPECT_EQ(first["uuid"].get<std::string>().size(), 36u);
    // A line that can't be parsed is copied as text, losing only its carriage return.
    EXPECT_EQ(lines[1], "not json {");
    // Links follow the ids already replaced: "a" was renamed in the first record, so later
    // mentions of it get the same new id and the chain holds together.
    EXPECT_EQ(second["parentUuid"], first["uuid"]);
    EXPECT_EQ(second["leafUuid"], first["uuid"]);
    // The session id is replaced where a record has one and is not added where it was absent.
    EXPECT_FALSE(second.contains("sessionId"));
    // This record names its own uuid as its parent. That id has no replacement yet when the link
    // is looked up, so the link keeps its old text although the uuid itself changes.
    EXPECT_EQ(third["parentUuid"], "later");
    // Keys come out sorted whatever their order in the source.
    EXPECT_TRUE(lines[3].starts_with(R"({"a":2,"parentUuid":"later","uuid":")")) << lines[3];
    EXPECT_EQ(lines[4], "[1,2]");
    EXPECT_EQ(lines[5], R"({"customTitle":"My fork","sessionId":"new-id","type":"custom-title"})");
    EXPECT_EQ(lines[6], R"({"agentName":"My fork","sessionId":"new-id","type":"agent-name"})");

    // Unlike renaming, forking does not refuse an unusable title. Blank and overlong ones fall
    // back to "fork".
    for (const std::string& title : {std::string(), std::string(201, 't'), std::string("  ")}) {
        const auto tail = lines_of(agents::claude::fork_jsonl("", "n", title));
        ASSERT_EQ(tail.size(), 2u);
        EXPECT_EQ(tail[0], R"({"customTitle":"fork","sessionId":"n","type":"custom-title"})");
    }
}

TEST_F(ClaudeManage, ForksWholeAndBeforeAPrompt) {
    write_file(
        session_,
        R"({"type":"user","uuid":"u1","sessionId":"s1","message":{"role":"user","content":"first"}})"
        "\n"
        R"({"type":"assistant","uuid":"a1","parentUuid":"u1","sessionId":"s1","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})"
        "\n\n"
        R"({"type":"user","uuid":"u2","parentUuid":"a1","sessionId":"s1","message":{"role":"user","content":"second"}})"
        "\n");
    agents::claude::ClaudeSource source;
    const auto id = source.fork_session("proj", "s1", "Copy");
    ASSERT_TRUE(id) << id.error();
    const auto copy = lines_of(read(project_ / (*id + ".jsonl")));
    // Three records without the blank line between them, plus the two title records.
    ASSERT_EQ(copy.size(), 5u);
    EXPECT_EQ(Json::parse(copy[2])["sessionId"], *id);

    const auto before_first = source.fork_session_before_user_turn("proj", "s1", "t", 0);
    ASSERT_TRUE(before_first) << before_first.error();
    // Nothing comes before the first prompt, so the new session consists of the two title records
    // alone.
    EXPECT_EQ(lines_of(read(project_ / (*before_first + ".jsonl"))).size(), 2u);

    const auto before_second = source.fork_session_before_user_turn("proj", "s1", "t", 1);
    ASSERT_TRUE(before_second);
    const auto part = lines_of(read(project_ / (*before_second + ".jsonl")));
    // Turns count from zero, and turn 1 is "second". The copy keeps the first prompt and its
    // answer and stops before it: two records and two titles.
    ASSERT_EQ(part.size(), 4u);
    EXPECT_EQ(Json::parse(part[1])["message"]["content"][0]["text"], "ok");

    // The session has only two prompts, so turn 2 does not exist. The message says that the prompt
    // to edit was not found in the source session.
    EXPECT_EQ(source.fork_session_before_user_turn("proj", "s1", "t", 2).error(),
              "源会话中找不到要编辑的用户提问");
    // The original and three forks. The refused fourth call has added no file.
    EXPECT_EQ(names_in(project_).size(), 4u);
}

TEST_F(ClaudeManage, ForkRefusesPathAttacksAndLeavesNothingOnFailure) {
    const fs::path other = dir_.path() / ".claude" / "projects" / "other";
    fs::create_directories(other);
    fs::create_symlink(session_, other / "linked.jsonl");
    fs::create_directory_symlink(dir_.path(), dir_.path() / ".claude/projects/escape");
    ASSERT_EQ(::mkfifo((project_ / "fifo.jsonl").c_str(), 0600), 0);
    // The byte 0xFF can't occur in UTF-8. The fork must refuse the file and not copy altered text.
    write_file(project_ / "bad.jsonl", "\xFF\n");
    // Taken after the FIFO and the bad file are in place, so any later difference comes from the
    // forks.
    const auto before = names_in(project_);

    struct Case {
        std::string project, id, error;
    };
    // A project name with path parts is refused as a name, and one that is a link leading out is
    // refused by where it ends. Unusable session ids share one message, that the source file does
    // not exist, even for the FIFO and the link, which do exist.
    const Case cases[] = {
        {"../proj", "s1", "Invalid Claude project identity"},
        {"proj/..", "s1", "Invalid Claude project identity"},
        {"escape", "s1", "Project is outside history root"},
        {"proj", "../proj/s1", "源会话文件不存在，无法 fork"},
        {"proj", "..", "源会话文件不存在，无法 fork"},
        {"proj", "missing", "源会话文件不存在，无法 fork"},
        {"proj", "fifo", "源会话文件不存在，无法 fork"},
        {"other", "linked", "源会话文件不存在，无法 fork"},
        {"proj", "bad", "读取源会话失败: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        const auto result = agents::claude::fork_session(c.project, c.id, "t");
        ASSERT_FALSE(result) << c.project << " " << c.id;
        EXPECT_EQ(result.error(), c.error) << c.project << " " << c.id;
    }
    // Fails once while the new file is being written and once when it is about to get its final
    // name. Both count as a failed write to the caller.
    for (const char* step : {"fork-write", "fork-link"}) {
        FailHook fail(step);
        const auto result = agents::claude::fork_session("proj", "s1", "t");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("写入 fork 会话失败: ")) << result.error();
    }
    // A reported failure must also remove its temporary file, so the listing is exactly the
    // earlier one.
    EXPECT_EQ(names_in(project_), before);
    EXPECT_EQ(names_in(other), (std::set<std::string>{"linked.jsonl"}));

    // A crash before the new file is linked into place leaves no session behind.
    crash_at("fork-link", [] { (void)agents::claude::fork_session("proj", "s1", "t"); });
    for (const auto& name : names_in(project_)) {
        // A crash allows no cleanup, so a leftover ending in .tmp is accepted. A new .jsonl name
        // is not, since it would pass for a session.
        EXPECT_TRUE(before.contains(name) || name.ends_with(".tmp")) << name;
    }
}

}  // namespace
