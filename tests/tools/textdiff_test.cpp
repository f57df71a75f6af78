/*
 * Pins down how two texts become hunks: they are split into lines and compared, and changes are
 * grouped with up to three unchanged lines on either side. Two limits act differently. An old text
 * of 801 lines is not compared at all and sets truncated with zero counts, while the budget of 400
 * hunk lines keeps what fits and sets clipped. Most checks go through line_diff; the merging test
 * calls util::line_hunks directly, so that it can place changes at exact positions.
 */
#include "tools/textdiff.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using tools::textdiff::line_diff;

// The number makes the lines of one text distinct, so a line can match in one place only and the
// expected hunks are unambiguous. A count of 2 with prefix "l" gives "l0\nl1\n".
std::string lines_of(int count, const std::string& prefix) {
    std::string out;
    for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

TEST(LineDiff, OneChangedLineGivesOneHunkWithNumbers) {
    const auto d = line_diff("a\nb\n", "a\nc");
    EXPECT_EQ(d.plus, 1u);
    EXPECT_EQ(d.minus, 1u);
    EXPECT_FALSE(d.truncated);
    EXPECT_FALSE(d.clipped);
    ASSERT_EQ(d.hunks.size(), 1u);
    const auto& h = d.hunks[0];
    EXPECT_EQ(h.old_start, 1u);
    EXPECT_EQ(h.new_start, 1u);
    ASSERT_EQ(h.lines.size(), 3u);
    // diff_line takes indexes from zero, while hunk starts and the JSON numbers count from one:
    // index 1 of the deleted "b" is written as oldNo 2.
    EXPECT_EQ(h.lines[0], util::diff_line("ctx", "a", 0, 0));
    EXPECT_EQ(h.lines[1], util::diff_line("del", "b", 1, std::nullopt));
    EXPECT_EQ(h.lines[2], util::diff_line("add", "c", std::nullopt, 1));

    std::string json;
    {
        util::json::Writer w(json);
        tools::textdiff::write_json(w, d);
    }
    EXPECT_EQ(json,
              "{\"plus\":1,\"minus\":1,\"truncated\":false,\"hunks\":[{\"oldStart\":1,"
              "\"newStart\":1,\"lines\":[{\"kind\":\"ctx\",\"oldNo\":1,\"newNo\":1,\"text\":\"a\"},"
              "{\"kind\":\"del\",\"oldNo\":2,\"newNo\":null,\"text\":\"b\"},{\"kind\":\"add\","
              "\"oldNo\":null,\"newNo\":2,\"text\":\"c\"}]}],\"clipped\":false}");
}

TEST(LineDiff, LineSplittingAndTies) {
    // Carriage returns before line feeds do not count; elsewhere they do.
    EXPECT_TRUE(line_diff("a\nb\n", "a\r\nb\r\n").hunks.empty());
    EXPECT_EQ(line_diff("a\r", "a").minus, 1u);
    EXPECT_EQ(tools::textdiff::split_lines("").size(), 0u);
    // A final line feed ends the last line and does not open another, empty one.
    EXPECT_EQ(tools::textdiff::split_lines("a\n").size(), 1u);

    // With nothing in common either order would be a valid diff; the deletion must come first.
    const auto tie = line_diff("x", "y");
    ASSERT_EQ(tie.hunks.size(), 1u);
    EXPECT_EQ(tie.hunks[0].lines[0].kind, "del");
    EXPECT_EQ(tie.hunks[0].lines[1].kind, "add");

    const auto added = line_diff("", "1\n2\n3\n");
    EXPECT_EQ(added.plus, 3u);
    EXPECT_EQ(added.minus, 0u);
    ASSERT_EQ(added.hunks.size(), 1u);
    EXPECT_EQ(added.hunks[0].old_start, 0u);
    EXPECT_EQ(added.hunks[0].new_start, 1u);
}

// The starts the page writes its unified hunk headers from, with the counts it takes from
// the lines: a side without lines names the line before it.
TEST(LineDiff, HunkRangesAreTheUnifiedOnes) {
    const std::string ten = lines_of(10, "l");
    std::string middle;
    for (int i = 0; i < 10; ++i)
        middle += (i == 5 ? "new\n" : "") + ("l" + std::to_string(i)) + "\n";
    std::string two_changes;
    for (int i = 0; i < 20; ++i)
        two_changes += i == 1 ? "x\n" : i == 17 ? "y\n" : "l" + std::to_string(i) + "\n";
    struct Case {
        const char* what;
        std::string before, after;
        std::vector<std::array<std::uint32_t, 4>> ranges;  // old start, count, new start, count
    } cases[] = {
        {"a line added in the middle", ten, middle, {{3, 6, 3, 7}}},
        {"a line added at the start", ten, "new\n" + ten, {{1, 3, 1, 4}}},
        {"a line added at the end", ten, ten + "new\n", {{8, 3, 8, 4}}},
        {"lines into an empty file", "", "one\ntwo\n", {{0, 0, 1, 2}}},
        {"everything deleted", ten, "", {{1, 10, 0, 0}}},
        {"a whole file replaced", "a\nb\n", "c\nd\ne\n", {{1, 2, 1, 3}}},
        {"two hunks", lines_of(20, "l"), two_changes, {{1, 5, 1, 5}, {15, 6, 15, 6}}},
    };
    for (const auto& c : cases) {
        std::vector<std::array<std::uint32_t, 4>> got;
        for (const auto& h : line_diff(c.before, c.after).hunks) {
            std::uint32_t before = 0, after = 0;
            for (const auto& l : h.lines) {
                // The comparison adds 0 or 1. A context line counts on both sides, a deletion on
                // the old one only and an addition on the new one only.
                before += l.kind != "add";
                after += l.kind != "del";
            }
            got.push_back({h.old_start, before, h.new_start, after});
        }
        EXPECT_EQ(got, c.ranges) << c.what;
    }
}

TEST(LineDiff, LongTextsAreNotCompared) {
    const auto big = line_diff(lines_of(801, "l"), "x\n");
    EXPECT_TRUE(big.truncated);
    EXPECT_EQ(big.plus, 0u);
    EXPECT_EQ(big.minus, 0u);
    EXPECT_TRUE(big.hunks.empty());
    EXPECT_FALSE(big.clipped);
    const auto limit = line_diff(lines_of(800, "a"), lines_of(800, "b"));
    EXPECT_FALSE(limit.truncated);
    // The count is the full 800, more than the hunk budget could hold, so the totals cannot be
    // taken from the clipped hunks.
    EXPECT_EQ(limit.plus, 800u);
}

TEST(LineDiff, RangesMergeWhenTheyTouch) {
    // Changes at diff positions 0 and 7 of 20 lines: ranges 0-3 and 4-10 touch.
    std::vector<std::string> store;
    // The vectors below hold views into these strings, so store must be complete before the first
    // view is taken and must outlive them.
    for (int i = 0; i < 19; ++i) store.push_back("c" + std::to_string(i));
    std::vector<std::string_view> old_lines, new_lines;
    for (int i = 0; i < 19; ++i) {
        if (i == 6) old_lines.push_back("gone");
        old_lines.push_back(store[i]);
        new_lines.push_back(store[i]);
    }
    new_lines.insert(new_lines.begin(), "first");
    // Diff lines: add(0), ctx c0..c5 (1..6), del gone (7), ...
    auto [hunks, clipped] = util::line_hunks(old_lines, new_lines);
    ASSERT_EQ(hunks.size(), 1u);
    // Ranges 0-3 and 4-10 share no line but are adjacent, so they join into positions 0 to 10,
    // eleven lines.
    EXPECT_EQ(hunks[0].lines.size(), 11u);
    EXPECT_FALSE(clipped);

    // One more shared line before the deletion moves it to position 8: 0-3 and 5-11.
    old_lines.insert(old_lines.begin() + 6, "pad");
    // The index is one higher than on the old side because "first" already stands in front; at 6
    // the pad would fall before c5 and the two sides would no longer line up.
    new_lines.insert(new_lines.begin() + 7, "pad");
    auto [apart, clipped2] = util::line_hunks(old_lines, new_lines);
    // Position 4 now belongs to neither range, and that single line is enough to keep the hunks
    // apart.
    EXPECT_EQ(apart.size(), 2u);
    EXPECT_FALSE(clipped2);
}

TEST(LineDiff, TheBudgetClipsAt400Lines) {
    const auto run = line_diff("", lines_of(500, "n"));
    ASSERT_EQ(run.hunks.size(), 1u);
    EXPECT_EQ(run.hunks[0].lines.size(), 400u);
    EXPECT_TRUE(run.clipped);

    // A first range of exactly 400 lines, then a second one: dropped, clipped.
    std::string old_text = lines_of(397, "o") + "k1\nk2\nk3\nk4\nk5\nk6\nk7\nk8\nk9\nk10\nz\n";
    // The 397 deletions and the context k1 to k3 make exactly 400 lines. The change from z to w
    // takes k8 to k10 as its context, so k4 to k7 separate the two ranges.
    std::string new_text = "k1\nk2\nk3\nk4\nk5\nk6\nk7\nk8\nk9\nk10\nw\n";
    const auto two = line_diff(old_text, new_text);
    ASSERT_EQ(two.hunks.size(), 1u);
    EXPECT_EQ(two.hunks[0].lines.size(), 400u);
    // The first hunk fits whole, so the flag must also report a hunk that was left out entirely.
    EXPECT_TRUE(two.clipped);
    EXPECT_EQ(util::lcs_len(tools::textdiff::split_lines(old_text),
                            tools::textdiff::split_lines(new_text)),
              10u);
}

}  // namespace
