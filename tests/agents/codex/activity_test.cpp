/*
 * Checks how the time of the last conversation is found at three levels: one JSON line, one
 * rollout file on disk, and a thread of several segments. The line cases are plain strings, while
 * the Activity fixture writes real files below a temporary home, reads size and mtime back with
 * stat and passes both on. That stamp also decides whether an earlier answer for the path is
 * reused, so a test that rewrites a file must mind which stamp it passes.
 */
#include "agents/codex/activity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "util/time.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

constexpr std::uint64_t kT1 = 1740823200000;  // 2025-03-01T10:00:00.000Z
constexpr std::uint64_t kT2 = 1740823260000;  // 2025-03-01T10:01:00.000Z

// Replaces the top-level timestamp, or adds one if the line has none, and leaves the payload as it
// was.
std::string at(std::string line, std::string_view timestamp) {
    Json j = Json::parse(line);
    j["timestamp"] = timestamp;
    return j.dump();
}

// Stat runs at the moment of the call, so write the file first and call again after a rewrite.
RolloutSegment segment_of(const fs::path& path, Meta meta = {}) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return RolloutSegment{path, std::move(meta), util::mtime_millis(st.st_mtim),
                          static_cast<std::uint64_t>(st.st_size)};
}

// Blank text does not count unless an image comes with it, and neither does a user message in the
// form of a response item. A line that does not count gives nullopt, not zero.
TEST(ActivityLine, WhatCountsAsConversation) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::uint64_t> want;
    };
    const Json reasoning_only = {
        {"type", "AgentMessage"},
        {"content", Json::array({{{"type", "reasoning"}, {"text", "x"}}})}};
    const Json output_text = {
        {"type", "AgentMessage"},
        {"content", Json::array({{{"type", "output_text"}, {"text", " done "}}})}};
    // Without a timestamp, completed_at_ms stands in, so 42 comes back as it is. A value of -1 is
    // refused instead of wrapping to a huge unsigned time, and images given as a string void the
    // line although its message has text.
    const Case cases[] = {
        {"agent message", tc::agent_reply("hi"), kT1},
        {"user message", tc::user_message("do it"), kT1},
        {"blank agent message", tc::agent_reply(" \n\t"), std::nullopt},
        {"empty user message with an image",
         tc::event("user_message", {{"message", ""}, {"images", Json::array({"data:x"})}}), kT1},
        {"empty user message, empty arrays",
         tc::event("user_message", {{"message", ""}, {"images", Json::array()}}), std::nullopt},
        {"completed user item", tc::item_completed({{"type", "UserMessage"}}), kT1},
        {"agent item with reasoning only", tc::item_completed(reasoning_only), std::nullopt},
        {"agent item with output text", tc::item_completed(output_text), kT1},
        {"response item user message",
         tc::response_message("user", Json::array({tc::text_item("x")})), std::nullopt},
        {"token count", tc::event("token_count"), std::nullopt},
        {"no timestamp: completed_at_ms",
         Json({{"type", "event_msg"},
               {"payload", {{"type", "agent_message"}, {"message", "m"}, {"completed_at_ms", 42}}}})
             .dump(),
         42},
        {"unparsable timestamp, no fallback", at(tc::agent_reply("m"), "yesterday"), std::nullopt},
        {"wrongly typed key", tc::event("agent_message", {{"message", "m"}, {"images", "x"}}),
         std::nullopt},
        {"negative completed_at_ms",
         Json({{"type", "event_msg"},
               {"payload", {{"type", "agent_message"}, {"message", "m"}, {"completed_at_ms", -1}}}})
             .dump(),
         std::nullopt},
        {"not JSON", "{\"type\":\"event_msg\"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conversation_line_timestamp(c.line), c.want) << c.name;
    }
}

class Activity : public ::testing::Test {
  protected:
    fs::path write(std::string_view name, std::string_view bytes) {
        const fs::path path = home_.session_path(name);
        tc::write_file(path, bytes);
        return path;
    }
    std::uint64_t activity(const fs::path& path, Meta meta = {}) {
        const RolloutSegment s = segment_of(path, std::move(meta));
        return activity_timestamp(s.path, s.mtime_ms, s.size, s.meta);
    }
    test_support::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in declaration
    // order.
    tc::CodexHome home_{dir_.path() / "codex"};
};

