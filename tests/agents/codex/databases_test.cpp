/*
 * Checks how Codex's SQLite files are found, opened read-only and turned into thread records. A
 * lookup picks the file with the highest number for a prefix, and the queries for threads, child
 * threads and history items then run on that file, so several tests write a higher-numbered
 * database to replace an earlier one. Older schemas and damaged rows have to give fallbacks, while
 * a file that cannot be read at all gives an error text. The last test covers reading while
 * another connection holds a lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>

#include "agents/codex/storage.hpp"
#include "agents/codex/turns.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex::storage {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;

class CodexDatabases : public ::testing::Test {
  protected:
    // An empty file is enough where only the choice of a name is tested, since the lookup does not
    // open it.
    void touch(std::string_view name) { tc::write_file(root() / name, ""); }
    fs::path root() const { return home_.root(); }
    test_support::TempDir dir_;
    // Built from dir_, so it has to be declared after it: members are initialised in the order of
    // declaration.
    tc::CodexHome home_{dir_.path() / "codex"};
};

// The highest number wins, compared as numbers; only well-formed names of regular files
// inside the home count.
TEST_F(CodexDatabases, NewestDatabaseByNumber) {
    // A missing directory and an empty one both mean no database, not an error.
    EXPECT_FALSE(newest_db(dir_.path() / "missing", "state_"));
    EXPECT_FALSE(newest_db(root(), "state_"));
    // Compared as text, state_2 would come after state_10; as numbers, 10 wins.
    touch("state_2.sqlite");
    touch("state_10.sqlite");
    touch("state_x.sqlite");
    touch("state_.sqlite");
    // None of these may win: a sign without digits, a negative number, a space before the digits,
    // 2^64, which is one past the largest 64-bit value, and names with something after the
    // extension.
    touch("state_+.sqlite");
    touch("state_-3.sqlite");
    touch("state_ 99.sqlite");
    touch("state_18446744073709551616.sqlite");
    touch("state_99.sqlite-wal");
    touch("state_98.sqlite.bak");
    EXPECT_EQ(newest_db(root(), "state_"), root() / "state_10.sqlite");

    // A plus sign before the digits is accepted, and the path returned keeps the name as it stands
    // on disk.
    touch("state_+11.sqlite");
    EXPECT_EQ(newest_db(root(), "state_"), root() / "state_+11.sqlite");
    // This is 2^64 - 1, the largest number that still counts.
    touch("state_18446744073709551615.sqlite");
    EXPECT_EQ(newest_db(root(), "state_"), root() / "state_18446744073709551615.sqlite");
    EXPECT_FALSE(newest_db(root(), "thread_history_"));
}

TEST_F(CodexDatabases, DirectoriesAndLinksOutOfTheHomeAreNoDatabases) {
    touch("state_1.sqlite");
    // The directory and the link have higher numbers than the real file, so either would be chosen
    // if only names were compared.
    fs::create_directories(root() / "state_50.sqlite");
    tc::write_file(dir_.path() / "outside.sqlite", "");
    fs::create_symlink(dir_.path() / "outside.sqlite", root() / "state_60.sqlite");
    EXPECT_EQ(newest_db(root(), "state_"), root() / "state_1.sqlite");
    // This link leads to a file inside the home, so it counts. The result is the link's own path,
    // not its target.
    fs::create_symlink(root() / "state_1.sqlite", root() / "state_70.sqlite");
    EXPECT_EQ(newest_db(root(), "state_"), root() / "state_70.sqlite");
}

TEST_F(CodexDatabases, OpenErrorsNameTheFile) {
    const auto missing = open_readonly(root() / "state_1.sqlite");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Cannot read Codex database " +
                                            (root() / "state_1.sqlite").string() + ": "))
        << missing.error();
    EXPECT_FALSE(fs::exists(root() / "state_1.sqlite")) << "read-only never creates";

    // The name is well formed, so the lookup picks this file, and the failure appears only when
    // SQLite reads its contents.
    tc::write_file(root() / "state_2.sqlite", "this is not a database, just text\n");
    const auto rows = threads(root());
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().find("not a database"), std::string::npos) << rows.error();
}

// A name is never read as a URI, although the system's library reads "file:" names as
// URIs by default: a relative name starting "file:" is the file of that name, and a query
// in it cannot ask for another mode (read-only never creates a file).
TEST_F(CodexDatabases, NamesAreNeverUris) {
    // Writes a real database and copies it under a name that begins with "file:". Read as a URI,
    // that name would mean state.sqlite, which does not exist in this directory.
    const fs::path state = home_.write_state(1, {{.id = "a", .rollout_path = "/a.jsonl"}});
    fs::copy_file(state, dir_.path() / "file:state.sqlite");
    // The working directory belongs to the whole process. Restoring it in a destructor also covers
    // the early return of a failed ASSERT, which would otherwise leave later tests in a temporary
    // directory.
    struct Back {
        fs::path to = fs::current_path();
        ~Back() { fs::current_path(to); }
    };
    {
        const Back back;
        fs::current_path(dir_.path());
        auto named = open_readonly("file:state.sqlite");
        ASSERT_TRUE(named.has_value()) << named.error();
        const auto cols = columns(*named, "threads");
        ASSERT_TRUE(cols.has_value()) << cols.error();
        EXPECT_TRUE(cols->contains("rollout_path"));
        // As a URI, mode=rwc would allow SQLite to create the file, so the checks below look for
        // both the short name and the literal one.
        EXPECT_FALSE(open_readonly("file:created.sqlite?mode=rwc").has_value());
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "created.sqlite"));
    EXPECT_FALSE(fs::exists(dir_.path() / "file:created.sqlite?mode=rwc"));
}

TEST_F(CodexDatabases, ThreadsOfTheFullSchema) {
    // The rows mix the two time units. For t1 the millisecond value 1000 wins over created_at 7,
    // and the negative update time becomes 0. For t2 the negative creation time is kept as -5, and
    // the update time of 3 seconds becomes 3000 milliseconds.
    home_.write_state(3, {
                             {.id = "t1",
                              .rollout_path = "/h/sessions/a.jsonl",
                              .cwd = "/w",
                              .title = "Title",
                              .created_at_ms = 1000,
                              .created_at = 7,
                              .updated_at_ms = -5,
                              .archived = 1,
                              .source = "cli",
                              .thread_source = "user",
                              .model = "gpt-5"},
                             {.id = "t2",
                              .rollout_path = "/h/b.jsonl",
                              .title = "",
                              .created_at_ms = -5,
                              .created_at = 2,
                              .updated_at = 3,
                              .archived = 0,
                              .source = ""},
                         });
    const auto rows = threads(root());
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (ThreadRecord{"t1", "/h/sessions/a.jsonl", "/w", "Title", 1000, 0, true,
                                        "cli", "user", "gpt-5"}));
    EXPECT_EQ((*rows)[1], (ThreadRecord{"t2", "/h/b.jsonl", "/work/project", "", -5, 3000, false,
                                        "", std::nullopt, std::nullopt}));
}

// Columns the table does not have read as an empty title and source, zero times, not archived, and
// no thread source or model. The listing itself still succeeds.
TEST_F(CodexDatabases, ThreadsOfTheMinimalSchemaTakeTheFallbacks) {
    home_.write_state(1, {{.id = "m", .rollout_path = "/r.jsonl", .cwd = "/c"}},
                      tc::StateSchema::minimal);
    const auto rows = threads(root());
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(*rows, (std::vector<ThreadRecord>{{"m", "/r.jsonl", "/c", "", 0, 0, false, "",
                                                 std::nullopt, std::nullopt}}));
}

// A thread kept only in the history database has no token counts of its own: its usage is the
// total its row keeps, and nothing only where the row keeps none.
TEST_F(CodexDatabases, DatabaseOnlyThreadsUseTheirRowsTotal) {
    test_support::ScopedEnv env;
    // The usage function receives only a path, so it has to learn the home from the environment.
    env.set("CODEX_HOME", root().native());
    const auto state = home_.write_state(1, {{.id = "used"}, {.id = "unset"}, {.id = "none"}});
    {
        tc::Db db(state);
        // The column is added after the rows exist, so "unset" keeps NULL. A negative total counts
        // as nothing, so it reads as 0 like the NULL.
        db.exec("ALTER TABLE threads ADD COLUMN tokens_used INTEGER");
        db.exec("UPDATE threads SET tokens_used = 48210 WHERE id = 'used'");
        db.exec("UPDATE threads SET tokens_used = -5 WHERE id = 'none'");
    }
    const auto history = home_.write_history(1);
    {
        tc::Db db(history);
        for (const char* id : {"used", "unset", "none"}) {
            tc::insert_item(db, id, "t1", "i1", 0, 1, R"({"type":"userMessage","content":[]})");
        }
    }
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"codex://used", 48210}, {"codex://unset", 0}, {"codex://none", 0}};
    for (const auto& [path, total] : cases) {
        const auto usage = session_usage_summary(path);
        ASSERT_TRUE(usage.has_value()) << path << ": " << usage.error();
        EXPECT_EQ(usage->total, total) << path;
    }
}

// A NULL or wrongly typed value reads as its column's fallback and a row without a text id
// is skipped: one damaged row costs that row, never the whole listing.
TEST_F(CodexDatabases, DamagedRowsDoNotFailTheListing) {
    const auto path = home_.write_state(1, {});
    {
        tc::Db db(path);
        // The "typed" row puts blobs in text columns and words in number columns, which SQLite
        // stores without complaint. In "coalesce" the millisecond columns are NULL, so 4 and 5
        // seconds become 4000 and 5000. The last two rows have a NULL id and a blob id; the bytes
        // 41 42 would spell AB, but a blob is not text, so that row is skipped as well.
        db.exec(
            "INSERT INTO threads (id, rollout_path, cwd, title, created_at_ms, created_at, "
            "updated_at_ms, updated_at, archived, source, thread_source, model) VALUES "
            "('nulls', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
            "('typed', X'01', X'02', X'03', 'soon', 'x', 'later', 'y', 'yes', X'04', X'05', "
            "X'06'), "
            "('coalesce', '/r.jsonl', '/c', 't', NULL, 4, NULL, 5, 1, 's', NULL, 'm'), "
            "(NULL, '/skipped.jsonl', '/c', 't', 1, 1, 1, 1, 0, '', NULL, NULL), "
            "(X'4142', '/skipped2.jsonl', '/c', 't', 1, 1, 1, 1, 0, '', NULL, NULL)");
    }
    const auto rows = threads(root());
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    const ThreadRecord empty{"nulls", "", "",           "",           0,           0,
                             false,   "", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ((*rows)[0], empty);
    // Wrongly typed values have to end in the same fallbacks as NULL, so the two records differ
    // only in their id.
    ThreadRecord typed = empty;
    typed.id = "typed";
    EXPECT_EQ((*rows)[1], typed);
    EXPECT_EQ((*rows)[2], (ThreadRecord{"coalesce", "/r.jsonl", "/c", "t", 4000, 5000, true, "s",
                                        std::nullopt, "m"}));
}

TEST_F(CodexDatabases, UnsupportedStateSchema) {
    const auto path = root() / "state_4.sqlite";
    {
        tc::Db db(path);
        db.exec("CREATE TABLE other (x)");
    }
    // The file opens without trouble, so the error comes from the query and carries SQLite's own
    // reason after the fixed prefix.
    auto rows = threads(root());
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Unsupported Codex state schema: no such table: threads");
    {
        tc::Db db(path);
        // The table now exists but lacks a column that has no fallback, unlike those missing from
        // the minimal schema.
        db.exec("CREATE TABLE threads (id TEXT, cwd TEXT)");
    }
    rows = threads(root());
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "Unsupported Codex state schema: no such column: rollout_path");
    // A home that does not exist has no threads, which is an empty list and not an error.
    EXPECT_EQ(threads(dir_.path() / "absent"), std::vector<ThreadRecord>{});
}

TEST_F(CodexDatabases, ThreadForPath) {
    home_.write_state(1, {{.id = "a", .rollout_path = "/h/s/a.jsonl"},
                          {.id = "b", .rollout_path = "/h/s/b.jsonl"}});
    struct Case {
        std::string path;
        std::optional<std::string> id;
    } cases[] = {
        {"codex://b", "b"},        {"/h/s/a.jsonl", "a"},          {"/h//s/./a.jsonl/", "a"},
        {"/h/s/b.jsonl.zst", "b"}, {"/h/s/c.jsonl", std::nullopt}, {"codex://zzz", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = thread_for_path(root(), c.path);
        // The outer value tells whether the lookup worked, the inner one whether it found a
        // thread. An unknown path is a success with nothing inside.
        ASSERT_TRUE(found.has_value()) << c.path;
        EXPECT_EQ(found->has_value() ? std::optional((*found)->id) : std::nullopt, c.id) << c.path;
    }
    EXPECT_EQ(thread_for_path(root(), "codex://").error(), "Invalid Codex history path");
}

TEST_F(CodexDatabases, HistoryIdsWithAndWithoutProjectionState) {
    // No history file at all gives no connection, which is different from a connection that failed
    // to open.
    EXPECT_FALSE(history_connection(root()).has_value());
    const auto path = home_.write_history(7);
    {
        tc::Db db(path);
        // Thread x has an item but no projection row, so it has to be missing from the ids: where
        // the projection table exists, it alone decides.
        tc::insert_item(db, "x", "turn", "i1", 1, 1, "{}");
        db.exec("INSERT INTO thread_history_projection_state VALUES ('p1'), ('p2')");
    }
    auto connection = history_connection(root());
    ASSERT_TRUE(connection && connection->has_value());
    EXPECT_EQ(history_ids(**connection), (std::set<std::string>{"p1", "p2"}));

    // Its number, 8, is higher than the 7 written above, so the next call opens this file, which
    // has no projection table.
    const auto older = root() / "thread_history_8.sqlite";
    {
        tc::Db db(older);
        tc::create_history(db, /*with_projection_state=*/false);
        tc::insert_item(db, "x", std::nullopt, "i1", 1, 1, "{}");
        tc::insert_item(db, "x", std::nullopt, "i2", 2, 1, "{}");
        tc::insert_item(db, "y", std::nullopt, "i3", 3, 1, "{}");
    }
    connection = history_connection(root());
    ASSERT_TRUE(connection && connection->has_value());
    // The ids now come from the items themselves, and x appears once despite its two items.
    EXPECT_EQ(history_ids(**connection), (std::set<std::string>{"x", "y"}));
}

