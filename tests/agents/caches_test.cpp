#include "agents/caches.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/fake_source.hpp"

namespace {

using agents::UserText;
using agents::UserTextList;
namespace seam = agents::test_seam;

class Caches : public ::testing::Test {
  protected:
    void SetUp() override { seam::forget_caches(); }
    void TearDown() override { seam::forget_caches(); }
};

UserTextList texts_of_bytes(std::uint64_t bytes) {
    // One text charged `bytes` in all: 56 for the entry plus the text itself.
    return std::make_shared<const std::vector<UserText>>(
        std::vector<UserText>{{0, std::nullopt, std::string(bytes - 56, 'x')}});
}

TEST_F(Caches, UsageIsComputedOncePerStampAndErrorsAreNeverStored) {
    testing_support::FakeSource source;
    source.usage = [](std::string_view) {
        types::UsageSummary s;
        s.input_tokens = 7;
        s.total = 7;
        return agents::Result<types::UsageSummary>(s);
    };
    source.set_stamp("/s.jsonl", 100);
    EXPECT_EQ(agents::session_usage(source, "/s.jsonl")->input_tokens, 7u);
    EXPECT_EQ(agents::session_usage(source, "/s.jsonl")->input_tokens, 7u);
    EXPECT_EQ(source.usage_calls, 1);

    source.set_stamp("/s.jsonl", 200);
    EXPECT_EQ(agents::session_usage(source, "/s.jsonl")->input_tokens, 7u);
    EXPECT_EQ(source.usage_calls, 2);
    EXPECT_EQ(seam::usage_entries(), 1u);  // replaced, not added

    source.usage = [](std::string_view) {
        return agents::Result<types::UsageSummary>(std::unexpected(std::string("boom")));
    };
    EXPECT_EQ(agents::session_usage(source, "/bad.jsonl").error(), "boom");
    EXPECT_EQ(agents::session_usage(source, "/bad.jsonl").error(), "boom");
    EXPECT_EQ(source.usage_calls, 4);
    EXPECT_FALSE(seam::usage_contains("/bad.jsonl"));
}

TEST_F(Caches, UsageTrimsTheOldestStoresFrom20001To15000) {
    testing_support::FakeSource source;
    const auto path = [](int i) { return "/p/" + std::to_string(i); };
    for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(agents::session_usage(source, path(i)));
    EXPECT_EQ(seam::usage_entries(), 20'000u);  // exactly at the mark: nothing removed

    // A lookup does not make an entry younger.
    EXPECT_TRUE(agents::session_usage(source, path(0)));
    EXPECT_EQ(source.usage_calls, 20'000);

    ASSERT_TRUE(agents::session_usage(source, path(20'000)));
    EXPECT_EQ(seam::usage_entries(), 15'000u);
    EXPECT_FALSE(seam::usage_contains(path(0)));
    EXPECT_FALSE(seam::usage_contains(path(5'000)));
    EXPECT_TRUE(seam::usage_contains(path(5'001)));
    EXPECT_TRUE(seam::usage_contains(path(20'000)));
}

TEST_F(Caches, UserTextLookupNeedsTheExactStampAndLeavesTheEntry) {
    const auto list = std::make_shared<const std::vector<UserText>>(
        std::vector<UserText>{{3, std::string("uuid-1"), "hello"}});
    agents::store_user_text("/a.jsonl", 5, list);
    EXPECT_EQ(agents::cached_user_text("/a.jsonl", 6), nullptr);
    EXPECT_EQ(agents::cached_user_text("/b.jsonl", 5), nullptr);
    const UserTextList hit = agents::cached_user_text("/a.jsonl", 5);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, *list);
    EXPECT_EQ(seam::user_text_total_bytes(), 56u + 6u + 5u);

    // An empty list is an entry like any other.
    agents::store_user_text("/empty.jsonl", 1, std::make_shared<const std::vector<UserText>>());
    ASSERT_NE(agents::cached_user_text("/empty.jsonl", 1), nullptr);
    EXPECT_TRUE(agents::cached_user_text("/empty.jsonl", 1)->empty());
}

TEST_F(Caches, UserTextByteLimits) {
    constexpr std::uint64_t MiB = 1 << 20;
    // 50 MiB into an empty cache stays.
    agents::store_user_text("/big", 1, texts_of_bytes(50 * MiB));
    EXPECT_EQ(seam::user_text_total_bytes(), 50 * MiB);

    // Storing the same path again replaces its size instead of adding to it.
    agents::store_user_text("/big", 2, texts_of_bytes(40 * MiB));
    EXPECT_EQ(seam::user_text_total_bytes(), 40 * MiB);
    EXPECT_EQ(seam::user_text_entries(), 1u);

    // Going past 64 MiB removes the oldest stores until at most 48 MiB remain.
    agents::store_user_text("/a", 1, texts_of_bytes(10 * MiB));
    agents::store_user_text("/b", 1, texts_of_bytes(10 * MiB));  // 60 MiB: no trim
    EXPECT_EQ(seam::user_text_entries(), 3u);
    const UserTextList held = agents::cached_user_text("/big", 2);
    agents::store_user_text("/c", 1, texts_of_bytes(10 * MiB));  // 70 MiB -> drop "/big"
    EXPECT_FALSE(seam::user_text_contains("/big"));
    EXPECT_TRUE(seam::user_text_contains("/a"));
    EXPECT_TRUE(seam::user_text_contains("/c"));
    EXPECT_EQ(seam::user_text_total_bytes(), 30 * MiB);
    ASSERT_NE(held, nullptr);  // a reader keeps its list after the entry has gone
    EXPECT_EQ(held->front().text.size(), 40 * MiB - 56);

    // A single entry above 48 MiB that overflows the cache ends up removed with the rest.
    seam::forget_caches();
    agents::store_user_text("/huge", 1, texts_of_bytes(70 * MiB));
    EXPECT_EQ(seam::user_text_entries(), 0u);
    EXPECT_EQ(seam::user_text_total_bytes(), 0u);
}

TEST_F(Caches, UserTextBytesCountUuidAndText) {
    const std::vector<UserText> texts{{0, std::string("abc"), "hello"}, {1, std::nullopt, ""}};
    EXPECT_EQ(agents::user_text_bytes(texts), 56u + 3u + 5u + 56u);
}

}  // namespace
