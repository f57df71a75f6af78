#pragma once

// Scans of the raw bytes of agent files, before (or instead of) any parse. The inner loop of
// the search's text pre-test, finding an ASCII needle with ASCII letters compared without
// regard to case, runs over every byte of every session that a search cannot answer from its
// caches, so it looks at 16 bytes at a time; the listings pass over the long strings of a
// line they need not parse.

#include <cstddef>
#include <string>
#include <string_view>

namespace agents::text_scan {

// The first position at which `needle` occurs in `hay`, comparing A-Z as a-z; every other
// byte compares exactly. `needle` must be ASCII with no upper-case letter (lower-cased).
// npos when there is none; 0 for an empty needle.
std::size_t find_folded(std::string_view hay, std::string_view needle);

// Whether `text` holds one of the two characters whose lower-case form has an ASCII
// letter although they are not ASCII themselves: U+0130 (lower-cased to "i" and a
// combining dot) and U+212A KELVIN SIGN (lower-cased to "k"). Every other character
// lower-cases to exactly one character, ASCII if and only if it was ASCII, so in a text
// without these two an ASCII needle is found by find_folded over the raw bytes, at the
// same character position as in the lower-cased text.
bool has_ascii_lowering(std::string_view text);

// Reads the open file `fd` to its end and answers whether `needle` (as for find_folded)
// occurs in it; a read failure answers false.
bool fd_contains_folded(int fd, std::string_view needle);

// JSON text may write any character as a \u escape (writers that keep their output ASCII
// do so for every character past U+007F), where a search of the raw bytes cannot see it.
// When `text` holds such escapes, `out` receives the text with each of them written as the
// character it stands for (a surrogate pair as one character, an unpaired surrogate as
// U+FFFD) and the answer is true; quote, backslash and control characters stay escaped, as
// JSON has them, and so does every other escape. Without a \u escape the answer is false
// and `out` is left as it was.
bool unescape_unicode(std::string_view text, std::string& out);

// Where the JSON string whose opening quote stands at `open` closes (its quote), or npos when
// `text` ends first. Quotes are found with memchr, so a long string costs little to pass.
std::size_t json_string_end(std::string_view text, std::size_t open);

}  // namespace agents::text_scan
