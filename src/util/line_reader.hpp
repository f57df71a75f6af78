#pragma once

// Reads a JSONL file line by line through one buffer filled by large reads.
// Every line is handed out in place, with at least simdjson's padding of
// readable bytes behind it, so it can be parsed without a copy. The buffer
// grows only for a line longer than itself and is kept per thread between
// files, because touching fresh memory costs more than reading the bytes.
//
// The bytes come from a ByteSource: a file descriptor, or a decoder in front
// of one (util/zstd_source.hpp), so compressed files are split into lines by
// the same code as plain ones.
//
// No line is kept longer than kMaxLineBytes, the one bound of every reader of
// agent files: a longer line is read through without keeping its bytes and
// handed out empty, so that every reader skips it as it skips a damaged line,
// the lines after it keep their numbers, and a file of any shape (one huge
// line, gigabytes without a line feed) costs at most the bound in memory.
//
// A scan that needs only some fields of each record (a listing, the statistics) asks for the
// scan window: a line longer than kScanWholeLine is then handed out as its first
// kScanPrefix bytes closed into a whole JSON text (util/json_prefix.hpp), so the scan never
// keeps such a line whole nor builds its parse, and still reads the members that come
// before the cut. A line over the bound stays empty, as for every reader.
//
// A reader made while a request is current (util/cancel.hpp) stops with the
// error util::kAbandoned once that request is gone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.hpp"

namespace util {

// The longest line a reader of agent files keeps (see above). Real lines stay far below
// it: an agent caps what it puts into one record (an image, a tool's output) well under it.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The longest line a scan reads whole, and what it reads of a longer one. The first is above
// the lines real records make (a prompt with a few pasted images runs to a few megabytes),
// so a scan of a real file reads every line as before; the second holds the leading members
// of any record and the start of its text.
inline constexpr std::size_t kScanWholeLine = std::size_t{16} << 20;
inline constexpr std::size_t kScanPrefix = std::size_t{1} << 20;

// A stream of bytes read front to back.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to `n` (> 0) bytes into `dst`: how many were read, 0 only at
    // the end of the stream, or the reason it cannot go on.
    virtual std::expected<std::size_t, std::string> read(char* dst, std::size_t n) = 0;
};

// The bytes of a file descriptor, which stays owned by the caller.
class FdSource final : public ByteSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override;

  private:
    int fd_;
};

class LineReader {
  public:
    // Default size of one read.
    static constexpr std::size_t kChunk = 4 * 1024 * 1024;

    // Reads from `fd`, which stays owned by the caller. `size_hint` (the file
    // length when known) keeps the buffer small for small files. A line longer
    // than `max_line` bytes is read through and handed out empty.
    explicit LineReader(int fd, std::uint64_t size_hint = kChunk,
                        std::size_t max_line = kMaxLineBytes);
    // Reads from `source`, which must outlive the reader.
    explicit LineReader(ByteSource& source, std::uint64_t size_hint = kChunk,
                        std::size_t max_line = kMaxLineBytes);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed (a carriage return stays), or
    // nothing at the end of the file or after a read error. A last line
    // without a line feed is returned like any other; a line over the bound
    // is returned empty.
    std::optional<std::string_view> next();

    // From here on, a line longer than kScanWholeLine (and within the bound) is handed out
    // as its first kScanPrefix bytes, closed into whole JSON (see above).
    void scan_window() { cut_over_ = kScanWholeLine; }

    // 1-based number of the line last returned.
    std::uint64_t line_number() const { return line_no_; }
    // How many lines over the bound were handed out empty so far.
    std::uint64_t skipped() const { return skipped_; }
    // How many lines were handed out cut to the scan window so far.
    std::uint64_t cut() const { return cut_; }
    // Bytes of the stream up to the end of the line last returned, its line feed included.
    std::uint64_t offset() const { return read_ - (end_ - begin_); }
    // Whether the line last returned ended with a line feed, not with the end of the stream.
    bool fed() const { return fed_; }
    // Whether reading stopped on an error rather than at the end.
    bool failed() const { return failed_; }
    // What that error was (empty when there was none).
    const std::string& error() const { return error_; }
    // Bytes of the buffer that may be read behind the end of the line last
    // returned (always at least simdjson's padding).
    std::size_t capacity_after(std::string_view line) const;

  private:
    void allocate(std::uint64_t size_hint);
    bool fill();
    void fail(std::string message);
    std::string_view skip_line(std::size_t resume);
    std::string_view cut_line(std::size_t resume, std::size_t line_end);

    FdSource fd_source_{-1};
    ByteSource* source_;
    std::shared_ptr<const CancelFlag> cancel_;
    std::size_t max_line_ = kMaxLineBytes;
    std::string error_;
    char* buf_ = nullptr;
    std::size_t cap_ = 0;    // usable bytes (the padding lies beyond)
    std::size_t begin_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;    // end of the bytes read
    std::size_t scan_ = 0;   // where the search for the next line feed resumes
    std::uint64_t line_no_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t cut_ = 0;
    // A line longer than this is handed out cut (0: none is).
    std::size_t cut_over_ = 0;
    // Inside a line being cut: its first kScanPrefix bytes stay at the buffer's start, the
    // rest is dropped as it is read and counted here.
    bool cutting_ = false;
    std::uint64_t cut_dropped_ = 0;
    std::string closed_;      // the cut line last handed out, closed into JSON, padded
    std::uint64_t read_ = 0;  // bytes the source handed out
    bool fed_ = false;
    bool eof_ = false;
    bool failed_ = false;
    // Inside a line over the bound: its bytes are dropped as they are read.
    bool skipping_ = false;
};

}  // namespace util
