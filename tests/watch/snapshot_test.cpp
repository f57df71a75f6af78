/*
 * Checks how a stored snapshot, a message count with an optional digest, is compared with a newer
 * list to tell appended, unchanged and reset apart. It also checks that a snapshot can be extended
 * with new messages alone through a running hash, and that the event payloads serialize to the
 * exact JSON expected.
 */
#include "watch/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/json.hpp"
#include "util/sha256.hpp"

namespace {

using types::Msg;
using util::Sha256Digest;
using watch::ChangeKind;
using watch::MessageSnapshot;

// The content depends on i alone, so lists built separately agree wherever their indexes do. The
// quotes and the line feed in the text make the JSON escaping matter.
Msg msg(int i) {
    Msg m;
    m.msg_id = "m" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    types::Block b;
    b.block_id = m.msg_id + ":0";
    b.kind = "text";
    b.text = "line \"" + std::to_string(i) + "\"\nwith a break";
    m.blocks.push_back(b);
    return m;
}

// Starts at index from: msgs(2, 7) holds m7 and m8, which continue msgs(7).
std::vector<Msg> msgs(int n, int from = 0) {
    std::vector<Msg> out;
    for (int i = from; i < from + n; ++i) out.push_back(msg(i));
    return out;
}

// The digest spelled out: each message's answer JSON, then a line feed.
util::Sha256Digest digest_of(const std::vector<Msg>& list) {
    std::string text;
    for (const Msg& m : list) text += types::to_json(m) + "\n";
    return util::sha256(text);
}

TEST(MessageSnapshot, ComparesByCountAndDigest) {
    const auto five = msgs(5);
    const std::vector<Msg> first3(five.begin(), five.begin() + 3);
    const util::Sha256Digest d3 = digest_of(first3);
    auto other = five;
    // Message 1 lies within the first three, so d3 no longer matches although the list is long
    // enough.
    other[1].blocks[0].text = "changed";

    struct Case {
        const char* name;
        MessageSnapshot old;
        std::vector<Msg> now;
        ChangeKind kind;
        std::uint64_t start;
    };
    // With {3, d3}, a list of five whose first three hash to d3 is appended from index 3, while a
    // list of two is a reset. A nonzero count without a digest is a reset even at equal length, as
    // nothing proves the old messages are the same.
    const Case cases[] = {
        {"empty old, four new", {0, std::nullopt}, msgs(4), ChangeKind::appended, 0},
        {"empty old with digest", {0, digest_of({})}, msgs(4), ChangeKind::appended, 0},
        {"empty old, empty new", {0, std::nullopt}, {}, ChangeKind::unchanged, 0},
        {"prefix of five", {3, d3}, five, ChangeKind::appended, 3},
        {"same three", {3, d3}, first3, ChangeKind::unchanged, 0},
        {"shorter", {3, d3}, msgs(2), ChangeKind::reset, 0},
        {"five, first three differ", {3, d3}, other, ChangeKind::reset, 0},
        {"count without digest", {3, std::nullopt}, five, ChangeKind::reset, 0},
        {"count without digest, equal length", {3, std::nullopt}, first3, ChangeKind::reset, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.old.compare(c.now);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->kind, c.kind);
        // The start index matters only for an append; the zeros in the other rows are not checked.
        if (c.kind == ChangeKind::appended) {
            EXPECT_EQ(r->start_index, c.start);
        }
        // The returned snapshot describes the new list whatever the kind, a reset included.
        EXPECT_EQ(r->snapshot.count, c.now.size());
        ASSERT_TRUE(r->snapshot.digest.has_value());
        EXPECT_EQ(*r->snapshot.digest, digest_of(c.now));
    }
}

// Going on from the state a comparison left gives what a comparison of the whole list gives,
// for any split of it, the empty one included; and it can go on again.
TEST(MessageSnapshot, ExtendingGivesTheWholeListsSnapshot) {
    const std::vector<Msg> all = msgs(7);
    for (std::size_t split : {0u, 1u, 4u, 7u}) {
        SCOPED_TRACE(split);
        const std::vector<Msg> head(all.begin(), all.begin() + static_cast<long>(split));
        // Carries the hash state from compare into extend, since a finished digest cannot be
        // continued. The same object serves the second extend, so it must have taken in the
        // earlier messages by then.
        util::Sha256 running;
        const auto first = MessageSnapshot{}.compare(head, &running);
        ASSERT_TRUE(first.has_value());
        const std::vector<Msg> rest(all.begin() + static_cast<long>(split), all.end());
        const auto grown = first->snapshot.extend(rest, running);
        ASSERT_TRUE(grown.has_value());
        EXPECT_EQ(*grown, (MessageSnapshot{7, digest_of(all)}));
        const auto more = grown->extend(msgs(2, 7), running);
        ASSERT_TRUE(more.has_value());
        EXPECT_EQ(*more, (MessageSnapshot{9, digest_of(msgs(9))}));
    }
}

TEST(MessageSnapshot, EmptyListDigestIsHashOfNothing) {
    const auto r = MessageSnapshot{}.compare({});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->snapshot, (MessageSnapshot{0, util::sha256("")}));
    EXPECT_EQ(MessageSnapshot{}, (MessageSnapshot{0, std::nullopt}));
    // A snapshot with no digest differs from one of a list known to be empty, though both count 0.
    EXPECT_FALSE(MessageSnapshot{} == (MessageSnapshot{0, util::sha256("")}));
}

TEST(SessionEventPayloads, AppendCarriesOnlyNewMessagesAndBothDigests) {
    const auto list = msgs(3);
    // The span points into list, which must outlive the payload. Dropping one message matches the
    // start index of 1.
    watch::AppendPayload p{"/h/s.jsonl", 1, std::nullopt, util::Sha256Digest{},
                           std::span<const Msg>(list).subspan(1)};
    p.watch_digest->fill(7);
    const auto text = watch::payload_json(p);
    ASSERT_TRUE(text.has_value());
    // The digest is written as an array of 32 numbers: one here and 31 from the loop.
    std::string sevens = "[7";
    for (int i = 1; i < 32; ++i) sevens += ",7";
    sevens += "]";
    EXPECT_EQ(*text,
              R"({"path":"/h/s.jsonl","startIndex":1,"previousWatchDigest":null,"watchDigest":)" +
                  sevens + R"(,"messages":[)" + types::to_json(list[1]) + "," +
                  types::to_json(list[2]) + "]}");

    EXPECT_EQ(*watch::payload_json(watch::PathPayload{"/h/\"q\".jsonl"}),
              R"({"path":"/h/\"q\".jsonl"})");
}

}  // namespace
