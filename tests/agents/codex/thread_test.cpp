/*
 * Checks that all segments of a thread are read as one list of messages, whichever of its names is
 * asked for. A rename found in the session index is added as a note at its place in time, and
 * threads without a rollout file are read from the databases. The second half builds on the same
 * fixture to read child threads, which must be linked to the given parent and lose the spawn lines
 * copied from it. Expected transcripts are mostly compared as short strings made by first_text and
 * texts.
 */
#include "agents/codex/thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "agents/codex/child.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

// A user message holding an image and no text. Having no prompt of its own, it stays pending in
// the reader; its id "img-1" shows up later as the message's uuid.
std::string image_input(std::string_view time) {
    return tc::stamped(
        time, "response_item",
        {{"type", "message"},
         {"role", "user"},
         {"id", "img-1"},
         {"content",
          Json::array({{{"type", "input_image"}, {"image_url", "data:image/png;base64,AA"}}})}});
}

// A note as its kind and values ("renamed:Renamed"), else the message's first text.
std::optional<std::string> first_text(const types::Msg& msg) {
    if (msg.note) {
        std::string text = msg.note->kind;
        for (const auto& value : msg.note->values) text += ":" + value.text;
        return text;
    }
    for (const auto& block : msg.blocks) {
        if (block.text) return block.text;
    }
    return std::nullopt;
}

