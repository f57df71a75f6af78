#pragma once

// The decompressed bytes of a zstd file, for a LineReader. The stream is decoded as it is
// read, never held whole: memory is the decoder's input buffer plus its window, which stays
// at the library's default limit, so a small hostile file cannot make it large.
//
// A damaged stream is an error, never a quiet end: the library's own text for corrupt
// data, and a text of ours when the file stops inside a frame.
//
// What a stream decodes to is bounded twice, whatever its compressed size: a few kilobytes
// of zstd can stand for gigabytes of lines, which cost minutes to split and parse, and a
// gigabyte of tiny lines costs far more than a gigabyte of real records.
// - Bytes: kDecodedBudget, a gigabyte, is sixteen lines at the line cap (util::kMaxLineBytes)
//   and ten times the largest real rollouts the readers are measured on, so a real session
//   never meets it however well it compresses (one log repeated a thousand times compresses
//   more than a thousandfold).
// - Lines: kLineBudget, see there.
// A stream past either bound is refused with an error naming it.
//
// Lines are refused before they are split: a stream that looks like a bomb once it has
// decoded kCountAfter bytes or kRefusedLines lines (it expands more than kSuspectRatio times what
// it has read so far, or its lines average under kSuspectLineBytes) is first decoded through to its
// end from the start of the file, only counting bytes and line feeds, which costs what decoding
// costs and nothing of the readers' work. Past a bound, the stream hands out only its first
// kRefusedBudget bytes and kRefusedLines lines (enough for the first lines a listing reads)
// and is refused there.
// A real rollout is neither dense nor, mostly, so compressible: it pays only the counting
// of its line feeds as they pass.
//
// Frames are decoded independently, and an agent that compresses as it writes appends one
// frame after another. A stream therefore notes the last place it passed where a frame ended
// with a whole line (place()), and a later stream over the same file, grown by frames
// appended since, may begin decoding there (resume) instead of at the file's start: an
// appended frame then costs its own decoding. A resumed stream is bounded by what its bounds
// leave after the bytes and lines before its place, so that it meets a bound only where a
// stream from the start would. What it learns is not remembered for the file,
// and a caller reads from the start again when it fails, as a stream from the start may
// stop elsewhere.
//
// The verdict of a count through, and a refusal met while streaming, are remembered by the
// file's fingerprint (device, inode, size and modification time): until the file changes,
// the next stream over a refused file gets only those first bytes and lines, so every later command
// answers at once, and a stream over a file counted through and found sound is not counted
// again. A stream made while a request is current (util/cancel.hpp) stops with
// util::kAbandoned once that request is gone.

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
    // How many line feeds a stream may hand out. Every record a Codex rollout holds starts
    // with its time stamp and type and wraps a payload: 71 bytes before the payload's first
    // member, and the shortest real records (a short reasoning title, a two-word prompt)
    // run to about 125 bytes; real rollouts average several hundred bytes a line, so a
    // 200 MB rollout has some 100,000 to 500,000 lines. The bound, 8,388,608 lines, is what
    // the byte budget holds at 128 bytes a line: a file meets it only if it averages, over a
    // whole gigabyte, a line shorter than the shortest record an agent writes, and it is
    // sixteen times the lines of the longest real rollout the readers are measured on.
    static constexpr std::uint64_t kLineBudget = kDecodedBudget / 128;
    // What a stream over a file refused before may hand out: bytes, and line feeds.
    static constexpr std::uint64_t kRefusedBudget = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kRefusedLines = 4096;
    // From how many decoded bytes on a stream's shape is looked at: below it the refused
    // budget would hand the bytes out anyway.
    static constexpr std::uint64_t kCountAfter = kRefusedBudget;
    // A stream that expands more than this many times its compressed bytes so far is
    // counted through. Real rollouts compress five to fifteen times; one that repeats a
    // log compresses more and pays a decode of itself once, a small part of reading it.
    static constexpr std::uint64_t kSuspectRatio = 32;
    // A stream whose lines so far average fewer bytes than this is counted through: half
    // the shortest real record.
    static constexpr std::uint64_t kSuspectLineBytes = 64;

    // The bounds of one stream. Only a stream with the standard bounds remembers what it
    // learnt of its file; smaller ones (a fuzz target, a test) look at it afresh each time.
    struct Limits {
        std::uint64_t bytes = kDecodedBudget;
        std::uint64_t lines = kLineBudget;
        std::uint64_t count_after = kCountAfter;
        bool operator==(const Limits&) const = default;
    };

    // Reads compressed bytes from `fd`, from its current offset; `fd` stays owned by the
    // caller. The first form takes the standard bounds.
    static std::expected<std::unique_ptr<ZstdSource>, std::string> open(int fd);
    static std::expected<std::unique_ptr<ZstdSource>, std::string> open(int fd, Limits limits);

    // Where a stream stood at the end of a frame whose text ended a line (or at the start of
    // the text).
    struct Place {
        std::uint64_t offset = 0;   // compressed bytes before it, from the file's start
        std::uint64_t decoded = 0;  // bytes decoded before it, from the file's start
        std::uint64_t lines = 0;    // line feeds among them
        bool operator==(const Place&) const = default;
    };
    // A stream over `fd` from `at` on (the descriptor's offset is moved there), a place a
    // stream of the same bounds passed; its bounds are what `limits` leave after `at` (see
    // above). The first form takes the standard bounds.
    static std::expected<std::unique_ptr<ZstdSource>, std::string> resume(int fd, const Place& at);
    static std::expected<std::unique_ptr<ZstdSource>, std::string> resume(int fd, const Place& at,
                                                                          Limits limits);
    // The last such place this stream passed (a resumed stream starts at its own); none
    // before the end of its first frame.
    const std::optional<Place>& place() const { return place_; }

    // Bytes decoded by every stream of the process so far, counts through included: what
    // the tests look at to see that a refused file is not decoded again.
    static std::uint64_t decoded_total();

    ~ZstdSource() override;
    ZstdSource(const ZstdSource&) = delete;
    ZstdSource& operator=(const ZstdSource&) = delete;

    std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override;

    // What identifies the file's content for the memory of verdicts.
    struct Fingerprint {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Fingerprint&) const = default;
    };
    // What a count through, or a stream that met a bound, learnt of a file.
    enum class Verdict : std::uint8_t { sound, too_many_bytes, too_many_lines };

  private:
    ZstdSource(int fd, ZSTD_DStream* stream, Limits limits, std::optional<Fingerprint> fingerprint,
               std::optional<Verdict> known);
    static std::expected<ZSTD_DStream*, std::string> make_stream();
    // Notes the end of a frame, `at` bytes into what read() hands out now (`dst`, `give`
    // bytes), `consumed` compressed bytes after the stream's start.
    void passed_frame_end(const char* dst, std::size_t at, std::uint64_t consumed);
    std::string refusal() const;
    void learn(Verdict verdict);
    // Counts the file through (see above) and narrows the bound when it is refused.
    void judge();

    FdSource file_;
    int fd_;
    std::uint64_t start_;  // where the compressed bytes begin in the file
    ZSTD_DStream* stream_;
    std::unique_ptr<char[]> in_buf_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    std::size_t in_cap_;
    // The decoder's last hint: 0 when it stands between frames.
    std::size_t pending_ = 0;
    bool eof_ = false;
    std::uint64_t decoded_ = 0;   // bytes handed out
    std::uint64_t feeds_ = 0;     // line feeds handed out
    std::uint64_t consumed_ = 0;  // compressed bytes the decoder took
    std::uint64_t bound_;         // bytes this stream may hand out
    std::uint64_t line_bound_;    // line feeds this stream may hand out
    Limits limits_;
    std::optional<Fingerprint> fingerprint_;  // none when the file could not be looked at
    // What is known of the file: remembered, or learnt by this stream.
    std::optional<Verdict> verdict_;
    bool judged_ = false;  // whether this stream has stopped looking at its shape
    bool spent_ = false;   // whether a refused file's first bytes are all handed out
    // What came before the stream's start (a resumed stream), and what the stream handed out
    // since, for its places.
    Place base_;
    std::uint64_t all_feeds_ = 0;  // line feeds handed out, whatever the verdict
    bool at_line_start_ = true;    // whether the last byte handed out was a line feed
    std::optional<Place> place_;
    std::shared_ptr<const CancelFlag> cancel_;
};

}  // namespace util