// Everything after the 10:01 answer is later but does not count: a blank reply at 10:05 and ten
// token counts at 11:00.
TEST_F(Activity, LastConversationLineFromTheEnd) {
    std::vector<std::string> lines = {tc::session_meta("t", "/w"), tc::user_message("go"),
                                      at(tc::agent_reply("answer"), "2025-03-01T10:01:00.000Z"),
                                      at(tc::agent_reply("   "), "2025-03-01T10:05:00.000Z")};
    for (int i = 0; i < 10; ++i) {
        lines.push_back(at(tc::event("token_count"), "2025-03-01T11:00:00.000Z"));
    }
    EXPECT_EQ(activity(write("a.jsonl", tc::joined(lines))), kT2);
}

TEST_F(Activity, WindowEdges) {
    // The first line holds the only message; padding fills the file to the exact size.
    const std::string first = tc::agent_reply("first") + "\n";
    const auto file_of = [&](std::size_t size) {
        std::string pad = tc::event("token_count", {{"pad", ""}});
        // Each x adds exactly one byte, so size minus the fixed part is the padding needed. A size
        // below the fixed part would wrap the unsigned subtraction.
        const std::size_t fixed = first.size() + pad.size();
        Json j = Json::parse(pad);
        j["payload"]["pad"] = std::string(size - fixed, 'x');
        std::string bytes = first + j.dump();
        EXPECT_EQ(bytes.size(), size);
        return bytes;
    };
    // 65,536 bytes is 64 KiB. In the next file, one byte longer, the last 64 KiB starts one byte
    // into the message line.
    EXPECT_EQ(activity(write("a.jsonl", file_of(65'536))), kT1);
    EXPECT_EQ(activity(write("b.jsonl", file_of(65'537))), kT1);
    EXPECT_EQ(activity(write("c.jsonl", file_of(300'000))), kT1);

    // One line of 200,000 bytes and no final line feed.
    const std::string huge = tc::agent_reply(std::string(200'000, 'y'));
    EXPECT_EQ(activity(write("d.jsonl", huge)), kT1);
}

TEST_F(Activity, FallbacksAndCache) {
    Meta meta;
    meta.timestamp = "2025-03-01T10:01:00.000Z";
    const fs::path quiet = write("q.jsonl", tc::joined({tc::session_meta("t", "/w")}));
    EXPECT_EQ(activity(quiet, meta), kT2);
    const RolloutSegment s = segment_of(quiet);
    // Same file and stamp as above, yet another answer: the fallback still depends on the meta
    // passed in.
    EXPECT_EQ(activity(quiet, Meta{}), s.mtime_ms);
    const fs::path empty = write("empty.jsonl", "");
    EXPECT_EQ(activity(empty), segment_of(empty).mtime_ms);

    // Same stamp: the cached answer, even though the bytes changed underneath.
    const fs::path p = write("c.jsonl", tc::agent_reply("x") + "\n");
    const RolloutSegment before = segment_of(p);
    EXPECT_EQ(activity(p), kT1);
    tc::write_file(p, at(tc::agent_reply("y"), "2025-03-01T10:01:00.000Z").substr(0, before.size));
    // The old stamp is passed by hand because the rewrite may have changed the real one.
    EXPECT_EQ(activity_timestamp(p, before.mtime_ms, before.size, {}), kT1);
    // A new size rescans.
    tc::write_file(p, at(tc::agent_reply("yy"), "2025-03-01T10:01:00.000Z") + "\n");
    // The longer text changes the size, so this holds even if both writes fall in the same
    // millisecond.
    EXPECT_EQ(activity(p), kT2);
}

// The compressed segment holds a reply from 2030. If it were ever read, that time would win both
// comparisons below.
TEST_F(Activity, ThreadFoldNeverScansCompressedSegments) {
    const fs::path plain = write("a.jsonl", tc::agent_reply("x") + "\n");
    const fs::path zst =
        home_.write_zst("b.jsonl", {at(tc::agent_reply("late"), "2030-01-01T00:00:00.000Z")});
    std::vector<RolloutSegment> segments = {segment_of(plain), segment_of(zst)};
    storage::ThreadRecord row;
    row.updated_at_ms = 0;
    const std::uint64_t zst_mtime = segments[1].mtime_ms;
    // A row time of 0 means none is known, so the compressed file's mtime is used.
    EXPECT_EQ(thread_activity(segments, &row), std::max(kT1, zst_mtime));
    row.updated_at_ms = 5;
    EXPECT_EQ(thread_activity(segments, &row), kT1);  // the row's time stands for the file
    EXPECT_EQ(thread_activity({}, nullptr), 0u);
}

}  // namespace
}  // namespace agents::codex
