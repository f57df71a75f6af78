/*
 * Compares two texts line by line, yielding added and removed counts with the hunks between them,
 * and writes that result as a JSON object.
 */
#include "tools/textdiff.hpp"

#include "types/json_fields.hpp"

namespace tools::textdiff {

void write_json(util::json::Writer& w, const LineDiff& d) {
    using namespace types::fields;
    w.begin_object();
    member(w, "plus", d.plus);
    member(w, "minus", d.minus);
    member(w, "truncated", d.truncated);
    list(w, "hunks", d.hunks);
    member(w, "clipped", d.clipped);
    w.end_object();
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            // A last line without a line feed still counts, and a carriage return at its end stays
            // in it.
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = lf + 1;
    }
    return lines;
}

LineDiff line_diff(std::string_view old_text, std::string_view new_text) {
    const auto old_lines = split_lines(old_text);
    const auto new_lines = split_lines(new_text);
    LineDiff d;
    // Checked before any comparison: 801 lines on either side give truncated with zero counts and
    // no hunks, while 800 are still compared.
    if (old_lines.size() > line_limit || new_lines.size() > line_limit) {
        d.truncated = true;
        return d;
    }
    const std::uint32_t common = lcs_len(old_lines, new_lines);
    auto [hunks, clipped] = line_hunks(old_lines, new_lines);
    // With 5 old lines, 6 new ones and common at 4, plus is 2 and minus is 1.
    d.plus = new_lines.size() - common;
    d.minus = old_lines.size() - common;
    d.hunks = std::move(hunks);
    d.clipped = clipped;
    return d;
}

}  // namespace tools::textdiff
