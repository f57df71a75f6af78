/*
 * Checks the digest that identifies a list of messages: SHA-256 over each message's JSON followed
 * by a line feed. The expected value is built independently by digest_of, then compared with the
 * digest of message objects, with the search for a matching prefix, and with the digest taken from
 * an already serialized array.
 */
#include "watch/digest.hpp"

#include <gtest/gtest.h>

#include "transcript/msg_builders.hpp"
#include "types/json.hpp"
#include "util/sha256.hpp"

namespace {

std::vector<types::Msg> sample(std::size_t n) {
    std::vector<types::Msg> out;
    for (std::size_t i = 0; i < n; ++i) {
        // The index goes into the text, time and id, so prefixes of different length hash
        // differently. It must stay below 10 to keep the seconds at two digits: 3 gives 00:00:03Z.
        auto m = transcript::simple_msg(
            i % 2 ? "assistant" : "user", "2025-01-01T00:00:0" + std::to_string(i) + "Z",
            transcript::text_block("text", "line\n" + std::to_string(i)));
        m.msg_id = "m" + std::to_string(i);
        out.push_back(std::move(m));
    }
    return out;
}

// Hashes the first k messages; k must not exceed the size of the list.
util::Sha256Digest digest_of(const std::vector<types::Msg>& msgs, std::size_t k) {
    std::string bytes;
    for (std::size_t i = 0; i < k; ++i) bytes += types::to_json(msgs[i]) + "\n";
    return util::sha256(bytes);
}

TEST(WatchDigest, IsShaOfEachMessagesJsonAndALineFeed) {
    auto msgs = sample(3);
    EXPECT_EQ(*watch::messages_digest(msgs), digest_of(msgs, 3));
    EXPECT_EQ(*watch::messages_digest({}), util::sha256(""));
}

TEST(WatchDigest, ShortestMatchingPrefix) {
    auto msgs = sample(5);
    EXPECT_EQ(*watch::matching_prefix_len(msgs, digest_of(msgs, 2)), 2u);
    EXPECT_EQ(*watch::matching_prefix_len(msgs, digest_of(msgs, 5)), 5u);
    // The digest of nothing is not reported as a prefix of length 0 when the list has messages.
    EXPECT_EQ(*watch::matching_prefix_len(msgs, util::sha256("")), std::nullopt);
    EXPECT_EQ(*watch::matching_prefix_len(msgs, util::Sha256Digest{}), std::nullopt);
}

TEST(WatchDigest, SerializedFormAgrees) {
    auto msgs = sample(4);
    std::string json = "[";
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& m : msgs) {
        if (json.size() > 1) json += ",";
        // Taken after the comma, so a span covers the message alone, end excluded; the first one
        // begins at 1, behind the bracket.
        std::size_t begin = json.size();
        json += types::to_json(m);
        spans.emplace_back(begin, json.size());
    }
    auto none = watch::digest_serialized(json, spans, std::nullopt);
    EXPECT_EQ(none.digest, digest_of(msgs, 4));
    EXPECT_FALSE(none.matched);
    EXPECT_EQ(watch::digest_serialized(json, spans, digest_of(msgs, 4)).matched, 4u);
    EXPECT_EQ(watch::digest_serialized(json, spans, digest_of(msgs, 1)).matched, 1u);
    EXPECT_FALSE(watch::digest_serialized(json, spans, util::Sha256Digest{}).matched);
    // An empty transcript matches the digest of nothing with a count of 0.
    EXPECT_EQ(watch::digest_serialized("[]", {}, util::sha256("")).matched, 0u);
}

}  // namespace
