/*
 * Checks the session commands against a temporary Claude history, comparing their JSON answers
 * with what the reader, the digest and the JSON writer produce separately. A transcript answer
 * carries a digest over its messages, and a caller who sends an earlier digest back learns how
 * many leading messages it covers. Large transcripts are tested both as one string and as a stream
 * of pieces, which must add up to the same bytes. The generated files are sized to force streaming
 * and buffer growth, so shrinking them can leave those paths untested.
 */
#include "commands/session_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/reader.hpp"
#include "types/json.hpp"
#include "util/sha256.hpp"
#include "watch/digest.hpp"

namespace {

using claude_test::ClaudeHome;
namespace session = commands::session;

// A failed answer is recorded together with its error text and yields a JSON null, so the pointer
// is never followed on failure.
nlohmann::json parse(const session::Answer& a) {
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? nlohmann::json::parse(*a) : nlohmann::json();
}

// The digest appears in the answer as an array of byte values; the array must hold at least 32 of
// them.
util::Sha256Digest digest_from(const nlohmann::json& j) {
    util::Sha256Digest d{};
    for (std::size_t i = 0; i < 32; ++i) d[i] = j[i].get<std::uint8_t>();
    return d;
}

// Collects a streamed answer; refuses every piece after `refuse_after`. Like the
// door, it hands the memory of pieces it has taken back for later pieces, here with
// their old bytes still in them.
struct Pieces final : host::AnswerStream {
    bool write(std::string piece) override {
        // Refused pieces are counted too: with a limit of 2, the third call raises the count to 3
        // and returns false.
        ++count;
        if (count > refuse_after) return false;
        bytes += piece;
        taken.push_back(std::move(piece));
        return true;
    }
    // Hands back the latest piece with its content intact, so a writer that failed to clear or
    // overwrite it would repeat old bytes, and the comparison of the whole output would show it.
    // With nothing taken yet, it gives an empty string that does not count as reuse.
    std::string spare() override {
        if (taken.empty()) return {};
        ++reused;
        std::string out = std::move(taken.back());
        taken.pop_back();
        return out;
    }
    std::string bytes;
    std::vector<std::string> taken;
    std::size_t count = 0;
    std::size_t reused = 0;
    std::size_t refuse_after = SIZE_MAX;
};

TEST(SessionCommands, ListingAnswers) {
    ClaudeHome home;
    auto projects = parse(session::list_projects("claude", false, false));
    ASSERT_TRUE(projects.is_array());
    EXPECT_EQ(projects.size(), 3u);
    auto page = parse(session::list_sessions("claude", "-Users-ann-proj", 0, 1000, false, false));
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["sessions"].size(), 3u);

    // The limit is inclusive: the call above passes with 1000, and 1001 is the first size refused.
    EXPECT_EQ(session::list_sessions("claude", "-Users-ann-proj", 0, 1001, false, false).error(),
              "Session page limit exceeds 1000");
    // The project is checked before the limit.
    EXPECT_EQ(session::list_sessions("claude", "../x", 0, 1001, false, false).error(),
              "Invalid Claude project identity");
    EXPECT_EQ(session::list_projects("gemini", false, false).error(),
              "R7 supports Codex and Claude Code history only");
    EXPECT_EQ(session::read_session("gemini", "/x.jsonl", std::nullopt, std::nullopt).error(),
              "R7 supports Codex and Claude Code history only");
}

TEST(SessionCommands, ReadAnswersTheTranscriptWithItsDigest) {
    ClaudeHome home;
    std::string path = home.session("-Users-ann-proj", "sess-main.jsonl").string();
    auto answer = session::read_session("claude", path, std::nullopt, std::nullopt);
    ASSERT_TRUE(answer);
    auto j = nlohmann::json::parse(*answer);
    EXPECT_EQ(j["schemaVersion"], 1);
    EXPECT_EQ(j["agent"], "claude");
    EXPECT_EQ(j["path"], path);
    // No digest was sent to compare with, so the key is left out rather than set to zero.
    EXPECT_FALSE(j.contains("matchedMessageCount"));

    auto msgs = *agents::claude::read_session(path);
    ASSERT_EQ(j["messages"].size(), msgs.size());
    util::Sha256Digest full = *watch::messages_digest(msgs);
    EXPECT_EQ(digest_from(j["watchDigest"]), full);
    // The answer is exactly the transcript record's JSON.
    types::SessionTranscript t{1, "claude", path, msgs, full, std::nullopt};
    EXPECT_EQ(*answer, types::to_json(t));

    // Turns an absent key into an empty optional, which keeps no match distinct from a match of
    // zero messages.
    auto matched = [&](const util::Sha256Digest& d) {
        auto a = nlohmann::json::parse(*session::read_session("claude", path, std::nullopt, d));
        return a.contains("matchedMessageCount")
                   ? std::optional<std::uint64_t>(a["matchedMessageCount"])
                   : std::nullopt;
    };
    EXPECT_EQ(matched(full), msgs.size());
    std::vector<types::Msg> first3(msgs.begin(), msgs.begin() + 3);
    // A digest over the first three messages is recognised as a prefix of the longer transcript,
    // so the answer is 3; one that fits no prefix leaves the count out.
    EXPECT_EQ(matched(*watch::messages_digest(first3)), 3u);
    EXPECT_EQ(matched(util::Sha256Digest{}), std::nullopt);
}

