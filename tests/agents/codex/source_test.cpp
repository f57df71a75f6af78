#include "agents/codex/source.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agents/codex/home_snapshot.hpp"
#include "agents/search.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "types/json.hpp"
#include "types/transcript.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

class Source : public ::testing::Test {
  protected:
    // source_ is constructed before this runs, so it can't have taken the home from the variable
    // at construction; a test may therefore point CODEX_HOME elsewhere halfway and keep using the
    // same source. The snapshots are dropped first so that nothing learned in an earlier test
    // answers for this home.
    void SetUp() override {
        forget_home_snapshots();
        env_.set("CODEX_HOME", home_.root().native());
    }
    // home_ is initialised from dir_.path(), so dir_ has to stay declared above it. Members are
    // destroyed in reverse order, which also keeps the directory object alive longer than the
    // rest.
    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    tc::CodexHome home_{dir_.path() / "codex"};
    CodexSource source_;
};

TEST_F(Source, ProjectsFromThreads) {
    const fs::path work = dir_.path() / "work";
    fs::create_directories(work);
    // Overwrites the record's timestamp, which makes the expected times exact: 00:00:05 after the
    // epoch is 5000 ms.
    const auto at = [](std::string line, std::string_view ts) {
        Json j = Json::parse(line);
        j["timestamp"] = ts;
        return j.dump();
    };
    home_.write_rollout("a.jsonl", {tc::session_meta("a", work.native()),
                                    at(tc::user_message("x"), "1970-01-01T00:00:05.000Z")});
    // Second thread in the same directory: the project counts 2 sessions and takes the later time,
    // 9000 rather than 5000.
    home_.write_rollout("b.jsonl", {tc::session_meta("b", work.native()),
                                    at(tc::user_message("x"), "1970-01-01T00:00:09.000Z")});
    // This directory and the next are never created, so their projects are listed with exists
    // false. Both threads end at 9 s, like the work project, which leaves the key alone to decide
    // the order. The work project comes third because its temporary path sorts after "/gone/dir",
    // as one under /tmp does.
    home_.write_rollout("c.jsonl", {tc::session_meta("c", "/gone/dir"),
                                    at(tc::user_message("x"), "1970-01-01T00:00:09.000Z")});
    home_.write_rollout("d.jsonl", {tc::session_meta("d", "/also/gone"),
                                    at(tc::user_message("x"), "1970-01-01T00:00:09.000Z")});
    auto projects = source_.list_projects(false, false);
    ASSERT_TRUE(projects) << projects.error();
    ASSERT_EQ(projects->size(), 3u);
    // Equal times in byte order of the key.
    EXPECT_EQ((*projects)[0].dir_name, "/also/gone");
    EXPECT_EQ((*projects)[1].dir_name, "/gone/dir");
    EXPECT_FALSE((*projects)[1].exists);
    const types::ProjectInfo& p = (*projects)[2];
    EXPECT_EQ(p.dir_name, work.native());
    EXPECT_EQ(p.display_path, work.native());
    EXPECT_EQ(p.session_count, 2u);
    EXPECT_EQ(p.last_modified, 9000u);
    EXPECT_TRUE(p.exists);

    auto page = source_.list_sessions(work.native(), 0, 50, false, false);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->total, 2u);
    // Newest first: b ends at 9 s, a at 5 s.
    EXPECT_EQ(page->sessions[0].id, "b");
}