class WholeThread : public ::testing::Test {
  protected:
    fs::path root() const { return home_.root(); }
    // Thread "t" in three segments: archived plain (ending with images that wait for a
    // prompt), compressed live, plain live.
    std::vector<fs::path> write_thread(std::vector<std::string> extra_in_second = {}) {
        std::vector<fs::path> paths;
        paths.push_back(home_.write_rollout(
            "rollout-2025-03-01T10-00-00-t.jsonl",
            {tc::session_meta("t", "/w", "2025-03-01T10:00:00.000Z"),
             tc::prompt_at("10:00:01.000", "First prompt"),
             tc::reply_at("10:00:02.000", "First reply"), image_input("10:00:03.000")},
            true));
        // Extra lines follow the prompt of the middle segment, which lets a test add events there
        // without disturbing the other two.
        std::vector<std::string> second = {tc::session_meta("t", "/w", "2025-03-01T10:05:00.000Z"),
                                           tc::prompt_at("10:05:01.000", "Second prompt")};
        second.insert(second.end(), extra_in_second.begin(), extra_in_second.end());
        paths.push_back(home_.write_zst("rollout-2025-03-01T10-05-00-t.jsonl", second));
        paths.push_back(
            home_.write_rollout("rollout-2025-03-01T10-09-00-t.jsonl",
                                {tc::session_meta("t", "/w", "2025-03-01T10:09:00.000Z"),
                                 tc::prompt_at("10:09:30.000", "Third prompt"),
                                 tc::reply_at("10:09:31.000", "Third reply")}));
        return paths;
    }
    // Writes a single index entry for thread "t"; the time given is taken as the moment of the
    // rename.
    void index(std::string_view name, std::string_view updated_at) {
        home_.write_session_index(
            {{{"id", "t"}, {"thread_name", name}, {"updated_at", updated_at}}});
    }
    std::vector<std::string> texts(const std::vector<types::Msg>& messages) {
        std::vector<std::string> out;
        for (const auto& msg : messages)
            out.push_back(first_text(msg).value_or("<" + msg.blocks.at(0).kind + ">"));
        return out;
    }
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

const std::string kNote = "renamed:Renamed";

TEST_F(WholeThread, SegmentsJoinedWithTheRenameNote) {
    const auto paths = write_thread();
    index("Renamed", "2025-03-01T10:01:30.250Z");  // 90 s after the start
    const auto messages = read_in(root(), paths[1].native());
    ASSERT_TRUE(messages) << messages.error();
    // The rename at 10:01:30.250 lies between the images of 10:00:03 and the prompt of 10:05:01,
    // so the note goes between them. The images are closed off with their own segment and do not
    // join the next segment's prompt.
    EXPECT_EQ(texts(*messages),
              (std::vector<std::string>{"First prompt", "First reply", "<image>", kNote,
                                        "Second prompt", "Third prompt", "Third reply"}));
    const auto& images = (*messages)[2];
    EXPECT_EQ(images.role, "user");
    EXPECT_EQ(images.uuid, "img-1");
    // Images given out without a prompt keep their role and id but carry no time, so they cannot
    // serve as a point to place the note against.
    EXPECT_FALSE(images.timestamp);
    EXPECT_EQ((*messages)[3].timestamp, "2025-03-01T10:01:30.250Z");
    for (const auto& msg : *messages) EXPECT_EQ(msg.msg_id.size(), 65u);

    // Every name of the thread reads the same transcript.
    EXPECT_EQ(read_in(root(), paths[0].native()), messages);
    // The third segment is stored plain; its ".zst" name must still lead to the same thread.
    EXPECT_EQ(read_in(root(), paths[2].native() + ".zst"), messages);
}

TEST_F(WholeThread, NoNoteFromTheIndex) {
    struct Case {
        std::string name, updated_at;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"Renamed", "2025-03-01T10:01:00.000Z", {}},       // exactly 60 s: not later
        {"First prompt", "2025-03-01T10:30:00.000Z", {}},  // the thread's own title
        {"Renamed", "not a time", {}},
        {"Renamed",
         "2025-03-01T10:30:00.000Z",
         {tc::stamped("10:06:00.000", "event_msg",
                      {{"type", "thread_name_updated"}, {"thread_name", "Named"}})}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty home; files left from the previous one would still belong
        // to thread "t".
        fs::remove_all(root());
        const auto paths = write_thread(c.extra);
        index(c.name, c.updated_at);
        const auto messages = read_in(root(), paths[0].native());
        ASSERT_TRUE(messages) << messages.error();
        std::size_t notes = 0;
        for (const auto& msg : *messages) {
            if (msg.note) ++notes;
        }
        // The expected count equals the number of extra lines: 0 for the first three cases, and 1
        // for the case with its own rename event.
        EXPECT_EQ(notes, c.extra.size()) << c.name << " " << c.updated_at;
    }
}

TEST_F(WholeThread, NoteAppendedWhenNothingIsLater) {
    const auto paths = write_thread();
    // The rename is later than the last reply at 10:09:31, so no message can follow the note.
    index("Renamed", "2025-03-01T11:00:00.000Z");
    const auto messages = read_in(root(), paths[0].native());
    ASSERT_TRUE(messages);
    EXPECT_EQ(first_text(messages->back()), kNote);
}

// Images still pending at the end of the last segment come after the note.
TEST_F(WholeThread, NoteBeforeImagesPendingAtTheEnd) {
    const auto paths = write_thread();
    // A fourth segment that holds only images, so nothing after them in the thread can release
    // them before the end.
    home_.write_rollout(
        "rollout-2025-03-01T10-10-00-t.jsonl",
        {tc::session_meta("t", "/w", "2025-03-01T10:10:00.000Z"), image_input("10:10:01.000")});
    index("Renamed", "2025-03-01T11:00:00.000Z");
    const auto messages = read_in(root(), paths[0].native());
    ASSERT_TRUE(messages);
    EXPECT_EQ(texts(*messages),
              (std::vector<std::string>{"First prompt", "First reply", "<image>", "Second prompt",
                                        "Third prompt", "Third reply", kNote, "<image>"}));
}

// In a long thread the note lands before the first later message in thread order, also
// when one stamped out of order comes far ahead of those that follow the rename.
TEST_F(WholeThread, NoteBeforeTheFirstLaterMessageOfALongThread) {
    // Turns seconds after 10:00:00 into a clock time. For example, 3661 gives 10 + 1 hours, 61 %
    // 60 = 1 minute and 1 second: "11:01:01.000".
    const auto time = [](int second) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.000", 10 + second / 3600, second / 60 % 60,
                      second % 60);
        return std::string(text);
    };
    // The second segment's prompt "b{late}" is stamped after everything; from "b2000" on,
    // the prompts come after the rename anyway.
    for (const int late : {-1, 5, 1030, 2999}) {
        fs::remove_all(root());
        std::vector<std::string> first = {tc::session_meta("t", "/w", "2025-03-01T10:00:00.000Z")};
        for (int i = 1; i <= 3000; ++i)
            first.push_back(tc::prompt_at(time(i), "a" + std::to_string(i)));
        std::vector<std::string> second = {tc::session_meta("t", "/w", "2025-03-01T10:00:00.000Z")};
        for (int i = 0; i < 3000; ++i) {
            // Prompt "b" number i is normally stamped at second 3001 + i, so b1999 is at 5000,
            // just before the rename, and b2000 at 5001, just after. The outlier at 7000 is beyond
            // the last regular stamp, 6000. A search that assumed sorted times could miss it.
            second.push_back(
                tc::prompt_at(time(i == late ? 7000 : 3001 + i), "b" + std::to_string(i)));
        }
        const auto path = home_.write_rollout("rollout-2025-03-01T10-00-00-t.jsonl", first);
        home_.write_rollout("rollout-2025-03-01T10-50-00-t.jsonl", second);
        index("Renamed", "2025-03-01T11:23:20.500Z");  // second 5000.5
        const auto messages = read_in(root(), path.native());
        ASSERT_TRUE(messages) << messages.error();
        // 3000 prompts in each segment plus one note.
        ASSERT_EQ(messages->size(), 6001u);
        // Index of the first "b" prompt later than the rename. With late = 5 it is 5, so the note
        // is at 3005, between b4 at 3004 and b5 at 3006. With late = 2999 the minimum stays 2000
        // and the note is at 5000.
        const int later = late < 0 ? 2000 : std::min(late, 2000);
        const auto at = static_cast<std::size_t>(3000 + later);
        EXPECT_EQ(first_text((*messages)[at]), kNote) << late;
        EXPECT_EQ(first_text((*messages)[at - 1]), "b" + std::to_string(later - 1)) << late;
        EXPECT_EQ(first_text((*messages)[at + 1]), "b" + std::to_string(later)) << late;
    }
}

