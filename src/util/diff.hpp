#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/transcript.hpp"

namespace util {

// Splits the unified diff of one file into hunks with old and new line numbers. Never
// fails: text before the first valid hunk header is ignored, and lines inside a hunk that
// are not "+", "-" or " " lines are kept as context lines with their whole text.
std::vector<types::DiffHunk> parse_unified_diff(std::string_view text);

// The most hunks and lines together that one diff of a transcript keeps: a whole file added
// in one change is a diff line for each of its lines, some hundred bytes apiece, and a file
// of millions of short lines made a gigabyte of them. The largest edits real sessions record
// run to thousands of lines.
inline constexpr std::size_t kMaxDiffValues = std::size_t{1} << 18;

// The same, keeping no more than `max_values` hunks and lines together: the lines past them
// are only counted, into `left_out`.
std::vector<types::DiffHunk> parse_unified_diff(std::string_view text, std::size_t max_values,
                                                std::uint64_t& left_out);

// Line diffs by longest common subsequence, lines compared byte for byte.
//
// A line of a hunk: `old_index` and `new_index` are 0-based and become 1-based numbers.
types::DiffLine diff_line(std::string_view kind, std::string_view text,
                          std::optional<std::size_t> old_index,
                          std::optional<std::size_t> new_index);

// Length of the longest common subsequence, in two rows of counters.
std::uint32_t lcs_len(const std::vector<std::string_view>& old_lines,
                      const std::vector<std::string_view>& new_lines);

inline constexpr std::size_t hunk_context = 3;
inline constexpr std::size_t hunk_line_budget = 400;

// The hunks (three lines of context, ranges that touch merged, at most 400 lines in all)
// and whether the budget cut some off. The table is (n + 1) x (m + 1) counters: the caller
// bounds the line counts.
std::pair<std::vector<types::DiffHunk>, bool> line_hunks(
    const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines);

}  // namespace util
