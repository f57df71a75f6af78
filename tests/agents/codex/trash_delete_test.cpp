/*
 * Runs whole thread deletions against a temporary Codex home and checks what is left on disk. The
 * fixture writes rollouts, two SQLite databases and two index files; many tests snapshot the home,
 * delete, and compare a second snapshot. Calls to delete_thread leave a bundle to inspect, while
 * CodexSource empties the trash directory after a success or a full undo. A fail hook injects
 * errors, outside writes or a process exit at named steps, and has to be cleared afterwards
 * because it outlives the call. Crash tests die in a forked child, and the parent then runs the
 * recovery.
 */
#include "agents/codex/trash_delete.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "agents/codex/source.hpp"
#include "agents/codex/trash_bundle.hpp"
#include "agents/codex/trash_storage.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "types/json.hpp"
#include "util/fail_point.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = agents::codex::trash_storage;
namespace cx = test_support::codex;
using Json = nlohmann::json;
using cx::Db;

// kT is the thread set up for deletion. kO shares its tables and index files, so a delete that
// reaches too far shows up as lost kO data.
constexpr std::string_view kT = "t-doomed";
constexpr std::string_view kO = "t-other";

// A file that cannot be opened reads as an empty string. The crash test relies on this: a bundle
// without a manifest yields text that fails to parse and is passed over.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sha_hex(std::string_view bytes) {
    const auto digest = util::sha256(bytes);
    return util::hex_lower(digest);
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. A missing path gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every row of every table of a database, as text, in row order.
void dump_db(const fs::path& path, std::map<std::string, std::string>& out) {
    Db db(path);
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db.handle(),
                       "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &list,
                       nullptr);
    std::vector<std::string> names;
    while (sqlite3_step(list) == SQLITE_ROW) {
        // The name is copied at once, because SQLite's text pointer does not outlive the next step
        // of the statement.
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    }
    sqlite3_finalize(list);
    for (const auto& name : names) {
        // A table name cannot be bound as a parameter, so it is quoted with inner quotes doubled:
        // odd"name becomes "odd""name".
        std::string quoted = "\"";
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        sqlite3_stmt* rows = nullptr;
        // There is no ORDER BY, so rows come as SQLite scans them, and a row put back in another
        // place can show up as a difference.
        sqlite3_prepare_v2(db.handle(), ("SELECT * FROM " + quoted).c_str(), -1, &rows, nullptr);
        std::string text;
        while (sqlite3_step(rows) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(rows); ++c) {
                const auto* v = sqlite3_column_text(rows, c);
                // SQLite returns a null pointer for SQL NULL, which must not be appended to a
                // string.
                text += v ? reinterpret_cast<const char*>(v) : "NULL";
                text += '|';
            }
            text += '\n';
        }
        sqlite3_finalize(rows);
        // The key looks like "db:state_1.sqlite:threads". The prefix keeps tables apart from file
        // paths in the snapshot map. Only the file name is used, so two databases of the same name
        // in different directories would overwrite each other's entries.
        out["db:" + path.filename().string() + ":" + name] = text;
    }
}

// The whole Codex home: files with their bytes and permission bits, and every table.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked directories by default, so content behind a link
    // stays out of the snapshot.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        // SQLite creates and drops these side files as databases are opened, including by dump_db,
        // so they would make equal homes look different.
        if (rel.ends_with("-journal") || rel.ends_with("-wal") || rel.ends_with("-shm")) continue;
        // Tested first because is_regular_file follows links and would record a link as the file
        // it points to.
        if (entry.is_symlink()) {
            out[rel] = "link";
        } else if (entry.is_regular_file()) {
            // Databases are compared by their rows, since the bytes of the file can differ after a
            // rollback or a restore even when the content is the same.
            if (rel.ends_with(".sqlite")) {
                dump_db(entry.path(), out);
                continue;
            }
            // The mode is written in decimal, so a 0640 file starts with "416:". A change of
            // permissions alone is enough to make two snapshots differ.
            out[rel] = std::to_string(mode_of(entry.path())) + ":" + read(entry.path());
        } else {
            out[rel] = "dir";
        }
    }
    return out;
}

// The error code overload turns a missing directory into an empty list instead of an exception.
// Checks that the trash is empty therefore also pass when the directory was never made. The order
// of the entries is unspecified.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

// Gives each test a home with one thread to delete and one to keep. Tests may call build again to
// return to the starting state, and rely on the stored paths being the same afterwards.
class CodexTrashDelete : public ::testing::Test {
  protected:
    // The three variables point below dir_, so what is looked up through them lands in the
    // temporary tree.
    void SetUp() override {
        env_.set("FENNELWICK_TEST_HOME", dir_.path().string());
        env_.set("CODEX_HOME", home_.string());
        env_.set("FENNELWICK_DATA_DIR", data_.string());
        build();
    }
    // A failed ASSERT leaves a test before its own reset. The hooks often capture locals by
    // reference, so one left installed would later touch dead variables.
    void TearDown() override { util::test_seam::set_fail_hook({}); }

