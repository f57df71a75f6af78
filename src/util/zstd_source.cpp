#include "util/zstd_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace util {

std::uint64_t ZstdSource::decoded_bound(std::uint64_t compressed_size) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / kMaxExpansion;
    return std::max(kMinDecodedBound, std::min(compressed_size, most) * kMaxExpansion);
}

std::expected<std::unique_ptr<ZstdSource>, std::string> ZstdSource::open(int fd) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (stream == nullptr) return std::unexpected(std::string("cannot create a zstd decoder"));
    const std::size_t init = ZSTD_initDStream(stream);
    if (ZSTD_isError(init)) {
        std::string message = ZSTD_getErrorName(init);
        ZSTD_freeDStream(stream);
        return std::unexpected(std::move(message));
    }
    struct stat st {};
    const std::uint64_t size =
        ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return std::unique_ptr<ZstdSource>(new ZstdSource(fd, stream, decoded_bound(size)));
}

ZstdSource::ZstdSource(int fd, ZSTD_DStream* stream, std::uint64_t bound)
    : file_(fd),
      stream_(stream),
      in_cap_(ZSTD_DStreamInSize()),
      bound_(bound),
      cancel_(current_cancel()) {
    in_buf_ = std::make_unique<char[]>(in_cap_);
    in_.src = in_buf_.get();
}

ZstdSource::~ZstdSource() {
    ZSTD_freeDStream(stream_);
}

std::expected<std::size_t, std::string> ZstdSource::read(char* dst, std::size_t n) {
    if (cancel_ && cancel_->raised()) return std::unexpected(std::string(kAbandoned));
    if (decoded_ > bound_) {
        return std::unexpected("zstd data expands to more than " + std::to_string(bound_) +
                               " bytes, over " + std::to_string(kMaxExpansion) +
                               " times its compressed size: refused as a decompression bomb");
    }
    // At most one byte past the bound, which is then refused instead of handed on.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bound_ - decoded_ + 1));
    ZSTD_outBuffer out{dst, n, 0};
    for (;;) {
        if (in_.pos == in_.size && !eof_) {
            auto got = file_.read(in_buf_.get(), in_cap_);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) {
                eof_ = true;
            } else {
                in_.size = *got;
                in_.pos = 0;
            }
        }
        const std::size_t in_before = in_.pos;
        const std::size_t ret = ZSTD_decompressStream(stream_, &out, &in_);
        if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
        const bool progress = out.pos > 0 || in_.pos > in_before;
        if (progress) pending_ = ret;
        if (out.pos > 0) {
            decoded_ += out.pos;
            if (decoded_ > bound_) return read(dst, n);
            return out.pos;
        }
        if (eof_ && in_.pos == in_.size && !progress) {
            // Nothing more will come: a clean end only between frames.
            if (pending_ == 0) return std::size_t{0};
            return std::unexpected(std::string(kTruncated));
        }
    }
}

}  // namespace util
