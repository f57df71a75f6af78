#pragma once

// Reads a JSONL file in chunks of whole lines and converts each chunk's
// lines on the data-parallel pool while the next chunks are read and the
// earlier ones are taken in file order: reading, converting and collecting
// overlap instead of following one another.
//
// Lines follow the line reader's rules: a line is everything before the
// next line feed (a carriage return stays), a last line without a line feed
// counts, and a read error ends the file before the unfinished line. Every
// line has at least simdjson's padding of readable bytes behind it.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct LineChunk {
    LineChunk() = default;
    LineChunk(const LineChunk&) = delete;
    LineChunk& operator=(const LineChunk&) = delete;
    ~LineChunk();

    // Readable bytes behind `line`, one of this chunk's lines.
    std::size_t room_after(std::string_view line) const;

    char* data = nullptr;
    std::size_t cap = 0;  // usable bytes; the padding lies beyond
    std::vector<std::string_view> lines;
    std::uint64_t first_line = 0;  // 1-based number of lines[0]
};

// Hands out the chunks of a file in order, on one thread at a time.
class ChunkedLines {
  public:
    // Default size of one chunk.
    static constexpr std::size_t kChunk = 4 * 1024 * 1024;

    // `fd` stays owned by the caller; `size_hint` (the file length when
    // known) keeps chunks small for small files.
    ChunkedLines(int fd, std::uint64_t size_hint);

    // The next chunk, holding at least one line, or nothing at the end.
    std::unique_ptr<LineChunk> next();
    // Whether reading stopped on an error rather than at the end.
    bool failed() const { return failed_; }
    // What that error was (empty when there was none).
    const std::string& error() const { return error_; }

  private:
    int fd_;
    std::size_t chunk_;
    std::string carry_;  // the unfinished line at the end of the last chunk
    std::uint64_t line_no_ = 0;
    bool done_ = false;
    bool failed_ = false;
    std::string error_;
};

// convert(line, room, line_no, Result&) runs on the pool, any number at once;
// take(Result&) runs once per line in file order, never two at once. On a read
// error the answer is false and `error`, when given, holds what it was.
template <class Result, class Convert, class Take>
bool read_lines_in_parallel(int fd, std::uint64_t size_hint, Convert&& convert, Take&& take,
                            std::string* error = nullptr) {
    struct Item {
        std::unique_ptr<LineChunk> chunk;
        std::vector<Result> results;
    };
    using ItemPtr = std::shared_ptr<Item>;
    ChunkedLines source(fd, size_hint);
    // A few chunks in flight: one being read, some converted, one taken.
    constexpr std::size_t kInFlight = 4;
    tbb::parallel_pipeline(
        kInFlight,
        tbb::make_filter<void, ItemPtr>(tbb::filter_mode::serial_in_order,
                                        [&](tbb::flow_control& control) -> ItemPtr {
                                            auto chunk = source.next();
                                            if (!chunk) {
                                                control.stop();
                                                return nullptr;
                                            }
                                            auto item = std::make_shared<Item>();
                                            item->chunk = std::move(chunk);
                                            return item;
                                        }) &
            tbb::make_filter<ItemPtr, ItemPtr>(
                tbb::filter_mode::parallel,
                [&](ItemPtr item) {
                    const LineChunk& c = *item->chunk;
                    item->results.resize(c.lines.size());
                    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, c.lines.size()),
                                      [&](const tbb::blocked_range<std::size_t>& r) {
                                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                              convert(c.lines[i], c.room_after(c.lines[i]),
                                                      c.first_line + i, item->results[i]);
                                          }
                                      });
                    return item;
                }) &
            tbb::make_filter<ItemPtr, void>(tbb::filter_mode::serial_in_order, [&](ItemPtr item) {
                for (Result& r : item->results) take(r);
            }));
    if (source.failed() && error) *error = source.error();
    return !source.failed();
}

}  // namespace util