    // Both databases with linked tables, plain and compressed rollouts of the thread, a
    // second thread, and both index files.
    void build() {
        // Clears both trees first, because build also runs after a delete or a crash that left a
        // half-finished state. Removing data_ drops any leftover bundle as well.
        fs::remove_all(home_);
        fs::remove_all(data_);
        fs::create_directories(data_);
        cx::CodexHome home(home_);
        const std::vector<std::string> lines = {cx::session_meta(kT, "/work/p"),
                                                cx::user_message("Delete me please"),
                                                cx::agent_reply("Sure.")};
        rollout_ = home.write_rollout("rollout-2025-03-01T10-00-00-t-doomed.jsonl", lines);
        // Holds the same lines as the plain rollout under the same name plus ".zst", so a delete
        // has to find both forms of one thread.
        zst_ = home.write_zst("rollout-2025-03-01T10-00-00-t-doomed.jsonl", lines);
        other_ = home.write_rollout("rollout-2025-03-01T11-00-00-t-other.jsonl",
                                    {cx::session_meta(kO, "/work/p"), cx::user_message("keep")});
        // The title "db title" is there to lose: the session index below names the thread too, and
        // the bundle test expects the index's name in the preview.
        state_ = home.write_state(1, {{.id = std::string(kT),
                                       .rollout_path = rollout_.string(),
                                       .title = "db title",
                                       .created_at_ms = 5},
                                      {.id = std::string(kO), .rollout_path = other_.string()}});
        {
            Db db(state_);
            // The row names both threads. It has to go with t-doomed although its first column
            // belongs to the thread that stays.
            db.exec("INSERT INTO thread_spawn_edges VALUES ('t-other', 't-doomed')");
            db.exec(
                "CREATE TABLE thread_notes (thread_id TEXT REFERENCES threads(id) ON DELETE "
                "CASCADE, note TEXT, score REAL)");
            // 9e999 exceeds the largest double, so SQLite stores infinity. The bundle test uses it
            // to check that such a value survives the manifest.
            db.exec(
                "INSERT INTO thread_notes VALUES ('t-doomed', 'n1', 9e999), ('t-other', 'n2', 1)");
            // Sorted after "threads": its rows go after their parent row, which only a
            // deferred check allows.
            db.exec("CREATE TABLE z_marks (thread_id TEXT REFERENCES threads(id), mark BLOB)");
            // X'' is an empty blob, which must come back from the manifest as a blob and not as a
            // null.
            db.exec("INSERT INTO z_marks VALUES ('t-doomed', X''), ('t-other', X'01')");
            // The quote in the name tests identifier quoting. The table declares no foreign key,
            // so its thread_id column is all that ties the row to the thread.
            db.exec("CREATE TABLE \"odd\"\"name\" (thread_id TEXT)");
            db.exec("INSERT INTO \"odd\"\"name\" VALUES ('t-doomed')");
            db.exec("CREATE TABLE settings (k TEXT, v TEXT)");
            db.exec("INSERT INTO settings VALUES ('t-doomed', 'kept: no key column')");
        }
        // The history database gets rows for t-other only, so its tables appear in the manifest
        // with zero rows.
        history_db_ = home.write_history(1);
        {
            Db db(history_db_);
            cx::insert_item(db, kO, "turn", "i1", 1, 5, R"({"type":"userMessage"})");
            db.exec("INSERT INTO thread_history_projection_state VALUES ('t-other')");
        }
        index_ = home_ / "session_index.jsonl";
        // The t-other line stands between two t-doomed lines, so the removed text is made of two
        // separate spans. The two lines also give different names, "Old" and then "Doomed", and
        // the preview is expected to carry the later one.
        cx::write_file(index_,
                       "{\"id\":\"t-doomed\",\"thread_name\":\"Old\",\"updated_at\":\"2025-03-"
                       "01T10:00:00Z\"}\n"
                       "{\"id\":\"t-other\",\"thread_name\":\"Other\",\"updated_at\":\"2025-03-"
                       "01T10:00:00Z\"}\n"
                       "{\"id\":\"t-doomed\",\"thread_name\":\"Doomed\",\"updated_at\":\"2025-03-"
                       "01T10:00:01Z\"}\n");
        // The two index files get different modes, so a rewrite that gives both the same default
        // is noticed.
        fs::permissions(index_, fs::perms(0640));
        prompts_ = home_ / "history.jsonl";
        // The second line contains the id but is not JSON, so it must stay. The last line has no
        // line break, which checks that removal works up to the very end of the file.
        cx::write_file(prompts_,
                       "{\"session_id\":\"t-doomed\",\"ts\":1,\"text\":\"a\"}\n"
                       "not json t-doomed\n"
                       "{\"session_id\":\"t-other\",\"ts\":2,\"text\":\"b\"}\n"
                       "{\"session_id\":\"t-doomed\",\"ts\":3,\"text\":\"c\"}");
        fs::permissions(prompts_, fs::perms(0644));
        // The databases are removed at the end because the steps above need them open to fill
        // them.
        if (!databases_) {
            fs::remove(state_);
            fs::remove(history_db_);
        }
    }

    fs::path trash() const { return data_ / "legacy-trash"; }
    fs::path bundle() const { return trash() / "codex-delete-test"; }

    // Goes past CodexSource to a bundle path known in advance, so the finished bundle can be read
    // afterwards. The parent is created here because delete_thread fails when it is missing.
    std::expected<void, std::string> delete_direct(std::string_view path) {
        fs::create_directories(trash());
        return ts::delete_thread(home_, path, bundle());
    }

    // The home as a successful delete of the thread leaves it.
    std::map<std::string, std::string> deleted_state() {
        // Runs a real delete to get the reference state, then rebuilds. Comparing the rebuilt home
        // with keep proves that build is repeatable; without that, later snapshots could not be
        // measured against the returned map.
        const auto keep = snapshot(home_);
        EXPECT_TRUE(agents::codex::CodexSource().hard_delete_session(rollout_.string()));
        auto out = snapshot(home_);
        build();
        EXPECT_EQ(snapshot(home_), keep);
        fs::remove_all(data_);
        fs::create_directories(data_);
        return out;
    }

