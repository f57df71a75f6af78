/*
 * Feeds literal diff texts to util::parse_unified_diff and compares the hunks that come back. The
 * del, add and ctx helpers build expected lines with a number only on the sides where the line
 * exists, so one comparison checks kind, numbering and text together. The cases cover counting
 * within and across hunks, which headers open a hunk, and text before or without one.
 */
#include "util/diff.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using types::DiffHunk;
using types::DiffLine;

DiffLine del(std::uint32_t o, std::string t) {
    return {"del", o, std::nullopt, std::move(t)};
}
DiffLine add(std::uint32_t n, std::string t) {
    return {"add", std::nullopt, n, std::move(t)};
}
DiffLine ctx(std::uint32_t o, std::uint32_t n, std::string t) {
    return {"ctx", o, n, std::move(t)};
}

TEST(ParseUnifiedDiff, NumbersLinesAcrossHunksAndIgnoresFileHeaders) {
    const char* text =
        "diff --git a/src/app.c b/src/app.c\n"
        "--- a/src/app.c\n"
        "+++ b/src/app.c\n"
        "@@ -10,3 +12,4 @@ int main(void)\n"
        " keep\n"
        "+added\n"
        "-removed\n"
        "\n"
        "\\ No newline at end of file\n"
        "@@ -1 +1 @@\r\n"
        "-old\r\n"
        "+new";
    // The two counters run separately. From 10/12 the context line takes both, the addition takes
    // new 13 and the removal old 11, which puts the empty line at 12/14. The no-newline marker is
    // counted as context, and the second hunk loses its CRLF endings.
    const std::vector<DiffHunk> expected{
        {10,
         12,
         {ctx(10, 12, "keep"), add(13, "added"), del(11, "removed"), ctx(12, 14, ""),
          ctx(13, 15, "\\ No newline at end of file")}},
        {1, 1, {del(1, "old"), add(1, "new")}},
    };
    EXPECT_EQ(util::parse_unified_diff(text), expected);
}

TEST(ParseUnifiedDiff, MalformedHeadersAreOrdinaryLines) {
    struct Case {
        const char* header;
        bool valid;
        std::uint32_t old_start = 0, new_start = 0;
    };
    // 4294967295 is the largest 32-bit value and still parses; one more must be refused, not
    // wrapped to 0.
    const Case cases[] = {
        {"@@ -1 +1 @@", true, 1, 1},
        {"@@ -7,0 +8,2 @@", true, 7, 8},
        {"@@ -+3 ++4 @@ heading @@", true, 3, 4},
        {"@@ -4294967295 +0 @@", true, 4294967295u, 0},
        {"@@ -a,1 +1 @@", false},
        {"@@ -1  +1 @@", false},
        {"@@ -1 @@", false},
        {"@@ +1 -1 @@", false},
        {"@@ - +1 @@", false},
        {"@@ -1 + @@", false},
        {"@@ -4294967296 +1 @@", false},
        {"@@ -1 +1", false},
        {"@@@ -1 +1 @@", false},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("@@ -100 +200 @@\n") + c.header + "\nx\n";
        const auto hunks = util::parse_unified_diff(text);
        if (c.valid) {
            ASSERT_EQ(hunks.size(), 2u) << c.header;
            EXPECT_EQ(hunks[1].old_start, c.old_start) << c.header;
            EXPECT_EQ(hunks[1].new_start, c.new_start) << c.header;
            EXPECT_EQ(hunks[1].lines, std::vector<DiffLine>{ctx(c.old_start, c.new_start, "x")})
                << c.header;
        } else {
            ASSERT_EQ(hunks.size(), 1u) << c.header;
            EXPECT_EQ(hunks[0].lines,
                      (std::vector<DiffLine>{ctx(100, 200, c.header), ctx(101, 201, "x")}))
                << c.header;
        }
    }
}

TEST(ParseUnifiedDiff, TextWithoutHeaderGivesNothing) {
    EXPECT_TRUE(util::parse_unified_diff("").empty());
    // With no hunk open, even lines starting with - or + are dropped.
    EXPECT_TRUE(util::parse_unified_diff("--- a\n+++ b\n-x\n+y\n").empty());
    // A hunk with no lines is still a hunk; a trailing lone CR stays part of the text.
    const auto hunks = util::parse_unified_diff("@@ -2 +3 @@\n@@ -5 +6 @@\n a\r");
    ASSERT_EQ(hunks.size(), 2u);
    EXPECT_TRUE(hunks[0].lines.empty());
    EXPECT_EQ(hunks[1].lines, std::vector<DiffLine>{ctx(5, 6, "a\r")});
}

}  // namespace