TEST_F(Source, ReadsAThreadOfSeveralSegments) {
    // Both files carry the id "t", which makes them one thread; the 10:00 segment is read before
    // the 11:00 one.
    home_.write_rollout("a.jsonl", {tc::session_meta("t", "/w", "2025-03-01T10:00:00.000Z"),
                                    tc::user_message("first prompt"), tc::agent_reply("one")});
    const fs::path zst =
        home_.write_zst("b.jsonl", {tc::session_meta("t", "/w", "2025-03-01T11:00:00.000Z"),
                                    tc::user_message("second prompt"), tc::agent_reply("two")});
    const std::string first = home_.session_path("a.jsonl").native();
    auto messages = source_.read_session(first);
    ASSERT_TRUE(messages) << messages.error();
    std::vector<std::string> texts;
    for (const auto& m : *messages) {
        EXPECT_FALSE(m.msg_id.empty());
        for (const auto& b : m.blocks) {
            EXPECT_FALSE(b.block_id.empty());
            if (b.text) texts.push_back(*b.text);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"first prompt", "one", "second prompt", "two"}));
    // Asking through the later, compressed segment gives an equal transcript: the path selects the
    // thread, not a slice of it.
    auto again = source_.read_session(zst.native());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *messages);

    // The path names the first segment, yet the answer comes from the second, since the search
    // covers the whole thread.
    EXPECT_EQ(source_.last_prompt(first).value(), "second prompt");
    const auto found = [&](const std::string& path, std::string_view q) {
        return agents::find_text_hit(source_, path, source_.source_mtime(path), q).has_value();
    };
    EXPECT_TRUE(found(first, "second"));
    EXPECT_FALSE(found(first, "two"));  // assistant text is not searched
    EXPECT_FALSE(found((home_.root() / "none.jsonl").native(), "x"));

    // The file has a valid first line and even the id of a known thread, but it lies outside the
    // home, so reading it is an error.
    const auto outside = dir_.path() / "elsewhere.jsonl";
    tc::write_file(outside, tc::session_meta("t", "/w") + "\n");
    EXPECT_FALSE(source_.read_session(outside.native()));
}

// Codex writes each reply event before the assistant's message that carries its phase: the
// transcript marks every reply, and the list counts prompts and final answers only.
TEST_F(Source, RepliesWrittenBeforeTheirPhaseAreMarkedAndCounted) {
    const auto lines = tc::replies_fixture();
    for (bool compressed : {false, true}) {
        const std::string name =
            "rollout-2025-10-02T09-14-03-" + std::string(tc::kRepliesThread) + ".jsonl";
        // Each form gets a home of its own. In a shared one the plain file would be the twin of
        // the compressed one, and a compressed name can be read as its plain twin, so the second
        // pass would prove nothing.
        tc::CodexHome home(dir_.path() / (compressed ? "zst" : "plain"));
        env_.set("CODEX_HOME", home.root().native());
        forget_home_snapshots();
        const fs::path path =
            compressed ? home.write_zst(name, lines) : home.write_rollout(name, lines);

        const auto messages = source_.read_session(path.native());
        ASSERT_TRUE(messages) << messages.error();
        std::vector<std::pair<std::string, std::optional<std::string>>> replies;
        for (const auto& m : *messages) {
            // Keeps just the assistant messages made of a single text block, so other kinds of
            // entry in the transcript don't disturb the comparison.
            if (m.role == "assistant" && m.blocks.size() == 1 && m.blocks[0].kind == "text") {
                replies.emplace_back(*m.blocks[0].text, m.phase);
            }
        }
        // The repeated text is deliberate input: two equal replies must stay two messages, each
        // with its own phase, and not be merged.
        const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
            {"I'll read the line loop in the parser first.", "commentary"},
            {"Looking at the tests next.", "commentary"},
            {"Looking at the tests next.", "commentary"},
            {"The loop is right; the reader trims the file's final line feed twice, so a last "
             "line without one is lost.",
             "final"},
            {"Patching the reader to trim once.", "commentary"},
            {"Fixed: the reader now drops a single final line feed, and the last line is kept.",
             "final"},
        };
        EXPECT_EQ(replies, expected) << path;

        const auto page = source_.list_sessions(std::string(tc::kRepliesCwd), 0, 50, false, false);
        ASSERT_TRUE(page) << page.error();
        ASSERT_EQ(page->sessions.size(), 1u);
        // Of the six replies above two are final; with the prompts that makes 4, and the four
        // commentary replies are left out.
        EXPECT_EQ(page->sessions[0].message_count, 4u) << path;
    }
}

// The newest segment holds nothing but an injected text, so the search has to go on into the older
// segment to find a real prompt.
TEST_F(Source, LastPromptSkipsInjectedTexts) {
    home_.write_rollout("a.jsonl", {tc::session_meta("t", "/w", "2025-03-01T10:00:00.000Z"),
                                    tc::user_message("real one")});
    home_.write_rollout("b.jsonl",
                        {tc::session_meta("t", "/w", "2025-03-01T11:00:00.000Z"),
                         tc::user_message("<environment_context>x</environment_context>")});
    EXPECT_EQ(source_.last_prompt(home_.session_path("b.jsonl").native()).value(), "real one");
    // The check is on the expected itself, so this path gives an error, not a successful "no
    // prompt".
    EXPECT_FALSE(source_.last_prompt((dir_.path() / "x.jsonl").native()));
}

