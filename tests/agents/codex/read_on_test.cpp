// A Codex session shown whole is read on from where its last read ended: after every append,
// the messages read on, added to those shown, are those of a whole read of the grown rollout
// (plain or compressed), and reading on costs the appended bytes. Where it cannot vouch for
// that it says so, and the caller reads whole.

#include "support/read_on.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/source.hpp"
#include "support/codex_home.hpp"
#include "support/codex_turns.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;

class CodexReadOn : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_home_snapshots();
        env_.set("CODEX_HOME", home_.root().native());
    }

    std::vector<types::Msg> whole(const fs::path& file) {
        auto read = source_.read_session(file.native());
        EXPECT_TRUE(read.has_value()) << read.error();
        return read.value_or(std::vector<types::Msg>{});
    }

    TailedRead tailed(const fs::path& file) {
        auto read = source_.read_session_tailed(file.native());
        EXPECT_TRUE(read.has_value()) << read.error();
        return read ? std::move(*read) : TailedRead{};
    }

    // Writes the first line, then the rest `chunk` lines at a time (each chunk a frame of its
    // own when compressed), reading on after each; answers how often reading on refused.
    // `before`, when given, runs ahead of each append with the line the append begins at.
    std::size_t grow(const std::string& name, const std::vector<std::string>& lines,
                     std::size_t chunk, bool compressed,
                     const std::function<void(std::size_t)>& before = {}) {
        const fs::path file =
            compressed ? home_.write_zst(name, {lines[0]}) : home_.write_rollout(name, {lines[0]});
        TailedRead read = tailed(file);
        EXPECT_NE(read.tail, nullptr);
        std::vector<types::Msg> shown = std::move(read.messages);
        std::unique_ptr<SessionTail> tail = std::move(read.tail);
        std::size_t refusals = 0;
        for (std::size_t at = 1; at < lines.size(); at += chunk) {
            const std::string text = test_support::lines_text(lines, at, chunk);
            const std::string bytes = compressed ? tc::zstd_compress(text) : text;
            if (before) before(at);
            auto added = test_support::append_and_read_on(file, bytes, tail.get());
            if (added) {
                shown.insert(shown.end(), added->begin(), added->end());
                const std::vector<types::Msg> expected = whole(file);
                EXPECT_EQ(shown.size(), expected.size()) << "after line " << at;
                for (std::size_t i = 0; i < std::min(shown.size(), expected.size()); ++i) {
                    if (shown[i] == expected[i]) continue;
                    ADD_FAILURE() << "after line " << at << ", message " << i << " differs";
                    break;
                }
                if (shown != expected) return refusals + 1000;
                continue;
            }
            ++refusals;
            read = tailed(file);
            shown = std::move(read.messages);
            tail = std::move(read.tail);
        }
        // Nothing appended: nothing read, nothing added.
        if (tail) {
            const std::uint64_t before = tail->bytes_read();
            const auto none = tail->extend();
            EXPECT_TRUE(none.has_value() && none->empty());
            EXPECT_EQ(tail->bytes_read(), before);
        }
        return refusals;
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    tc::CodexHome home_{dir_.path() / "codex"};
    CodexSource source_;
};

