/*
 * Builds small Codex homes in a temporary directory and checks which threads the discovery finds
 * in them and what it says of each. A home can hold plain or compressed rollout files, current or
 * archived, a state database with a row per thread, and a history database with thread items. The
 * fixture turns the found candidates into a map by thread id, so the tests look threads up by name
 * and compare sorted lists. The first tests check the flag and timestamp helpers alone, without a
 * home.
 */
#include "agents/codex/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "agents/codex/home_snapshot.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

TEST(ThreadFlags, InternalAndArchived) {
    // Each marker is compared as a whole and without regard to case: "SubAgent" makes a thread
    // internal, while "subagents" and "codex-auto-review-2" do not. The archived flag comes back
    // as given, whatever the other fields say.
    struct Case {
        bool archived;
        std::string source;
        std::optional<std::string> thread_source, model;
        bool internal;
    };
    const Case cases[] = {
        {false, "cli", std::nullopt, std::nullopt, false},
        {false, "cli", "SubAgent", std::nullopt, true},
        {true, "cli", "subagent", std::nullopt, true},
        {false, "cli", "subagents", std::nullopt, false},
        {false, "Guardian-Review", std::nullopt, std::nullopt, true},
        {false, "cli", std::nullopt, "Codex-Auto-Review", true},
        {false, "cli", std::nullopt, "codex-auto-review-2", false},
    };
    for (const Case& c : cases) {
        const auto [internal, archived] =
            thread_flags_from_fields(c.archived, c.source, c.thread_source, c.model);
        EXPECT_EQ(internal, c.internal)
            << c.source << " " << c.thread_source.value_or("-") << " " << c.model.value_or("-");
        EXPECT_EQ(archived, c.archived);
    }
}

