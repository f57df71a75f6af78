// A read that goes on from where the last one ended gives, after every append, what a whole
// read of the grown file gives, reading only the appended bytes; where it cannot vouch for
// that it says so, and the caller reads whole.

#include "support/read_on.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/reader.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<types::Msg> whole(const fs::path& file) {
    auto read = agents::claude::read_session(file.string());
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(std::vector<types::Msg>{});
}

// Real-shaped sessions written a few lines at a time: after each append the messages read on
// from the kept state, added to those shown, are those of a whole read, and the read costs the
// appended bytes. Where the tail refuses, the whole read is what is shown, and it keeps a new
// tail as the watcher does.
TEST(ReadOn, EachAppendGivesWhatAWholeReadGivesForItsOwnBytes) {
    struct Case {
        const char* fixture;  // under tests/fixtures/claude
        const char* project;
        std::size_t chunk;     // lines per append
        std::size_t refusals;  // appends the tail cannot vouch for
    };
    const Case cases[] = {
        // A sub-agent's result (linked against the calls before it), damaged and blank lines.
        {"home/projects/-Users-ann-proj/sess-main.jsonl", "-Users-ann-proj", 1, 1},
        // Replies streamed as several records of one message id, and turns.
        {"turns/streamed.jsonl", "-Users-ann-proj", 1, 0},
        {"turns/streamed.jsonl", "-Users-ann-proj", 3, 0},
        {"turns/midnight.jsonl", "-Users-ann-proj", 1, 0},
        {"turns/ill_formed.jsonl", "-Users-ann-proj", 2, 0},
        {"v2_1/projects/-Users-ann-shop/advice.jsonl", "-Users-ann-proj", 1, 0},
        {"v2_1/projects/-Users-ann-shop/tool-search.jsonl", "-Users-ann-proj", 1, 0},
        // A compaction reorders the whole list by time: read whole from there on.
        {"home/projects/-Users-ann-proj/sess-compact.jsonl", "-Users-ann-proj", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " by " + std::to_string(c.chunk));
        claude_test::ClaudeHome home;
        const fs::path file = home.session(c.project, "grown.jsonl");
        const std::vector<std::string> lines =
            test_support::lines_of(test_paths::fixtures() / "claude" / c.fixture);
        ASSERT_GT(lines.size(), 1u);
        test_support::write_file(file, lines[0] + "\n");
        auto first = agents::claude::read_session_tailed(file.string());
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_NE(first->tail, nullptr);
        std::vector<types::Msg> shown = std::move(first->messages);
        std::unique_ptr<agents::SessionTail> tail = std::move(first->tail);
        std::size_t refusals = 0;
        for (std::size_t at = 1; at < lines.size(); at += c.chunk) {
            const std::string bytes = test_support::lines_text(lines, at, c.chunk);
            auto added = test_support::append_and_read_on(file, bytes, tail.get());
            if (added) {
                shown.insert(shown.end(), added->begin(), added->end());
                ASSERT_EQ(shown, whole(file)) << "after line " << at;
                continue;
            }
            ++refusals;
            auto again = agents::claude::read_session_tailed(file.string());
            ASSERT_TRUE(again.has_value());
            shown = std::move(again->messages);
            tail = std::move(again->tail);
        }
        EXPECT_EQ(refusals, c.refusals);
        // Nothing appended: nothing read, nothing added.
        if (tail) {
            const std::uint64_t before = tail->bytes_read();
            const auto none = tail->extend();
            ASSERT_TRUE(none.has_value());
            EXPECT_TRUE(none->empty());
            EXPECT_EQ(tail->bytes_read(), before);
        }
    }
}

// What the tail refuses, after which it stays spent: the caller reads whole.
TEST(ReadOn, AppendsThatReachBackAndAShorterFileAreRefused) {
    const std::string u1 =
        R"({"type":"user","uuid":"u1","parentUuid":null,"timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})";
    const std::string a1 =
        R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2025-01-01T00:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":"yes"}]}})";
    struct Case {
        const char* name;
        std::string start;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"a uuid read before, as a record's own", u1 + "\n" + a1 + "\n",
         [&](const fs::path& p) { test_support::append_file(p, a1 + "\n"); }},
        {"a uuid named before as a parent", a1 + "\n",
         [&](const fs::path& p) { test_support::append_file(p, u1 + "\n"); }},
        {"a line still being written", u1 + "\n",
         [&](const fs::path& p) { test_support::append_file(p, a1.substr(0, 20)); }},
        {"a shorter file", u1 + "\n" + a1 + "\n",
         [&](const fs::path& p) { fs::resize_file(p, u1.size() + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        claude_test::ClaudeHome home;
        const fs::path file = home.session("-Users-ann-proj", "refused.jsonl");
        test_support::write_file(file, c.start);
        auto read = agents::claude::read_session_tailed(file.string());
        ASSERT_TRUE(read.has_value());
        ASSERT_NE(read->tail, nullptr);
        c.change(file);
        EXPECT_FALSE(read->tail->extend().has_value());
        test_support::append_file(file, "\n");
        EXPECT_FALSE(read->tail->extend().has_value());
    }
}

// No tail where the read cannot be gone on from: a file ending inside a line.
TEST(ReadOn, NoTailForAFileEndingInsideALine) {
    claude_test::ClaudeHome home;
    const fs::path file = home.session("-Users-ann-proj", "open.jsonl");
    test_support::write_file(file, R"({"type":"user","uuid":"u1","parentUuid":null)");
    auto read = agents::claude::read_session_tailed(file.string());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->tail, nullptr);
}

}  // namespace
