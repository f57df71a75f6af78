/*
 * Makes diff hunks in two ways: by parsing unified diff text, and by comparing two lists of lines.
 * The parser goes line by line, with a valid header closing the open hunk and setting both line
 * counters, and charges headers and lines to one bound. The comparison fills a table of common
 * subsequence lengths from the end, walks it from the start into one flat list of kept, deleted
 * and added lines, then cuts that list into ranges around the changes. lcs_len gives just the
 * length, without the full table.
 */
#include "util/diff.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace util {

namespace {

// A line-number field of a hunk header ("-10,3" or "+12"): the number after the sign and
// before any ",". One further "+" is tolerated, as in "-+10".
std::optional<std::uint32_t> header_number(std::string_view piece) {
    // The piece must not be empty; parse_header has checked its sign by then. "-10,3" becomes
    // "10,3", then "10", and gives 10.
    std::string_view digits = piece.substr(1);
    if (const auto comma = digits.find(','); comma != std::string_view::npos) {
        digits = digits.substr(0, comma);
    }
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole field has to be digits: "12x" is refused, and so is a number that does not fit 32
    // bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

struct HeaderNumbers {
    std::uint32_t old_start;
    std::uint32_t new_start;
};

std::optional<HeaderNumbers> parse_header(std::string_view line) {
    if (!line.starts_with("@@ ")) return std::nullopt;
    // The search starts after the opening "@@ ", and text behind the closing mark is ignored: "@@
    // -10,3 +12,4 @@ int f()" leaves "-10,3 +12,4".
    const auto close = line.find(" @@", 3);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view ranges = line.substr(3, close - 3);

    // Without a space the new piece stays empty and fails the sign test below.
    const auto space = ranges.find(' ');
    const std::string_view old_piece = ranges.substr(0, space);
    std::string_view new_piece;
    if (space != std::string_view::npos) {
        new_piece = ranges.substr(space + 1);
        new_piece = new_piece.substr(0, new_piece.find(' '));
    }
    if (!old_piece.starts_with('-') || !new_piece.starts_with('+')) return std::nullopt;

    const auto old_start = header_number(old_piece);
    const auto new_start = header_number(new_piece);
    if (!old_start || !new_start) return std::nullopt;
    return HeaderNumbers{*old_start, *new_start};
}

}  // namespace

std::vector<types::DiffHunk> parse_unified_diff(std::string_view text) {
    std::uint64_t left_out = 0;
    return parse_unified_diff(text, std::numeric_limits<std::size_t>::max(), left_out);
}

std::vector<types::DiffHunk> parse_unified_diff(std::string_view text, std::size_t max_values,
                                                std::uint64_t& left_out) {
    // Headers and lines draw on the same room. With max_values 3, a hunk of five lines keeps its
    // header and two lines, and the other three are added to left_out, which the caller must have
    // set beforehand.
    std::size_t room = max_values;
    std::vector<types::DiffHunk> hunks;
    std::optional<types::DiffHunk> current;
    // Line numbers wrap like the unsigned 32-bit values they are stored in.
    std::uint32_t old_no = 0;
    std::uint32_t new_no = 0;

    std::size_t pos = 0;
    while (pos < text.size()) {
        // A final LF ends the last line and does not start an empty one, since pos then equals the
        // size.
        const auto lf = text.find('\n', pos);
        std::string_view line;
        if (lf == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, lf - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos = lf + 1;
        }

        // This test comes before the room check, so that a header past the bound still closes the
        // open hunk and is not itself counted as a line left out.
        if (const auto header = parse_header(line)) {
            if (current) hunks.push_back(std::move(*current));
            current.reset();
            if (room == 0) continue;
            --room;
            current.emplace();
            current->old_start = header->old_start;
            current->new_start = header->new_start;
            old_no = header->old_start;
            new_no = header->new_start;
            continue;
        }
        if (room == 0) {
            // Past the bound, a line of any hunk, kept or not, is one left out.
            if (current || !hunks.empty()) ++left_out;
            continue;
        }
        if (!current) continue;
        --room;

        types::DiffLine out;
        // An empty line inside a hunk gets '\0' here and ends up as a context line with empty
        // text, advancing both counters.
        const char first = line.empty() ? '\0' : line.front();
        if (first == '-') {
            out.kind = "del";
            out.old_no = old_no++;
            out.text = line.substr(1);
        } else if (first == '+') {
            out.kind = "add";
            out.new_no = new_no++;
            out.text = line.substr(1);
        } else {
            out.kind = "ctx";
            out.old_no = old_no++;
            out.new_no = new_no++;
            out.text = first == ' ' ? line.substr(1) : line;
        }
        current->lines.push_back(std::move(out));
    }
    if (current) hunks.push_back(std::move(*current));
    return hunks;
}

types::DiffLine diff_line(std::string_view kind, std::string_view text,
                          std::optional<std::size_t> old_index,
                          std::optional<std::size_t> new_index) {
    types::DiffLine line;
    line.kind = std::string(kind);
    if (old_index) line.old_no = static_cast<std::uint32_t>(*old_index + 1);
    if (new_index) line.new_no = static_cast<std::uint32_t>(*new_index + 1);
    line.text = std::string(text);
    return line;
}

// Each cell holds the common length of old lines from i on and new lines from j on, which needs
// only the row for i + 1. For A B C against A C the result is 2.
std::uint32_t lcs_len(const std::vector<std::string_view>& old_lines,
                      const std::vector<std::string_view>& new_lines) {
    const std::size_t n = old_lines.size();
    const std::size_t m = new_lines.size();
    if (n == 0 || m == 0) return 0;
    // Filled backwards like the table of line_hunks, so both agree on its first cell.
    std::vector<std::uint32_t> below(m + 1, 0);
    std::vector<std::uint32_t> row(m + 1, 0);
    for (std::size_t i = n; i-- > 0;) {
        row[m] = 0;
        for (std::size_t j = m; j-- > 0;) {
            row[j] =
                old_lines[i] == new_lines[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
        }
        // The finished row serves as the one below for the next smaller i; after the last swap
        // `below` is row 0, whose first cell covers both whole lists.
        std::swap(row, below);
    }
    return below[0];
}

std::pair<std::vector<types::DiffHunk>, bool> line_hunks(
    const std::vector<std::string_view>& old_lines,
    const std::vector<std::string_view>& new_lines) {
    const std::size_t n = old_lines.size();
    const std::size_t m = new_lines.size();
    const std::size_t width = m + 1;
    // at(i, j) is the common length of the two tails starting at i and j. The extra row and column
    // stand for an empty tail and stay 0, so the recurrence needs no bounds checks.
    std::vector<std::uint32_t> table((n + 1) * width, 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
        return table[i * width + j];
    };
    if (n != 0 && m != 0) {
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                at(i, j) = old_lines[i] == new_lines[j] ? at(i + 1, j + 1) + 1
                                                        : std::max(at(i + 1, j), at(i, j + 1));
    }

    std::vector<types::DiffLine> lines;
    lines.reserve(n + m);
    std::size_t i = 0;
    std::size_t j = 0;
    // Walks from the front, following the larger remaining length. On a tie the deletion goes
    // first, so a replaced line shows as old, then new: {a, b} against {a, c} gives ctx a, del b,
    // add c.
    while (i < n && j < m) {
        if (old_lines[i] == new_lines[j]) {
            lines.push_back(diff_line("ctx", old_lines[i], i, j));
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            lines.push_back(diff_line("del", old_lines[i], i, std::nullopt));
            ++i;
        } else {
            lines.push_back(diff_line("add", new_lines[j], std::nullopt, j));
            ++j;
        }
    }
    // At most one of these loops runs, as the walk above stops once either list is used up.
    for (; i < n; ++i) lines.push_back(diff_line("del", old_lines[i], i, std::nullopt));
    for (; j < m; ++j) lines.push_back(diff_line("add", new_lines[j], std::nullopt, j));

    struct Range {
        std::size_t first;
        std::size_t last;
    };
    std::vector<Range> ranges;
    const std::size_t count = lines.size();
    for (std::size_t k = 0; k < count; ++k) {
        if (lines[k].kind == "ctx") continue;
        // Ranges are inclusive positions in the flat list, clamped at both ends; the test on k
        // keeps the unsigned subtraction from wrapping.
        const Range next{k >= hunk_context ? k - hunk_context : 0,
                         std::min(k + hunk_context, count - 1)};
        // Ranges that overlap or lie side by side become one. Changes at 10 and 17 give 7-13 and
        // 14-20, merged into 7-20; with the second at 18 the range starts at 15 and stays apart.
        if (!ranges.empty() && ranges.back().last + 1 >= next.first) {
            ranges.back().last = std::max(ranges.back().last, next.last);
        } else {
            ranges.push_back(next);
        }
    }

    std::vector<types::DiffHunk> hunks;
    // The budget spans all hunks. After a range of 300 lines, one of 150 keeps its first 100 and
    // sets `clipped`. Using up the budget exactly does not set it unless another range follows.
    std::size_t budget = hunk_line_budget;
    bool clipped = false;
    for (const Range& r : ranges) {
        if (budget == 0) {
            clipped = true;
            break;
        }
        const std::size_t size = r.last - r.first + 1;
        const std::size_t taken = std::min(size, budget);
        if (budget < size) clipped = true;
        types::DiffHunk hunk;
        hunk.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(r.first),
                          lines.begin() + static_cast<std::ptrdiff_t>(r.first + taken));
        // A hunk can open with lines that lack one of the numbers, so each start is taken from the
        // first line that has it. If no line does, that start keeps its initial value.
        for (const auto& l : hunk.lines)
            if (l.old_no) {
                hunk.old_start = *l.old_no;
                break;
            }
        for (const auto& l : hunk.lines)
            if (l.new_no) {
                hunk.new_start = *l.new_no;
                break;
            }
        hunks.push_back(std::move(hunk));
        budget -= taken;
    }
    return {std::move(hunks), clipped};
}

}  // namespace util