// Real-shaped rollouts, a line or a few at a time, plain and compressed, with the sub-agent
// threads they name in the home or not. The refusals pinned are those a whole read must
// settle: a reply whose phase comes on the next line changes a message shown.
TEST_F(CodexReadOn, EachAppendGivesWhatAWholeReadGivesForItsOwnBytes) {
    struct Case {
        std::string fixture;  // under tests/fixtures/codex
        std::size_t chunk;
        std::size_t refusals;
        std::string child = {};  // written to the home first
    };
    const std::string replies =
        "replies/rollout-2025-10-02T09-14-03-0199a7e2-5c1b-7d40-9e63-2f8a4b1c9d07.jsonl";
    const std::string spawns =
        "records/rollout-2026-08-21T09-30-00-019e9c11-3d42-7e80-9b15-7a2c4e6f8d06.jsonl";
    const std::string waits =
        "records/rollout-2026-09-02T11-30-00-019f1a20-3e64-7f75-b086-4b5c6d7e8f04.jsonl";
    const std::string messages =
        "records/rollout-2026-09-02T11-40-00-019f1a20-5086-7197-92a8-6d7e8f901a06.jsonl";
    const Case cases[] = {
        // Six replies, each followed by the message that gives its phase.
        {replies, 1, 6},
        {replies, 3, 2},
        {"records/rollout-2026-02-11T10-02-00-019c2a10-4b7e-7d21-9f3a-6c1e2b8d4a01.jsonl", 1, 0},
        {"records/rollout-2026-02-11T10-38-00-019c2a31-08c4-7a65-b2e7-94d0f1c3a502.jsonl", 1, 0},
        {"records/rollout-2026-02-14T08-12-00-019c3d07-2e95-7f18-a6b4-0c8d3e5f7a04.jsonl", 1, 0},
        {"records/rollout-2026-02-17T16-40-00-019c4f55-9a31-7b46-b0d2-3f7e8c1a6d05.jsonl", 1, 0},
        {"records/rollout-2026-08-19T14-05-00-019e8b42-7f10-7c33-8d21-5a9e0b6c2f03.jsonl", 1, 0},
        // Threads that name sub-agents, with their children's rollouts missing and present.
        {spawns, 1, 0},
        {spawns, 1, 0,
         "records/rollout-2026-08-21T09-30-03-019e9c11-5f73-7a91-8c26-8b3d5f7a9e07.jsonl"},
        {waits, 1, 0},
        {waits, 1, 0,
         "records/rollout-2026-09-02T11-30-06-019f1a20-4f75-7086-8197-5c6d7e8f9005.jsonl"},
        {messages, 1, 0},
        {messages, 1, 0,
         "records/rollout-2026-09-02T11-40-06-019f1a20-6197-72a8-a3b9-7e8f901a2b07.jsonl"},
        // The sub-agents' own threads.
        {"records/rollout-2026-08-21T09-30-03-019e9c11-5f73-7a91-8c26-8b3d5f7a9e07.jsonl", 1, 0},
        {"records/rollout-2026-09-02T11-00-00-019f1a20-0b31-7c42-8d53-1e2f3a4b5c01.jsonl", 1, 0},
        {"records/rollout-2026-09-02T11-10-00-019f1a20-1c42-7d53-9e64-2f3a4b5c6d02.jsonl", 1, 0},
        {"records/rollout-2026-09-02T11-20-00-019f1a20-2d53-7e64-af75-3a4b5c6d7e03.jsonl", 1, 0},
        {"records/rollout-2026-09-02T11-30-06-019f1a20-4f75-7086-8197-5c6d7e8f9005.jsonl", 1, 0},
        {"records/rollout-2026-09-02T11-40-06-019f1a20-6197-72a8-a3b9-7e8f901a2b07.jsonl", 1, 0},
        {"records/rollout-2026-09-02T11-50-00-019f1a20-72a8-73b9-b4ca-8f901a2b3c08.jsonl", 1, 0},
    };
    const fs::path fixtures = test_paths::fixtures() / "codex";
    for (const Case& c : cases) {
        const std::vector<std::string> lines = test_support::lines_of(fixtures / c.fixture);
        ASSERT_GT(lines.size(), 1u) << c.fixture;
        const std::string child = fs::path(c.child).filename().string();
        if (!c.child.empty())
            home_.write_rollout(child, test_support::lines_of(fixtures / c.child));
        for (const bool compressed : {false, true}) {
            SCOPED_TRACE(c.fixture + " by " + std::to_string(c.chunk) +
                         (compressed ? ", compressed" : "") + (c.child.empty() ? "" : ", child"));
            const std::string name = fs::path(c.fixture).filename().string();
            EXPECT_EQ(grow(name, lines, c.chunk, compressed), c.refusals);
            const fs::path file = home_.session_path(compressed ? name + ".zst" : name);
            // The child present is verified, and the thread's links to it kept.
            if (!c.child.empty()) {
                const auto read = whole(file);
                EXPECT_TRUE(std::ranges::any_of(read, [](const types::Msg& msg) {
                    return std::ranges::any_of(msg.blocks, [](const types::Block& block) {
                        return !block.child_thread_ids.empty();
                    });
                }));
            }
            fs::remove(file);
            forget_home_snapshots();
        }
        if (!c.child.empty()) fs::remove(home_.session_path(child));
    }
}

