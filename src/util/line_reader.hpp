#pragma once

// Reads a JSONL file line by line through one buffer filled by large reads.
// Every line is handed out in place, with at least simdjson's padding of
// readable bytes behind it, so it can be parsed without a copy. The buffer
// grows only for a line longer than itself and is kept per thread between
// files, because touching fresh memory costs more than reading the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

class LineReader {
  public:
    // Default size of one read.
    static constexpr std::size_t kChunk = 4 * 1024 * 1024;

    // Reads from `fd`, which stays owned by the caller. `size_hint` (the file
    // length when known) keeps the buffer small for small files.
    explicit LineReader(int fd, std::uint64_t size_hint = kChunk);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed (a carriage return stays), or
    // nothing at the end of the file or after a read error. A last line
    // without a line feed is returned like any other.
    std::optional<std::string_view> next();

    // 1-based number of the line last returned.
    std::uint64_t line_number() const { return line_no_; }
    // Whether reading stopped on an error rather than at the end.
    bool failed() const { return failed_; }
    // Bytes of the buffer that may be read behind the end of the line last
    // returned (always at least simdjson's padding).
    std::size_t capacity_after(std::string_view line) const;

  private:
    bool fill();

    int fd_;
    char* buf_ = nullptr;
    std::size_t cap_ = 0;    // usable bytes (the padding lies beyond)
    std::size_t begin_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;    // end of the bytes read
    std::size_t scan_ = 0;   // where the search for the next line feed resumes
    std::uint64_t line_no_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

}  // namespace util
