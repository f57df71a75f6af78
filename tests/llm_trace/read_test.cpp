/*
 * Runs the whole path from a session file on disk to a finished trace through read_mode, including
 * its refusals and the check for a file that changes during the read. Each test that reads a
 * session points the home folder at a temporary or fixture directory first, because the accepted
 * location of a file depends on it. The preview and summary helpers are tested directly on parsed
 * values.
 */
#include "llm_trace/read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "support/trace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace tf = test_support::trace;
using tf::json;

// Builds an empty home with one project folder, and unsets the variables that could send the
// lookup elsewhere. Keep it alive for the whole test, since the folder belongs to it.
struct ReadTraceHome {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    fs::path project;
    ReadTraceHome() {
        env.set("FENNELWICK_TEST_HOME", dir.path().string());
        env.unset("CLAUDE_CONFIG_DIR");
        env.unset("OTEL_LOG_RAW_API_BODIES");
        project = dir.path() / ".claude" / "projects" / "p";
        fs::create_directories(project);
    }
};

// The hook takes no arguments, so the path reaches it through this pointer, which must be set
// before the hook is installed.
fs::path* appended = nullptr;
void append_line() {
    std::ofstream(*appended, std::ios::app) << "{}\n";
}

TEST(TraceRead, ErrorsAndChangeCheck) {
    ReadTraceHome home;
    const fs::path session = home.project / "s.jsonl";
    tf::write_lines(session, {tf::user("u", "hi"),
                              tf::assistant("a", {{"ref", "r"}}, tf::text_parts("yo"), "u")});
    fs::create_directories(home.project / "dir.jsonl");
    struct Case {
        std::string agent;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"claude", (home.project / "dir.jsonl").string(), "Expected a session history file"},
        {"claude", (home.project / "none.jsonl").string(), "No such file or directory"},
        {"claude", (home.dir.path() / "x.jsonl").string(), ""},
        {"codex", "codex://", "Invalid Codex history identity"},
    };
    // The file exists and holds valid JSON, so its refusal comes from lying outside the projects
    // folder.
    tf::write_text(home.dir.path() / "x.jsonl", "{}\n");
    for (const Case& c : cases) {
        auto t = llm_trace::read_mode(c.agent, c.path, false);
        ASSERT_FALSE(t) << c.path;
        // An empty expected error means that only the failure is checked, not its wording.
        if (!c.error.empty()) {
            EXPECT_EQ(t.error(), c.error) << c.path;
        }
    }
    // A thread identity without any recording is an empty trace, not an error.
    auto thread = llm_trace::read_mode("codex", "codex://abc", false);
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_EQ(llm_trace::to_json(*thread), R"({"calls":[],"evidence":[],"events":[]})");
    auto ok = llm_trace::read_mode("claude", session.string(), false);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->calls.size(), 1u);
    // The evidence of the parent turn and the answer, a line-true record numbering.
    EXPECT_EQ(ok->calls[0].line, 2u);
    EXPECT_EQ(ok->calls[0].evidence.size(), 2u);

    fs::path target = session;
    appended = &target;
    llm_trace::set_after_parse_hook(append_line);
    auto changed = llm_trace::read_mode("claude", session.string(), false);
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // hook active for later reads.
    llm_trace::set_after_parse_hook(nullptr);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), llm_trace::kChangedWhileReading);
}

TEST(TraceRead, PreviewsAndSummaries) {
    util::json::Parser p;
    const std::string exact(8192, 'a');
    EXPECT_EQ(llm_trace::context_preview(*p.parse("\"" + exact + "\"")), exact);
    // The limit counts bytes: 8,192 pass whole, while the two bytes of é push this text over and
    // bring the notice.
    EXPECT_EQ(llm_trace::context_preview(*p.parse("\"" + exact + "é\"")),
              exact + "…（预览已截断）");
    // A cut inside a character becomes U+FFFD.
    const std::string cut =
        llm_trace::context_preview(*p.parse("\"" + std::string(8191, 'a') + "é\""));
    EXPECT_EQ(cut, std::string(8191, 'a') + "\xEF\xBF\xBD" + "…（预览已截断）");
    // An object whose indented form is exactly 8,192 bytes is not cut.
    const std::string filler(8192 - 13, 'x');
    auto obj = p.parse("{\"k\":\"" + filler + "\"}");
    EXPECT_EQ(llm_trace::context_preview(*obj).size(), 8192u);
    // Text that is only whitespace gives no summary at all; other text is trimmed.
    EXPECT_FALSE(llm_trace::summary(1, " \n\t "));
    EXPECT_EQ(llm_trace::summary(4, "  s  ")->text, "s");
}

}  // namespace

namespace {

// A session with request chains, a shape, blobs, a streamed response, two session
// identities, a compaction and a recorded request that replaces its history call.
TEST(TraceRead, GoldenTrace) {
    test_support::ScopedEnv env;
    const fs::path home = test_paths::fixtures() / "llm_trace" / "home";
    env.set("FENNELWICK_TEST_HOME", home.string());
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("OTEL_LOG_RAW_API_BODIES");
    auto trace = llm_trace::read_mode(
        "claude", (home / ".claude" / "projects" / "p" / "golden.jsonl").string(), false);
    ASSERT_TRUE(trace) << trace.error();
    // The comparison is byte for byte, so a change in key order or format needs a new golden file.
    // If the file cannot be opened, expected stays empty and the test fails.
    std::ifstream in(test_paths::fixtures() / "llm_trace" / "golden.json", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(llm_trace::to_json(*trace), expected);
}

}  // namespace
