// The search's streamed test of a Codex thread against its full read: the texts it hands on
// are those the full read collects (in the same places where it says so), and so its verdict
// and the hit it leads to are too.

#include <gtest/gtest.h>

#include <algorithm>

#include "agents/caches.hpp"
#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/source.hpp"
#include "agents/search.hpp"
#include "support/codex_home.hpp"
#include "support/codex_mixed.hpp"
#include "support/streamed_texts.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/text.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

std::string reasoning(std::string_view time, std::string_view id, std::string_view text) {
    return tc::stamped(time, "response_item",
                       {{"type", "reasoning"},
                        {"id", id},
                        {"summary", Json::array({{{"type", "summary_text"}, {"text", text}}})}});
}

// What the fixtures and the generated rollouts lack: a prompt naming files, the answer to
// the agent's questions, reasoning written twice before a prompt (the full read drops the
// repeat, which moves every later index), a reply only the assistant gives, and images that
// wait at a segment's end for a prompt that never comes.
std::vector<std::string> tricky_first() {
    const std::string question_call =
        tc::stamped("10:00:03.000", "response_item",
                    {{"type", "function_call"},
                     {"name", "request_user_input_async"},
                     {"call_id", "call_0199a7e2-5c1b-7d40-9e63-2f8a4b1c9d07"},
                     {"arguments", R"({"questions":[{"title":"Which colour?"}]})"}});
    const std::string answer =
        R"(<send_user_message_question_reply>[{"questionItemId":"[\"request_user_input_async\",)"
        R"(\"call_0199a7e2-5c1b-7d40-9e63-2f8a4b1c9d07\",0]","question":"Which colour?",)"
        R"("answer":"Teal, please"}]</send_user_message_question_reply>)";
    return {
        tc::session_meta("t", "/w", "2025-03-01T10:00:00.000Z"),
        tc::stamped("10:00:00.500", "turn_context", {{"model", "gpt-5"}, {"turn_id", "u1"}}),
        tc::prompt_at("10:00:01.000",
                      "# Files mentioned by the user:\n\n## main.cpp: /w/src/main.cpp\n\n"
                      "## My request for Codex:\nFix the Ärger über STRASSE\nsecond line"),
        reasoning("10:00:02.000", "rs-1", "thinking it over"),
        reasoning("10:00:02.100", "rs-1", "thinking it over"),
        tc::stamped("10:00:02.200", "event_msg",
                    {{"type", "agent_message"}, {"message", "Only the assistant says Kumquat."}}),
        question_call,
        tc::prompt_at("10:00:04.000", answer),
        tc::prompt_at("10:00:05.000", "/review the parser"),
        tc::stamped("10:00:06.000", "response_item",
                    {{"type", "message"},
                     {"role", "user"},
                     {"id", "img-1"},
                     {"content", Json::array({{{"type", "input_image"},
                                               {"image_url", "data:image/png;base64,AA"}}})}})};
}

std::vector<std::string> tricky_second() {
    return {tc::session_meta("t", "/w", "2025-03-01T10:05:00.000Z"),
            reasoning("10:05:00.500", "rs-1", "thinking it over"),
            tc::prompt_at("10:05:01.000", "Second segment's prompt")};
}

using test_support::sorted_texts;
using test_support::stream;
using test_support::Streamed;

class CodexSearchStream : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_home_snapshots();
        env_.set("CODEX_HOME", home_.root().native());
        test_seam::forget_caches();
    }
    void TearDown() override { test_seam::forget_caches(); }
    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    tc::CodexHome home_{dir_.path() / "codex"};
    CodexSource source_;
};

