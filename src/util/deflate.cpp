/*
 * Compresses the whole input into one string sized by deflateBound, feeding zlib in steps that fit
 * its uInt counters, and trims the string to the bytes written.
 */
#include "util/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace util {

std::string deflate_fast(std::string_view bytes) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::bad_alloc();
    std::string out(deflateBound(&z, bytes.size()), '\0');
    // zlib counts its buffers in 32-bit units: more than 4 GB goes in several steps.
    constexpr std::size_t kStep = std::numeric_limits<uInt>::max();
    const char* in = bytes.data();
    std::size_t in_left = bytes.size();
    std::size_t written = 0;
    for (;;) {
        if (z.avail_in == 0 && in_left > 0) {
            const std::size_t step = std::min(kStep, in_left);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            z.avail_in = static_cast<uInt>(step);
            in += step;
            in_left -= step;
        }
        if (written == out.size()) out.resize(out.size() + out.size() / 2 + 64);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
        z.avail_out = static_cast<uInt>(std::min(kStep, out.size() - written));
        const uInt room = z.avail_out;
        // Z_FINISH starts with the call that gets the last input step and is repeated until
        // Z_STREAM_END, as zlib requires.
        const int rc = deflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
        written += room - z.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that this call could make no progress; the next round offers more
        // room.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            throw std::bad_alloc();
        }
    }
    deflateEnd(&z);
    out.resize(written);
    return out;
}

}  // namespace util
