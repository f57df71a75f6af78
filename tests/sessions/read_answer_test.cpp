#include "sessions/read_answer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/reader.hpp"
#include "types/json.hpp"
#include "util/sha256.hpp"
#include "watch/digest.hpp"

namespace {

using claude_test::ClaudeHome;
using sessions::session::ReadAnswer;

// Collects a streamed answer; refuses every piece after `refuse_after`. Like the
// door, it hands the memory of pieces it has taken back for later pieces, here with
// their old bytes still in them; as there, the pool's threads ask for them while the
// writer hands over pieces.
struct Pieces final : host::AnswerStream {
    bool write(std::string piece) override {
        std::lock_guard lock(mutex);
        ++count;
        if (count > refuse_after) return false;
        bytes += piece;
        taken.push_back(std::move(piece));
        return true;
    }
    std::string spare() override {
        std::lock_guard lock(mutex);
        if (taken.empty()) return {};
        ++reused;
        std::string out = std::move(taken.back());
        taken.pop_back();
        return out;
    }
    std::mutex mutex;
    std::string bytes;
    std::vector<std::string> taken;
    std::size_t count = 0;
    std::size_t reused = 0;
    std::size_t refuse_after = SIZE_MAX;
};

// 320 messages of about 64 KiB each: an answer of some 20 MiB, past every size
// from which the answer is hashed behind the writers or sent in pieces.
std::vector<types::Msg> large_transcript(const std::filesystem::path& file) {
    {
        std::ofstream f(file, std::ios::binary);
        std::string output(64 * 1024, 'x');
        for (std::size_t i = 0; i < output.size(); i += 61) output[i] = '\n';
        for (int i = 0; i < 160; ++i) {
            f << R"({"type":"assistant","uuid":"a)" << i
              << R"(","message":{"content":[{"type":"tool_use","id":"t)" << i
              << R"(","name":"Bash","input":{"command":"ls"}}]}})"
                 "\n";
            f << R"({"type":"user","uuid":"r)" << i
              << R"(","message":{"content":[{"type":"tool_result","tool_use_id":"t)" << i
              << R"(","content":")";
            for (char c : output) f << (c == '\n' ? std::string("\\n") : std::string(1, c));
            f << R"("}]}})"
                 "\n";
        }
    }
    auto msgs = agents::claude::read_session(file.string());
    EXPECT_TRUE(msgs.has_value());
    EXPECT_EQ(msgs->size(), 320u);
    return msgs ? *msgs : std::vector<types::Msg>();
}

std::string expected_answer(const std::string& path, const std::vector<types::Msg>& msgs,
                            const std::optional<util::Sha256Digest>& match) {
    const util::Sha256Digest full = *watch::messages_digest(msgs);
    std::optional<std::uint64_t> count;
    for (std::size_t n = 0; match && !count && n <= msgs.size(); ++n) {
        const std::vector<types::Msg> prefix(msgs.begin(), msgs.begin() + n);
        if (*watch::messages_digest(prefix) == *match) count = n;
    }
    return types::to_json(types::SessionTranscript{1, "claude", path, msgs, full, count});
}

TEST(ReadAnswer, LargeAnswersHashWhileTheyAreWritten) {
    ClaudeHome home;
    const auto file = home.session("-srv-no-cwd", "large.jsonl");
    const std::string path = file.string();
    const std::vector<types::Msg> msgs = large_transcript(file);
    const util::Sha256Digest full = *watch::messages_digest(msgs);
    const std::vector<types::Msg> first(msgs.begin(), msgs.begin() + 7);
    for (std::optional<util::Sha256Digest> match :
         {std::optional<util::Sha256Digest>(), std::optional<util::Sha256Digest>(full),
          std::optional<util::Sha256Digest>(*watch::messages_digest(first))}) {
        std::optional<std::uint64_t> count;
        if (match) count = *match == full ? 320u : 7u;
        const std::string expected =
            types::to_json(types::SessionTranscript{1, "claude", path, msgs, full, count});

        std::vector<types::Msg> copy = msgs;
        ReadAnswer whole("claude", path, match);
        auto answer = whole.finish(copy);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, expected);

        // Sent in pieces, the same bytes arrive.
        Pieces pieces;
        copy = msgs;
        ReadAnswer streamed("claude", path, match, &pieces);
        EXPECT_FALSE(streamed.takes_early());
        auto sent = streamed.finish(copy);
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, "");
        EXPECT_GT(pieces.count, 2u);
        EXPECT_GT(pieces.reused, 0u);
        EXPECT_EQ(pieces.bytes, expected);
    }

    // A peer that goes away stops the writing; nothing after its refusal is handed over.
    Pieces gone;
    gone.refuse_after = 2;
    std::vector<types::Msg> copy = msgs;
    ASSERT_TRUE(ReadAnswer("claude", path, std::nullopt, &gone).finish(copy));
    EXPECT_EQ(gone.count, 3u);

    // A small answer is answered whole even where it could be streamed.
    Pieces small;
    std::vector<types::Msg> few(msgs.begin(), msgs.begin() + 3);
    auto answer = ReadAnswer("claude", path, std::nullopt, &small).finish(few);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->empty());
    EXPECT_EQ(small.count, 0u);
}

