#pragma once

// Reads a file in chunks of whole lines, for the readers that convert lines on the pool and
// take them in order (engine/ordered_lines): reading, converting and collecting overlap
// instead of following one another.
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
// handed out empty, and a read error ends the file before the unfinished line. Regions made
// while a request is current (util/cancel.hpp) stop with the error util::kAbandoned once that
// request is gone.
// Every line has at least simdjson's padding of readable bytes behind it.

#include <tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tuning.hpp"
#include "util/cancel.hpp"
#include "util/line_reader.hpp"

namespace engine {

using util::kMaxLineBytes;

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
    static constexpr std::size_t kChunk = tuning::kWholeRegionBytes;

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
    // The request the regions are read for (util/cancel.hpp): none is begun once it is gone.
    std::shared_ptr<const util::CancelFlag> cancel_ = util::current_cancel();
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

// Cuts the lines of a file into batches, in order, while the regions after them are read
// ahead by tasks of the pool: no one thread copies or splits the whole file, and its lines
// are converted where their region read them. The batches are no larger than those of a
// line reader's (tuning::kBatchLines, kBatchBytes), so the results of the lines in flight
// stay bounded however short the lines are. Anything not a regular file is read in turn.
class RegionLines {
  public:
    // The lines [begin, end) of one chunk; the chunk's memory goes back to the regions after
    // it once no cut points into it.
    struct Cut {
        std::shared_ptr<const LineChunk> chunk;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    // `fd` stays owned by the caller and is read from its current offset.
    RegionLines(int fd, std::uint64_t size_hint, std::size_t region = tuning::kAheadRegionBytes,
                std::size_t in_flight = tuning::kAheadRegionsInFlight);
    RegionLines(const RegionLines&) = delete;
    RegionLines& operator=(const RegionLines&) = delete;
    ~RegionLines();

    // One thread at a time, in order: the next cut, or false at the end of the file.
    bool next(Cut& cut);

    bool failed() const { return source_.failed(); }
    const std::string& error() const { return source_.error(); }
    std::uint64_t skipped() const { return source_.skipped(); }

  private:
    // A region is read by whichever comes first: its task, or the reading thread when it
    // needs the region before the task has started. Nobody waits for a task not yet running.
    enum : int { kIdle, kClaimed, kDone };
    struct Slot {
        std::uint64_t region = 0;
        bool used = false;  // holds a region not yet handed on
        std::unique_ptr<LineChunk> chunk;
        std::exception_ptr error;
        std::atomic<int> state{kDone};
    };

    static bool claim(Slot& slot);
    void read(Slot& slot);
    void launch(Slot& slot);
    bool advance();

    LineRegions source_;
    std::size_t slot_count_;
    std::unique_ptr<Slot[]> slots_;
    tbb::task_group_context context_{tbb::task_group_context::isolated};
    tbb::task_group tasks_{context_};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::uint64_t taken_ = 0;
    std::shared_ptr<const LineChunk> current_;
    std::size_t at_ = 0;
};

}  // namespace engine