TEST_F(Source, DatabaseThreads) {
    // The row names no rollout, so the messages can come only from the history database written
    // below.
    home_.write_state(1, {{.id = "d", .cwd = "/w", .title = "T", .updated_at_ms = 5}});
    {
        tc::Db history(home_.write_history(1));
        tc::insert_item(
            history, "d", "t1", "i1", 0, 1000,
            R"({"type":"userMessage","id":"i1","content":[{"type":"image","url":"data:image/png;base64,AA=="}]})");
        history.exec("INSERT INTO thread_history_projection_state VALUES ('d')");
    }
    auto messages = source_.read_session("codex://d");
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_FALSE(messages->empty());
    // Three outcomes must stay apart: an error, success with nullopt when there is no prompt, and
    // success with an empty string when the prompt is, as here, an image alone.
    auto prompt = source_.last_prompt("codex://d");
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(*prompt, std::optional<std::string>(""));  // a user message without text
    EXPECT_EQ(source_.metadata_fingerprint("codex://d"), "T");
    EXPECT_FALSE(source_.read_session("codex://no/such"));
}

// A fork kept only in the history database shows its parent's prompts, but its last prompt
// is one of its own, as a fork's rollout gives it.
TEST_F(Source, DatabaseForkLastPromptIsItsOwn) {
    home_.write_state(1, {{.id = "d"}, {.id = "e"}});
    tc::Db history(home_.write_history(1));
    history.exec(
        "CREATE TABLE thread_history_fork_bases (child_thread_id TEXT PRIMARY KEY, "
        "parent_thread_id TEXT NOT NULL, parent_start_thread_id TEXT, parent_start_ordinal "
        "INTEGER, parent_end_thread_id TEXT NOT NULL, parent_end_ordinal INTEGER NOT NULL, "
        "fork_depth INTEGER NOT NULL, inherited_history_view TEXT NOT NULL, "
        "boundary_turn_snapshot_json TEXT)");
    // Makes e a child of d, inheriting up to ordinal 1 with no start bound, which takes in the
    // parent's prompt inserted below.
    history.exec(
        "INSERT INTO thread_history_fork_bases VALUES ('e', 'd', NULL, NULL, 'd', 1, 1, 'full', "
        "NULL)");
    history.exec("INSERT INTO thread_history_projection_state VALUES ('d'), ('e')");
    const auto prompt = [](std::string_view text) {
        return Json{{"type", "userMessage"},
                    {"content", Json::array({{{"type", "text"}, {"text", text}}})}}
            .dump();
    };
    tc::insert_item(history, "d", "t1", "d1", 1, 1000, prompt("parent prompt"));
    tc::insert_item(history, "e", "t2", "e1", 1, 2000,
                    R"({"type":"agentMessage","id":"e1","text":"fork reply"})");
    auto messages = source_.read_session("codex://e");
    ASSERT_TRUE(messages) << messages.error();
    // Two items give four messages, so the parent's prompt sits at index 1 and not at the front.
    ASSERT_EQ(messages->size(), 4u);
    EXPECT_EQ(messages->at(1).blocks.at(0).text, "parent prompt");
    EXPECT_EQ(source_.last_prompt("codex://e").value(), std::nullopt);
    // No snapshot is dropped before the next question: a row added to an already known database
    // must show at once.
    tc::insert_item(history, "e", "t2", "e2", 2, 3000, prompt("fork prompt"));
    EXPECT_EQ(source_.last_prompt("codex://e").value(), std::optional<std::string>("fork prompt"));
}

