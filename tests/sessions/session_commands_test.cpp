/*
 * Calls the listing and reading functions directly, without the dispatcher, and compares their
 * JSON text with what the reader, the digest and the serializer give for the same file. Each test
 * creates a ClaudeHome first and keeps it alive throughout, because the listing functions take no
 * path and find the history through it.
 */
#include "sessions/session_commands.hpp"

#include <gtest/gtest.h>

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
namespace session = sessions::session;

// A failed answer is recorded with its error text and becomes a JSON null, so an empty answer is
// never dereferenced.
nlohmann::json parse(const session::Answer& a) {
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? nlohmann::json::parse(*a) : nlohmann::json();
}

util::Sha256Digest digest_from(const nlohmann::json& j) {
    util::Sha256Digest d{};
    for (std::size_t i = 0; i < 32; ++i) d[i] = j[i].get<std::uint8_t>();
    return d;
}

TEST(SessionCommands, ListingAnswers) {
    ClaudeHome home;
    auto projects = parse(session::list_projects("claude", false, false));
    ASSERT_TRUE(projects.is_array());
    EXPECT_EQ(projects.size(), 3u);
    // 1000 is the largest limit accepted, as 1001 is refused below.
    auto page = parse(session::list_sessions("claude", "-Users-ann-proj", 0, 1000, false, false));
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["sessions"].size(), 3u);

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
    EXPECT_FALSE(j.contains("matchedMessageCount"));

    auto msgs = *agents::claude::read_session(path);
    ASSERT_EQ(j["messages"].size(), msgs.size());
    util::Sha256Digest full = *watch::messages_digest(msgs);
    EXPECT_EQ(digest_from(j["watchDigest"]), full);
    // The answer is exactly the transcript record's JSON.
    types::SessionTranscript t{1, "claude", path, msgs, full, std::nullopt};
    EXPECT_EQ(*answer, types::to_json(t));

    auto matched = [&](const util::Sha256Digest& d) {
        auto a = nlohmann::json::parse(*session::read_session("claude", path, std::nullopt, d));
        // The field is left out when no run of leading messages fits the digest, so absence
        // becomes nullopt and not a count of 0.
        return a.contains("matchedMessageCount")
                   ? std::optional<std::uint64_t>(a["matchedMessageCount"])
                   : std::nullopt;
    };
    EXPECT_EQ(matched(full), msgs.size());
    // The transcript must hold at least three messages, or begin() + 3 would run past its end.
    std::vector<types::Msg> first3(msgs.begin(), msgs.begin() + 3);
    // A digest of the first three messages gives 3: a reader that holds an older, shorter state
    // learns how much of it still stands.
    EXPECT_EQ(matched(*watch::messages_digest(first3)), 3u);
    EXPECT_EQ(matched(util::Sha256Digest{}), std::nullopt);
}

}  // namespace
