/*
 * Text rules built on the Unicode helpers of text.hpp: trimming, white space and character counts
 * go through those, while ASCII markers and markup are matched as bytes. Functions that only
 * narrow a text return views, valid as long as the caller's bytes; those that remove or escape
 * something build a new string. No state is kept between calls.
 */
#include "util/strings.hpp"

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace util {

namespace {

constexpr std::string_view kFollowUpPrefix =
    "[Deferred follow-up from the user]\n"
    "Continue and fully complete the original task already in progress first.\n"
    "Do not interrupt it, change its direction, or begin the follow-up below yet.\n"
    "Only after the original task is complete, process this follow-up in the order received:\n"
    "<follow-up>\n";
constexpr std::string_view kFollowUpSuffix = "\n</follow-up>";
// An edit that changes either length stops the build, since a wrapper is recognised only when its
// bytes match exactly.
static_assert(kFollowUpPrefix.size() == 285);
static_assert(kFollowUpSuffix.size() == 13);

}  // namespace

std::string clean_title(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.size() >= 7 && trimmed.starts_with("Caveat:")) return {};

    // "<" and ">" are single bytes that never occur inside a multi-byte character, so the
    // markup can be removed byte by byte.
    std::string plain;
    plain.reserve(trimmed.size());
    std::size_t depth = 0;
    // For "a <b<c>d> e" the depth goes 1, 2, 1, 0, leaving two spaces between a and e, which the
    // folding below joins.
    for (const char c : trimmed) {
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            plain.push_back(c);
        }
    }

    std::string folded;
    folded.reserve(plain.size());
    for (const std::string_view piece : split_white_space(plain)) {
        if (!folded.empty()) folded.push_back(' ');
        folded.append(piece);
    }
    // take_chars finds the cut in characters and its byte length becomes the new size, so no
    // multi-byte character is split.
    folded.resize(take_chars(folded, 100).size());
    return folded;
}

std::expected<std::string_view, std::string> validate_rename_name(std::string_view name) {
    const std::string_view trimmed = trim(name);
    if (trimmed.empty()) return std::unexpected(std::string("Name cannot be empty"));
    if (char_count(trimmed) > 200) return std::unexpected(std::string("Name too long"));
    return trimmed;
}

std::string strip_edge_references(std::string_view text, std::span<const ByteSpan> spans) {
    if (spans.empty()) return std::string(text);
    const auto clamp = [&](std::size_t v) { return std::min(v, text.size()); };
    const auto blank_between = [&](std::size_t from, std::size_t to) {
        from = clamp(from);
        to = clamp(to);
        return from >= to || trim(text.substr(from, to - from)).empty();
    };

    // One pass marks spans from the front, one from the back, each stopping at the first real
    // text. In "@a @b fix @c" with spans [0,2), [3,5), [10,12), the first marks two and the second
    // the last; the white space around them stays.
    std::vector<bool> cut(spans.size(), false);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!blank_between(cursor, spans[i].first)) break;
        cut[i] = true;
        cursor = spans[i].second;
    }
    cursor = text.size();
    for (std::size_t i = spans.size(); i-- > 0;) {
        if (!blank_between(spans[i].second, cursor)) break;
        cut[i] = true;
        cursor = spans[i].first;
    }

    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!cut[i]) continue;
        const std::size_t start = clamp(spans[i].first);
        // A span whose end lies before its start counts as empty, so pos never moves backwards.
        const std::size_t end = std::max(start, clamp(spans[i].second));
        if (start < pos) continue;  // malformed (overlapping) spans are left alone
        out.append(text.substr(pos, start - pos));
        pos = end;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

std::string_view visible_deferred_follow_up(std::string_view text) {
    // The prefix ends with a newline and the suffix starts with one, so a text of 297 bytes could
    // match both by sharing it, and the length below would wrap. At exactly 298 bytes the result
    // is empty.
    if (text.size() >= kFollowUpPrefix.size() + kFollowUpSuffix.size() &&
        text.starts_with(kFollowUpPrefix) && text.ends_with(kFollowUpSuffix)) {
        return text.substr(kFollowUpPrefix.size(),
                           text.size() - kFollowUpPrefix.size() - kFollowUpSuffix.size());
    }
    return text;
}

std::string toml_basic_string(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    // Unsigned, so that the bytes of multi-byte characters compare as 0x80 and above and pass
    // through, not as negative values below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace util