TEST_F(Source, StampsFollowEveryFileOfTheThread) {
    const fs::path a =
        home_.write_rollout("a.jsonl", {tc::session_meta("t", "/w"), tc::user_message("x")});
    const std::string path = a.native();
    // Stamps are compared for equality alone; a larger value is not taken to mean a newer thread.
    const std::uint64_t first = source_.source_mtime(path);
    EXPECT_EQ(source_.source_mtime(path), first);
    EXPECT_EQ(source_.metadata_fingerprint(path), std::nullopt);

    tc::write_file(
        a, tc::joined({tc::session_meta("t", "/w"), tc::user_message("x"), tc::agent_reply("y")}));
    const std::uint64_t grown = source_.source_mtime(path);
    EXPECT_NE(grown, first);

    // The handle must stay open: SQLite folds the write-ahead log into the database and deletes it
    // when the last connection closes, and the insert below has to change the log.
    auto db = home_.write_state_wal(1, {{.id = "t", .rollout_path = a.native(), .title = "Named"}});
    forget_home_snapshots();  // a new database file, as the next listing would see it
    const std::uint64_t with_db = source_.source_mtime(path);
    EXPECT_NE(with_db, grown);
    // The new row belongs to another thread, yet this thread's stamp changes too, so a changed
    // stamp means "look again" and not "this thread changed".
    db->exec("INSERT INTO threads (id) VALUES ('other')");
    EXPECT_NE(source_.source_mtime(path), with_db);  // the write-ahead log changed
    EXPECT_EQ(source_.metadata_fingerprint(path), "Named");

    const auto targets = source_.watch_targets(path);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), a);
    // Gone: the path alone, so the watcher can say so, whether or not a database row still
    // names the thread and its rollout.
    const std::string lost = home_.session_path("lost.jsonl").native();
    EXPECT_EQ(source_.watch_targets(lost), std::vector<fs::path>{lost});
    home_.write_state(2, {{.id = "held", .rollout_path = lost}});
    forget_home_snapshots();
    EXPECT_EQ(source_.watch_targets(lost), std::vector<fs::path>{lost});
}

TEST_F(Source, TrashBundlePreviews) {
    // Every block starts with the id "old", so an id that was kept instead of recomputed would
    // show.
    const auto msg = [](std::string id, int blocks) {
        types::Msg m;
        m.msg_id = std::move(id);
        m.role = "user";
        for (int i = 0; i < blocks; ++i) {
            types::Block b;
            b.kind = "text";
            b.text = "t" + std::to_string(i);
            b.block_id = "old";
            m.blocks.push_back(std::move(b));
        }
        return m;
    };
    // The bundle is the first line alone; the broken second line would make the read fail if it
    // were parsed.
    const auto bundle = [&](std::string_view name, const std::vector<types::Msg>& msgs) {
        const fs::path path = home_.root() / "trash" / name / "session.jsonl";
        tc::write_file(path, R"({"kind":"lurm-codex-trash-v1","title":"Gone","messages":)" +
                                 types::to_json(msgs) + "}\n{not json");
        return path.native();
    };
    const std::string kept = bundle("a", {msg("m1", 2), msg("m2", 1)});
    auto read = source_.read_session(kept);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].msg_id, "m1");
    // Block ids restart in each message: the second block of m1 is B2, the first of m2 is B1
    // again.
    EXPECT_EQ((*read)[0].blocks[1].block_id, "B2");
    EXPECT_EQ((*read)[1].msg_id, "m2");
    EXPECT_EQ((*read)[1].blocks[0].block_id, "B1");
    EXPECT_EQ(source_.trash_title(kept), "Gone");

    read = source_.read_session(bundle("b", {msg("m1", 1), msg("", 1)}));
    ASSERT_TRUE(read) << read.error();
    EXPECT_NE((*read)[0].msg_id, "m1");  // one message without identity: all computed anew
    EXPECT_FALSE((*read)[1].msg_id.empty());

    // The kind is right but "messages" is absent: that is an error with the storage prefix, not an
    // empty transcript.
    const fs::path broken = home_.root() / "trash" / "c" / "session.jsonl";
    tc::write_file(broken, R"({"kind":"lurm-codex-trash-v1","title":"T"})");
    const auto error = source_.read_session(broken.native());
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().starts_with("Codex storage: ")) << error.error();
}

TEST_F(Source, OperationsWithoutAHistory) {
    EXPECT_EQ(source_.name(), "codex");
    EXPECT_EQ(source_.chat_process_model(), 2);
    EXPECT_EQ(
        source_.image_src({{"type", "input_image"}, {"image_url", "data:image/png;base64,AA=="}}),
        "data:image/png;base64,AA==");
    EXPECT_EQ(source_.image_src(Json::object()), std::nullopt);
    const fs::path a =
        home_.write_rollout("a.jsonl", {tc::session_meta("t", "/w"), tc::user_message("Trash me")});
    // A live rollout without a database row takes its title from the user's message.
    EXPECT_EQ(source_.trash_title(a.native()), "Trash me");
}

}  // namespace
}  // namespace agents::codex
