#pragma once

// The decompressed bytes of a zstd file, for a LineReader. The stream is decoded as it is
// read, never held whole: memory is the decoder's input buffer plus its window, which stays
// at the library's default limit, so a small hostile file cannot make it large.
//
// A damaged stream is an error, never a quiet end: the library's own text for corrupt
// data, and a text of ours when the file stops inside a frame.
//
// The decoded total is bounded too: a few kilobytes of zstd can stand for gigabytes of
// lines, which cost minutes to split and parse. A stream may decode to at most a fixed
// budget of bytes, whatever its compressed size: kDecodedBudget, a gigabyte, is sixteen
// lines at the line cap (util::kMaxLineBytes) and ten times the largest real rollouts the
// readers are measured on, so a real session never meets it however well it compresses (one
// log repeated a thousand times compresses more than a thousandfold). A stream that goes
// past it is refused with an error once it gets there, and the file is remembered by its
// fingerprint (device, inode, size and modification time): until it changes, the next
// stream over it gets only kRefusedBudget, enough for the first lines a listing reads, so
// every later command answers at once instead of paying the gigabyte again. A stream made
// while a request is current (util/cancel.hpp) stops with util::kAbandoned once that request
// is gone.

#include <zstd.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "util/cancel.hpp"
#include "util/line_reader.hpp"

namespace util {

class ZstdSource final : public ByteSource {
  public:
    // What a file that ends inside a frame reports.
    static constexpr std::string_view kTruncated = "zstd data ends in the middle of a frame";
    // How many decoded bytes a stream may hand out (see above).
    static constexpr std::uint64_t kDecodedBudget = std::uint64_t{1} << 30;
    // What a stream over a file refused before may hand out.
    static constexpr std::uint64_t kRefusedBudget = std::uint64_t{1} << 20;

    // Reads compressed bytes from `fd`, which stays owned by the caller. `budget` replaces
    // kDecodedBudget where a caller wants less (a fuzz target).
    static std::expected<std::unique_ptr<ZstdSource>, std::string> open(
        int fd, std::uint64_t budget = kDecodedBudget);

    // Bytes decoded by every stream of the process so far: what the tests look at to see
    // that a refused file is not decoded again.
    static std::uint64_t decoded_total();

    ~ZstdSource() override;
    ZstdSource(const ZstdSource&) = delete;
    ZstdSource& operator=(const ZstdSource&) = delete;

    std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override;

  private:
    // What identifies the file's content for the memory of refused files.
    struct Fingerprint {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Fingerprint&) const = default;
    };

    ZstdSource(int fd, ZSTD_DStream* stream, std::uint64_t bound,
               std::optional<Fingerprint> fingerprint, bool refused_before);
    std::string refusal() const;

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
    std::uint64_t budget_;  // what the error names: the bound of a file not refused before
    std::optional<Fingerprint> fingerprint_;  // none when the file could not be looked at
    bool refused_before_;
    std::shared_ptr<const CancelFlag> cancel_;
};

}  // namespace util
