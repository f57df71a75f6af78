/*
 * Tests renaming a Codex session, which touches three stores: an event line appended to the
 * rollout file, a rewritten session_index.jsonl, and the title in the threads table of a SQLite
 * state database. The fixture builds a temporary home with all three for thread "t-1", and a
 * snapshot of them is compared before and after. Hooks at named steps make the rename fail, change
 * a file under it, or end a forked child in the middle. A reported failure must leave everything
 * as it was, while a crash may leave some stores new and others old, but none half written.
 */
#include "agents/codex/rename.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>

#include "agents/codex/source.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "util/fail_point.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::codex::CodexHome;
using test_support::codex::Db;

// Reads in binary so that the carriage return and the 0xFF byte of the index compare byte for
// byte. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Only "\n" is removed, so a "\r" would stay visible in the line. A final newline adds no extra
// element, but a blank line inside does: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

struct Row {
    std::string title;
    std::int64_t updated_at = 0;
    std::int64_t updated_at_ms = 0;
    bool operator==(const Row&) const = default;
};

// A missing row comes back as an empty title with zero times, and a null title also reads as
// empty.
Row row_of(const fs::path& db_path, std::string_view id) {
    Db db(db_path);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(),
                       "SELECT title, updated_at, updated_at_ms FROM threads WHERE id = ?1", -1,
                       &stmt, nullptr);
    // The length is passed because a string_view need not end in a null byte, and SQLITE_TRANSIENT
    // makes SQLite keep its own copy.
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    Row row;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        row.title = text ? reinterpret_cast<const char*>(text) : "";
        row.updated_at = sqlite3_column_int64(stmt, 1);
        row.updated_at_ms = sqlite3_column_int64(stmt, 2);
    }
    // The pointer from sqlite3_column_text dies with the statement, so the title has to be copied
    // into the row before this call.
    sqlite3_finalize(stmt);
    return row;
}

// Keeps a hook installed for one scope; a hook that returns true makes the step it was called for
// fail. The destructor clears the hook and does not bring back an earlier one, so two of these
// must not be nested.
struct FailHook {
    explicit FailHook(std::string step) {
        util::test_seam::set_fail_hook([step](std::string_view at) { return at == step; });
    }
    explicit FailHook(util::test_seam::FailHook hook) {
        util::test_seam::set_fail_hook(std::move(hook));
    }
    ~FailHook() { util::test_seam::set_fail_hook({}); }
};

class CodexRename : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("FENNELWICK_TEST_HOME", dir_.path().string());
        env_.set("CODEX_HOME", home_.root().string());
        rollout_ = home_.write_rollout("rollout-2025-03-01T10-00-00-t-1.jsonl",
                                       {test_support::codex::session_meta("t-1", "/work"),
                                        test_support::codex::user_message("hi")});
        index_ = home_.root() / "session_index.jsonl";
        // Two entries for "t-1" surround a foreign entry, a blank line, a line that is not JSON
        // and one with invalid UTF-8, so a single rewrite meets all of these cases.
        index_text_ = R"({"id":"t-1","thread_name":"first"})"
                      "\n"
                      R"({"id":"other","thread_name":"keep me"})"
                      "\n\n"
                      "not json\r\n"
                      "{\"id\":\"bytes\xFF\",\"thread_name\":\"x\"}\n"
                      R"({"id":"t-1","thread_name":"second"})"
                      "\n";
        test_support::codex::write_file(index_, index_text_);
        db_ = home_.write_state(
            1, {{.id = "t-1", .title = "old", .updated_at_ms = 1000, .updated_at = 1}});
    }

    // Files are compared as whole texts, the database only by the "t-1" row.
    struct Snapshot {
        std::string rollout, index;
        Row row;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() const { return {read(rollout_), read(index_), row_of(db_, "t-1")}; }

    // Declared before home_, whose path is built from it, and therefore also destroyed after it.
    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    CodexHome home_{dir_.path() / ".codex"};
    fs::path rollout_, index_, db_;
    std::string index_text_;
};

