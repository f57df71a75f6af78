#include "agents/codex/thread_paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agents/codex/watch_targets.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;

using Paths = std::vector<fs::path>;

class ThreadPaths : public ::testing::Test {
  protected:
    fs::path root() const { return home_.root(); }
    std::expected<Paths, std::string> paths(const fs::path& path) const {
        return thread_rollout_paths(root(), path.native());
    }
    // Three segments of thread "t", written out of order: archived, compressed, plain.
    Paths three_segments() const {
        // The write order is 10:05, 10:00, 10:09 while the returned order is by time, so a lookup
        // that merely kept creation order would fail the comparisons.
        const auto second = home_.write_zst(
            "rollout-2025-03-01T10-05-00-b.jsonl",
            {tc::session_meta("t", "/w", "2025-03-01T10:05:00.000Z"), tc::user_message("two")});
        const auto first = home_.write_rollout(
            "rollout-2025-03-01T10-00-00-a.jsonl",
            {tc::session_meta("t", "/w", "2025-03-01T10:00:00.000Z"), tc::user_message("one")},
            true);
        const auto third = home_.write_rollout(
            "rollout-2025-03-01T10-09-00-c.jsonl",
            {tc::session_meta("t", "/w", "2025-03-01T10:09:00.000Z"), tc::user_message("three")});
        // A file of another thread, "u", sits among the segments; a lookup that did not filter by
        // thread would list it.
        home_.write_rollout("other.jsonl", {tc::session_meta("u", "/w")});
        return {first, second, third};
    }
    // Must stay above home_: members are initialised in declaration order, and home_ is built from
    // this path.
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(ThreadPaths, ThreadIdentities) {
    // A well-formed identity succeeds with an empty list, as it names no file. An empty identity,
    // a slash or a dot is an error instead.
    EXPECT_EQ(thread_rollout_paths(root(), "codex://abc_D-9"), Paths{});
    for (const char* bad : {"codex://", "codex://a/b", "codex://a.b"}) {
        EXPECT_EQ(thread_rollout_paths(root(), bad).error(), "Invalid Codex history path") << bad;
    }
}

TEST_F(ThreadPaths, EverySegmentOfTheNamedFilesThread) {
    const Paths all = three_segments();
    EXPECT_EQ(paths(all[1]), all);
    // The compressed segment named by its plain name, and the plain one by its ".zst" name.
    EXPECT_EQ(paths(fs::path(all[1].native().substr(0, all[1].native().size() - 4))), all);
    EXPECT_EQ(paths(fs::path(all[2].native() + ".zst")), all);
}

TEST_F(ThreadPaths, PlainTwinIsListedNeverBoth) {
    // Both files share the base name, one plain and one compressed. Asking by the compressed name
    // still returns just the plain file.
    const auto x = home_.write_rollout("x.jsonl", {tc::session_meta("x", "/w")});
    const auto zst = home_.write_zst("x.jsonl", {tc::session_meta("x", "/w")});
    EXPECT_EQ(paths(zst), Paths{x});
}

TEST_F(ThreadPaths, OutsideTheHome) {
    tc::CodexHome other(dir_.path() / "other");
    const auto outside = other.write_rollout("o.jsonl", {tc::session_meta("o", "/w")});
    EXPECT_EQ(paths(outside).error(), "Codex rollout is outside the history root");
    // The link's own path lies below the root but its target does not. Getting the same error
    // shows that the check follows the link.
    const fs::path link = root() / "sessions/2025/03/01/link.jsonl";
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside, link);
    EXPECT_EQ(paths(link).error(), "Codex rollout is outside the history root");
    EXPECT_FALSE(thread_rollout_paths(dir_.path() / "missing", "/x.jsonl"));
}

TEST_F(ThreadPaths, ThreadFromTheStateDatabase) {
    const Paths all = three_segments();
    const std::string gone = (root() / "sessions/gone.jsonl").native();
    // The row points to a file that does not exist, so only the database can tie this path to
    // thread "t". The row holds the plain name, yet the ".zst" form must match it too.
    home_.write_state(1, {{.id = "t", .rollout_path = gone}});
    EXPECT_EQ(thread_rollout_paths(root(), gone), all);
    EXPECT_EQ(thread_rollout_paths(root(), gone + ".zst"), all);
    EXPECT_EQ(thread_rollout_paths(root(), (root() / "unknown.jsonl").native()), Paths{});
}

// The file's own first line names its thread ahead of the database; without one the file
// stands alone unless the database knows it.
TEST_F(ThreadPaths, FirstLineBeforeTheDatabase) {
    const Paths all = three_segments();
    const auto loose = root() / "loose/rollout.jsonl";
    tc::write_file(loose, tc::session_meta("t", "/w", "2025-03-01T11:00:00.000Z") + "\n");
    const auto headless = home_.write_rollout("headless.jsonl", {tc::user_message("hi")});
    // The row claims thread "u" for a file whose first line says "t". The expected list holds the
    // segments of "t", with the loose file last because its 11:00 start is the latest.
    home_.write_state(1, {{.id = "u", .rollout_path = loose.native()}});
    Paths with_loose = all;
    with_loose.push_back(loose);
    EXPECT_EQ(paths(loose), with_loose);
    EXPECT_EQ(paths(headless), Paths{headless});

    // A session_meta line without an id names no thread, so the file is treated like one without
    // that line.
    const auto untitled =
        home_.write_rollout("untitled.jsonl", {R"({"type":"session_meta","payload":{}})"});
    EXPECT_EQ(paths(untitled), Paths{untitled});
}

class WatchTargets : public ThreadPaths {};

TEST_F(WatchTargets, SegmentsOrDatabases) {
    const Paths all = three_segments();
    const auto state = home_.write_state(1, {{.id = "t"}});
    const auto history = home_.write_history(1);
    EXPECT_EQ(storage::watch_targets(root(), all[0].native()), all);
    EXPECT_EQ(storage::watch_targets(root(), "codex://t"), (Paths{state, history}));
    EXPECT_EQ(storage::watch_targets(root(), (root() / "nowhere.jsonl").native()),
              (Paths{state, history}));
    // The same outside path gives two results: the databases while nothing exists there, and an
    // empty list once the file has been created.
    EXPECT_EQ(storage::watch_targets(root(), (dir_.path() / "outside.jsonl").native()),
              (Paths{state, history}));
    tc::write_file(dir_.path() / "outside.jsonl", "");
    EXPECT_EQ(storage::watch_targets(root(), (dir_.path() / "outside.jsonl").native()), Paths{});

    // Live databases in WAL mode: each followed by its log.
    fs::remove(state);
    fs::remove(history);
    // Both connections stay open until the test ends, because SQLite removes the "-wal" file when
    // the last connection closes. The insert below puts something in the history log, and
    // switching off automatic checkpoints keeps it there.
    auto live_state = home_.write_state_wal(2, {{.id = "t"}});
    tc::Db live_history(home_.write_history(2));
    live_history.exec("PRAGMA journal_mode=WAL");
    live_history.exec("PRAGMA wal_autocheckpoint=0");
    live_history.exec("INSERT INTO thread_history_projection_state VALUES ('t')");
    const auto s2 = root() / "state_2.sqlite";
    const auto h2 = root() / "thread_history_2.sqlite";
    EXPECT_EQ(storage::watch_targets(root(), "codex://anything"),
              (Paths{s2, fs::path(s2.native() + "-wal"), h2, fs::path(h2.native() + "-wal")}));
}

}  // namespace
}  // namespace agents::codex
