#pragma once

// The inner loop of the search's text pre-test: finding an ASCII needle in raw bytes with
// ASCII letters compared without regard to case. It runs over every byte of every session
// that a search cannot answer from its caches, so it looks at 16 bytes at a time.

#include <cstddef>
#include <string_view>

namespace agents::text_scan {

// The first position at which `needle` occurs in `hay`, comparing A-Z as a-z; every other
// byte compares exactly. `needle` must be ASCII with no upper-case letter (lower-cased).
// npos when there is none; 0 for an empty needle.
std::size_t find_folded(std::string_view hay, std::string_view needle);

// Reads the open file `fd` to its end and answers whether `needle` (as for find_folded)
// occurs in it; a read failure answers false.
bool fd_contains_folded(int fd, std::string_view needle);

}  // namespace agents::text_scan
