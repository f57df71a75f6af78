#include "agents/text_scan.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/io.hpp"
#include "util/text.hpp"

namespace agents::text_scan {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;

inline char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

int escape_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape "\uXXXX" at `pos`, or -1 when there is none.
long unicode_escape_at(std::string_view text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = pos + 2; k < pos + 6; ++k) {
        const int digit = escape_hex_digit(text[k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

inline bool is_lower_letter(char c) {
    return c >= 'a' && c <= 'z';
}

// Whether `hay` starts with `needle` (folded comparison).
inline bool equal_folded(const char* hay, const char* needle, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (fold(hay[i]) != needle[i]) return false;
    }
    return true;
}

std::size_t find_scalar(const char* hay, std::size_t from, std::size_t to,
                        std::string_view needle) {
    const std::size_t m = needle.size();
    for (std::size_t i = from; i < to; ++i) {
        if (fold(hay[i]) == needle[0] && equal_folded(hay + i + 1, needle.data() + 1, m - 1)) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::size_t find_folded(std::string_view hay, std::string_view needle) {
    const std::size_t m = needle.size();
    if (m == 0) return 0;
    if (hay.size() < m) return std::string_view::npos;
    const std::size_t last_start = hay.size() - m;  // the last position a match can start
    const char* h = hay.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Candidates are the positions whose first and last bytes both match (a letter of the
    // needle matches both cases: setting bit 0x20 folds A-Z onto a-z and leaves a-z alone);
    // only those are compared in full.
    const char first = needle[0];
    const char last = needle[m - 1];
    const __m128i first_v = _mm_set1_epi8(first);
    const __m128i last_v = _mm_set1_epi8(last);
    const __m128i first_fold = _mm_set1_epi8(is_lower_letter(first) ? 0x20 : 0);
    const __m128i last_fold = _mm_set1_epi8(is_lower_letter(last) ? 0x20 : 0);
    for (; i + 16 <= last_start + 1; i += 16) {
        const __m128i a =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), first_fold);
        const __m128i b = _mm_or_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1)), last_fold);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(a, first_v), _mm_cmpeq_epi8(b, last_v))));
        while (mask != 0) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (m <= 2 || equal_folded(h + i + bit + 1, needle.data() + 1, m - 2)) return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    return find_scalar(h, i, last_start + 1, needle);
}

bool has_ascii_lowering(std::string_view text) {
    // Looks for the last byte of either character (U+0130 is C4 B0, U+212A is E2 84 AA)
    // and checks the bytes before it.
    const auto* h = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const auto at = [&](std::size_t i) {
        if (h[i] == 0xB0) return i >= 1 && h[i - 1] == 0xC4;
        if (h[i] == 0xAA) return i >= 2 && h[i - 1] == 0x84 && h[i - 2] == 0xE2;
        return false;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i b0 = _mm_set1_epi8(static_cast<char>(0xB0));
    const __m128i aa = _mm_set1_epi8(static_cast<char>(0xAA));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, aa))));
        while (mask != 0) {
            if (at(i + static_cast<unsigned>(__builtin_ctz(mask)))) return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; i < n; ++i) {
        if (at(i)) return true;
    }
    return false;
}

bool fd_contains_folded(int fd, std::string_view needle) {
    if (needle.empty()) return false;
    const std::size_t keep_max = needle.size() - 1;
    // The last needle-1 bytes of what was searched stay in front of the next read, so a
    // match across two reads is found.
    std::vector<char> buf(kReadChunk + keep_max);
    std::size_t kept = 0;
    while (true) {
        const ssize_t n = util::read_some(fd, buf.data() + kept, kReadChunk);
        if (n <= 0) return false;
        const std::size_t len = kept + static_cast<std::size_t>(n);
        if (find_folded(std::string_view(buf.data(), len), needle) != std::string_view::npos) {
            return true;
        }
        kept = len < keep_max ? len : keep_max;
        std::memmove(buf.data(), buf.data() + len - kept, kept);
    }
}

bool unescape_unicode(std::string_view text, std::string& out) {
    std::size_t i = text.find("\\u");
    if (i == std::string_view::npos) return false;
    std::string result;
    result.reserve(text.size());
    std::size_t copied = 0;
    // Escapes are walked from the first backslash on, each passed over whole, so that an
    // escaped backslash followed by "u" is not taken for the start of an escape.
    i = text.find('\\');
    while (i != std::string_view::npos) {
        const long unit = unicode_escape_at(text, i);
        if (unit < 0) {
            i = text.find('\\', i + 2);
            continue;
        }
        std::size_t len = 6;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = unicode_escape_at(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
                len = 12;
            } else {
                cp = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp >= 0x20 && cp != '"' && cp != '\\') {
            result.append(text.substr(copied, i - copied));
            util::append_utf8(result, cp);
            copied = i + len;
        }
        i = text.find('\\', i + len);
    }
    result.append(text.substr(copied));
    out = std::move(result);
    return true;
}

std::size_t json_string_end(std::string_view text, std::size_t open) {
    std::size_t from = open + 1;
    while (from < text.size()) {
        const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
        if (hit == nullptr) return std::string_view::npos;
        const auto quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        std::size_t slashes = 0;
        while (quote - slashes > from && text[quote - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) return quote;
        from = quote + 1;
    }
    return std::string_view::npos;
}

}  // namespace agents::text_scan
