#pragma once

// The decompressed bytes of a zstd file, for a LineReader. The stream is decoded as it is
// read, never held whole: memory is the decoder's input buffer plus its window, which stays
// at the library's default limit, so a small hostile file cannot make it large.
//
// A damaged stream is an error, never a quiet end: the library's own text for corrupt
// data, and a text of ours when the file stops inside a frame.
//
// The decoded total is bounded too: a few kilobytes of zstd can stand for gigabytes of
// empty lines, which cost minutes to split and skip. A stream that decodes to more than
// kMaxExpansion times its compressed size, and to more than kMinDecodedBound, is refused
// with an error once it gets there; real JSONL compresses some five to twenty times. A
// stream made while a request is current (util/cancel.hpp) stops with util::kAbandoned
// once that request is gone.

#include <zstd.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "util/cancel.hpp"
#include "util/line_reader.hpp"

namespace util {

class ZstdSource final : public ByteSource {
  public:
    // What a file that ends inside a frame reports.
    static constexpr std::string_view kTruncated = "zstd data ends in the middle of a frame";
    // The bound on the decoded total: this many times the compressed size, and never
    // less than kMinDecodedBound.
    static constexpr std::uint64_t kMaxExpansion = 1024;
    static constexpr std::uint64_t kMinDecodedBound = std::uint64_t{64} << 20;

    // The decoded bound of a file of `compressed_size` bytes.
    static std::uint64_t decoded_bound(std::uint64_t compressed_size);

    // Reads compressed bytes from `fd`, which stays owned by the caller.
    static std::expected<std::unique_ptr<ZstdSource>, std::string> open(int fd);

    ~ZstdSource() override;
    ZstdSource(const ZstdSource&) = delete;
    ZstdSource& operator=(const ZstdSource&) = delete;

    std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override;

  private:
    ZstdSource(int fd, ZSTD_DStream* stream, std::uint64_t bound);

    FdSource file_;
    ZSTD_DStream* stream_;
    std::unique_ptr<char[]> in_buf_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    std::size_t in_cap_;
    // The decoder's last hint: 0 when it stands between frames.
    std::size_t pending_ = 0;
    bool eof_ = false;
    std::uint64_t decoded_ = 0;
    std::uint64_t bound_;
    std::shared_ptr<const CancelFlag> cancel_;
};

}  // namespace util
