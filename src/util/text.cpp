/*
 * Decodes, checks, classifies and case-maps UTF-8 text. decode_utf8 is the base: validation,
 * counting, trimming and splitting advance by the length it returns, which is at least one byte
 * even for bad input, so their loops end. ASCII is answered by plain comparisons, and ICU is asked
 * only about other characters and for case mapping of non-ASCII text. An ill-formed byte is never
 * white space here, so trimming stops at it and splitting keeps it in a piece.
 */
#include "util/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace util {

namespace {

inline unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// True for 10xxxxxx, the form of every byte of a character after its first.
inline bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Runs of ASCII bytes are the common case in agent histories; they need no decoding.
std::size_t ascii_prefix(std::string_view s, std::size_t pos) {
    std::size_t i = pos;
    while (i < s.size() && byte_at(s, i) < 0x80) ++i;
    return i - pos;
}

enum class CaseKind { lower, upper };

std::string map_case(std::string_view text, CaseKind kind) {
    // ASCII maps byte for byte, so the copy is changed in place and ICU is not needed.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (kind == CaseKind::lower) {
                c = ascii_lower(c);
            } else if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 32);
            }
        }
        return out;
    }
    std::string out;
    // Only a first guess: a mapping can change a character's byte length, and the string still
    // grows if needed.
    out.reserve(text.size() + text.size() / 8);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // The root locale ("") keeps the mapping free of Turkish, Lithuanian and other
    // language-specific rules, whatever the process locale is.
    if (kind == CaseKind::lower) {
        icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    } else {
        icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
    }
    // On failure the input comes back unmapped, and whatever the sink had received is dropped.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
    const unsigned char b0 = byte_at(s, pos);
    if (b0 < 0x80) return {b0, 1, true};
    const std::size_t avail = s.size() - pos;
    std::size_t need = 0;
    char32_t cp = 0;
    // The lead byte can narrow this range: after E0 and F0 it shuts out overlong forms, after ED
    // the surrogates, after F4 values past U+10FFFF. Later bytes use the full 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF can start no character, so each is an
        // error of one byte.
        return {kReplacementChar, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // On failure i counts the bytes accepted so far and leaves out the offending one. For E2
        // 82 41 the error has length 2, and 41 is then decoded afresh as "A".
        if (i >= avail) return {kReplacementChar, i, false};
        const unsigned char b = byte_at(s, pos + i);
        const unsigned char l = (i == 1) ? lo : 0x80;
        const unsigned char h = (i == 1) ? hi : 0xBF;
        if (b < l || b > h) return {kReplacementChar, i, false};
        // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

Utf8Char decode_utf8_before(std::string_view s, std::size_t end) {
    // Walks back over at most three continuation bytes, then decodes forwards. The result counts
    // only if it ends exactly at end: for 41 80 the walk reaches 41, whose length of 1 falls
    // short, so the 80 is reported as a single invalid byte.
    std::size_t start = end - 1;
    const std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && is_cont(byte_at(s, start))) --start;
    const Utf8Char c = decode_utf8(s, start);
    if (c.valid && start + c.len == end) return c;
    return {kReplacementChar, 1, false};
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        i += ascii_prefix(s, i);
        if (i >= s.size()) break;
        const Utf8Char c = decode_utf8(s, i);
        if (!c.valid) return false;
        i += c.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A replacement takes three bytes and may stand for just one, so the output can outgrow the
    // input; the 8 is slack for a few.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        const Utf8Char c = decode_utf8(s, i);
        if (c.valid) {
            out.append(s.substr(i, c.len));
        } else {
            append_utf8(out, kReplacementChar);
        }
        i += c.len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
    if (cp > 0x10FFFF) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // For example U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t a = ascii_prefix(s, i);
        n += a;
        i += a;
        if (i >= s.size()) break;
        i += decode_utf8(s, i).len;
        ++n;
    }
    return n;
}

std::size_t char_offset(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        i += decode_utf8(s, i).len;
        --n;
    }
    return i;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    return s.substr(0, char_offset(s, n));
}

bool is_white_space(char32_t cp) {
    // Tab, line feed, vertical tab, form feed and carriage return are 0x09 to 0x0D.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    // Covers more than decimal digits: a fraction such as U+00BD is an "other number".
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_alphanumeric(char32_t cp) {
    return is_alphabetic(cp) || is_numeric(cp);
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const Utf8Char c = decode_utf8(s, i);
        if (!c.valid || !is_white_space(c.cp)) break;
        i += c.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const Utf8Char c = decode_utf8_before(s, end);
        if (!c.valid || !is_white_space(c.cp)) break;
        end -= c.len;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // npos means that no piece is open. White space closes an open piece, so a run of it yields no
    // empty ones; the last piece is closed after the loop.
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        const Utf8Char c = decode_utf8(s, i);
        const bool space = c.valid && is_white_space(c.cp);
        if (space) {
            if (start != std::string_view::npos) {
                pieces.push_back(s.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += c.len;
    }
    if (start != std::string_view::npos) pieces.push_back(s.substr(start));
    return pieces;
}

std::string to_lower(std::string_view text) {
    return map_case(text, CaseKind::lower);
}

std::string to_upper(std::string_view text) {
    return map_case(text, CaseKind::upper);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace util
