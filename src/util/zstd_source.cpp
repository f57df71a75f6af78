#include "util/zstd_source.hpp"

namespace util {

std::expected<std::unique_ptr<ZstdSource>, std::string> ZstdSource::open(int fd) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (stream == nullptr) return std::unexpected(std::string("cannot create a zstd decoder"));
    const std::size_t init = ZSTD_initDStream(stream);
    if (ZSTD_isError(init)) {
        std::string message = ZSTD_getErrorName(init);
        ZSTD_freeDStream(stream);
        return std::unexpected(std::move(message));
    }
    return std::unique_ptr<ZstdSource>(new ZstdSource(fd, stream));
}

ZstdSource::ZstdSource(int fd, ZSTD_DStream* stream)
    : file_(fd), stream_(stream), in_cap_(ZSTD_DStreamInSize()) {
    in_buf_ = std::make_unique<char[]>(in_cap_);
    in_.src = in_buf_.get();
}

ZstdSource::~ZstdSource() {
    ZSTD_freeDStream(stream_);
}

std::expected<std::size_t, std::string> ZstdSource::read(char* dst, std::size_t n) {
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
        if (out.pos > 0) return out.pos;
        if (eof_ && in_.pos == in_.size && !progress) {
            // Nothing more will come: a clean end only between frames.
            if (pending_ == 0) return std::size_t{0};
            return std::unexpected(std::string(kTruncated));
        }
    }
}

}  // namespace util
