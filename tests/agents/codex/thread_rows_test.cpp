/*
 * Covers the SQLite layer that finds and deletes all rows of one thread over several database
 * files. The order of calls is database_names, connect, tables, then remove_rows inside a
 * transaction opened and committed by the caller. The same list of names goes to connect, tables
 * and the bundle, since each found table refers to its database by name. Small helpers for URLs,
 * quoting and key columns are tested first, and the failures of attaching last.
 */
#include "agents/codex/thread_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = agents::codex::trash_storage;
using test_support::codex::CodexHome;
using test_support::codex::Db;

TEST(CodexThreadRows, FileUrlsEncodeEveryByteOutsideThePlainSet) {
    EXPECT_EQ(ts::file_url("/a/b.sqlite"), "file:///a/b.sqlite");
    // Characters such as "%", "#" and "?" would change the meaning of a URL if left as they are.
    // Encoding works on bytes, so "é" becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(ts::file_url("/x y/%#?\"<>\\`{}/\x01\x7f/é"),
              "file:///x%20y/%25%23%3F%22%3C%3E%5C%60%7B%7D/%01%7F/%C3%A9");
    EXPECT_EQ(ts::file_url("/a/b&c=d;e"), "file:///a/b&c=d;e");
    EXPECT_EQ(ts::file_url("rel/state.sqlite"),
              std::unexpected(std::string(ts::kInvalidDatabasePath)));
}

TEST(CodexThreadRows, QuotingAndScope) {
    EXPECT_EQ(ts::quote("threads"), "\"threads\"");
    // Each inner quote is doubled and one is added at both ends: three quotes in the input give
    // six inside plus two outside.
    EXPECT_EQ(ts::quote("we\"ird\"\""), "\"we\"\"ird\"\"\"\"\"");
    EXPECT_EQ(ts::quote("a'b"), "\"a'b\"");
    // Both comparisons use the numbered parameter ?1, so binding the thread id once serves every
    // key column.
    EXPECT_EQ(ts::scope({"parent_thread_id", "child_thread_id"}),
              "\"parent_thread_id\" = ?1 OR \"child_thread_id\" = ?1");
    // Matching is case-sensitive, and "id" is a key only in a table named exactly "threads".
    // Elsewhere it is ignored, as "edges" below shows, because it need not be a thread id there.
    EXPECT_EQ(ts::key_columns("threads", {"ID", "id", "Thread_id", "thread_id"}),
              (std::vector<std::string>{"id", "thread_id"}));
    EXPECT_TRUE(ts::key_columns("Threads", {"id", "name"}).empty());
    EXPECT_EQ(ts::key_columns("edges", {"child_thread_id", "id", "parent_thread_id"}),
              (std::vector<std::string>{"child_thread_id", "parent_thread_id"}));
}

class CodexThreadRowsHome : public ::testing::Test {
  protected:
    test_support::TempDir dir_;
    CodexHome home_{dir_.path() / "home"};
};

TEST_F(CodexThreadRowsHome, NoDatabasesAttachNothing) {
    EXPECT_TRUE(ts::database_names(home_.root()).empty());
    // An empty list of names still gives a usable connection, so callers need no special case for
    // a home without databases.
    auto connection = ts::connect(home_.root(), {});
    ASSERT_TRUE(connection) << connection.error();
    auto found = ts::tables(*connection, {}, "t-1");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
}

