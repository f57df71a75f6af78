// The search's streamed test of a session against its full read: the texts it hands on
// are those the full read collects, and so its verdict and the hit it leads to are too.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agents/caches.hpp"
#include "agents/claude/claude_home.hpp"
#include "agents/claude/reader.hpp"
#include "agents/search.hpp"
#include "support/streamed_texts.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using agents::UserText;

std::string rec(std::string_view type, std::string_view uuid, std::string_view ts,
                std::string_view content, std::string_view extra = "") {
    return std::string(R"({"type":")") + std::string(type) + R"(","uuid":")" + std::string(uuid) +
           R"(","timestamp":")" + std::string(ts) + R"(","cwd":"/work/demo")" + std::string(extra) +
           R"(,"message":{"role":")" + std::string(type) + R"(","content":)" +
           std::string(content) + "}}\n";
}

// What the fixtures lack: a slash command, text over several lines and parts, a folded
// non-ASCII word, a file reference the reader lifts out of the text, a pasted image's
// marker, a question with its reply, and an assistant text that no search may find.
std::string tricky_session() {
    return rec("user", "t1", "2026-01-02T10:00:00Z",
               R"("<command-message>review is running…</command-message>\n)"
               R"(<command-name>/review</command-name>\n<command-args>the parser</command-args>")") +
           rec("assistant", "t2", "2026-01-02T10:00:01Z",
               R"([{"type":"text","text":"Only the assistant says Kumquat."}])") +
           rec("user", "t3", "2026-01-02T10:00:02Z",
               R"([{"type":"text","text":"first line\nsecond line"},)"
               R"({"type":"text","text":"Ärger über STRASSE"}])") +
           rec("user", "t4", "2026-01-02T10:00:03Z",
               R"("look at @/work/demo/src/main.cpp and fix it")") +
           rec("user", "t5", "2026-01-02T10:00:04Z", R"("[Image #1] what is this?")") +
           rec("user", "t6", "2026-01-02T10:00:05Z",
               R"([{"type":"tool_result","tool_use_id":"q1","content":"User has answered your )"
               R"(questions: \"Which color?\"=\"Teal\"."}])",
               R"(,"toolUseResult":{"questions":[{"question":"Which color?"}],)"
               R"("answers":{"Which color?":"Teal"}})");
}

using test_support::sorted_texts;
using test_support::stream;
using test_support::Streamed;

TEST(ClaudeSearchStream, StreamedTextsVerdictsAndHitsAreThoseOfTheFullRead) {
    claude_test::ClaudeHome home;
    const fs::path project = home.project("-work-demo");
    fs::create_directories(project);
    std::ofstream(project / "tricky.jsonl") << tricky_session();
    // The fixtures outside the home come in too, each under a name of its own.
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(test_paths::fixtures() / "claude")) {
        if (e.path().extension() != ".jsonl" ||
            e.path().string().find("/home/") != std::string::npos)
            continue;
        fs::copy_file(e.path(), project / ("fixture-" + std::to_string(n++) + ".jsonl"));
    }
    std::vector<std::string> sessions;
    for (const auto& e : fs::recursive_directory_iterator(home.projects())) {
        if (e.path().extension() == ".jsonl") sessions.push_back(e.path().string());
    }
    ASSERT_GE(sessions.size(), 10u);

    const std::string_view needles[] = {"dark mode",
                                        "settings page",
                                        "summary: theme",  // user texts of the fixtures
                                        "done.",
                                        "kumquat",  // assistant texts only
                                        "/review the parser",
                                        "review the",
                                        "review is running",
                                        "/review nothing",
                                        "ärger",
                                        "straße",
                                        "strasse",  // folded, and a form it is not
                                        "line\nsecond",
                                        "line second",  // across lines
                                        "main.cpp",
                                        "look at  and",  // a lifted reference
                                        "[image #1]",
                                        "which color?\nteal",
                                        "zzz-nowhere"};
    const auto source = agents::source("claude").value();
    bool some_found = false;
    for (const std::string& path : sessions) {
        SCOPED_TRACE(path);
        auto messages = agents::claude::read_session(path, false);
        ASSERT_TRUE(messages) << messages.error();
        const std::vector<UserText> full = agents::collect_user_texts(*messages);
        const Streamed s = stream(*source, path);
        ASSERT_TRUE(s.in_order.has_value());
        if (*s.in_order) {
            EXPECT_EQ(s.texts, full);
        } else {
            EXPECT_EQ(sorted_texts(s.texts), sorted_texts(full));
        }
        for (const std::string_view q : needles) {
            const auto expected = agents::scan_user_text(full, q);
            EXPECT_EQ(agents::scan_user_text(s.texts, q).has_value(), expected.has_value()) << q;
            // Through the search: streamed first, then read in full or taken from what the
            // stream kept, the hit is the one the full read places.
            agents::test_seam::forget_caches();
            EXPECT_EQ(agents::find_text_hit(*source, path, source->source_mtime(path), q), expected)
                << q;
            EXPECT_EQ(agents::find_text_hit(*source, path, source->source_mtime(path), q), expected)
                << q << " (second search)";
            some_found = some_found || expected.has_value();
        }
    }
    EXPECT_TRUE(some_found);
    agents::test_seam::forget_caches();
}

// A compacted session is reordered by its full read: the stream says so, and the search
// keeps no texts of it whose indexes would be wrong, yet places its hit as the full read does.
TEST(ClaudeSearchStream, ReorderedSessionIsNotKeptFromTheStream) {
    claude_test::ClaudeHome home;
    const std::string path = home.session("-Users-ann-proj", "sess-compact.jsonl").string();
    const auto source = agents::source("claude").value();
    EXPECT_EQ(stream(*source, path).in_order, false);
    agents::test_seam::forget_caches();
    EXPECT_FALSE(agents::find_text_hit(*source, path, source->source_mtime(path), "nothing"));
    EXPECT_FALSE(agents::test_seam::user_text_contains(path));
    const auto hit = agents::find_text_hit(*source, path, source->source_mtime(path), "settings");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->uuid, "c-u2");
    EXPECT_EQ(hit->index, 3u);
    agents::test_seam::forget_caches();
}

// A file the sandbox refuses is no stream: the search falls back to the full read, which
// refuses it too.
TEST(ClaudeSearchStream, RefusedPathIsNoStream) {
    claude_test::ClaudeHome home;
    const auto source = agents::source("claude").value();
    EXPECT_FALSE(stream(*source, "/etc/passwd").in_order.has_value());
    EXPECT_FALSE(
        stream(*source, (home.projects() / "missing.jsonl").string()).in_order.has_value());
}

}  // namespace
