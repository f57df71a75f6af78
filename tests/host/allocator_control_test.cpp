#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "host/allocator/control.hpp"

// Read here to see what the controls did; null where jemalloc is not the allocator.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace host::allocator {
namespace {

ssize_t decay_of(const std::string& name) {
    ssize_t value = -3;
    std::size_t size = sizeof value;
    EXPECT_EQ(mallctl(name.c_str(), &value, &size, nullptr, 0), 0) << name;
    return value;
}

// While held, freed pages stay (no decay, the default for new arenas too); given back, every
// arena decays as it did before and the default is what it was.
TEST(AllocatorControl, HoldKeepsFreedPagesUntilGivenBack) {
    if (mallctl == nullptr) GTEST_SKIP() << "jemalloc is not the allocator in this build";
    const ssize_t before_default = decay_of("arenas.dirty_decay_ms");
    const ssize_t before_arena = decay_of("arena.0.dirty_decay_ms");
    FreedMemoryHold hold;
    EXPECT_FALSE(hold.holding());
    hold.hold();
    EXPECT_TRUE(hold.holding());
    EXPECT_EQ(decay_of("arenas.dirty_decay_ms"), -1);
    EXPECT_EQ(decay_of("arena.0.dirty_decay_ms"), -1);
    hold.hold();  // a second hold keeps what the first saved
    hold.give_back();
    EXPECT_FALSE(hold.holding());
    EXPECT_EQ(decay_of("arenas.dirty_decay_ms"), before_default);
    EXPECT_EQ(decay_of("arena.0.dirty_decay_ms"), before_arena);
}

// Long lines read on the pool's threads, one thread after another, must reuse one arena:
// each thread's own kept what it freed while the next thread took fresh memory. The
// workers' arena keeps its large blocks (the answers) for the next command.
TEST(AllocatorControl, LargeBlocksOfThePoolShareOneArena) {
    if (mallctl == nullptr) GTEST_SKIP() << "jemalloc is not the allocator in this build";
    // The arenas of blocks of `bytes` taken by two threads alive at once (a thread of its
    // own arena otherwise gets the one another thread has left).
    const auto arenas_of_blocks = [](std::size_t bytes, bool workers) {
        std::array<unsigned, 2> arenas{~0u, ~0u};
        std::latch both(2);
        const auto take = [&](unsigned& arena) {
            if (workers) share_workers_arena();
            void* (*volatile allocate)(std::size_t) = std::malloc;
            void* block = allocate(bytes);
            std::size_t size = sizeof arena;
            EXPECT_EQ(mallctl("arenas.lookup", &arena, &size, &block, sizeof block), 0);
            both.arrive_and_wait();
            std::free(block);
        };
        std::thread first(take, std::ref(arenas[0]));
        std::thread second(take, std::ref(arenas[1]));
        first.join();
        second.join();
        return arenas;
    };
    const auto large = arenas_of_blocks(std::size_t{64} << 20, false);
    EXPECT_EQ(large[0], large[1]);
    // The readers' regions stay in each thread's own arena.
    const auto regions = arenas_of_blocks(std::size_t{4} << 20, false);
    EXPECT_NE(regions[0], regions[1]);
    EXPECT_NE(regions[0], large[0]);
    const auto workers = arenas_of_blocks(std::size_t{64} << 20, true);
    EXPECT_EQ(workers[0], workers[1]);
    EXPECT_NE(workers[0], large[0]);
}

// Threads that share the workers' arena all allocate from one arena, not their own.
TEST(AllocatorControl, WorkersShareOneArena) {
    if (mallctl == nullptr) GTEST_SKIP() << "jemalloc is not the allocator in this build";
    const auto arena_of_worker = [] {
        unsigned arena = ~0u;
        std::thread([&arena] {
            share_workers_arena();
            share_workers_arena();
            std::size_t size = sizeof arena;
            (void)mallctl("thread.arena", &arena, &size, nullptr, 0);
        }).join();
        return arena;
    };
    const unsigned first = arena_of_worker();
    ASSERT_NE(first, ~0u);
    EXPECT_EQ(arena_of_worker(), first);
    unsigned own = ~0u;
    std::size_t size = sizeof own;
    ASSERT_EQ(mallctl("thread.arena", &own, &size, nullptr, 0), 0);
    EXPECT_NE(own, first);
}

}  // namespace
}  // namespace host::allocator