    test_support::ScopedEnv env_;
    // Must stay above home_ and data_: members are initialized in declaration order, and both call
    // dir_.path().
    test_support::TempDir dir_;
    bool databases_ = true;  // build() leaves both databases out when false
    fs::path home_ = dir_.path() / ".codex";
    fs::path data_ = dir_.path() / "data";
    fs::path rollout_, zst_, other_, state_, history_db_, index_, prompts_;
};

TEST_F(CodexTrashDelete, DeletesEveryTraceOfTheThreadAndNothingElse) {
    const std::string other_bytes = read(other_);
    ASSERT_TRUE(agents::codex::CodexSource().hard_delete_session(rollout_.string()));
    EXPECT_FALSE(fs::exists(rollout_));
    EXPECT_FALSE(fs::exists(zst_));
    EXPECT_EQ(read(other_), other_bytes);
    EXPECT_EQ(
        read(index_),
        "{\"id\":\"t-other\",\"thread_name\":\"Other\",\"updated_at\":\"2025-03-01T10:00:00Z\"}\n");
    // The last line lacked a line break and was removed, so the kept text ends after the t-other
    // line's own break.
    EXPECT_EQ(read(prompts_),
              "not json t-doomed\n{\"session_id\":\"t-other\",\"ts\":2,\"text\":\"b\"}\n");
    EXPECT_EQ(mode_of(index_), 0640u);
    EXPECT_EQ(mode_of(prompts_), 0644u);

    std::map<std::string, std::string> dbs;
    dump_db(state_, dbs);
    dump_db(history_db_, dbs);
    // Searches the whole dumped text of each table, so the id may not remain in any column. In
    // settings the id is only a value under column k, and that row must stay.
    for (const auto& [table, rows] : dbs) {
        if (table.ends_with(":settings")) {
            EXPECT_NE(rows.find("t-doomed"), std::string::npos);
        } else {
            EXPECT_EQ(rows.find("t-doomed"), std::string::npos) << table << "\n" << rows;
        }
    }
    // These two checks show that the tables were not simply emptied.
    EXPECT_NE(dbs["db:state_1.sqlite:threads"].find("t-other"), std::string::npos);
    EXPECT_NE(dbs["db:state_1.sqlite:z_marks"].find("t-other"), std::string::npos);
    EXPECT_EQ(mode_of(trash()), 0700u);
    EXPECT_TRUE(entries(trash()).empty());

    // Deleted twice: its record and files are gone.
    EXPECT_EQ(agents::codex::CodexSource().hard_delete_session(rollout_.string()),
              std::unexpected(std::string("Codex storage: session not found")));
}

