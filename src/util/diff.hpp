#pragma once

#include <string_view>
#include <vector>

#include "types/transcript.hpp"

namespace util {

// Splits the unified diff of one file into hunks with old and new line numbers. Never
// fails: text before the first valid hunk header is ignored, and lines inside a hunk that
// are not "+", "-" or " " lines are kept as context lines with their whole text.
std::vector<types::DiffHunk> parse_unified_diff(std::string_view text);

}  // namespace util