// Messages handed on while the source reads are written and hashed at once; the
// rest follows at the end. However the transcript is cut, and whether or not the
// source voids what it handed on, the bytes are those of the whole answer. With
// nothing expected, no piece fits the reservation: the buffer moves while the
// hasher is running.
TEST(ReadAnswer, MessagesTakenWhileReadingGiveTheSameBytes) {
    ClaudeHome home;
    const auto file = home.session("-srv-no-cwd", "large.jsonl");
    const std::string path = file.string();
    const std::vector<types::Msg> msgs = large_transcript(file);
    const std::uint64_t size = std::filesystem::file_size(file);
    const std::vector<types::Msg> first(msgs.begin(), msgs.begin() + 7);
    const std::optional<util::Sha256Digest> prefix = *watch::messages_digest(first);

    struct Case {
        std::uint64_t expect;
        std::size_t chunk;  // messages per take
        std::size_t taken;  // messages taken before the read ends
        bool discarded;     // the source voids them and gives the whole transcript
        std::optional<util::Sha256Digest> match;
    };
    const Case cases[] = {
        {size, 1, 40, false, prefix},       {size, 37, 300, false, std::nullopt},
        {0, 64, 320, false, prefix},        {size, 64, 128, true, prefix},
        {size, 10, 0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.expect << " " << c.chunk << " " << c.taken << " " << c.discarded);
        std::vector<types::Msg> copy = msgs;
        ReadAnswer answer("claude", path, c.match);
        ASSERT_TRUE(answer.takes_early());
        answer.expect(c.expect);
        answer.take({});  // an empty take hands nothing on
        for (std::size_t at = 0; at < c.taken; at += c.chunk)
            answer.take(std::span(copy).subspan(at, std::min(c.chunk, c.taken - at)));
        std::vector<types::Msg> rest;
        if (c.discarded) {
            answer.discard();
            rest = msgs;
        } else {
            rest.assign(copy.begin() + static_cast<std::ptrdiff_t>(c.taken), copy.end());
        }
        auto text = answer.finish(rest);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, expected_answer(path, msgs, c.match));
    }
}

// Control characters take six bytes each in the answer, far more than its
// reservation: the buffer has to grow while the hasher is running. With short
// messages before them, the first pieces are placed in the reserved room and
// the rest appended after.
TEST(ReadAnswer, AnswersOutgrowingTheirReservation) {
    std::string controls;
    for (int i = 0; i < (1 << 20); ++i) controls += "\\u0001";
    for (const int lead : {0, 300}) {
        ClaudeHome home;
        auto file = home.session("-srv-no-cwd", "controls.jsonl");
        {
            std::ofstream f(file, std::ios::binary);
            for (int i = 0; i < lead; ++i) {
                f << R"({"type":"user","uuid":"s)" << i
                  << R"(","message":{"content":[{"type":"text","text":"short"}]}})"
                     "\n";
            }
            for (int i = 0; i < 5; ++i) {
                f << R"({"type":"user","uuid":"c)" << i
                  << R"(","message":{"content":[{"type":"tool_result","content":")" << controls
                  << R"("}]}})"
                     "\n";
            }
        }
        std::string path = file.string();
        auto msgs = *agents::claude::read_session(path);
        ASSERT_EQ(msgs.size(), static_cast<std::size_t>(lead + 5));
        const util::Sha256Digest full = *watch::messages_digest(msgs);
        const std::string expected =
            types::to_json(types::SessionTranscript{1, "claude", path, msgs, full, msgs.size()});
        auto answer = ReadAnswer("claude", path, full).finish(msgs);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, expected) << lead;
    }
}

TEST(ReadAnswer, EmptyTranscriptMatchesTheEmptyDigest) {
    const std::optional<util::Sha256Digest> empty = util::sha256("");
    std::vector<types::Msg> none;
    const auto answer = ReadAnswer("claude", "/x.jsonl", empty).finish(none);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, types::to_json(types::SessionTranscript{1, "claude", "/x.jsonl", none,
                                                               util::sha256(""), 0}));
    EXPECT_NE(answer->find("\"matchedMessageCount\":0"), std::string::npos);
}

}  // namespace
