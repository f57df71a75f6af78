#include "agents/codex/rollout_transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace tc = test_support::codex;

class RolloutTranscript : public ::testing::Test {
  protected:
    ParsedRollout parse(const std::vector<std::string>& lines, bool compressed = false) {
        const auto path =
            compressed ? home_.write_zst("r.jsonl", lines) : home_.write_rollout("r.jsonl", lines);
        auto parsed = parse_rollout(path);
        EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
        return parsed ? std::move(*parsed) : ParsedRollout{};
    }
    std::string path(bool compressed = false) const {
        return home_.session_path(compressed ? "r.jsonl.zst" : "r.jsonl").string();
    }
    types::TranscriptLocator at(std::uint64_t line, bool compressed = false) const {
        if (compressed) return types::ZstdJsonlLocator{path(true), line};
        return types::JsonlLocator{path(), line};
    }

    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(RolloutTranscript, BlankAndMalformedLinesGiveNothingButCountForLineNumbers) {
    const auto parsed = parse({"", "not json", "  ", "{\"type\":\"event_msg\"}", "[1,2]",
                               "{\"type\":\"event_msg\",\"payload\":{}} trailing"});
    EXPECT_TRUE(parsed.messages.empty());
    EXPECT_FALSE(parsed.thread_id);
    EXPECT_FALSE(parsed.started_ms);
    EXPECT_TRUE(parsed.title.empty());

    for (bool compressed : {false, true}) {
        const auto later = parse({"", "{oops", tc::user_message("hello")}, compressed);
        ASSERT_EQ(later.messages.size(), 1u);
        EXPECT_EQ(later.messages[0].source_locator, at(3, compressed));
        EXPECT_EQ(later.title, "hello");
    }
}

}  // namespace
}  // namespace agents::codex
