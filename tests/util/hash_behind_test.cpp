#include "util/hash_behind.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "util/sha256.hpp"

namespace {

// Jobs run in the order pushed, one at a time, and settle() sees all they wrote;
// jobs still queued when the owner goes are run, not dropped.
TEST(HashBehind, RunsJobsInOrderAndSettles) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919) + ',';
    util::Sha256 hash;
    std::vector<int> order;
    {
        util::HashBehind behind;
        for (std::size_t at = 0, k = 0; at < text.size(); at += 977, ++k) {
            behind.push([&, at, k] {
                hash.update(std::string_view(text).substr(at, 977));
                order.push_back(static_cast<int>(k));
            });
            if (k == 40) {
                behind.settle();
                EXPECT_EQ(hash.peek(), util::sha256(std::string_view(text).substr(0, at + 977)));
            }
        }
        behind.settle();
        EXPECT_EQ(hash.peek(), util::sha256(text));
        for (int i = 0; i < 100; ++i) behind.push([&] { hash.update("x"); });
    }
    EXPECT_EQ(hash.finish(), util::sha256(text + std::string(100, 'x')));
    for (std::size_t k = 0; k < order.size(); ++k) ASSERT_EQ(order[k], static_cast<int>(k));
}

// With room for two pending jobs, a third push waits until one of them has run.
TEST(HashBehind, PushWaitsWhileTheQueueIsFull) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> pushed = 0;
    std::atomic<int> ran = 0;
    util::HashBehind behind(2);
    std::thread owner([&] {
        for (int i = 0; i < 4; ++i) {
            behind.push([&, open] {
                open.wait();
                ++ran;
            });
            ++pushed;
        }
    });
    while (pushed.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushed.load(), 2);
    EXPECT_EQ(ran.load(), 0);
    gate.set_value();
    owner.join();
    behind.settle();
    EXPECT_EQ(ran.load(), 4);
}

}  // namespace