TEST_F(CodexSearchStream, StreamedTextsVerdictsAndHitsAreThoseOfTheFullRead) {
    std::vector<std::string> sessions;
    home_.write_rollout("rollout-2025-03-01T10-00-00-t.jsonl", tricky_first(), true);
    sessions.push_back(
        home_.write_zst("rollout-2025-03-01T10-05-00-t.jsonl", tricky_second()).native());
    sessions.push_back(home_.session_path("rollout-2025-03-01T10-00-00-t.jsonl", true).native());
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        sessions.push_back(
            home_
                .write_rollout("rollout-2025-03-02T10-00-0" + std::to_string(seed) + "-mixed.jsonl",
                               tc::mixed_rollout(seed, 400))
                .native());
    }
    // The fixtures and the fuzzing seeds, each a thread of its own.
    std::size_t n = 0;
    for (const fs::path& dir :
         {test_paths::fixtures() / "codex", test_paths::fixtures().parent_path().parent_path() /
                                                "fuzz" / "corpus" / "codex_rollout"}) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.path().extension() != ".jsonl") continue;
            const fs::path to = home_.session_path("rollout-2025-03-03T10-00-00-seed-" +
                                                   std::to_string(n++) + ".jsonl");
            fs::create_directories(to.parent_path());
            fs::copy_file(e.path(), to);
            sessions.push_back(to.native());
        }
    }
    ASSERT_GE(n, 8u);

    const std::vector<std::string> fixed = {"ärger",
                                            "straße",
                                            "strasse",  // folded, and a form it is not
                                            "line\nsecond",
                                            "line second",  // across lines
                                            "main.cpp",
                                            "which colour?\nteal",
                                            "teal, please",
                                            "/review the",
                                            "kumquat",  // the assistant's alone
                                            "thinking it over",
                                            "segment's prompt",
                                            "do line 1",
                                            "zzz-nowhere"};
    bool some_found = false;
    bool some_shifted = false;
    for (const std::string& path : sessions) {
        SCOPED_TRACE(path);
        auto messages = source_.read_session(path);
        ASSERT_TRUE(messages) << messages.error();
        const std::vector<UserText> full = collect_user_texts(*messages);
        const Streamed s = stream(source_, path);
        ASSERT_TRUE(s.in_order.has_value());
        EXPECT_TRUE(*s.in_order);
        if (*s.in_order) {
            EXPECT_EQ(s.texts, full);
        } else {
            EXPECT_EQ(sorted_texts(s.texts), sorted_texts(full));
        }
        // A word of every text, beside the fixed needles.
        std::vector<std::string> needles = fixed;
        for (const UserText& t : full) {
            needles.push_back(
                util::to_lower(t.text.substr(0, std::min<std::size_t>(12, t.text.size()))));
            some_shifted = some_shifted || t.index != full.front().index + (&t - full.data());
        }
        for (const std::string& q : needles) {
            const auto expected = scan_user_text(full, q);
            EXPECT_EQ(scan_user_text(s.texts, q).has_value(), expected.has_value()) << q;
            // Through the search: streamed first, then read in full or taken from what the
            // stream kept, the hit is the one the full read places.
            test_seam::forget_caches();
            EXPECT_EQ(find_text_hit(source_, path, source_.source_mtime(path), q), expected) << q;
            EXPECT_EQ(find_text_hit(source_, path, source_.source_mtime(path), q), expected)
                << q << " (second search)";
            some_found = some_found || expected.has_value();
        }
    }
    EXPECT_TRUE(some_found);
    EXPECT_TRUE(some_shifted);
}