TEST_F(CodexDatabases, DirectChildren) {
    EXPECT_EQ(direct_child_ids(root(), "p"), std::set<std::string>{});
    const auto path = home_.write_state(1, {});
    {
        tc::Db db(path);
        // Only direct children count: g belongs to c1 and c3 to another parent, and the edge with
        // a NULL child is left out.
        db.exec(
            "INSERT INTO thread_spawn_edges VALUES ('p', 'c1'), ('p', 'c2'), ('c1', 'g'), "
            "('q', 'c3'), ('p', NULL)");
    }
    EXPECT_EQ(direct_child_ids(root(), "p"), (std::set<std::string>{"c1", "c2"}));
    // The whole string is compared as one id, quote included, and no parent has that id.
    EXPECT_EQ(direct_child_ids(root(), "p' OR 1=1 --"), std::set<std::string>{});

    // State 2 replaces state 1 as the newest database. Neither a missing edge table nor, below,
    // one without the child column is an error; both give an empty set.
    home_.write_state(2, {}, tc::StateSchema::minimal);
    EXPECT_EQ(direct_child_ids(root(), "p"), std::set<std::string>{});
    {
        tc::Db db(root() / "state_2.sqlite");
        db.exec("CREATE TABLE thread_spawn_edges (parent_thread_id TEXT)");
    }
    EXPECT_EQ(direct_child_ids(root(), "p"), std::set<std::string>{});
}