// A child rollout that appears once its parent has named it changes what a whole read gives
// the messages shown, whether its turn is still open or over: reading on then refuses, and
// only then.
TEST_F(CodexReadOn, AChildThatAppearsLaterIsAWholeRead) {
    const std::string parent = "019f1a20-aaaa-7000-8000-00000000000b";
    std::vector<std::string> lines = {tc::session_meta(parent, "/w/p", tc::at_second(0))};
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::string& line : tc::spawn_turn(k, parent, "/root/worker" + std::to_string(k)))
            lines.push_back(std::move(line));
    }
    const std::size_t per_turn = (lines.size() - 1) / 2;
    // The line before which the first turn's child appears.
    for (const std::size_t appears : {per_turn, lines.size() - 1}) {
        for (const bool compressed : {false, true}) {
            SCOPED_TRACE(std::to_string(appears) + (compressed ? ", compressed" : ""));
            const std::string name = compressed ? "rollout-late-z.jsonl" : "rollout-late.jsonl";
            const std::string child = "rollout-child-late.jsonl";
            const std::size_t refusals = grow(name, lines, 1, compressed, [&](std::size_t at) {
                if (at == appears)
                    home_.write_rollout(child, {tc::child_meta(tc::child_id(0), parent)});
            });
            EXPECT_EQ(refusals, 1u);
            fs::remove(home_.session_path(compressed ? name + ".zst" : name));
            fs::remove(home_.session_path(child));
            forget_home_snapshots();
        }
    }
}

// Turns that each spawn a sub-agent and take its report, appended a turn at a time with the
// sub-agent's rollout written as the CLI writes it, are read on: no whole read, and every
// link to a child kept. An agent that spawns a second child takes back the one child its
// earlier message was given: that append, and only that one, is a whole read.
TEST_F(CodexReadOn, SubAgentTurnsAreReadOnUnlessAShownLinkChanges) {
    const std::string parent = "019f1a20-aaaa-7000-8000-00000000000a";
    struct Case {
        bool same_agent;
        std::size_t refusals;
    };
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        std::vector<std::string> lines = {tc::session_meta(parent, "/w/p", tc::at_second(0))};
        std::vector<std::size_t> starts;  // where each turn's lines begin
        const std::size_t turns = c.same_agent ? 2 : 12;
        for (std::size_t k = 0; k < turns; ++k) {
            starts.push_back(lines.size());
            const std::string author = "/root/worker" + (c.same_agent ? "" : std::to_string(k));
            for (std::string& line : tc::spawn_turn(k, parent, author))
                lines.push_back(std::move(line));
        }
        const std::size_t per_turn = starts.size() > 1 ? starts[1] - starts[0] : 1;
        for (const bool compressed : {false, true}) {
            SCOPED_TRACE(std::string(c.same_agent ? "one agent" : "an agent a turn") +
                         (compressed ? ", compressed" : ""));
            const std::string name = compressed ? "rollout-spawns-z.jsonl" : "rollout-spawns.jsonl";
            const auto spawn = [&](std::size_t at) {
                const std::size_t k = (at - 1) / per_turn;
                home_.write_rollout("rollout-child-" + std::to_string(k) + ".jsonl",
                                    {tc::child_meta(tc::child_id(k), parent)});
            };
            EXPECT_EQ(grow(name, lines, c.same_agent ? 1 : per_turn, compressed, spawn),
                      c.refusals);
            const fs::path file = home_.session_path(compressed ? name + ".zst" : name);
            std::size_t linked = 0;
            for (const types::Msg& msg : whole(file)) {
                for (const types::Block& block : msg.blocks)
                    linked += block.child_thread_ids.empty() ? 0 : 1;
            }
            EXPECT_GE(linked, turns);
            fs::remove(file);
            for (std::size_t k = 0; k < turns; ++k)
                fs::remove(home_.session_path("rollout-child-" + std::to_string(k) + ".jsonl"));
            forget_home_snapshots();
        }
    }
}