TEST_F(CodexTrashDelete, TheBundleHoldsPreviewManifestAndMovedFiles) {
    const std::string plain = read(rollout_), packed = read(zst_);
    const std::string index_before = read(index_), prompts_before = read(prompts_);
    // Deletes by the compressed path, yet both forms of the rollout must end up in the bundle. The
    // manifest's original_path keeps the path that was given.
    ASSERT_TRUE(delete_direct(zst_.string()));

    EXPECT_EQ(mode_of(bundle()), 0700u);
    // The bundle mirrors the home's layout, with the file under sessions/2025/03/01, so a relative
    // path is enough to put it back.
    const std::string rel = fs::relative(rollout_, home_).string();
    EXPECT_EQ(read(bundle() / rel), plain);
    EXPECT_EQ(read(bundle() / (rel + ".zst")), packed);
    EXPECT_EQ(mode_of(bundle() / "manifest.json"), 0600u);
    EXPECT_EQ(mode_of(bundle() / "session.jsonl"), 0600u);

    const std::string preview_text = read(bundle() / "session.jsonl");
    const auto preview = types::parse_json_text(preview_text);
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["kind"], "lurm-codex-trash-v1");
    EXPECT_EQ((*preview)["title"], "Doomed");  // the title index wins over the database
    const auto messages = types::read_messages_json((*preview)["messages"]);
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_FALSE(messages->empty());
    EXPECT_EQ(messages->front().role, "user");
    // Streamed to the file, the preview is the text the whole-string writer gives.
    EXPECT_EQ(preview_text, ts::preview_json("Doomed", *messages));

    // The session source's reader takes it for a bundle.
    const auto read_back = ts::preview((bundle() / "session.jsonl").string());
    // The outer test says that reading worked, the inner one that the file was recognized as a
    // bundle's preview.
    ASSERT_TRUE(read_back && *read_back);
    EXPECT_EQ((*read_back)->title, "Doomed");
    EXPECT_EQ((*read_back)->messages, *messages);

    const auto manifest = ts::read_bundle_json(read(bundle() / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    // The root is stored with links resolved, so the expected value has to be made canonical as
    // well.
    EXPECT_EQ(manifest->root, fs::canonical(home_).string());
    EXPECT_EQ(manifest->id, kT);
    EXPECT_EQ(manifest->original_path, zst_.string());
    EXPECT_EQ(manifest->databases,
              (std::vector<std::string>{"state_1.sqlite", "thread_history_1.sqlite"}));
    EXPECT_EQ(manifest->files,
              (std::vector<ts::SavedFile>{{rel, sha_hex(plain)}, {rel + ".zst", sha_hex(packed)}}));
    ASSERT_EQ(manifest->indexes.size(), 2u);
    EXPECT_EQ(manifest->indexes[0].name, "session_index.jsonl");
    // Takes the first line and everything from the last t-doomed line on, which leaves out the
    // t-other line between them.
    EXPECT_EQ(manifest->indexes[0].removed,
              index_before.substr(0, index_before.find('\n') + 1) +
                  index_before.substr(index_before.rfind("{\"id\":\"t-doomed\"")));
    EXPECT_EQ(manifest->indexes[1].removed,
              "{\"session_id\":\"t-doomed\",\"ts\":1,\"text\":\"a\"}\n"
              "{\"session_id\":\"t-doomed\",\"ts\":3,\"text\":\"c\"}");

    // Counts the saved rows by table. The two history tables are listed although no row matched,
    // and settings is absent because it has no thread column.
    std::map<std::string, std::size_t> rows;
    for (const auto& t : manifest->tables) rows[t.database + ":" + t.name] = t.rows.size();
    EXPECT_EQ(rows, (std::map<std::string, std::size_t>{
                        {"state_1.sqlite:odd\"name", 1},
                        {"state_1.sqlite:thread_notes", 1},
                        {"state_1.sqlite:thread_spawn_edges", 1},
                        {"state_1.sqlite:threads", 1},
                        {"state_1.sqlite:z_marks", 1},
                        {"thread_history_1.sqlite:thread_history_projection_state", 0},
                        {"thread_history_1.sqlite:thread_items", 0}}));
    for (const auto& t : manifest->tables) {
        if (t.name == "thread_notes") {
            // Infinity is written as a null Real, and reading it back has to give an infinite
            // double again. Index 2 is the score column.
            EXPECT_NE(read(bundle() / "manifest.json").find(R"({"Real":null})"), std::string::npos);
            EXPECT_TRUE(std::isinf(std::get<double>(t.rows[0][2])));
        }
        if (t.name == "z_marks") {
            EXPECT_EQ(t.rows[0][1], ts::Cell{ts::Blob{}});
        }
    }
}

TEST_F(CodexTrashDelete, AFailureAtEachCommitStepPutsEverythingBack) {
    const auto before = snapshot(home_);
    for (const char* step : {"trash-bundle", "trash-preview", "trash-manifest", "trash-rows",
                             "trash-move", "trash-index", "trash-commit"}) {
        // The second file and the second index fail too, after the first went through.
        const std::string_view name = step;
        // Moves and index rewrites happen twice per delete, so these steps run with skip 0 and 1;
        // the others run once.
        for (int skip = 0; skip < (name == "trash-move" || name == "trash-index" ? 2 : 1); ++skip) {
            int seen = 0;
            util::test_seam::set_fail_hook(
                [&](std::string_view at) { return at == step && seen++ == skip; });
            const auto result = agents::codex::CodexSource().hard_delete_session(rollout_.string());
            // Cleared before the assertions, because the lambda refers to seen and skip, which end
            // with this round.
            util::test_seam::set_fail_hook({});
            ASSERT_FALSE(result) << step;
            EXPECT_EQ(result.error(), "Codex storage: injected failure") << step;
            // The reference was taken once before the loops. Each round thus starts from the home
            // that the previous undo left, and any damage would carry over.
            EXPECT_EQ(snapshot(home_), before) << step << " " << skip;
            EXPECT_TRUE(entries(trash()).empty()) << step;
        }
    }
}

TEST_F(CodexTrashDelete, ADeferredForeignKeyViolationFailsTheCommitAndUndoes) {
    {
        Db db(state_);
        // The reference sits in a column called owner, so the delete does not collect this row. It
        // then points to a thread that is gone, and SQLite rejects the commit.
        db.exec("CREATE TABLE links (owner TEXT REFERENCES threads(id))");
        db.exec("INSERT INTO links VALUES ('t-doomed')");
    }
    const auto before = snapshot(home_);
    const auto result = agents::codex::CodexSource().hard_delete_session(rollout_.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Codex storage: FOREIGN KEY constraint failed");
    // The error comes from a database, but files and indexes must be back as well.
    EXPECT_EQ(snapshot(home_), before);
    EXPECT_TRUE(entries(trash()).empty());
}

TEST_F(CodexTrashDelete, ARolloutThatChangesBeforeItsMoveStopsTheDelete) {
    const auto before_plain = read(rollout_);
    // Appended to while the first file is already in the bundle: that one goes back.
    int moves = 0;
    // The hook does not fail anything: it returns false at each step and only changes the
    // compressed file when the second move is about to start.
    util::test_seam::set_fail_hook([&](std::string_view at) {
        if (at == "trash-move" && ++moves == 2) {
            std::ofstream(zst_, std::ios::app) << "x";
        }
        return false;
    });
    const auto before = [&] {
        auto s = snapshot(home_);
        return s;
    }();
    const auto result = agents::codex::CodexSource().hard_delete_session(rollout_.string());
    util::test_seam::set_fail_hook({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Codex storage: session changed during deletion; retry when Codex is idle");
    auto now = snapshot(home_);
    const std::string zst_rel = fs::relative(zst_, home_).string();
    // What another program wrote must survive the undo. The snapshot value ends with the file's
    // bytes, so the expected value is the old one plus "x". The entry is then reset so that one
    // comparison covers the rest of the home.
    EXPECT_EQ(now[zst_rel], before.at(zst_rel) + "x");
    now[zst_rel] = before.at(zst_rel);
    EXPECT_EQ(now, before);
    EXPECT_EQ(read(rollout_), before_plain);
    EXPECT_TRUE(entries(trash()).empty());
}

TEST_F(CodexTrashDelete, ARolloutWrittenToWhileItMovesGoesBack) {
    // Codex appends through the descriptor it holds, after the hash, before the check.
    util::test_seam::set_fail_hook([&](std::string_view at) {
        if (at == "trash-renamed") {
            // CodexSource picks the bundle's name, so the hook looks through the trash directory.
            // Writing to the moved file by path reaches the same file as a descriptor that was
            // open before the rename.
            for (const auto& bundle : entries(trash())) {
                std::ofstream(bundle / fs::relative(rollout_, home_), std::ios::app) << "late\n";
            }
        }
        return false;
    });
    const std::string plain = read(rollout_);
    const auto result = agents::codex::CodexSource().hard_delete_session(rollout_.string());
    util::test_seam::set_fail_hook({});
    EXPECT_EQ(result,
              std::unexpected(std::string(
                  "Codex storage: session changed during deletion; retry when Codex is idle")));
    // The late line has to travel back with the file; restoring only the hashed content would lose
    // it.
    EXPECT_EQ(read(rollout_), plain + "late\n");
    EXPECT_TRUE(fs::exists(zst_));
    EXPECT_TRUE(entries(trash()).empty());
}

TEST_F(CodexTrashDelete, AnUndoThatFindsARecreatedRolloutKeepsTheBundle) {
    util::test_seam::set_fail_hook([&](std::string_view at) {
        // By this step both rollouts have left the home. The hook puts a new file at the old path
        // and then fails the step, so the undo finds the place taken.
        if (at != "trash-index") return false;
        cx::write_file(rollout_, "recreated\n");
        return true;
    });
    const auto result = agents::codex::CodexSource().hard_delete_session(rollout_.string());
    util::test_seam::set_fail_hook({});
    ASSERT_FALSE(result);
    // The error message names the retained bundle, whose name is known only from the disk.
    const auto kept = entries(trash());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(result.error(), "Codex storage: injected failure; backup retained at " +
                                  kept[0].string() +
                                  ": Codex storage: rollout recreated during rollback");
    // The other file went back; the recreated one stays, the saved one in the bundle.
    EXPECT_TRUE(fs::exists(zst_));
    // Neither version may overwrite the other: the new file stays in the home and the saved one
    // stays where the message points.
    EXPECT_EQ(read(rollout_), "recreated\n");
    EXPECT_TRUE(fs::exists(kept[0] / fs::relative(rollout_, home_)));
}

TEST_F(CodexTrashDelete, AnIndexChangedBeforeItsRewriteStopsTheDelete) {
    util::test_seam::set_fail_hook([&](std::string_view at) {
        // The line is added after the index was read but before it is replaced. A rewrite from the
        // earlier content would drop it.
        if (at == "trash-index") std::ofstream(index_, std::ios::app) << "{\"id\":\"new\"}\n";
        return false;
    });
    const auto before = snapshot(home_);
    const auto result = agents::codex::CodexSource().hard_delete_session(rollout_.string());
    util::test_seam::set_fail_hook({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Codex storage: session index changed during deletion; retry when Codex is idle");
    auto now = snapshot(home_);
    EXPECT_TRUE(now["session_index.jsonl"].ends_with("{\"id\":\"new\"}\n"));
    // Puts the old content in place so that the comparison covers everything except the index that
    // was changed on purpose.
    now["session_index.jsonl"] = before.at("session_index.jsonl");
    EXPECT_EQ(now, before);
}

TEST_F(CodexTrashDelete, ACrashAtAnyStepIsFinishedOrUndoneByTheNextDelete) {
    // Recovery may leave only two outcomes: this state or the untouched one in before.
    const auto deleted = deleted_state();
    const auto before = snapshot(home_);
    // The turning point lies between trash-commit and trash-committed. A crash up to the former
    // must be undone, and one from the latter on must be completed.
    const struct {
        const char* step;
        bool finished;
    } steps[] = {{"trash-bundle", false},   {"trash-preview", false}, {"trash-journal", false},
                 {"trash-manifest", false}, {"trash-rows", false},    {"trash-move", false},
                 {"trash-index", false},    {"trash-commit", false},  {"trash-committed", true},
                 {"trash-cleanup", true},   {"trash-removing", true}};
    for (const auto& row : steps) {
        // Plain locals rather than structured bindings: the fail hook's lambda captures the
        // step, which clang before 16 does not allow for a binding.
        const char* const step = row.step;
        const bool finished = row.finished;
        // Both values are tried for each step. When a step comes only once, skip 1 never matches,
        // the child finishes normally with 0 and the parent moves on.
        for (int skip : {0, 1}) {
            build();
            ASSERT_EQ(snapshot(home_), before);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child leaves through _exit on both ways out. That runs no destructors, so
            // nothing is rolled back or tidied as in a real crash, and the fixture's temporary
            // directory is not removed under the parent.
            if (pid == 0) {
                int seen = 0;
                util::test_seam::set_fail_hook([&](std::string_view at) {
                    if (at == step && seen++ == skip) ::_exit(42);
                    return false;
                });
                (void)agents::codex::CodexSource().hard_delete_session(rollout_.string());
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // A child killed by a signal fails here; 42 marks the planned death and 0 a completed
            // delete.
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0) continue;  // the step came only once
            ASSERT_EQ(WEXITSTATUS(status), 42) << step;

            // Whatever is gone from the home is in the bundle.
            for (const auto& bundle : entries(trash())) {
                const auto manifest = ts::read_bundle_json(read(bundle / "manifest.json"));
                // Early crashes leave no readable manifest, and then there is no list to check
                // against.
                if (!manifest) continue;
                for (const auto& file : manifest->files) {
                    // A rename moves a file in one step, so a crash leaves it on one side or the
                    // other.
                    EXPECT_TRUE(fs::exists(bundle / file.relative) ||
                                fs::exists(home_ / file.relative))
                        << step;
                }
                for (const auto& index : manifest->indexes) {
                    // Once a manifest can be read, the journal must already hold a copy of each
                    // index it names, since the undo needs the old content.
                    EXPECT_TRUE(fs::exists(bundle / "journal" / index.name)) << step;
                }
                // Five tables from the state database and two from the history database; those
                // without matching rows count too.
                EXPECT_EQ(manifest->tables.size(), 7u);
            }

            // The next delete (of another thread) first brings the home to one end.
            ASSERT_TRUE(ts::recover_interrupted(fs::canonical(home_), trash())) << step;
            EXPECT_EQ(snapshot(home_), finished ? deleted : before) << step << " " << skip;
            EXPECT_TRUE(entries(trash()).empty()) << step;
        }
    }

    // Through the slot: a crash in the middle, then the same delete again.
    build();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        util::test_seam::set_fail_hook([](std::string_view at) {
            if (at == "trash-index") ::_exit(42);
            return false;
        });
        (void)agents::codex::CodexSource().hard_delete_session(rollout_.string());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    // At the crash the rollouts had already moved into the bundle, so this path exists again only
    // after the interrupted delete is undone. Success here shows that the delete recovers first.
    ASSERT_TRUE(agents::codex::CodexSource().hard_delete_session(rollout_.string()));
    EXPECT_EQ(snapshot(home_), deleted);
    EXPECT_TRUE(entries(trash()).empty());
}

// A crash while a finished delete's bundle is being removed, whichever of its entries were
// gone by then (the journal, the "committed" mark, the moved rollouts), and whether or not
// the thread had database rows to tell that it was finished: the delete stays finished,
// and the next delete is not refused.
TEST_F(CodexTrashDelete, ACrashWhileAFinishedBundleIsRemovedKeepsTheDeleteFinished) {
    // Both lists include the committed mark, so recovery has to recognize a finished delete from
    // what is left. The second name tells the cases apart in failure messages.
    const std::vector<std::vector<std::string>> removed_first = {{"committed", "journal"},
                                                                 {"committed", "sessions"}};
    for (const bool databases : {true, false}) {
        // Has to be set before build. The reference state is computed anew for each value, because
        // a home without databases ends differently.
        databases_ = databases;
        build();
        const auto deleted = deleted_state();
        for (const auto& gone : removed_first) {
            build();
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                util::test_seam::set_fail_hook([&](std::string_view at) {
                    // The child deletes the chosen entries itself and then exits, which imitates a
                    // removal that got only that far.
                    if (at != "trash-removing") return false;
                    for (const auto& dir : entries(trash())) {
                        for (const auto& name : gone) {
                            std::error_code ec;
                            fs::remove_all(dir / name, ec);
                        }
                    }
                    ::_exit(42);
                });
                (void)agents::codex::CodexSource().hard_delete_session(rollout_.string());
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << gone[1];

            ASSERT_TRUE(ts::recover_interrupted(fs::canonical(home_), trash())) << gone[1];
            EXPECT_EQ(snapshot(home_), deleted) << databases << " " << gone[1];
            EXPECT_TRUE(entries(trash()).empty()) << gone[1];
            // And the next delete goes ahead.
            EXPECT_TRUE(agents::codex::CodexSource().hard_delete_session(other_.string()));
        }
    }
}

TEST_F(CodexTrashDelete, LinksAndEscapingPathsAreRefusedWithNothingChanged) {
    // An ASSERT inside the lambda returns from the lambda only, so the cases after a failed one
    // still run. It takes its own snapshot each time because the cases change the home first.
    const auto attempt = [&](const std::string& path, std::string_view message) {
        const auto before = snapshot(home_);
        const auto result = agents::codex::CodexSource().hard_delete_session(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), message) << path;
        EXPECT_EQ(snapshot(home_), before) << path;
        EXPECT_TRUE(entries(trash()).empty());
    };

    // The rollout itself a link.
    const fs::path outside = dir_.path() / "outside.jsonl";
    fs::rename(rollout_, outside);
    fs::create_symlink(outside, rollout_);
    attempt(rollout_.string(), "Codex storage: symlinked session storage is not supported");
    // Each case restores the real file, so the next one meets only its own obstacle.
    fs::remove(rollout_);
    fs::rename(outside, rollout_);

    // An index a link.
    const fs::path saved_index = dir_.path() / "index.jsonl";
    fs::rename(index_, saved_index);
    fs::create_symlink(saved_index, index_);
    attempt(rollout_.string(), "Codex storage: symlinked session storage is not supported");
    fs::remove(index_);
    fs::rename(saved_index, index_);

    // A ".." on the way out of "sessions".
    const fs::path sneaky =
        home_ / "sessions" / ".." / "sessions" / "2025" / "03" / "01" / rollout_.filename();
    // This path leads to the real rollout, so it is refused for its spelling and not for where it
    // ends.
    attempt(sneaky.string(), "Codex storage: invalid relative storage path");
    // Neither this path nor the next one exists, yet the errors speak of location: the first is
    // inside the home but outside its session directories, the second outside the home.
    attempt((home_ / "rollout-x.jsonl").string(),
            "Codex storage: session is outside Codex's session directories");
    attempt((dir_.path() / "sessions" / "x.jsonl").string(),
            "Codex storage: session is outside CODEX_HOME");

    // "sessions" a link.
    const fs::path moved = dir_.path() / "real-sessions";
    // Here the link is a parent directory while the rollout itself is an ordinary file, so
    // checking the last component would not be enough.
    fs::rename(home_ / "sessions", moved);
    fs::create_directory_symlink(moved, home_ / "sessions");
    attempt(rollout_.string(), "Codex storage: symlinked session storage is not supported");
    fs::remove(home_ / "sessions");
    fs::rename(moved, home_ / "sessions");

    // The bundle's parent a link: "legacy-trash" pointing elsewhere.
    fs::remove_all(trash());
    fs::create_directories(dir_.path() / "elsewhere");
    fs::create_directory_symlink(dir_.path() / "elsewhere", trash());
    const auto before = snapshot(home_);
    const auto result = agents::codex::CodexSource().hard_delete_session(rollout_.string());
    ASSERT_FALSE(result);
    // Error 40 is ELOOP on Linux, which an open that may not follow a final link reports.
    EXPECT_EQ(result.error(), "Codex storage: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(snapshot(home_), before);
    // An empty target shows that no bundle was started through the link.
    EXPECT_TRUE(entries(dir_.path() / "elsewhere").empty());
}

TEST_F(CodexTrashDelete, ThreadIdentitiesAndHomesAsLinks) {
    // A home reached through a link: recorded paths below the link are re-based.
    const fs::path link = dir_.path() / "codex-link";
    fs::create_directory_symlink(home_, link);
    env_.set("CODEX_HOME", link.string());
    {
        Db db(state_);
        // The database now records the path through the link while the files lie below the real
        // directory. Both spellings have to be understood as the same rollout.
        db.exec("UPDATE threads SET rollout_path = '" +
                (link / fs::relative(rollout_, home_)).string() + "' WHERE id = 't-doomed'");
    }
    const auto through_link = link / fs::relative(rollout_, home_);
    ASSERT_TRUE(agents::codex::CodexSource().hard_delete_session(through_link.string()));
    EXPECT_FALSE(fs::exists(rollout_));
    EXPECT_FALSE(fs::exists(zst_));
    // Back to the direct path, so the remaining cases do not depend on the link.
    env_.set("CODEX_HOME", home_.string());

    // A record without a rollout path.
    build();
    {
        Db db(state_);
        db.exec("UPDATE threads SET rollout_path = '' WHERE id = 't-doomed'");
    }
    auto before = snapshot(home_);
    // The rollouts are still on disk, but a thread given by id is located through its record, and
    // an empty path there counts as outside the home.
    EXPECT_EQ(agents::codex::CodexSource().hard_delete_session("codex://t-doomed"),
              std::unexpected(std::string("Codex storage: session is outside CODEX_HOME")));
    EXPECT_EQ(snapshot(home_), before);

    // An identity that names another thread than its record: impossible by id lookup, but
    // a rollout whose first line names another thread is refused.
    build();
    cx::write_file(rollout_, cx::session_meta("t-else", "/w") + "\n");
    // The file name still says t-doomed and only the first line disagrees, so the content decides.
    before = snapshot(home_);
    EXPECT_EQ(agents::codex::CodexSource().hard_delete_session(rollout_.string()),
              std::unexpected(
                  std::string("Codex storage: rollout identity does not match the Codex thread")));
    EXPECT_EQ(snapshot(home_), before);
    // The id contains a space. The message lacks the "Codex storage:" prefix that the other
    // refusals in this test carry.
    EXPECT_EQ(agents::codex::CodexSource().hard_delete_session("codex://bad id"),
              std::unexpected(std::string("Invalid Codex history path")));
}

TEST_F(CodexTrashDelete, AThreadOfThePaginatedHistoryOnlyLosesItsRows) {
    {
        Db db(state_);
        // The recorded path lies below sessions, but neither the file nor its directory exists.
        db.exec("UPDATE threads SET rollout_path = '" +
                (home_ / "sessions" / "gone" / "rollout-x.jsonl").string() +
                "' WHERE id = 't-doomed'");
        Db history(history_db_);
        cx::insert_item(
            history, kT, "turn", "i9", 1, 5,
            R"({"type":"userMessage","id":"i9","content":[{"type":"text","text":"hi"}]})");
        history.exec("INSERT INTO thread_history_projection_state VALUES ('t-doomed')");
    }
    // With both rollouts gone, the thread lives on only in database rows and index lines, and that
    // must not count as an error.
    fs::remove(rollout_);
    fs::remove(zst_);
    ASSERT_TRUE(delete_direct("codex://t-doomed"));
    const auto manifest = ts::read_bundle_json(read(bundle() / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->files.empty());
    std::map<std::string, std::string> dbs;
    dump_db(history_db_, dbs);
    EXPECT_EQ(dbs["db:thread_history_1.sqlite:thread_items"].find("t-doomed"), std::string::npos);
    EXPECT_EQ(read(index_).find("t-doomed"), std::string::npos);
}

TEST_F(CodexTrashDelete, WithoutDatabasesOrIndexesTheFilesStillGo) {
    fs::remove(state_);
    fs::remove(history_db_);
    fs::remove(index_);
    fs::remove(prompts_);
    ASSERT_TRUE(delete_direct(rollout_.string()));
    EXPECT_FALSE(fs::exists(rollout_));
    const auto manifest = ts::read_bundle_json(read(bundle() / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->databases.empty());
    EXPECT_TRUE(manifest->tables.empty());
    // Absent sources are left out of the manifest instead of being listed as empty.
    EXPECT_TRUE(manifest->indexes.empty());
    EXPECT_EQ(manifest->files.size(), 2u);
    // Rewriting an index that was never there must not create an empty one.
    EXPECT_FALSE(fs::exists(index_));
}

TEST_F(CodexTrashDelete, BadInputFailsWithNothingChanged) {
    const auto before_all = snapshot(home_);
    // The bundle's parent is missing: step 17.
    EXPECT_EQ(
        ts::delete_thread(home_, rollout_.string(), data_ / "none" / "b"),
        std::unexpected(std::string("Codex storage: No such file or directory (os error 2)")));
    EXPECT_EQ(snapshot(home_), before_all);

    // An index that is not UTF-8.
    cx::write_file(prompts_, "{\"session_id\":\"t-doomed\"}\n\xff\n");
    // The bad byte is on a line of its own, apart from the thread's, so the file is refused as a
    // whole. The other index is valid, and it must be unchanged too.
    auto before = snapshot(home_);
    EXPECT_EQ(agents::codex::CodexSource().hard_delete_session(rollout_.string()),
              std::unexpected(std::string("Codex storage: stream did not contain valid UTF-8")));
    EXPECT_EQ(snapshot(home_), before);

    // A database locked past the busy time-out.
    build();
    before = snapshot(home_);
    {
        // The second connection lives in an inner scope, so it is closed before the snapshot opens
        // the database again.
        Db holder(state_);
        holder.exec("BEGIN IMMEDIATE");  // a writer: readers go on, a second writer waits
        // This call returns only after the busy time-out has run out, which makes the test slower
        // by that time.
        EXPECT_EQ(agents::codex::CodexSource().hard_delete_session(rollout_.string()),
                  std::unexpected(std::string("Codex storage: database is locked")));
        holder.exec("ROLLBACK");
    }
    EXPECT_EQ(snapshot(home_), before);
    EXPECT_TRUE(entries(trash()).empty());
}

TEST_F(CodexTrashDelete, ABundleOnAnotherFileSystemFailsAtTheFirstMove) {
    struct stat here {
    }, there{};
    // A rename cannot cross file systems, and different device numbers are what tells them apart.
    // With equal numbers the move would succeed and the test would prove nothing.
    if (::stat("/dev/shm", &there) != 0 || ::stat(home_.c_str(), &here) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // The process id keeps parallel runs apart.
    const fs::path parent = fs::path("/dev/shm") / ("fw-trash-" + std::to_string(::getpid()));
    fs::create_directories(parent);
    const auto before = snapshot(home_);
    // Error 18 is EXDEV on Linux, the result of a rename across devices.
    const auto result = ts::delete_thread(home_, rollout_.string(), parent / "b");
    EXPECT_EQ(result, std::unexpected(
                          std::string("Codex storage: Invalid cross-device link (os error 18)")));
    EXPECT_EQ(snapshot(home_), before);
    EXPECT_FALSE(fs::exists(parent / "b"));
    // This directory lies outside dir_, so it is removed by hand. The checks above are EXPECTs, so
    // a failed one still reaches this line.
    fs::remove_all(parent);
}

TEST_F(CodexTrashDelete, IndexPartsSplitByteForByte) {
    const std::string content =
        "{\"id\":\"t-doomed\"}\n{\"thread_id\":\"t-doomed\"}\r\n{\"session_id\":\"t-\\u0064oomed\"}"
        "\n"
        "{\"id\":7}\n[\"t-doomed\"]\n{\"id\":\"t-doomed2\"}\n\n{\"session_id\":\"t-doomed\"}";
    const auto parts = ts::index_parts(content, kT);
    // Matching uses the decoded value, but the output keeps the original bytes: the escape stays
    // as written, and so do the CRLF and the missing final line break.
    EXPECT_EQ(parts.removed,
              "{\"id\":\"t-doomed\"}\n{\"thread_id\":\"t-doomed\"}\r\n{\"session_id\":\"t-"
              "\\u0064oomed\"}\n"
              "{\"session_id\":\"t-doomed\"}");
    EXPECT_EQ(parts.kept, "{\"id\":7}\n[\"t-doomed\"]\n{\"id\":\"t-doomed2\"}\n\n");
    EXPECT_TRUE(ts::index_parts("", kT).kept.empty());
}

TEST_F(CodexTrashDelete, StorageUnitRefusesPaginatedAndCompressedThreads) {
    const agents::codex::CodexSource source;
    EXPECT_EQ(source.session_storage_unit(rollout_.string()),
              (agents::SessionStorageUnit{rollout_.string(), "", false}));
    // Refused here, although hard_delete_session accepts compressed rollouts, as the bundle tests
    // show for the code beneath it.
    EXPECT_EQ(source.session_storage_unit(zst_.string()).error(),
              "Compressed/paginated Codex history is read-only here; manage it with Codex");
    {
        Db history(history_db_);
        history.exec("INSERT INTO thread_history_projection_state VALUES ('t-doomed')");
    }
    // The same path was accepted above. One row for the thread in the history database is enough
    // to turn the answer into a refusal.
    EXPECT_EQ(source.session_storage_unit(rollout_.string()).error(),
              "Codex manages this session in paginated storage; delete it with Codex to keep "
              "history consistent");
}

}  // namespace
