#include "agents/text_scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using agents::text_scan::fd_contains_folded;
using agents::text_scan::find_folded;
constexpr auto npos = std::string_view::npos;

TEST(TextScan, FindFoldedAgainstPlainSearch) {
    const struct {
        std::string hay;
        std::string needle;
        std::size_t at;
    } cases[] = {
        {"xABCy", "abc", 1},
        {"abc", "abc", 0},
        {"ab", "abc", npos},
        {"", "a", npos},
        {"anything", "", 0},
        {"@`[{", "`", 1},  // bit 0x20 folds letters only: "@" is not "`"
        {"@`[{", "{", 3},
        {"x\"Q\\", "\"q\\", 1},
        {std::string(40, 'a') + "aaB", "aab", 40},    // candidates in every lane of a block
        {std::string(15, '.') + "Zz", "zz", 15},      // a match crossing a 16-byte block
        {std::string(100, '.') + "END", "end", 100},  // in the scalar tail
        {std::string(100, '.') + "ENX", "end", npos},
        {"\xc3\xa9t\xc3\xa9", "t", 2},  // other bytes compare exactly
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_folded(c.hay, c.needle), c.at) << c.hay << " / " << c.needle;
    }
    // Every offset and length around the block size, against a folded std::string::find.
    for (std::size_t len = 1; len <= 40; ++len) {
        const std::string needle = "q" + std::string(len - 1, 'r');
        for (std::size_t at = 0; at < 48; ++at) {
            std::string hay(at, 'r');
            hay += "Q" + std::string(len - 1, 'R') + "xyz";
            EXPECT_EQ(find_folded(hay, needle), at) << len << " " << at;
        }
    }
}

TEST(TextScan, FileMatchesAcrossReadBoundaries) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("fw-scan-" + std::to_string(::getpid()) + ".jsonl");
    const std::size_t chunk = 1 << 20;
    // The needle straddles the end of the first read.
    std::string bytes(chunk - 3, 'x');
    bytes += "NeEdLe";
    bytes += std::string(chunk, 'y');
    std::ofstream(file, std::ios::binary) << bytes;
    const auto check = [&](std::string_view needle) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        const bool found = fd_contains_folded(fd, needle);
        ::close(fd);
        return found;
    };
    EXPECT_TRUE(check("needle"));
    EXPECT_TRUE(check("xneedley"));
    EXPECT_TRUE(check("yyyy"));
    EXPECT_FALSE(check("needlex"));
    EXPECT_FALSE(check(""));
    std::filesystem::remove(file);
}

}  // namespace
