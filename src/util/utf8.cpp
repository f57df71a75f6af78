#include "util/utf8.hpp"

#include <cstring>

#include "util/text.hpp"

namespace util {

namespace {

// The four hex digits at `at` as a code unit; nothing when they are not four hex digits.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int d = util::hex_digit_value(s[at + i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
}

bool is_high(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Whether a "\u" escape of a low surrogate starts at `at`.
bool low_escape_at(std::string_view s, std::size_t at) {
    // The length test comes first, as it keeps both index reads inside the text.
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return false;
    const auto u = hex4(s, at + 2);
    return u && is_low(*u);
}

// Positions of the lone-surrogate escapes are rewritten in `out` (a copy of `s`, same
// length); true when there was any.
bool rewrite_lone_surrogates(std::string_view s, std::string* out) {
    bool any = false;
    std::size_t i = 0;
    while (true) {
        const void* hit = std::memchr(s.data() + i, '\\', s.size() - i);
        if (hit == nullptr) return any;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        if (i + 1 >= s.size()) return any;
        if (s[i + 1] != 'u') {
            i += 2;  // any other escape, or an escaped backslash
            continue;
        }
        const auto u = hex4(s, i + 2);
        if (!u) {
            // Only the backslash and the "u" are passed, so an escape that begins within the next
            // four bytes is still found.
            i += 2;
            continue;
        }
        if (is_high(*u) && low_escape_at(s, i + 6)) {
            // Both halves are passed together; otherwise the low half would be met next and taken
            // for a lone one.
            i += 12;
            continue;
        }
        if (is_high(*u) || is_low(*u)) {
            any = true;
            if (out == nullptr) return true;
            // Six bytes replace six, behind everything still to be scanned, so `s` may be a view
            // of `out` itself.
            std::memcpy(out->data() + i, "\\ufffd", 6);
        }
        i += 6;
    }
}

}  // namespace

std::optional<std::string> repair_json_text(std::string_view line) {
    // A null target makes this pass a mere query that ends at the first hit, so an undamaged line
    // is never copied.
    const bool lone = rewrite_lone_surrogates(line, nullptr);
    const bool valid = is_valid_utf8(line);
    if (!lone && valid) return std::nullopt;
    std::string out = valid ? std::string(line) : utf8_lossy(line);
    // The lossy copy only changes non-ASCII bytes, so the escapes are found again in it.
    if (lone) rewrite_lone_surrogates(std::string_view(out), &out);
    return out;
}

std::optional<std::string> decode_json_string(std::string_view body) {
    std::string out;
    // A starting size only: escapes shrink, but an ill-formed byte can grow into the three bytes
    // of U+FFFD.
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x20) return std::nullopt;
        if (c >= 0x80) {
            const Utf8Char ch = decode_utf8(body, i);
            if (ch.valid) {
                out.append(body.substr(i, ch.len));
            } else {
                append_utf8(out, util::kReplacementChar);
            }
            i += ch.len;
            continue;
        }
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= body.size()) return std::nullopt;
        const char e = body[i + 1];
        i += 2;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                const auto u = hex4(body, i);
                if (!u) return std::nullopt;
                i += 4;
                char32_t cp = *u;
                if (is_high(cp) && low_escape_at(body, i)) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*hex4(body, i + 2) - 0xDC00);
                    i += 6;
                } else if (is_high(cp) || is_low(cp)) {
                    cp = util::kReplacementChar;
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace util
