#pragma once

// Reads a JSONL file in chunks of whole lines and converts each chunk's
// lines on the data-parallel pool while other chunks are read and the
// earlier ones are taken in file order: reading, converting and collecting
// overlap instead of following one another.
//
// A regular file is read in regions of a few MiB, each by its own task with
// pread: no one thread copies the whole file out of the page cache, and a
// region's memory is reused by the regions after it. The lines whole inside a
// region are found there too; the few that cross a border are joined in order
// from their pieces. Anything else (a pipe, a device) is read in turn, one
// chunk after the other.
//
// Lines follow the line reader's rules: a line is everything before the
// next line feed (a carriage return stays), a last line without a line feed
// counts, a line over the bound (util::kMaxLineBytes) is read through and
// handed out empty, and a read error ends the file before the unfinished line.
// Every line has at least simdjson's padding of readable bytes behind it.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/line_reader.hpp"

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

    // A region of a file read in parallel: the bytes read, the end of the part
    // before its first line feed and the start of the part after its last one
    // (pieces of lines that other regions share), and the lines joined from
    // such pieces, each in a string of its own with room for the padding.
    std::size_t size = 0;
    std::size_t head = 0;
    std::size_t tail_begin = 0;
    bool has_feed = false;
    std::string joined;   // the line that ends at the first line feed
    std::string closing;  // the last line of the file, without a line feed
    // The file ends in this region (at its end, on a failed read, or before it).
    bool ends_file = false;
    bool failed = false;
    std::string error;
};

// Hands out the chunks of a file in order, on one thread at a time.
class ChunkedLines {
  public:
    // Default size of one chunk.
    static constexpr std::size_t kChunk = 4 * 1024 * 1024;

    // `fd` stays owned by the caller; `size_hint` (the file length when
    // known) keeps chunks small for small files.
    ChunkedLines(int fd, std::uint64_t size_hint, std::size_t max_line = kMaxLineBytes);

    // The next chunk, holding at least one line, or nothing at the end.
    std::unique_ptr<LineChunk> next();
    // Whether reading stopped on an error rather than at the end.
    bool failed() const { return failed_; }
    // What that error was (empty when there was none).
    const std::string& error() const { return error_; }
    // How many lines over the bound went on empty so far.
    std::uint64_t skipped() const { return skipped_; }

  private:
    int fd_;
    std::size_t chunk_;
    std::size_t max_line_;
    std::string carry_;  // the unfinished line at the end of the last chunk
    std::uint64_t line_no_ = 0;
    std::uint64_t skipped_ = 0;
    bool skipping_ = false;  // inside a line over the bound
    bool done_ = false;
    bool failed_ = false;
    std::string error_;
};

// The chunks of one file for the pipeline below: regions read in parallel
// where the file allows it, chunks read in turn where it does not.
class LineRegions {
  public:
    // `fd` stays owned by the caller and is read from its current offset, a regular file in
    // regions of `region` bytes (one region when it is smaller), `in_flight` of them at once
    // (0: as many as keep the pool's workers busy with regions of their own).
    LineRegions(int fd, std::uint64_t size_hint, std::size_t region = ChunkedLines::kChunk,
                std::size_t in_flight = 0, std::size_t max_line = kMaxLineBytes);
    ~LineRegions();
    LineRegions(const LineRegions&) = delete;
    LineRegions& operator=(const LineRegions&) = delete;

    // How many chunks may be in flight at once.
    std::size_t in_flight() const { return in_flight_; }

    // One thread at a time, in order: the next region to read, or false at
    // the end. Where the file is read in turn, `ready` receives the chunk
    // itself, already read.
    bool next(std::uint64_t& region, std::unique_ptr<LineChunk>& ready);
    // Any number at once: reads region `region` into a chunk, with the lines
    // whole inside it.
    std::unique_ptr<LineChunk> fill(std::uint64_t region);
    // One thread at a time, in order: joins the lines that cross the chunk's
    // borders, numbers its lines, and drops them when an earlier chunk ended
    // the file.
    void number(LineChunk& chunk);
    // Any thread: keeps the chunk's memory for a later region.
    void recycle(std::unique_ptr<LineChunk> chunk);

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    // How many lines over the bound went on empty so far.
    std::uint64_t skipped() const { return skipped_; }

  private:
    struct Buffer {
        char* data = nullptr;
        std::size_t cap = 0;
    };
    Buffer take_buffer(std::size_t cap);
    void take_carry(std::string& line);
    void carry_on(std::string_view bytes);
    std::string_view end_carry(std::string& line, const LineChunk& c);

    int fd_;
    std::size_t max_line_;
    bool parallel_ = false;
    std::uint64_t base_ = 0;     // the file offset of region 0
    std::uint64_t regions_ = 0;  // the last one reads on to the end of the file
    std::size_t region_size_ = 0;
    std::size_t in_flight_ = 4;
    std::uint64_t next_region_ = 0;
    std::unique_ptr<ChunkedLines> sequential_;

    std::mutex pool_mutex_;
    std::vector<Buffer> pool_;

    std::uint64_t line_no_ = 0;
    std::uint64_t skipped_ = 0;
    std::string carry_;      // the line begun in earlier regions and not yet ended
    bool skipping_ = false;  // the line carried went over the bound: its bytes are dropped
    bool ended_ = false;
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
        std::uint64_t region = 0;
        std::unique_ptr<LineChunk> chunk;
        std::vector<Result> results;
    };
    using ItemPtr = std::shared_ptr<Item>;
    using tbb::filter_mode;
    LineRegions source(fd, size_hint);
    tbb::parallel_pipeline(
        source.in_flight(),
        tbb::make_filter<void, ItemPtr>(filter_mode::serial_in_order,
                                        [&](tbb::flow_control& control) -> ItemPtr {
                                            auto item = std::make_shared<Item>();
                                            if (!source.next(item->region, item->chunk)) {
                                                control.stop();
                                                return nullptr;
                                            }
                                            return item;
                                        }) &
            tbb::make_filter<ItemPtr, ItemPtr>(filter_mode::parallel,
                                               [&](ItemPtr item) {
                                                   if (!item->chunk)
                                                       item->chunk = source.fill(item->region);
                                                   return item;
                                               }) &
            tbb::make_filter<ItemPtr, ItemPtr>(filter_mode::serial_in_order,
                                               [&](ItemPtr item) {
                                                   source.number(*item->chunk);
                                                   return item;
                                               }) &
            tbb::make_filter<ItemPtr, ItemPtr>(
                filter_mode::parallel,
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
            tbb::make_filter<ItemPtr, void>(filter_mode::serial_in_order, [&](ItemPtr item) {
                for (Result& r : item->results) take(r);
                source.recycle(std::move(item->chunk));
            }));
    if (source.failed() && error) *error = source.error();
    return !source.failed();
}

}  // namespace util
