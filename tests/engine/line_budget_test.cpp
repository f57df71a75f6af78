#include "engine/line_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "util/cancel.hpp"

namespace engine {
namespace {

// Waits (a bounded while) until `n` reads wait for the budget.
bool waiters_become(std::uint64_t n) {
    for (int i = 0; i < 2000; ++i) {
        if (LineBudget::waiting() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Files that cannot hold a line longer than a scan keeps reserve nothing; the others the
// longest line they can hold.
TEST(LineBudget, ReservesTheLongestLineAFileCanHold) {
    EXPECT_EQ(LineBudget::for_text(0), 0u);
    EXPECT_EQ(LineBudget::for_text(util::kScanWholeLine), 0u);
    EXPECT_EQ(LineBudget::for_text(util::kScanWholeLine + 1), util::kScanWholeLine + 1);
    EXPECT_EQ(LineBudget::for_text(std::uint64_t{1} << 40), util::kMaxLineBytes);
}

// A read waits while others hold the budget and goes on once they let it go; a read larger
// than the budget runs alone; a thread that holds never waits on itself; a waiter whose
// request is gone stops waiting.
TEST(LineBudget, OthersWaitNoneWaitsOnItself) {
    ASSERT_EQ(LineBudget::reserved(), 0u);
    {
        auto first =
            std::make_unique<LineBudget::Hold>(LineBudget::reserve(2 * LineBudget::kBytes));
        EXPECT_EQ(first->bytes(), LineBudget::kBytes);
        // The same thread again: granted at once, over the budget.
        const LineBudget::Hold nested = LineBudget::reserve(LineBudget::kBytes / 2);
        EXPECT_EQ(nested.bytes(), LineBudget::kBytes / 2);
        EXPECT_EQ(LineBudget::reserved(), LineBudget::kBytes + LineBudget::kBytes / 2);

        auto second = std::async(
            std::launch::async, [] { return LineBudget::reserve(LineBudget::kBytes / 4).bytes(); });
        ASSERT_TRUE(waiters_become(1));
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

        auto flag = std::make_shared<util::CancelFlag>();
        auto gone = std::async(std::launch::async, [flag] {
            const util::CancelScope scope(flag);
            return LineBudget::reserve(LineBudget::kBytes / 4).bytes();
        });
        ASSERT_TRUE(waiters_become(2));
        flag->raise();
        EXPECT_EQ(gone.get(), 0u);
        EXPECT_TRUE(waiters_become(1));

        first.reset();
        // Room beside the nested hold now.
        EXPECT_EQ(second.get(), LineBudget::kBytes / 4);
    }
    EXPECT_EQ(LineBudget::reserved(), 0u);
    EXPECT_EQ(LineBudget::waiting(), 0u);
}

// A long line is parsed alone: another thread's long line waits for the turn, a short one
// does not, the holder may ask again, and a waiter whose request is gone stops waiting.
TEST(LineBudget, LongLinesAreParsedOneAtATime) {
    constexpr std::size_t kLong = LineBudget::kParseAloneBytes + 1;
    std::atomic<int> parsed{0};
    std::future<void> other;
    {
        const LineBudget::ParseTurn turn = LineBudget::parse_turn(kLong);
        const LineBudget::ParseTurn again = LineBudget::parse_turn(kLong);
        other = std::async(std::launch::async, [&parsed] {
            const LineBudget::ParseTurn waits = LineBudget::parse_turn(kLong);
            ++parsed;
        });
        std::async(std::launch::async, [&parsed] {
            const LineBudget::ParseTurn none = LineBudget::parse_turn(kLong - 1);
            ++parsed;
        }).get();
        EXPECT_EQ(parsed.load(), 1);
        auto flag = std::make_shared<util::CancelFlag>();
        flag->raise();
        std::async(std::launch::async, [flag] {
            const util::CancelScope scope(flag);
            const LineBudget::ParseTurn gone = LineBudget::parse_turn(kLong);
        }).get();
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    other.get();
    EXPECT_EQ(parsed.load(), 2);
}

// What the budget saw each time it asked for freed memory back.
std::atomic<int> given_back{0};
std::atomic<std::uint64_t> reserved_at_give_back{0};

// A read that lets go while another waits gives freed memory back before the waiter is let
// in; one that lets go with nobody waiting, or that still holds (a read inside a read), keeps
// it for its own next use.
TEST(LineBudget, GivesFreedMemoryBackBeforeTheNextReadStarts) {
    LineBudget::set_give_back([] {
        ++given_back;
        reserved_at_give_back = LineBudget::reserved();
    });
    ASSERT_EQ(LineBudget::reserved(), 0u);
    { const LineBudget::Hold alone = LineBudget::reserve(LineBudget::kBytes); }
    EXPECT_EQ(given_back.load(), 0);

    auto first = std::make_unique<LineBudget::Hold>(LineBudget::reserve(LineBudget::kBytes));
    auto second = std::async(std::launch::async,
                             [] { return LineBudget::reserve(LineBudget::kBytes).bytes(); });
    ASSERT_TRUE(waiters_become(1));
    { const LineBudget::Hold nested = LineBudget::reserve(LineBudget::kBytes / 2); }
    EXPECT_EQ(given_back.load(), 0);
    first.reset();
    EXPECT_EQ(second.get(), LineBudget::kBytes);
    EXPECT_EQ(given_back.load(), 1);
    // Given back while the first still counted: the second had not started yet.
    EXPECT_EQ(reserved_at_give_back.load(), LineBudget::kBytes);
    LineBudget::set_give_back(nullptr);
    EXPECT_EQ(LineBudget::reserved(), 0u);
}

}  // namespace
}  // namespace engine