TEST_F(CodexThreadRowsHome, TablesOfTheThreadAcrossBothDatabases) {
    home_.write_state(3,
                      {{.id = "t-1", .rollout_path = "/r"}, {.id = "t-2", .rollout_path = "/s"}});
    {
        Db state(home_.root() / "state_3.sqlite");
        // Thread t-1 is the child in the first edge, the parent in the second and absent from the
        // third, so two rows must be found.
        state.exec(
            "INSERT INTO thread_spawn_edges VALUES ('t-0', 't-1'), ('t-1', 't-2'), ('t-5', 't-6')");
        state.exec("CREATE TABLE \"we\"\"ird\" (thread_id TEXT, v REAL)");
        // 9e999 is too large for a double and SQLite stores it as infinity, which must come back
        // unchanged.
        state.exec("INSERT INTO \"we\"\"ird\" VALUES ('t-1', 9e999), ('t-2', 1.0)");
        state.exec("CREATE TABLE sqliteX (thread_id TEXT)");  // never listed
        state.exec("CREATE TABLE settings (k TEXT, v BLOB)");
        state.exec("CREATE TABLE notes (thread_id TEXT, body BLOB, n INTEGER)");
        // An empty blob and a NULL side by side: the two must stay distinct when read into cells.
        state.exec("INSERT INTO notes VALUES ('t-1', X'', NULL)");
        state.exec("CREATE TABLE empty_keyed (parent_thread_id TEXT)");
    }
    // A second state database with a lower number is not taken.
    home_.write_state(2, {{.id = "t-1", .rollout_path = "/old"}});
    home_.write_history(7);
    {
        Db history(home_.root() / "thread_history_7.sqlite");
        test_support::codex::insert_item(history, "t-1", "turn", "i1", 1, 5, "{}");
        test_support::codex::insert_item(history, "t-2", "turn", "i2", 1, 5, "{}");
        // SQLite ignores case in table names, so this table could not be created in the state
        // database, which already has "threads".
        history.exec("CREATE TABLE Threads (id TEXT)");  // no key: not the table "threads"
        history.exec("INSERT INTO Threads VALUES ('t-1')");
    }

    const auto names = ts::database_names(home_.root());
    ASSERT_EQ(names, (std::vector<std::string>{"state_3.sqlite", "thread_history_7.sqlite"}));
    auto connection = ts::connect(home_.root(), names);
    ASSERT_TRUE(connection) << connection.error();
    auto found = ts::tables(*connection, names, "t-1");
    ASSERT_TRUE(found) << found.error();

    std::vector<std::string> listed;
    for (const auto& t : *found) listed.push_back(t.database + ":" + t.name);
    // Databases come in the order given and tables by name within each. A keyed table without
    // matching rows is listed too, while "settings" has no key column and is left out. The indexes
    // used below rely on this order.
    EXPECT_EQ(listed,
              (std::vector<std::string>{"state_3.sqlite:empty_keyed", "state_3.sqlite:notes",
                                        "state_3.sqlite:thread_spawn_edges",
                                        "state_3.sqlite:threads", "state_3.sqlite:we\"ird",
                                        "thread_history_7.sqlite:thread_history_projection_state",
                                        "thread_history_7.sqlite:thread_items"}));
    const auto& edges = (*found)[2];
    EXPECT_EQ(edges.keys, (std::vector<std::string>{"parent_thread_id", "child_thread_id"}));
    EXPECT_EQ(edges.rows.size(), 2u);  // as parent and as child
    EXPECT_TRUE((*found)[0].rows.empty());
    const auto& notes = (*found)[1];
    ASSERT_EQ(notes.rows.size(), 1u);
    EXPECT_EQ(notes.rows[0][1], ts::Cell{ts::Blob{}});
    // A default-constructed cell stands for NULL.
    EXPECT_EQ(notes.rows[0][2], ts::Cell{});
    const auto& weird = (*found)[4];
    ASSERT_EQ(weird.rows.size(), 1u);
    EXPECT_TRUE(std::isinf(std::get<double>(weird.rows[0][1])));
    EXPECT_EQ((*found)[3].keys, std::vector<std::string>{"id"});

    // The removal takes exactly the selected rows, in one transaction.
    ts::Bundle bundle;
    bundle.id = "t-1";
    bundle.databases = names;
    bundle.tables = *found;
    // The caller owns the transaction; remove_rows runs between BEGIN and COMMIT.
    ASSERT_TRUE(ts::exec(*connection, "BEGIN IMMEDIATE"));
    ASSERT_TRUE(ts::remove_rows(*connection, bundle));
    ASSERT_TRUE(ts::exec(*connection, "COMMIT"));
    auto after = ts::tables(*connection, names, "t-1");
    ASSERT_TRUE(after);
    for (const auto& t : *after) EXPECT_TRUE(t.rows.empty()) << t.name;
    // Tables are listed even when they hold no rows, so the indexes from the first lookup still
    // fit for t-2.
    auto others = ts::tables(*connection, names, "t-2");
    ASSERT_TRUE(others);
    EXPECT_EQ((*others)[2].rows.size(), 0u);  // its edge named t-1 as parent: gone with it
    EXPECT_EQ((*others)[3].rows.size(), 1u);
    EXPECT_EQ((*others)[4].rows.size(), 1u);
    EXPECT_EQ((*others)[6].rows.size(), 1u);

    // The bundle's own list of databases does not contain this name, so the table cannot be
    // matched to an attached database and the removal reports an error.
    bundle.tables[0].database = "state_9.sqlite";
    EXPECT_EQ(ts::remove_rows(*connection, bundle),
              std::unexpected(std::string(ts::kMissingDatabase)));
}

TEST_F(CodexThreadRowsHome, AHistoryDatabaseAloneIsDb0) {
    home_.write_history(1);
    const auto names = ts::database_names(home_.root());
    ASSERT_EQ(names, std::vector<std::string>{"thread_history_1.sqlite"});
    auto connection = ts::connect(home_.root(), names);
    ASSERT_TRUE(connection);
    // Attached databases are named by position, db0 first, whatever they contain. Preparing is
    // enough to prove it, as SQLite resolves table names at that point.
    auto probe = agents::codex::sqlite::Statement::prepare(*connection,
                                                           "SELECT count(*) FROM db0.thread_items");
    EXPECT_TRUE(probe);
}

TEST_F(CodexThreadRowsHome, AttachFailsForMissingLinkedOrLockedDatabases) {
    EXPECT_FALSE(ts::connect(home_.root(), {"state_1.sqlite"}));  // never created
    EXPECT_EQ(ts::connect(home_.root(), {"../state_1.sqlite"}).error(), ts::kInvalidRelative);
    // The target does not exist, yet the error is about the link, so the name itself is examined
    // rather than what it points to.
    fs::create_symlink(dir_.path() / "x.sqlite", home_.root() / "state_4.sqlite");
    EXPECT_EQ(ts::connect(home_.root(), {"state_4.sqlite"}).error(), ts::kSymlinked);

    // A name with characters that need encoding attaches by its URL.
    const fs::path odd = home_.root() / "state #1?%.sqlite";
    {
        Db db(odd);
        db.exec("CREATE TABLE threads (id TEXT)");
    }
    auto connection = ts::connect(home_.root(), {odd.filename().string()});
    ASSERT_TRUE(connection) << connection.error();

    home_.write_state(1, {{.id = "t-1", .rollout_path = "/r"}});
    Db holder(home_.root() / "state_1.sqlite");
    holder.exec("BEGIN IMMEDIATE");
    // Another connection's write lock does not prevent attaching. Only BEGIN IMMEDIATE asks for
    // that same lock, so the wait and the error appear there.
    auto locked = ts::connect(home_.root(), {"state_1.sqlite"});
    ASSERT_TRUE(locked);
    const auto start = std::chrono::steady_clock::now();
    auto begun = ts::exec(*locked, "BEGIN IMMEDIATE");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "database is locked");
    // The lock is retried for about three seconds before giving up, so this test takes that long
    // to run. The bound sits slightly lower to allow for timer differences.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    holder.exec("ROLLBACK");
}

}  // namespace
