#pragma once

// The comparison of two SKILL.md texts that an adoption conflict carries: a line diff cut
// into the transcript's hunk records, bounded so that a preview stays small.

#include <cstdint>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"
#include "util/diff.hpp"
#include "util/json_writer.hpp"

namespace tools::textdiff {

using util::diff_line;
using util::lcs_len;
using util::line_hunks;

struct LineDiff {
    std::uint64_t plus = 0;
    std::uint64_t minus = 0;
    bool truncated = false;
    std::vector<types::DiffHunk> hunks;
    bool clipped = false;
};
void write_json(util::json::Writer& w, const LineDiff& d);

// Longer texts are not compared: the table would grow with the product of the counts.
inline constexpr std::size_t line_limit = 800;

// Lines end at line feeds; a carriage return right before one goes with it, any other
// stays in its line. A final line feed starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

LineDiff line_diff(std::string_view old_text, std::string_view new_text);

}  // namespace tools::textdiff
