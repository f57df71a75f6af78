/*
 * Checks the ids that identify_messages writes into a list of messages in place. Each expected id
 * is rebuilt here from a JSON array of agent, session key and an inner array naming the form of
 * identity, hashed with SHA-256 and written as "m" plus lower-case hex. Messages of one list whose
 * arrays are equal are told apart by a repeat number, so an id depends on the messages before it,
 * and the tests pass whole lists in transcript order.
 */
#include "agents/identity.hpp"

#include <gtest/gtest.h>

#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace agents {
namespace {

using types::Msg;

std::string id_of_text(std::string_view hashed) {
    return "m" + util::hex_lower(util::sha256(hashed));
}

// The second hash takes the 32 raw digest bytes, not their hex, then the repeat number as eight
// bytes, high byte first. Seven of those are zero here, so this helper reaches only repeats up to
// 255.
std::string repeat_id(std::string_view hashed, std::uint8_t n) {
    const auto d = util::sha256(hashed);
    std::string bytes(d.begin(), d.end());
    bytes += std::string(7, '\0');
    bytes += static_cast<char>(n);
    return "m" + util::hex_lower(util::sha256(bytes));
}

Msg msg(std::string role) {
    Msg m;
    m.role = std::move(role);
    return m;
}

TEST(MessageIdentity, NativeUuidVector) {
    std::vector<Msg> msgs{msg("user")};
    msgs[0].uuid = "u1";
    msgs[0].source_locator = types::JsonlLocator{"/a/b.jsonl", 4};  // the uuid wins
    identify_messages("claude", "/a/b.jsonl", msgs);
    // A literal digest, unlike the other expectations: it still fails if the hash or hex helpers,
    // which the tests share, change their output.
    EXPECT_EQ(msgs[0].msg_id, "m9c5836038702934c9f0bd87416cb78c30b475cec91fda4a66b41b2af77359171");
}

TEST(MessageIdentity, EachFormHashesItsArray) {
    struct Case {
        Msg m;
        std::string hashed;
    };
    std::vector<Case> cases;
    {
        // With no uuid, locator, timestamp or blocks, the derived form keeps its places and fills
        // the last two with null.
        Msg m = msg("user");
        cases.push_back({m, R"(["codex","k",["derived","user",null,null]])"});
    }
    {
        Msg m = msg("assistant");
        m.timestamp = "2025-01-01T00:00:00Z";
        // Two blocks of different kinds show that only the first one's kind enters the array.
        m.blocks.resize(2);
        m.blocks[0].kind = "thinking";
        m.blocks[1].kind = "text";
        cases.push_back(
            {m, R"(["codex","k",["derived","assistant","2025-01-01T00:00:00Z","thinking"]])"});
    }
    {
        Msg m = msg("user");
        m.uuid = "";  // empty: not native
        m.source_locator = types::JsonlLocator{"/s/r.jsonl", 7};
        cases.push_back({m, R"(["codex","k",["line","/s/r.jsonl",7]])"});
    }
    {
        Msg m = msg("user");
        m.source_locator = types::ZstdJsonlLocator{"/s/r.jsonl.zst", 7};
        cases.push_back({m, R"(["codex","k",["line","/s/r.jsonl",7]])"});
    }
    {
        Msg m = msg("user");
        // A path that is nothing but ".zst" stays whole.
        m.source_locator = types::JsonlLocator{".zst", 1};
        cases.push_back({m, R"(["codex","k",["line",".zst",1]])"});
    }
    {
        Msg m = msg("user");
        // The database path and "tu" stay out of the hashed array.
        m.source_locator = types::CodexProjectionLocator{"/db.sqlite", "th", "tu", "it", -5};
        cases.push_back({m, R"(["codex","k",["projection","th","it",-5]])"});
    }
    {
        Msg m = msg("user");
        // Pins the JSON escaping: quote, backslash, tab and control byte are escaped, while the
        // slash and the UTF-8 bytes pass unchanged.
        m.uuid = "q\"\\/\t\x01\xc3\xa9";
        cases.push_back({m, "[\"codex\",\"k\",[\"native\",\"q\\\"\\\\/\\t\\u0001\xc3\xa9\"]]"});
    }
    for (Case& c : cases) {
        // Each case gets its own list, since two of them hash the same array and the second would
        // otherwise be numbered as a repeat.
        std::vector<Msg> one{c.m};
        identify_messages("codex", "k", one);
        EXPECT_EQ(one[0].msg_id, id_of_text(c.hashed)) << c.hashed;
        one[0].msg_id.clear();
        EXPECT_EQ(one[0], c.m);  // nothing else changes
    }
}

TEST(MessageIdentity, RepeatsCountFromThePlainDigest) {
    std::vector<Msg> msgs(4, msg("user"));
    for (Msg& m : msgs) m.uuid = "same";
    msgs[2].uuid = "other";
    identify_messages("claude", "/k", msgs);
    const std::string same = R"(["claude","/k",["native","same"]])";
    EXPECT_EQ(msgs[0].msg_id, id_of_text(same));
    EXPECT_EQ(msgs[1].msg_id, repeat_id(same, 1));
    EXPECT_EQ(msgs[2].msg_id, id_of_text(R"(["claude","/k",["native","other"]])"));
    // The count is 2 although another identity stands between, and the hash starts from the plain
    // digest, not from the previous repeat's id.
    EXPECT_EQ(msgs[3].msg_id, repeat_id(same, 2));
    EXPECT_EQ(msgs[3].msg_id.size(), 65u);
}

// Long transcripts hash their messages in parallel; repeats must still be
// numbered in transcript order.
TEST(MessageIdentity, LongTranscriptsNumberRepeatsInOrder) {
    constexpr std::size_t kDistinct = 1500;
    std::vector<Msg> msgs(3 * kDistinct, msg("user"));
    for (std::size_t i = 0; i < msgs.size(); ++i)
        msgs[i].uuid = "u" + std::to_string(i % kDistinct);
    identify_messages("claude", "/k", msgs);
    for (std::size_t i = 0; i < msgs.size(); i += 97) {
        const std::string hashed =
            R"(["claude","/k",["native","u)" + std::to_string(i % kDistinct) + R"("]])";
        // Equal uuids lie 1,500 apart, so the quotient is the repeat number: message 1552 is "u52"
        // with repeat 1.
        const auto repeat = static_cast<std::uint8_t>(i / kDistinct);
        EXPECT_EQ(msgs[i].msg_id, repeat == 0 ? id_of_text(hashed) : repeat_id(hashed, repeat))
            << i;
    }
}

TEST(MessageIdentity, StableAcrossReadsAndAppends) {
    std::vector<Msg> first(3, msg("user"));  // three identical derived identities
    identify_messages("claude", "/k", first);
    std::vector<Msg> grown(5, msg("user"));
    identify_messages("claude", "/k", grown);
    // Appending leaves earlier ids alone because a repeat number counts only the equal messages
    // before it.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].msg_id, grown[i].msg_id);
    // Agent and session key are part of the identity.
    std::vector<Msg> other_key(1, msg("user"));
    identify_messages("claude", "/other", other_key);
    EXPECT_NE(other_key[0].msg_id, first[0].msg_id);

    std::vector<Msg> empty;
    identify_messages("claude", "/k", empty);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace agents