// A rename note the title index adds stands among the messages by its time, and only the end
// of the reading tells whether it is given at all (not where the rollout notes the rename
// itself): the texts are handed on in the places of the full read all the same, the note's
// own text among them, and the search places its hits from what it keeps as the full read
// does.
TEST_F(CodexSearchStream, ARenameNoteIsSearchedAndPlacedAsTheFullReadPlacesIt) {
    const auto thread = [](std::string_view id, bool noted) {
        std::vector<std::string> lines = {
            tc::session_meta(id, "/w", "2025-03-01T10:00:00.000Z"),
            tc::prompt_at("10:01:00.000", "Alpha prompt"),
            tc::stamped("10:01:01.000", "event_msg",
                        {{"type", "agent_message"}, {"message", "one"}}),
            tc::prompt_at("10:03:00.000", "Beta prompt"),
            tc::stamped("10:03:01.000", "event_msg",
                        {{"type", "agent_message"}, {"message", "two"}}),
            tc::prompt_at("10:05:00.000", "Gamma prompt")};
        if (noted) {
            lines.push_back(
                tc::stamped("10:06:00.000", "event_msg",
                            {{"type", "thread_name_updated"}, {"thread_name", "Quince"}}));
        }
        return lines;
    };
    home_.write_rollout("rollout-2025-03-01T10-00-00-mid.jsonl", thread("mid", false));
    home_.write_rollout("rollout-2025-03-01T10-00-00-noted.jsonl", thread("noted", true));
    home_.write_rollout("rollout-2025-03-01T10-00-00-t.jsonl", tricky_first(), true);
    home_.write_zst("rollout-2025-03-01T10-05-00-t.jsonl", tricky_second());
    home_.write_session_index({
        {{"id", "mid"}, {"thread_name", "Renamed Quince"}, {"updated_at", "2025-03-01T10:02:00Z"}},
        {{"id", "noted"}, {"thread_name", "Quince"}, {"updated_at", "2025-03-01T10:02:00Z"}},
        {{"id", "t"}, {"thread_name", "Renamed Quince"}, {"updated_at", "2025-03-01T10:09:00Z"}},
    });
    struct Case {
        std::string name;
        bool note;
    };
    const Case cases[] = {
        {"rollout-2025-03-01T10-00-00-mid.jsonl", true},     // before the second prompt
        {"rollout-2025-03-01T10-00-00-noted.jsonl", false},  // the rollout notes it itself
        {"rollout-2025-03-01T10-05-00-t.jsonl.zst", true},   // after every message
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home_.session_path(c.name).native();
        auto messages = source_.read_session(path);
        ASSERT_TRUE(messages) << messages.error();
        const std::vector<UserText> full = collect_user_texts(*messages);
        const bool noted = std::any_of(
            full.begin(), full.end(), [](const UserText& t) { return t.text == "Renamed Quince"; });
        EXPECT_EQ(noted, c.note);
        const Streamed s = stream(source_, path);
        EXPECT_EQ(s.in_order, true);
        EXPECT_EQ(s.texts, full);
        test_seam::forget_caches();
        EXPECT_FALSE(find_text_hit(source_, path, source_.source_mtime(path), "nothing"));
        EXPECT_TRUE(test_seam::user_text_contains(path));
        for (const std::string_view q : {"renamed quince", "gamma", "review the"}) {
            EXPECT_EQ(find_text_hit(source_, path, source_.source_mtime(path), q),
                      scan_user_text(full, q))
                << q;
        }
    }
}

// What the search stops at and what it cannot stream: a take that answers true ends the
// reading; a refused path, a missing one and a thread of the databases alone are no stream,
// and the search reads them in full (or fails as the full read does).
TEST_F(CodexSearchStream, StopsWhenAskedAndRefusesWhatItCannotRead) {
    const std::string path =
        home_.write_rollout("rollout-2025-03-01T10-00-00-t.jsonl", tricky_first()).native();
    std::size_t taken = 0;
    EXPECT_TRUE(source_.stream_user_texts(path, [&](auto, auto, std::string) {
        ++taken;
        return true;
    }));
    EXPECT_EQ(taken, 1u);
    EXPECT_FALSE(stream(source_, "/etc/passwd").in_order.has_value());
    EXPECT_FALSE(stream(source_, home_.session_path("missing.jsonl").native()).in_order);
    EXPECT_FALSE(stream(source_, "codex://0199a7e2-5c1b-7d40-9e63-2f8a4b1c9d07").in_order);
}

}  // namespace
}  // namespace agents::codex
