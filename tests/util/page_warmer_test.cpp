#include "util/page_warmer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace util {
namespace {

// Warming never changes what is in the range, whether the writer got there first, the
// pages were untouched, or the range does not start or end on a page boundary.
TEST(PageWarmer, LeavesTheContentAsItIs) {
    constexpr std::size_t kSize = std::size_t{6} << 20;
    void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(map);
    for (std::size_t i = 0; i < kSize / 2; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    {
        PageWarmer warmer(bytes + 123, kSize - 456, std::size_t{1} << 20);
        for (std::size_t written = 0; written < kSize; written += std::size_t{256} << 10) {
            warmer.advance(written);
        }
        warmer.advance(kSize);
    }
    for (std::size_t i = 0; i < kSize / 2; ++i) {
        ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    }
    for (std::size_t i = kSize / 2; i < kSize; ++i) ASSERT_EQ(bytes[i], 0) << i;
    ::munmap(map, kSize);
}

// A warmer dropped before the writer got anywhere, or over an empty range, stops at once.
TEST(PageWarmer, StopsWhenDroppedEarly) {
    std::vector<char> buffer(std::size_t{1} << 20, 'x');
    { PageWarmer idle(buffer.data(), buffer.size(), 4096); }
    { PageWarmer empty(buffer.data(), 0, 4096); }
    {
        PageWarmer warmer(buffer.data(), buffer.size(), 4096);
        warmer.advance(8192);
    }
    EXPECT_EQ(std::memchr(buffer.data(), 0, buffer.size()), nullptr);
}

}  // namespace
}  // namespace util
