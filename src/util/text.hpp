#pragma once

// The one place where text is looked at as Unicode. Strings are UTF-8 bytes throughout the
// backend; these helpers decode them, classify characters (White_Space, Alphabetic,
// numeric), map case with the full Unicode mappings, and count or cut in scalar values.
// Every reader, the search and the statistics use these, so that "trim" or "lower-case"
// means the same thing everywhere. All functions are pure and safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// What every lossy step of the backend puts where a character could not be read.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoding step. For a well-formed sequence `valid` is true, `cp` is the scalar value
// and `len` its byte length (1-4). For an ill-formed one `valid` is false, `cp` is U+FFFD
// and `len` covers the maximal subpart of a well-formed sequence (at least one byte), the
// same unit a lossy conversion replaces by one U+FFFD.
struct Utf8Char {
    char32_t cp = 0;
    std::size_t len = 0;
    bool valid = false;
};

// Decodes the character starting at byte `pos` of `text` (pos < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

// Decodes the character that ends just before byte `end` (0 < end <= text.size()). On
// ill-formed input it steps back a single byte and reports it as invalid.
Utf8Char decode_utf8_before(std::string_view text, std::size_t end);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed subsequence replaced by U+FFFD (maximal-subpart rule);
// a valid text comes back unchanged.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 form of a scalar value (a surrogate or out-of-range value appends
// U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode scalar values; each ill-formed subsequence counts as one.
std::size_t char_count(std::string_view text);

// The prefix of `text` holding at most `n` characters (never cuts inside one).
std::string_view take_chars(std::string_view text, std::size_t n);

// Byte offset of the `n`-th character (text.size() when there are fewer).
std::size_t char_offset(std::string_view text, std::size_t n);

// Character classes.
bool is_white_space(char32_t cp);  // the White_Space property
bool is_alphabetic(char32_t cp);   // the Alphabetic property
bool is_numeric(char32_t cp);      // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);

// Leading and/or trailing White_Space removed; views into the argument.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text is empty or consists of White_Space only.
inline bool is_blank(std::string_view text) {
    return trim_start(text).empty();
}

// The non-empty pieces between runs of White_Space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode case mapping (language-neutral, with the final-sigma rule for lower case).
// Ill-formed bytes are kept as they are.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII-only case folding: A-Z become a-z, every other byte stays.
std::string ascii_lower(std::string_view text);
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
bool is_ascii(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace util
