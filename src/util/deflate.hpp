#pragma once

#include <string>
#include <string_view>

namespace util {

// `bytes` compressed in the zlib format (RFC 1950), the one a page's
// DecompressionStream("deflate") reads, at the fastest level: it is meant for
// answers about to cross a slow channel, where each byte saved outweighs the
// time spent compressing it.
std::string deflate_fast(std::string_view bytes);

}  // namespace util
