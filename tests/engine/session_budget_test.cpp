#include "engine/session_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace engine {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kBudget = 64 * kMiB;

// The budget of these tests, small enough to fill; the standing one again after.
struct SmallBudget {
    SmallBudget() { SessionBudget::set_bytes_for_tests(kBudget); }
    ~SmallBudget() { SessionBudget::set_bytes_for_tests(0); }
};

// Waits (a bounded while) until `done` holds.
template <class Done>
bool becomes(Done&& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A read alone grows to the whole budget and is cut past it, for good; the watch of its
// thread is told, the marker is taken once, and a read inside it shares its account.
TEST(SessionBudget, AReadAloneIsCutOnlyPastTheWholeBudget) {
    const SmallBudget small;
    const SessionBudget::CutWatch watch;
    {
        SessionBudget::Read read(kMiB);
        {
            const SessionBudget::Scope inner(1000 * kMiB);
            EXPECT_EQ(&*inner, &read);
        }
        EXPECT_TRUE(read.charge(kBudget - kMiB));
        EXPECT_FALSE(read.cut());
        EXPECT_FALSE(watch.seen());
        EXPECT_FALSE(read.take_marker());
        EXPECT_FALSE(read.charge(2 * kMiB));
        EXPECT_TRUE(read.cut());
        EXPECT_FALSE(read.charge(1));
        EXPECT_TRUE(watch.seen());
        EXPECT_TRUE(read.take_marker());
        EXPECT_FALSE(read.take_marker());
    }
    EXPECT_EQ(SessionBudget::held(), 0u);
    // A read that starts over takes back what it charged, and so is not cut for it.
    SessionBudget::Read again(kMiB);
    const std::uint64_t mark = again.charged();
    EXPECT_TRUE(again.charge(kBudget - kMiB));
    again.rewind(mark);
    EXPECT_TRUE(again.charge(kBudget - kMiB));
    EXPECT_FALSE(again.cut());
    // A read cut and started over charges again from its mark, and stays shown in part: its
    // marker is taken once, and its watch learns how much was left out.
    EXPECT_FALSE(again.charge(2 * kMiB));
    again.start_over(mark, 1234);
    EXPECT_FALSE(again.cut());
    EXPECT_TRUE(again.charge(kBudget / 2));
    EXPECT_TRUE(watch.seen());
    EXPECT_EQ(watch.left_out(), 1234u);
    EXPECT_TRUE(again.take_marker());
    EXPECT_FALSE(again.take_marker());
}

// Reads take turns: one that cannot reserve waits for the budget in the order it came;
// one that outgrows its reservation waits for a read that is not waiting itself, and goes
// on whole once that one lets go; two reads that both wait to grow do not wait on each
// other: one of them grows past the budget, and neither is cut sooner than alone.
TEST(SessionBudget, ReadsTakeTurnsAndNoneWaitsOnAWaiter) {
    const SmallBudget small;
    auto first = std::make_unique<SessionBudget::Read>(kBudget);
    ASSERT_EQ(SessionBudget::held(), kBudget);
    // Its reservation does not fit: it waits until the first ends.
    std::optional<SessionBudget::Read> second_read;
    auto second = std::async(std::launch::async, [&] {
        second_read.emplace(kMiB);
        const bool whole = second_read->charge(kBudget / 2);
        second_read.reset();
        return whole;
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    first.reset();
    EXPECT_TRUE(second.get());
    ASSERT_EQ(SessionBudget::held(), 0u);

    // Two small reads, each growing past what is left.
    auto a = std::make_unique<SessionBudget::Read>(kMiB);
    std::promise<void> b_started;
    auto b = std::async(std::launch::async, [&] {
        SessionBudget::Read read(kMiB);
        b_started.set_value();
        // Waits for `a`, which does not wait, to let go.
        return read.charge(kBudget - kMiB);
    });
    b_started.get_future().wait();
    ASSERT_TRUE(becomes([] { return SessionBudget::held() >= 2 * SessionBudget::kGrowth; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Now `a` needs room too, while `b` waits: `a` goes on past the budget rather than
    // wait on a waiter, and `b` goes on whole once `a` ends.
    EXPECT_TRUE(a->charge(kBudget - kMiB));
    EXPECT_FALSE(a->cut());
    EXPECT_GT(SessionBudget::held(), kBudget);
    EXPECT_EQ(b.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Past the whole budget it is cut, as alone, and no sooner.
    EXPECT_FALSE(a->charge(2 * kMiB));
    a.reset();
    EXPECT_TRUE(b.get());
    EXPECT_EQ(SessionBudget::held(), 0u);
}

// What lines converted ahead of the reader hold needs room until they are taken: it grows the
// read's hold at its next charge, and a read beside it waits for that room; taken back, it
// leaves room again. It never decides where a read is cut: how far the pool ran ahead
// differs from one reading to the next, what the read charged does not.
// Counting ahead and taking back run on many threads at once and never wait.
TEST(SessionBudget, WhatIsBuiltAheadNeedsRoomUntilItIsTaken) {
    const SmallBudget small;
    {
        SessionBudget::Read read(kMiB);
        const std::uint64_t reserved = SessionBudget::held();
        read.ahead(kBudget / 2);
        EXPECT_EQ(SessionBudget::held(), reserved);  // counting never grows the hold
        EXPECT_TRUE(read.charge(kBudget / 2 + kMiB));
        EXPECT_FALSE(read.cut());
        EXPECT_EQ(read.peak(), kBudget + kMiB);
        EXPECT_FALSE(read.charge(kBudget / 2));
        EXPECT_TRUE(read.cut());
    }
    {
        SessionBudget::Read read(kMiB);
        read.ahead(kBudget / 2);
        read.settle(kBudget / 2);
        EXPECT_EQ(read.built_ahead(), 0u);
        EXPECT_TRUE(read.charge(kBudget - kMiB));
    }
    ASSERT_EQ(SessionBudget::held(), 0u);

    auto first = std::make_unique<SessionBudget::Read>(kMiB);
    first->ahead(kBudget - 4 * kMiB);
    ASSERT_TRUE(first->charge(kMiB));
    EXPECT_GE(SessionBudget::held(), kBudget - 3 * kMiB);
    auto second = std::async(std::launch::async, [] {
        SessionBudget::Read read(SessionBudget::kGrowth / SessionBudget::kPerTextByte);
        return read.charge(kMiB);
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    first.reset();
    EXPECT_TRUE(second.get());

    // The pool's threads count and take back while the reader charges.
    SessionBudget::Read read(kMiB);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&read] {
            for (int i = 0; i < 20000; ++i) {
                read.ahead(100);
                read.settle(100);
            }
        });
    }
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(read.charge(1000));
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(read.built_ahead(), 0u);
    EXPECT_FALSE(read.cut());
}

// Text whose read reserves `bytes` (at least kGrowth; a multiple of kPerTextByte exactly).
constexpr std::uint64_t text_for(std::uint64_t bytes) {
    return (bytes + SessionBudget::kPerTextByte - 1) / SessionBudget::kPerTextByte;
}
// Text whose read reserves the least there is, kGrowth.
constexpr std::uint64_t kSmallText = 1000;

// A read on a thread of its own, held until let go.
class HeldRead {
  public:
    explicit HeldRead(std::uint64_t text_bytes)
        : done_(std::async(std::launch::async,
                           [this, text_bytes] {
                               const SessionBudget::Read read(text_bytes);
                               in_.set_value();
                               out_.get_future().wait();
                           })),
          in_future_(in_.get_future()) {}
    ~HeldRead() { let_go(); }
    bool in(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
        return in_future_.wait_for(within) == std::future_status::ready;
    }
    void let_go() {
        if (released_) return;
        released_ = true;
        out_.set_value();
        done_.get();
    }

  private:
    std::promise<void> in_;
    std::promise<void> out_;
    std::future<void> done_;
    std::future<void> in_future_;
    bool released_ = false;
};

// A read whose reservation fits goes ahead of an older one whose does not, and the older
// one counts each; once passed over the bound, every read that came later waits behind it,
// and it goes in as soon as what holds lets go.
TEST(SessionBudget, SmallerReadsGoFirstAndALargeOneIsPassedOverAtMostTheBound) {
    const SmallBudget small;
    auto first = std::make_unique<HeldRead>(text_for(kBudget * 3 / 4));
    ASSERT_TRUE(first->in(std::chrono::seconds(10)));
    HeldRead large(text_for(kBudget));
    ASSERT_TRUE(becomes([] { return SessionBudget::waiting() == 1; }));
    EXPECT_FALSE(large.in());
    for (std::uint32_t i = 0; i < SessionBudget::kMaxPassedOver; ++i) {
        HeldRead smaller(kSmallText);
        EXPECT_TRUE(smaller.in(std::chrono::seconds(10))) << i;
    }
    // Passed over as often as it may be: the next one waits even though it fits.
    HeldRead late(kSmallText);
    ASSERT_TRUE(becomes([] { return SessionBudget::waiting() == 2; }));
    EXPECT_FALSE(late.in(std::chrono::milliseconds(100)));
    first.reset();
    EXPECT_TRUE(large.in(std::chrono::seconds(10)));
    EXPECT_FALSE(late.in(std::chrono::milliseconds(50)));
    large.let_go();
    EXPECT_TRUE(late.in(std::chrono::seconds(10)));
}

// A small read has a room of its own beside the budget: it goes in while large reads hold
// the whole budget and others wait for it, and small reads wait only for each other.
TEST(SessionBudget, SmallReadsNeverWaitForLargeOnes) {
    constexpr std::uint64_t kLarger = 256 * kMiB;  // a small room of two small reads
    SessionBudget::set_bytes_for_tests(kLarger);
    struct Reset {
        ~Reset() { SessionBudget::set_bytes_for_tests(0); }
    } reset;
    ASSERT_EQ(SessionBudget::small_room(), 2 * SessionBudget::kGrowth);
    HeldRead whole(text_for(kLarger));
    ASSERT_TRUE(whole.in(std::chrono::seconds(10)));
    HeldRead queued(text_for(kLarger));
    ASSERT_TRUE(becomes([] { return SessionBudget::waiting() == 1; }));
    auto a = std::make_unique<HeldRead>(kSmallText);
    HeldRead b(kSmallText);
    EXPECT_TRUE(a->in(std::chrono::seconds(10)));
    EXPECT_TRUE(b.in(std::chrono::seconds(10)));
    EXPECT_EQ(SessionBudget::held(), kLarger + 2 * SessionBudget::kGrowth);
    HeldRead c(kSmallText);
    EXPECT_FALSE(c.in(std::chrono::milliseconds(100)));
    a.reset();
    EXPECT_TRUE(c.in(std::chrono::seconds(10)));
    EXPECT_FALSE(queued.in());
    whole.let_go();
    EXPECT_TRUE(queued.in(std::chrono::seconds(10)));
}

// A read gives back what it reserved and did not build once it is built, and then what it
// lets go of as its answer is written, in steps: the reads waiting for that room go in while
// it still holds the rest.
TEST(SessionBudget, AFinishedReadHoldsOnlyWhatItStillHolds) {
    const SmallBudget small;
    {
        SessionBudget::Read read(text_for(kBudget));
        ASSERT_TRUE(read.charge(kBudget / 4));
        HeldRead waiting(text_for(kBudget * 3 / 4));
        ASSERT_TRUE(becomes([] { return SessionBudget::waiting() == 1; }));
        read.let_go(0);
        EXPECT_TRUE(waiting.in(std::chrono::seconds(10)));
        EXPECT_EQ(SessionBudget::held(), kBudget);
        read.let_go(SessionBudget::kGrowth / 2);  // less than a step: kept until more goes
        EXPECT_EQ(SessionBudget::held(), kBudget);
        read.let_go(SessionBudget::kGrowth);
        const std::uint64_t left = kBudget / 4 - SessionBudget::kGrowth * 3 / 2;
        EXPECT_EQ(read.charged(), left);
        EXPECT_EQ(SessionBudget::held(), kBudget * 3 / 4 + left);
    }
    EXPECT_EQ(SessionBudget::held(), 0u);
}

}  // namespace
}  // namespace engine