// A database in WAL mode is read while another connection writes, without waiting; one
// held locked past the time-out fails with the busy message instead of hanging.
TEST_F(CodexDatabases, ConcurrentWritersNeverHang) {
    // The writer has to stay open during the read that follows, since its transaction is what the
    // reader competes with.
    const auto writer_db = home_.write_state_wal(
        1, {{.id = "a", .rollout_path = "/a.jsonl"}, {.id = "b", .rollout_path = "/b.jsonl"}});
    tc::Db& writer = *writer_db;
    // Takes the write lock at once. In WAL mode readers still see the last committed state, so the
    // row for c must not show up in the count of 2.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO threads (id, rollout_path, cwd) VALUES ('c', '/c.jsonl', '/c')");
    EXPECT_TRUE(fs::exists(root() / "state_1.sqlite-wal"));
    auto start = std::chrono::steady_clock::now();
    auto rows = threads(root());
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->size(), 2u) << "committed rows only";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    writer.exec("COMMIT");

    // The higher number makes this the database that is read next. It was not set up for WAL, so
    // an exclusive transaction keeps readers out as well.
    const auto locked = root() / "state_2.sqlite";
    home_.write_state(2, {{.id = "a", .rollout_path = "/a.jsonl"}});
    tc::Db holder(locked);
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("INSERT INTO threads (id, rollout_path, cwd) VALUES ('z', '/z.jsonl', '/c')");
    start = std::chrono::steady_clock::now();
    rows = threads(root());
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "database is locked");
    // The lower limit shows that the reader really waited for the lock instead of failing at once,
    // and the upper one that it gave up.
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::seconds(10));
    holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace agents::codex::storage