// Times before 1970 round down, so -1 gives the last millisecond of 1969 and not a negative
// fraction. A value too large for such a date gives nothing.
TEST(ThreadFlags, DatabaseTimestamps) {
    EXPECT_EQ(rfc3339_millis(1740830400123), "2025-03-01T12:00:00.123Z");
    EXPECT_EQ(rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(rfc3339_millis(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

class Discovery : public ::testing::Test {
  protected:
    // A snapshot kept from an earlier test must not answer for the home this test writes.
    void SetUp() override { forget_home_snapshots(); }
    // A failed discovery fails the test and gives an empty map. Two candidates under one key fail
    // it too, which is how a thread split over files and listed twice would show.
    std::map<std::string, SessionCandidate> discover(bool internal, bool archived) {
        auto found = discover_sessions_in(home_.root(), internal, archived);
        EXPECT_TRUE(found) << found.error();
        std::map<std::string, SessionCandidate> by_id;
        if (!found) return by_id;
        for (auto& c : *found) {
            // A candidate without an id goes by its path. The key is copied out before the
            // candidate is moved into the map.
            std::string key = c.meta.id.empty() ? c.path.native() : c.meta.id;
            EXPECT_TRUE(by_id.emplace(key, std::move(c)).second) << key;
        }
        return by_id;
    }
    static std::string meta_at(std::string_view id, std::string_view ts) {
        return tc::session_meta(id, "/w", ts);
    }
    // Declared before the home, which is built from its path and must be gone before the directory
    // is.
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(Discovery, GroupsSegmentsOfOneThread) {
    // The 11:00 segment is written before the 10:00 one, so the order checked below cannot come
    // from the order of writing.
    const auto later = home_.write_rollout(
        "b.jsonl", {meta_at("t1", "2025-03-01T11:00:00.000Z"), tc::user_message("second")});
    const auto earlier = home_.write_rollout(
        "a.jsonl", {meta_at("t1", "2025-03-01T10:00:00.000Z"), tc::user_message("first")});
    const auto lone = home_.write_rollout("c.jsonl", {tc::record("session_meta", {{"cwd", "/w"}})});

    auto found = discover(false, false);
    ASSERT_EQ(found.size(), 2u);
    const SessionCandidate& t1 = found.at("t1");
    EXPECT_EQ(t1.path, earlier);
    ASSERT_EQ(t1.segments.size(), 2u);
    EXPECT_EQ(t1.segments[1].path, later);
    EXPECT_EQ(t1.size, fs::file_size(earlier) + fs::file_size(later));
    EXPECT_FALSE(t1.thread);
    EXPECT_FALSE(t1.internal);
    EXPECT_FALSE(t1.has_history);
    // The value is 10:00 UTC, so the 11:00 in the second segment's metadata does not count as
    // activity.
    EXPECT_EQ(t1.activity_ms, 1740823200000u);  // both messages carry the fixture's time
    EXPECT_TRUE(found.contains(lone.native()));
}

TEST_F(Discovery, FlagsFiltersAndDatabaseOnlyThreads) {
    home_.write_rollout("main.jsonl", {meta_at("main", "2025-03-01T10:00:00.000Z")});
    home_.write_rollout("sub.jsonl", {meta_at("sub", "2025-03-01T10:00:00.000Z")});
    home_.write_rollout("old.jsonl", {meta_at("old", "2025-03-01T10:00:00.000Z")}, true);
    home_.write_rollout("split.jsonl", {meta_at("split", "2025-03-01T10:00:00.000Z")});
    home_.write_rollout("split2.jsonl", {meta_at("split", "2025-03-01T11:00:00.000Z")}, true);
    home_.write_rollout("rowarch.jsonl", {meta_at("rowarch", "2025-03-01T10:00:00.000Z")});
    // Only "rowarch" has an archived row over a file in the current place. "dbonly", "stateonly"
    // and "hidden" have rows but no rollout file.
    home_.write_state(
        1,
        {
            {.id = "sub", .thread_source = "SUBAGENT"},
            {.id = "rowarch", .archived = 1},
            {.id = "dbonly", .cwd = "/db", .title = "Db", .created_at_ms = 0, .updated_at_ms = 777},
            {.id = "stateonly", .updated_at_ms = 1},
            {.id = "hidden", .updated_at_ms = 2, .archived = 1},
        });
    {
        // The scope ends the writing handle before the discovery reads the database.
        tc::Db history(home_.write_history(1));
        for (const char* id : {"dbonly", "hidden", "main"}) {
            tc::insert_item(history, id, "turn", "i1", 0, 0, R"({"type":"userMessage"})");
            history.exec("INSERT INTO thread_history_projection_state VALUES (" + tc::sql_text(id) +
                         ")");
        }
    }

    const auto ids = [&](bool internal, bool archived) {
        std::vector<std::string> out;
        for (const auto& [id, c] : discover(internal, archived)) out.push_back(id);
        return out;
    };
    using V = std::vector<std::string>;
    // Each flag adds threads to the list rather than selecting only that kind: "main" stays in all
    // three.
    EXPECT_EQ(ids(false, false), (V{"dbonly", "main", "split"}));
    EXPECT_EQ(ids(true, false), (V{"dbonly", "main", "split", "sub"}));
    EXPECT_EQ(ids(false, true), (V{"dbonly", "hidden", "main", "old", "rowarch", "split"}));

    auto all = discover(true, true);
    EXPECT_TRUE(all.at("old").archived);     // lies in archived_sessions, no row
    EXPECT_FALSE(all.at("split").archived);  // one file in each place, no row saying so
    EXPECT_TRUE(all.at("rowarch").archived);
    EXPECT_TRUE(all.at("main").has_history);
    const SessionCandidate& db = all.at("dbonly");
    EXPECT_EQ(db.path, fs::path("codex://dbonly"));
    EXPECT_EQ(db.meta.cwd, "/db");
    // A creation time of 0 is a real time here, the epoch.
    EXPECT_EQ(db.meta.timestamp, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(db.activity_ms, 777u);
    EXPECT_EQ(db.size, 0u);
    EXPECT_TRUE(db.has_history);
    EXPECT_TRUE(db.segments.empty());
    // A row alone makes no thread: without a rollout file it needs history items, as "dbonly" has.
    EXPECT_FALSE(all.contains("stateonly"));
}

TEST_F(Discovery, CompressedActivityComesFromTheRow) {
    const auto zst = home_.write_zst(
        "z.jsonl", {meta_at("z", "2025-03-01T10:00:00.000Z"), tc::agent_reply("never read")});
    home_.write_zst("y.jsonl", {meta_at("y", "2025-03-01T10:00:00.000Z")});
    home_.write_state(1, {{.id = "z", .updated_at_ms = 1234}, {.id = "y", .updated_at_ms = 0}});
    auto found = discover(false, false);
    EXPECT_EQ(found.at("z").activity_ms, 1234u);
    // An update time of 0 counts as none, so the file's modification time stands in.
    EXPECT_EQ(found.at("y").activity_ms, found.at("y").segments.at(0).mtime_ms);
}

// A broken database fails the whole discovery, even with a readable rollout beside it, instead of
// giving a partial list.
TEST_F(Discovery, DatabaseErrorsEndTheDiscovery) {
    tc::write_file(home_.root() / "state_1.sqlite", "not a database at all, just text");
    home_.write_rollout("a.jsonl", {meta_at("a", "2025-03-01T10:00:00.000Z")});
    EXPECT_FALSE(discover_sessions_in(home_.root(), false, false));

    // With the first bad file gone, the second failure can only come from the history database,
    // which opens as SQLite but lacks the expected tables.
    fs::remove(home_.root() / "state_1.sqlite");
    {
        tc::Db history(home_.root() / "thread_history_1.sqlite");
        history.exec("CREATE TABLE other (x)");
    }
    EXPECT_FALSE(discover_sessions_in(home_.root(), false, false));
}

}  // namespace
}  // namespace agents::codex