// A compressed segment cut short after its first blocks: its first line still names the
// thread, but reading it whole fails, and so does the whole thread.
TEST_F(WholeThread, OneUndecodableSegmentFailsTheRead) {
    const auto paths = write_thread();
    std::vector<std::string> lines = {tc::session_meta("t", "/w", "2025-03-01T10:05:00.000Z")};
    std::string filler;
    // About 7.9 KB of varied digits, repeated in 300 lines, makes over 2 MB of text. That is far
    // more than one zstd block holds, so the start can be decoded although the end is gone.
    for (int i = 0; i < 1000; ++i) filler += std::to_string(i * 7919) + " ";
    for (int i = 0; i < 300; ++i)
        lines.push_back(tc::reply_at("10:05:02.000", filler + std::to_string(i)));
    // Replaces the middle segment written above, as the file name is the same.
    home_.write_zst("rollout-2025-03-01T10-05-00-t.jsonl", lines, 8);
    // The path names the first segment, which is intact. The read fails all the same, so a caller
    // gets an error instead of a transcript with a gap.
    const auto messages = read_in(root(), paths[0].native());
    ASSERT_FALSE(messages);
    EXPECT_TRUE(messages.error().starts_with("Failed to decode Codex session: "))
        << messages.error();
}

TEST_F(WholeThread, IdentityScopeWithoutThreadId) {
    // Without a session_meta line there is no thread id to build message ids from. They must still
    // agree whether the file is asked for by its compressed or its plain name.
    const auto zst = home_.write_zst("anon.jsonl", {tc::prompt_at("10:00:01.000", "Hello")});
    const auto by_zst = read_in(root(), zst.native());
    const auto by_plain = read_in(root(), zst.native().substr(0, zst.native().size() - 4));
    ASSERT_TRUE(by_zst && by_plain);
    ASSERT_EQ(by_zst->size(), 1u);
    EXPECT_EQ((*by_zst)[0].msg_id, (*by_plain)[0].msg_id);
}