TEST(SessionCommands, LargeAnswersHashWhileTheyAreWritten) {
    ClaudeHome home;
    auto file = home.session("-srv-no-cwd", "large.jsonl");
    {
        std::ofstream f(file, std::ios::binary);
        // Each output is 64 KiB, and 160 of them make about 10 MiB of text. A newline at every
        // 61st byte gives the JSON writer characters to escape throughout.
        std::string output(64 * 1024, 'x');
        for (std::size_t i = 0; i < output.size(); i += 61) output[i] = '\n';
        for (int i = 0; i < 160; ++i) {
            // Each round writes a tool call and its result under the same id, so 160 rounds give
            // the 320 messages expected below.
            f << R"({"type":"assistant","uuid":"a)" << i
              << R"(","message":{"content":[{"type":"tool_use","id":"t)" << i
              << R"(","name":"Bash","input":{"command":"ls"}}]}})"
                 "\n";
            f << R"({"type":"user","uuid":"r)" << i
              << R"(","message":{"content":[{"type":"tool_result","tool_use_id":"t)" << i
              << R"(","content":")";
            // Newlines are written as the two-character escape because a raw one would end the
            // JSONL record in the middle of a string.
            for (char c : output) f << (c == '\n' ? std::string("\\n") : std::string(1, c));
            f << R"("}]}})"
                 "\n";
        }
    }
    std::string path = file.string();
    auto msgs = *agents::claude::read_session(path);
    ASSERT_EQ(msgs.size(), 320u);
    util::Sha256Digest full = *watch::messages_digest(msgs);
    // Seven messages are three full pairs and the call of the fourth, so this prefix ends between
    // a call and its result.
    std::vector<types::Msg> first(msgs.begin(), msgs.begin() + 7);
    for (std::optional<util::Sha256Digest> match :
         {std::optional<util::Sha256Digest>(), std::optional<util::Sha256Digest>(full),
          std::optional<util::Sha256Digest>(*watch::messages_digest(first))}) {
        auto answer = session::read_session("claude", path, std::nullopt, match);
        ASSERT_TRUE(answer);
        std::optional<std::uint64_t> count;
        // Without a digest to match, the count stays empty and the expected JSON has no such key.
        if (match) count = *match == full ? 320u : 7u;
        const std::string expected =
            types::to_json(types::SessionTranscript{1, "claude", path, msgs, full, count});
        EXPECT_EQ(*answer, expected);

        // Sent in pieces, the same bytes arrive.
        Pieces pieces;
        auto streamed = session::read_session("claude", path, std::nullopt, match, &pieces);
        ASSERT_TRUE(streamed);
        // Once the content has gone through the stream, the returned string is empty; the caller
        // must not take that for an empty answer.
        EXPECT_EQ(*streamed, "");
        EXPECT_GT(pieces.count, 2u);
        // Proves that used memory really was asked for again; without this the stale bytes left in
        // it would test nothing.
        EXPECT_GT(pieces.reused, 0u);
        EXPECT_EQ(pieces.bytes, expected);
    }

    // A peer that goes away stops the writing; nothing after its refusal is handed over.
    Pieces gone;
    gone.refuse_after = 2;
    ASSERT_TRUE(session::read_session("claude", path, std::nullopt, std::nullopt, &gone));
    // Two pieces are accepted and the third is refused, after which write is not called again. The
    // command still reports success.
    EXPECT_EQ(gone.count, 3u);

    // A small answer is answered whole even where it could be streamed.
    Pieces small;
    auto whole =
        session::read_session("claude", home.session("-Users-ann-proj", "sess-main.jsonl").string(),
                              std::nullopt, std::nullopt, &small);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->empty());
    // The caller has to handle both outcomes: text in the return value with an untouched stream,
    // or pieces with an empty return value.
    EXPECT_EQ(small.count, 0u);
}

// Control characters take six bytes each in the answer, far more than its
// reservation: the buffer has to grow while the hasher is running. With short
// messages before them, the first pieces are placed in the reserved room and
// the rest appended after.
TEST(SessionCommands, AnswersOutgrowingTheirReservation) {
    std::string controls;
    // Six characters in the file stand for one control byte, so each of the five large messages
    // holds 1 MiB once read and takes 6 MiB again when written out, about 30 MiB in all.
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
        // Asking for the full digest makes the match count part of the comparison: 5 messages
        // without the short lead, 305 with it.
        auto answer = session::read_session("claude", path, std::nullopt, full);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, types::to_json(types::SessionTranscript{1, "claude", path, msgs, full,
                                                                   msgs.size()}))
            << lead;
    }
}

TEST(SessionCommands, EmptySessionMatchesTheEmptyDigest) {
    ClaudeHome home;
    auto file = home.session("-srv-no-cwd", "empty.jsonl");
    { std::ofstream touch(file); }
    // With no messages the digest is that of empty input, so sending it back is a match of 0
    // messages and the key is present.
    auto a = nlohmann::json::parse(
        *session::read_session("claude", file.string(), std::nullopt, util::sha256("")));
    EXPECT_TRUE(a["messages"].empty());
    EXPECT_EQ(a["matchedMessageCount"], 0);
    EXPECT_EQ(digest_from(a["watchDigest"]), util::sha256(""));
}

}  // namespace