TEST_F(CodexRename, WritesTheEventTheIndexAndTheTitle) {
    // Taken before the rename, so it is a lower bound for the time written to the row.
    const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    ASSERT_TRUE(agents::codex::CodexSource{}.rename_session(rollout_.string(), "  Parser fix  "));

    const auto rollout = lines_of(read(rollout_));
    // The session meta line, the user message and the new event.
    ASSERT_EQ(rollout.size(), 3u);
    const std::string& event = rollout[2];
    // nlohmann::json writes object keys in sorted order, so comparing the start and the end of the
    // line fixes everything but the timestamp.
    EXPECT_TRUE(event.starts_with(
        R"({"payload":{"thread_id":"t-1","thread_name":"Parser fix","type":"thread_name_updated"},"timestamp":")"))
        << event;
    EXPECT_TRUE(event.ends_with(R"(Z","type":"event_msg"})")) << event;
    const std::string timestamp = Json::parse(event)["timestamp"];
    // Milliseconds and a "Z", as in "2025-03-01T10:00:00.123Z": 19 characters up to the seconds,
    // then the dot, three digits and the "Z" make 24.
    ASSERT_EQ(timestamp.size(), 24u);
    EXPECT_EQ(timestamp[19], '.');

    const auto index = lines_of(read(index_));
    // Of six lines, both "t-1" entries and the blank one go, three stay in their order, and the
    // new entry comes last. The kept lines need not be valid JSON or UTF-8, but "not json" loses
    // its carriage return.
    ASSERT_EQ(index.size(), 4u);
    EXPECT_EQ(index[0], R"({"id":"other","thread_name":"keep me"})");
    EXPECT_EQ(index[1], "not json");
    EXPECT_EQ(index[2], "{\"id\":\"bytes\xFF\",\"thread_name\":\"x\"}");
    // The index carries the same instant with six decimals: ".123Z" in the event becomes
    // ".123000Z" here.
    const std::string updated_at = timestamp.substr(0, 23) + "000Z";
    EXPECT_EQ(index[3],
              R"({"id":"t-1","thread_name":"Parser fix","updated_at":")" + updated_at + R"("})");

    const Row row = row_of(db_, "t-1");
    EXPECT_EQ(row.title, "Parser fix");
    EXPECT_GE(row.updated_at_ms, before_ms);
    EXPECT_EQ(row.updated_at, row.updated_at_ms / 1000);
}

TEST_F(CodexRename, ThreadIdFallsBackToTheFileNameAndMissingPiecesAreCreatedOrSkipped) {
    // The meta line comes ninth, after eight events, and its id "late" must not be used. The index
    // entry takes the file name without its extension instead.
    std::vector<std::string> lines(8, R"({"type":"event_msg","payload":{}})");
    lines.push_back(test_support::codex::session_meta("late", "/w"));
    const fs::path plain = home_.write_rollout("rollout-2025-x.jsonl", lines);
    // With neither index nor database the rename still succeeds: the index is created with one
    // entry and the title update is skipped.
    fs::remove(index_);
    fs::remove(db_);
    ASSERT_TRUE(agents::codex::rename_session(plain.string(), "n"));
    const auto index = lines_of(read(index_));
    ASSERT_EQ(index.size(), 1u);
    EXPECT_TRUE(index[0].starts_with(R"({"id":"rollout-2025-x","thread_name":"n",)"));

    // A state database without updated_at_ms.
    {
        // The inner scope ends this handle before the rename works on the same file.
        Db db(home_.root() / "state_2.sqlite");
        db.exec("CREATE TABLE threads (id TEXT, title TEXT, updated_at INTEGER)");
        db.exec("INSERT INTO threads VALUES ('t-1', 'old', 0)");
    }
    ASSERT_TRUE(agents::codex::rename_session(rollout_.string(), "m"));
    Db db(home_.root() / "state_2.sqlite");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT title FROM threads", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "m");
    sqlite3_finalize(stmt);
}

TEST_F(CodexRename, RefusesBadNamesAndPathsChangingNothing) {
    const Snapshot before = snapshot();
    const std::string read_only =
        "Compressed/paginated Codex history is read-only here; manage it with Codex";
    const std::string not_found = "Codex JSONL session file not found";
    const fs::path zst = home_.write_zst("z.jsonl", {"{}"});
    const fs::path outside = dir_.path() / "outside.jsonl";
    test_support::codex::write_file(outside, "{}\n");
    // The link sits inside the history root but leads out of it, so it must be refused like the
    // outside file itself.
    const fs::path link = home_.session_path("link.jsonl");
    fs::create_symlink(outside, link);
    // Opening a fifo for reading blocks until a writer comes, so a rename that opened it before
    // checking its type would hang here.
    const fs::path fifo = home_.session_path("fifo.jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path text = home_.session_path("notes.txt");
    test_support::codex::write_file(text, "{}\n");

    struct Case {
        std::string path, name, error;
    };
    const Case cases[] = {
        {zst.string(), "x", read_only},
        {"codex://t-1", "x", read_only},
        {(home_.root() / "missing.jsonl").string(), "x", not_found},
        {text.string(), "x", not_found},
        {fifo.string(), "x", not_found},
        {outside.string(), "x", "Session is outside this agent's history root"},
        {link.string(), "x", "Session is outside this agent's history root"},
        {rollout_.string(), " \t ", "Name cannot be empty"},
        {rollout_.string(), std::string(201, 'n'), "Name too long"},
    };
    for (const Case& c : cases) {
        const auto result = agents::codex::rename_session(c.path, c.name);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
    }
    EXPECT_EQ(snapshot(), before);
    // The snapshot does not cover this file, which a rename following the link would have changed.
    EXPECT_EQ(read(outside), "{}\n");
}

// A symbolic link in place of the index counts as unreadable, although its target is an ordinary
// readable file. Replacing the index by name would turn the link into a regular file, so the link,
// its target and the other two stores are all checked.
TEST_F(CodexRename, AnIndexThatCannotBeReadWholeFailsTheRename) {
    const Snapshot before = snapshot();
    const fs::path real = dir_.path() / "elsewhere.jsonl";
    fs::rename(index_, real);
    fs::create_symlink(real, index_);
    auto result = agents::codex::rename_session(rollout_.string(), "x");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to read session_index: ")) << result.error();
    EXPECT_EQ(read(rollout_), before.rollout);
    EXPECT_EQ(read(real), index_text_);
    EXPECT_TRUE(fs::is_symlink(index_));
    EXPECT_EQ(row_of(db_, "t-1"), before.row);
}

TEST_F(CodexRename, AnIndexChangedMeanwhileFailsWithARetryMessage) {
    const Snapshot before = snapshot();
    const std::string added = index_text_ + R"({"id":"new","thread_name":"by codex"})"
                                            "\n";
    // Plays another program writing the index after the rename has read it. Returning false lets
    // the step itself go on, so the error has to come from the rename noticing the change. The
    // captured text is declared earlier and so outlives the hook.
    FailHook hook([&](std::string_view step) {
        if (step == "index-write") test_support::codex::write_file(index_, added);
        return false;
    });
    const auto result = agents::codex::rename_session(rollout_.string(), "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), agents::codex::kIndexChanged);
    // The other program's version must survive, and neither the event nor the title of the refused
    // rename may remain.
    EXPECT_EQ(read(index_), added);
    EXPECT_EQ(read(rollout_), before.rollout);
    EXPECT_EQ(row_of(db_, "t-1"), before.row);
}

// Each name has to be reached by a successful rename. With a misspelt one the hook would not fire,
// and both tests that loop over the list would fail.
const char* const kSteps[] = {"db-open",     "db-update",     "append",
                              "index-write", "index-replace", "db-commit"};

TEST_F(CodexRename, AFailureAtAnyStepChangesNothing) {
    ::chmod(index_.c_str(), 0640);
    const Snapshot before = snapshot();
    for (const char* step : kSteps) {
        // Lives for one round only, so the rename after the loops runs without a hook.
        FailHook fail(step);
        const auto result = agents::codex::rename_session(rollout_.string(), "x");
        ASSERT_FALSE(result) << step;
        EXPECT_EQ(snapshot(), before) << step << ": " << result.error();
    }
    // The failed renames must also clear away the temporary files they wrote next to the index.
    for (const auto& entry : fs::directory_iterator(home_.root())) {
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
    // The index is replaced by a new file, which would not have the old mode by itself. Mode 0640
    // must hold after the failures and after the successful rename below.
    EXPECT_EQ(fs::status(index_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(agents::codex::rename_session(rollout_.string(), "x"));
    EXPECT_EQ(fs::status(index_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(CodexRename, ACrashAtAnyStepLeavesEachFileOldOrNew) {
    const Snapshot old = snapshot();
    // The state the rename writes, for comparison, from a copy of the home.
    const fs::path copy = dir_.path() / "copy";
    // Copied before any rename runs, so each round can start again from the same untouched home.
    fs::copy(dir_.path() / ".codex", copy, fs::copy_options::recursive);

    for (const char* step : kSteps) {
        fs::remove_all(dir_.path() / ".codex");
        fs::copy(copy, dir_.path() / ".codex", fs::copy_options::recursive);
        // The crash happens in a child process, so the test itself goes on and can look at what
        // was left.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            util::test_seam::set_fail_hook([step](std::string_view at) {
                // _exit runs no destructors, so no rollback or cleanup in the program gets a
                // chance. The code 42 shows that the step was reached, since a child that finishes
                // the rename exits with 0.
                if (at == step) ::_exit(42);
                return false;
            });
            (void)agents::codex::rename_session(rollout_.string(), "Crash name");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 42) << step;

        // Opening the database here also lets SQLite discard a transaction that the child left
        // uncommitted.
        const Snapshot now = snapshot();
        const auto rollout = lines_of(now.rollout);
        // Each store is judged alone, because a crash between two steps may leave a new rollout
        // beside an old index. A new rollout is the old text plus one whole line; a torn line
        // would not parse.
        EXPECT_TRUE(now.rollout == old.rollout ||
                    (rollout.size() == 3 && now.rollout.starts_with(old.rollout) &&
                     Json::parse(rollout[2])["payload"]["thread_name"] == "Crash name"))
            << step;
        const auto index = lines_of(now.index);
        EXPECT_TRUE(now.index == old.index ||
                    (index.size() == 4 && Json::parse(index[3])["thread_name"] == "Crash name"))
            << step << ": " << now.index;
        EXPECT_TRUE(now.row == old.row || now.row.title == "Crash name") << step;
        // A crash never leaves the index's own name holding a temporary file.
        EXPECT_TRUE(fs::is_regular_file(index_)) << step;
    }
}

}  // namespace

namespace {

// Sets the modification time of `path` itself (a link is not followed) `by` into the past.
void age(const fs::path& path, std::chrono::hours by) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Two hours, for example, take 7200 seconds off the clock.
    times[0].tv_sec -= std::chrono::duration_cast<std::chrono::seconds>(by).count();
    times[1] = times[0];
    // ASSERT_EQ returns from this function only, so the calling test would go on after a failure
    // here.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(CodexRename, StaleTemporaryIndexesOfOurNamingGoAtTheNextRename) {
    // A crash between writing the new index and renaming it into place leaves its
    // temporary file behind.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child alone, so the parent's own rename further down runs without a hook.
        util::test_seam::set_fail_hook([](std::string_view at) {
            if (at == "index-replace") ::_exit(42);
            return false;
        });
        (void)agents::codex::rename_session(rollout_.string(), "Crash name");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(home_.root())) {
        if (entry.path().extension() == ".tmp") left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 1u);
    // Age decides here: a fresh file could belong to a rename still running, so this one is made
    // old enough to count as abandoned.
    age(left[0], std::chrono::hours(2));

    // Beside it: names that are not ours, a fresh file of ours (a rename running now in
    // another instance), and a directory and a link of our naming.
    const fs::path root = home_.root();
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The first four miss our naming by one trait each: no uuid, upper case letters, another
    // prefix, an extra ending. The last one is named correctly and is protected only by being
    // fresh.
    const std::vector<fs::path> kept = {
        root / "session_index.not-a-uuid.tmp",
        root / "session_index.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp",
        root / ("history." + uuid + ".tmp"),
        root / ("session_index." + uuid + ".tmp.bak"),
        root / "session_index.1f8fad5b-d9cb-469f-a165-70867728950e.tmp",
    };
    for (const auto& path : kept) {
        test_support::codex::write_file(path, "x");
        // Leaves just the last entry fresh, so a new name that should be old has to go before it
        // in the list.
        if (path != kept.back()) age(path, std::chrono::hours(2));
    }
    const fs::path dir_named = root / "session_index.2f8fad5b-d9cb-469f-a165-70867728950e.tmp";
    fs::create_directory(dir_named);
    age(dir_named, std::chrono::hours(2));
    const fs::path link_named = root / "session_index.3f8fad5b-d9cb-469f-a165-70867728950e.tmp";
    // Points at the rollout, so a cleanup that followed links could delete the session itself.
    fs::create_symlink(rollout_, link_named);
    age(link_named, std::chrono::hours(2));

    ASSERT_TRUE(agents::codex::rename_session(rollout_.string(), "Next"));
    EXPECT_FALSE(fs::exists(left[0]));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(dir_named));
    // is_symlink looks at the link and not at its target, so it shows that the link itself is
    // still there.
    EXPECT_TRUE(fs::is_symlink(link_named));
    EXPECT_TRUE(fs::exists(rollout_));
}

}  // namespace