TEST_F(WholeThread, DatabaseOnlyThreads) {
    home_.write_history(1);
    {
        tc::Db db(root() / "thread_history_1.sqlite");
        db.exec("INSERT INTO thread_history_projection_state VALUES ('t')");
        tc::insert_item(db, "t", "turn-1", "i1", 1, 0, R"({"type":"agentMessage","text":"kept"})");
    }
    const std::string gone = (root() / "sessions/gone.jsonl").native();
    home_.write_state(1, {{.id = "t", .rollout_path = gone}});
    const auto by_identity = read_in(root(), "codex://t");
    ASSERT_TRUE(by_identity) << by_identity.error();
    ASSERT_EQ(by_identity->size(), 1u);
    EXPECT_EQ(read_in(root(), gone), by_identity);
    // With neither a file nor a row the list of paths is empty, which the reader turns into an
    // error rather than an empty transcript.
    EXPECT_EQ(read_in(root(), (root() / "unknown.jsonl").native()).error(),
              "Codex rollout not found");
    EXPECT_EQ(read_in(root(), "codex://a/b").error(), "Invalid Codex history path");
}

// --- Child threads ------------------------------------------------------------------------

std::string spawned_by(std::string_view id, std::string_view parent) {
    return tc::record(
        "session_meta",
        {{"id", id},
         {"cwd", "/w"},
         {"timestamp", "2025-03-01T10:00:00.000Z"},
         {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", parent}}}}}}}});
}

std::string spawn_call(std::string_view call_id) {
    // The arguments are a string containing JSON, not a nested object, so they are passed as raw
    // text.
    return tc::response(
        "function_call",
        {{"name", "spawn_agent"}, {"arguments", R"({"task":"go"})"}, {"call_id", call_id}});
}

std::string call_output(std::string_view call_id) {
    return tc::response("function_call_output", {{"call_id", call_id}, {"output", "spawned"}});
}

class ChildThread : public WholeThread {
  protected:
    fs::path parent() {
        return home_.write_rollout(
            "parent.jsonl", {tc::session_meta("p", "/w"), spawn_call("s1"), call_output("s1")});
    }
    fs::path child(bool new_turn, std::string_view call_id = "s1") {
        std::vector<std::string> lines = {spawned_by("c", "p"), spawn_call(call_id),
                                          call_output(call_id), tc::event("turn_aborted")};
        if (new_turn) lines.push_back(tc::event("task_started"));
        lines.push_back(tc::prompt_at("10:00:05.000", "Child work"));
        return home_.write_rollout("child.jsonl", lines);
    }
    // Tells whether a message came from the given line of a rollout file. Messages without a
    // locator, or with another kind of locator, are passed over.
    static bool has_line(const std::vector<types::Msg>& messages, std::uint64_t line) {
        for (const auto& msg : messages) {
            if (!msg.source_locator) continue;
            if (const auto* l = std::get_if<types::JsonlLocator>(&*msg.source_locator);
                l && l->line == line) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(ChildThread, Errors) {
    const auto p = parent();
    EXPECT_EQ(reader::read_child_in(root(), p.native(), std::string(129, 'c')).error(),
              "Invalid Codex child thread identity");
    EXPECT_EQ(reader::read_child_in(root(), p.native(), "a/b").error(),
              "Invalid Codex child thread identity");
    EXPECT_EQ(reader::read_child_in(root(), "codex://", "c").error(), "Invalid Codex history path");
    EXPECT_EQ(reader::read_child_in(root(), "codex://p", "c").error(),
              "Codex parent history is unavailable");
    // An existing history database makes no difference as long as it has no entry for the parent.
    home_.write_history(1);
    EXPECT_EQ(reader::read_child_in(root(), "codex://p", "c").error(),
              "Codex parent history is unavailable");
    tc::CodexHome other(dir_.path() / "other");
    const auto outside = other.write_rollout("o.jsonl", {tc::session_meta("p", "/w")});
    EXPECT_EQ(reader::read_child_in(root(), outside.native(), "c").error(),
              "Codex parent history is outside its root or unavailable");
    const auto headless =
        home_.write_rollout("headless.jsonl", {tc::prompt_at("10:00:00.000", "hi")});
    EXPECT_EQ(reader::read_child_in(root(), headless.native(), "c").error(),
              "Codex parent thread identity is unavailable");
    // The parent is now valid but no child has been written, so the failure comes from the child
    // lookup.
    EXPECT_EQ(reader::read_child_in(root(), p.native(), "c").error(),
              "No readable history for a directly linked Codex child");
    // Thread "f" exists and is readable, but its parent is "q". It gets the same error as a child
    // that does not exist.
    home_.write_rollout("foreign.jsonl", {spawned_by("f", "q")});
    EXPECT_EQ(reader::read_child_in(root(), p.native(), "f").error(),
              "No readable history for a directly linked Codex child");
}

TEST_F(ChildThread, CopiedSpawnLinesDropped) {
    const auto p = parent();
    const auto c = child(true);
    const auto transcript = reader::read_child_in(root(), p.native(), "c");
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(transcript->agent, "codex");
    EXPECT_EQ(transcript->schema_version, 1);
    EXPECT_EQ(transcript->path, c.native());
    EXPECT_FALSE(transcript->watch_digest);
    EXPECT_FALSE(transcript->matched_message_count);
    EXPECT_FALSE(has_line(transcript->messages, 2));
    EXPECT_FALSE(has_line(transcript->messages, 3));
    EXPECT_TRUE(has_line(transcript->messages, 6));
    EXPECT_EQ(reader::copied_parent_spawn_lines(root(), p.native(), c.native()),
              (std::set<std::uint64_t>{2, 3}));
}

TEST_F(ChildThread, EverythingKeptWithoutANewTurnOrAParentCall) {
    const auto p = parent();
    // Without a task_started event nothing marks where the child's own work begins, so the spawn
    // lines stay even though the parent has the same call id.
    auto c = child(false);
    EXPECT_TRUE(reader::copied_parent_spawn_lines(root(), p.native(), c.native()).empty());
    auto transcript = reader::read_child_in(root(), p.native(), "c");
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_TRUE(has_line(transcript->messages, 2));

    c = child(true, "s9");  // the parent never made this call
    EXPECT_TRUE(reader::copied_parent_spawn_lines(root(), p.native(), c.native()).empty());
}

TEST_F(ChildThread, DatabaseOnlyChild) {
    const auto p = parent();
    home_.write_state(1, {});
    {
        tc::Db state(root() / "state_1.sqlite");
        // The edge is the only link between "p" and "d" here, as no rollout file for the child
        // exists to name its parent.
        state.exec("INSERT INTO thread_spawn_edges VALUES ('p', 'd')");
    }
    home_.write_history(1);
    {
        tc::Db history(root() / "thread_history_1.sqlite");
        // "p" needs an entry as well, because the loop below also names the parent by identity,
        // which requires it to be known to the history database.
        history.exec("INSERT INTO thread_history_projection_state VALUES ('d'), ('p')");
        tc::insert_item(history, "d", "turn-1", "i1", 1, 0,
                        R"({"type":"agentMessage","text":"child"})");
    }
    for (const std::string& parent_path : {p.native(), std::string("codex://p")}) {
        const auto transcript = reader::read_child_in(root(), parent_path, "d");
        ASSERT_TRUE(transcript) << transcript.error();
        // With no file to point to, the transcript's path is the child's identity.
        EXPECT_EQ(transcript->path, "codex://d");
        ASSERT_EQ(transcript->messages.size(), 1u);
    }
}

TEST(RawSpawnId, OnlySpawnCallsWithAnId) {
    EXPECT_EQ(reader::raw_spawn_id(Json::parse(spawn_call("s1"))), "s1");
    // An empty call id counts as none; otherwise unrelated calls without ids would match each
    // other.
    EXPECT_FALSE(reader::raw_spawn_id(Json::parse(spawn_call(""))));
    EXPECT_FALSE(reader::raw_spawn_id(Json::parse(call_output("s1"))));
    EXPECT_FALSE(reader::raw_spawn_id(
        Json::parse(tc::response("function_call", {{"name", "shell"}, {"call_id", "x"}}))));
    // A record without a payload must give no id rather than fail.
    EXPECT_FALSE(reader::raw_spawn_id(Json::parse(R"({"type":"response_item"})")));
}

}  // namespace
}  // namespace agents::codex
