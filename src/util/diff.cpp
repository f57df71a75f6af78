#include "util/diff.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace util {

namespace {

// A line-number field of a hunk header ("-10,3" or "+12"): the number after the sign and
// before any ",". One further "+" is tolerated, as in "-+10".
std::optional<std::uint32_t> header_number(std::string_view piece) {
    std::string_view digits = piece.substr(1);
    if (const auto comma = digits.find(','); comma != std::string_view::npos) {
        digits = digits.substr(0, comma);
    }
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

struct HeaderNumbers {
    std::uint32_t old_start;
    std::uint32_t new_start;
};

std::optional<HeaderNumbers> parse_header(std::string_view line) {
    if (!line.starts_with("@@ ")) return std::nullopt;
    const auto close = line.find(" @@", 3);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view ranges = line.substr(3, close - 3);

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
    std::vector<types::DiffHunk> hunks;
    std::optional<types::DiffHunk> current;
    // Line numbers wrap like the unsigned 32-bit values they are stored in.
    std::uint32_t old_no = 0;
    std::uint32_t new_no = 0;

    std::size_t pos = 0;
    while (pos < text.size()) {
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

        if (const auto header = parse_header(line)) {
            if (current) hunks.push_back(std::move(*current));
            current.emplace();
            current->old_start = header->old_start;
            current->new_start = header->new_start;
            old_no = header->old_start;
            new_no = header->new_start;
            continue;
        }
        if (!current) continue;

        types::DiffLine out;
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

}  // namespace util
