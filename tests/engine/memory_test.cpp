#include "engine/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace engine {
namespace {

// Short and long lists alike come back empty with no storage, every record destroyed once.
TEST(EngineMemory, FreeInParallelLeavesTheListEmpty) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, tuning::kParallelFreeMin - 1,
                                    tuning::kParallelFreeMin, std::size_t{50000}}) {
        SCOPED_TRACE(count);
        const auto alive = std::make_shared<int>(0);
        std::vector<std::shared_ptr<int>> list(count, alive);
        free_in_parallel(list);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(list.capacity(), 0u);
        EXPECT_EQ(alive.use_count(), 1);
    }
}

// Faulting pages in ahead of a writer, or all at once, never changes what the memory holds:
// pages already written, pages the writer reaches first, and a range not aligned to pages.
TEST(EngineMemory, FaultingPagesInKeepsTheirContent) {
    constexpr std::size_t kBytes = std::size_t{40} << 20;
    std::unique_ptr<char[]> block(new char[kBytes + 3]);
    char* const list = block.get() + 3;
    const auto pattern = [](std::size_t i) { return static_cast<char>(i * 131 + 7); };
    PrefaultAhead ahead(list, kBytes);
    std::size_t written = 0;
    for (const std::size_t until : {std::size_t{1} << 10, std::size_t{3} << 20,
                                    std::size_t{12} << 20, std::size_t{25} << 20, kBytes}) {
        for (; written < until; ++written) list[written] = pattern(written);
        ahead.written(list, written);
        std::vector<std::thread> helpers;
        for (int t = 0; t < 4; ++t) helpers.emplace_back([&ahead] { ahead.advance(); });
        for (std::thread& t : helpers) t.join();
    }
    ASSERT_EQ(written, kBytes);
    populate_in_parallel(list, kBytes);
    advise_huge_pages(list, kBytes);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kBytes; ++i) wrong += list[i] != pattern(i);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace engine
