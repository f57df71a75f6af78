#include "util/string_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringSet, KeysSurviveGrowthAndTellBytesApart) {
    util::StringSet set;
    EXPECT_FALSE(set.contains(""));
    EXPECT_TRUE(set.insert(""));
    EXPECT_FALSE(set.insert(""));
    // Embedded NUL and prefixes are keys of their own.
    const std::string nul("a\0b", 3);
    EXPECT_TRUE(set.insert(nul));
    EXPECT_TRUE(set.insert("a"));
    EXPECT_FALSE(set.contains(std::string_view("a\0c", 3)));

    // Enough keys for many rehashes and chunks, some longer than a chunk.
    std::string source;
    for (int i = 0; i < 50000; ++i) {
        source = "codex:request:" + std::to_string(i);
        if (i % 10000 == 0) source.append(std::size_t{1} << 21, 'x');
        ASSERT_TRUE(set.insert(source, util::StringSet::hash(source))) << i;
        source.assign(source.size(), '?');  // the set keeps its own copy
    }
    for (int i = 0; i < 50000; ++i) {
        std::string key = "codex:request:" + std::to_string(i);
        if (i % 10000 == 0) key.append(std::size_t{1} << 21, 'x');
        EXPECT_TRUE(set.contains(key)) << i;
        EXPECT_FALSE(set.insert(key)) << i;
    }
    EXPECT_FALSE(set.contains("codex:request:50000"));
    EXPECT_EQ(set.size(), 50003u);
    EXPECT_TRUE(set.contains(nul));
    EXPECT_TRUE(set.contains(""));
}

}  // namespace
