// Any bytes through the o200k_base encoder: every byte lands in exactly one
// pre-token and in exactly one token, ill-formed UTF-8 included, and nothing
// hangs on long runs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/o200k.hpp"

// The rank tables are built on first use, which under the sanitizers can take longer than
// one input may: built before the first input, so a timeout always means the input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)util::o200k::encode("warm up");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string pieces;
    for (auto piece : util::o200k::split(text)) {
        if (piece.empty()) std::abort();
        pieces += piece;
    }
    if (pieces != text) std::abort();
    std::string joined;
    for (auto token : util::o200k::encode(text)) joined += util::o200k::token_bytes(token);
    if (joined != text) std::abort();
    return 0;
}