// Replies to the agent's questions are read on, linked to questions asked in turns already
// sealed: a question asked again with the call id of one a shown reply links to takes the link
// back, which that append, and only that one, reads whole. Each of the four turns also has the
// three replies whose phase comes on the next line.
TEST_F(CodexReadOn, RepliesToQuestionsAreReadOnUnlessAShownLinkChanges) {
    const auto question = [](const std::string& call_id) {
        return tc::response("function_call", {{"name", "request_user_input_async"},
                                              {"call_id", call_id},
                                              {"arguments", R"({"questions":[{"title":"A?"}]})"}});
    };
    const std::string reply = tc::user_message(
        "<send_user_message_question_reply>[{\"questionItemId\":"
        "\"[\\\"request_user_input_async\\\",\\\"call_q1\\\",0]\","
        "\"question\":\"A?\",\"answer\":\"yes\"}]</send_user_message_question_reply>");
    struct Case {
        const char* name;
        std::vector<tc::Insert> inserts;
        std::size_t refusals;
        bool linked;
    };
    const Case cases[] = {
        {"answered in a later turn", {{0, {question("call_q1")}}, {1, {reply}}}, 12, true},
        {"answered, then asked again",
         {{0, {question("call_q1"), reply}}, {2, {question("call_q1")}}},
         13,
         false},
        {"answered, then another asked",
         {{0, {question("call_q1"), reply}}, {2, {question("call_q2")}}},
         12,
         true},
        {"answered before it is asked", {{0, {reply}}, {1, {question("call_q1")}}}, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines = tc::thread(4, c.inserts);
        EXPECT_EQ(grow("rollout-q.jsonl", lines, 1, false), c.refusals);
        const fs::path file = home_.session_path("rollout-q.jsonl");
        bool linked = false;
        for (const types::Msg& msg : whole(file)) {
            for (const types::Block& block : msg.blocks)
                linked = linked || (block.question_reply && block.question_reply->linked);
        }
        EXPECT_EQ(linked, c.linked);
        fs::remove(file);
        forget_home_snapshots();
    }
}

// The common case: whole turns appended one after another never need a whole read.
TEST_F(CodexReadOn, TurnsAppendedAreReadOnWithoutAWholeRead) {
    std::vector<std::string> lines = tc::thread(40);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        const std::string name = compressed ? "rollout-turns-z.jsonl" : "rollout-turns.jsonl";
        // A turn at a time, then a line at a time.
        std::vector<std::string> by_turn = {lines[0]};
        std::size_t turn_lines = tc::turn(0).size();
        for (std::size_t at = 1; at < lines.size(); at += turn_lines) {
            std::string joined;
            for (std::size_t i = at; i < std::min(lines.size(), at + turn_lines); ++i)
                joined += (joined.empty() ? "" : "\n") + lines[i];
            by_turn.push_back(joined);
        }
        EXPECT_EQ(grow(name, by_turn, 1, compressed), 0u);
        fs::remove(home_.session_path(compressed ? name + ".zst" : name));
        forget_home_snapshots();
    }
    // A line at a time, each turn has three lines that change a message shown: the phases of
    // its two replies, and the result of the patch its exec applied.
    EXPECT_EQ(grow("rollout-lines.jsonl", lines, 1, false), 3 * 40u);
}

// What reading on refuses, after which it stays spent: the caller reads whole.
TEST_F(CodexReadOn, AppendsThatReachBackAndAShorterFileAreRefused) {
    const std::vector<std::string> start = tc::thread(3);
    const auto stamped = [](const std::string& line) {
        return tc::stamped(line, tc::at_second(9));
    };
    struct Case {
        const char* name;
        bool compressed;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"a line still being written", false,
         [&](const fs::path& p) {
             test_support::append_file(p, stamped(tc::user_message("more")).substr(0, 30));
         }},
        {"a frame still being written", true,
         [&](const fs::path& p) {
             const std::string frame = tc::zstd_compress(stamped(tc::user_message("more")) + "\n");
             test_support::append_file(p, frame.substr(0, frame.size() - 4));
         }},
        {"a shorter file", false,
         [&](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 10); }},
        {"a patch result for a turn that ended", false,
         [&](const fs::path& p) {
             test_support::append_file(
                 p, stamped(tc::event("patch_apply_end",
                                      {{"call_id", "p0"},
                                       {"success", false},
                                       {"changes", {{"g.rs", {{"type", "add"}}}}}})) +
                        "\n");
         }},
        {"a rename the title index tells of", false,
         [&](const fs::path& p) {
             home_.write_session_index({{{"id", tc::kTurnsThread},
                                         {"thread_name", "Renamed"},
                                         {"updated_at", tc::at_second(300)}}});
             test_support::append_file(p, stamped(tc::user_message("more")) + "\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.compressed ? home_.write_zst("rollout-refused.jsonl", start)
                                           : home_.write_rollout("rollout-refused.jsonl", start);
        TailedRead read = tailed(file);
        ASSERT_NE(read.tail, nullptr);
        c.change(file);
        EXPECT_FALSE(read.tail->extend().has_value());
        test_support::append_file(file, c.compressed ? tc::zstd_compress("\n") : "\n");
        EXPECT_FALSE(read.tail->extend().has_value());
        fs::remove(file);
        fs::remove(home_.root() / "session_index.jsonl");
        forget_home_snapshots();
    }
}

// A thread the user renamed long ago carries the title index's note before the turns that
// follow the rename: appended turns read on past it. A rename made since moves the note, and
// a whole read places it.
TEST_F(CodexReadOn, ARenameNoteBeforeTheOpenTurnStaysWhileTheIndexGivesTheSameOne) {
    const std::vector<std::string> lines = tc::thread(120);
    const auto rename = [&](const char* name, std::size_t second) {
        home_.write_session_index({{{"id", tc::kTurnsThread},
                                    {"thread_name", name},
                                    {"updated_at", tc::at_second(second)}}});
        forget_home_snapshots();
    };
    rename("Renamed", 80);
    const std::size_t turn = tc::turn(0).size();
    const std::size_t start = 1 + 100 * turn;  // the meta line and 100 turns
    const fs::path file =
        home_.write_rollout("rollout-renamed.jsonl",
                            std::vector<std::string>(
                                lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start)));
    TailedRead read = tailed(file);
    ASSERT_NE(read.tail, nullptr);
    std::vector<types::Msg> shown = std::move(read.messages);
    const auto noted = [](const std::vector<types::Msg>& messages) {
        return std::count_if(messages.begin(), messages.end(),
                             [](const types::Msg& m) { return m.note.has_value(); });
    };
    ASSERT_EQ(noted(shown), 1);
    for (std::size_t at = start; at < lines.size(); at += turn) {
        SCOPED_TRACE(at);
        if (at == start + 10 * turn) rename("Renamed again", 105);
        auto added = test_support::append_and_read_on(
            file, test_support::lines_text(lines, at, turn), read.tail.get());
        if (at == start + 10 * turn) {
            // The index names the thread anew: the note moves, which only a whole read says.
            EXPECT_FALSE(added.has_value());
            read = tailed(file);
            ASSERT_NE(read.tail, nullptr);
            shown = std::move(read.messages);
            continue;
        }
        ASSERT_TRUE(added.has_value());
        shown.insert(shown.end(), added->begin(), added->end());
        ASSERT_EQ(shown, whole(file));
    }
    EXPECT_EQ(noted(shown), 1);
}

// No reading on where it could not go on from the read: a rollout that ends inside a line,
// and a thread kept in several rollouts.
TEST_F(CodexReadOn, NoTailWhereTheReadCannotGoOn) {
    const std::vector<std::string> lines = tc::thread(2);
    const fs::path open = home_.write_rollout("rollout-open.jsonl", lines);
    test_support::append_file(open, tc::user_message("half"));
    EXPECT_EQ(tailed(open).tail, nullptr);
    fs::remove(open);
    forget_home_snapshots();

    const fs::path first = home_.write_rollout("rollout-2025-03-01T10-00-00-a.jsonl", lines);
    home_.write_rollout("rollout-2025-03-01T11-00-00-b.jsonl",
                        {tc::session_meta(tc::kTurnsThread, "/w/p", tc::at_second(3600)),
                         tc::user_message("again")});
    TailedRead read = tailed(first);
    EXPECT_EQ(read.tail, nullptr);
    EXPECT_EQ(read.messages, whole(first));
}

}  // namespace
}  // namespace agents::codex
