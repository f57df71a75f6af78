#include "engine/line_regions.hpp"

#include <simdjson.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "util/io.hpp"

namespace engine {

using util::os_error_text;
using util::pread_some;
using util::read_some;

namespace {

// A line's memory grows by doubling up to here, then goes to the bound at once (see
// util/line_reader.cpp).
constexpr std::size_t kRegionLineDoubleUpTo = 8 * 1024 * 1024;

char* allocate_region(std::size_t cap) {
    auto* p = static_cast<char*>(std::malloc(cap + simdjson::SIMDJSON_PADDING));
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

LineChunk::~LineChunk() {
    std::free(data);
}

std::size_t LineChunk::room_after(std::string_view line) const {
    const char* end = line.data() + line.size();
    // A joined line lives in a string of its own, with the padding reserved.
    for (const std::string* own : {&joined, &closing}) {
        if (!own->empty() && line.data() == own->data()) return own->capacity() - line.size();
    }
    return static_cast<std::size_t>(data + cap + simdjson::SIMDJSON_PADDING - end);
}

ChunkedLines::ChunkedLines(int fd, std::uint64_t size_hint, std::size_t max_line)
    : fd_(fd),
      chunk_(std::max(tuning::kMinRegionBytes,
                      static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, kChunk)))),
      max_line_(std::max<std::size_t>(max_line, 1)) {}

std::unique_ptr<LineChunk> ChunkedLines::next() {
    if (done_) return nullptr;
    auto c = std::make_unique<LineChunk>();
    c->cap = std::max(chunk_, std::min(carry_.size() * 2, max_line_ + 1));
    c->data = allocate_region(c->cap);
    std::size_t end = carry_.size();
    std::memcpy(c->data, carry_.data(), carry_.size());
    carry_.clear();
    std::size_t scan = 0;
    std::size_t begin = 0;
    bool eof = false;
    for (;;) {
        while (end < c->cap) {
            const ssize_t n = read_some(fd_, c->data + end, c->cap - end);
            if (n > 0) {
                end += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0) {
                failed_ = true;
                error_ = os_error_text(errno);
            }
            eof = true;
            break;
        }
        while (scan < end) {
            const void* nl = std::memchr(c->data + scan, '\n', end - scan);
            if (!nl) {
                scan = end;
                break;
            }
            const auto pos = static_cast<std::size_t>(static_cast<const char*>(nl) - c->data);
            if (skipping_ || pos - begin > max_line_) {
                // A line over the bound goes on empty.
                c->lines.emplace_back(c->data + pos, 0);
                skipping_ = false;
                ++skipped_;
            } else {
                c->lines.emplace_back(c->data + begin, pos - begin);
            }
            begin = scan = pos + 1;
        }
        if (skipping_ || end - begin > max_line_) {
            // Nothing of a line over the bound is kept: its bytes make room for the next read.
            skipping_ = true;
            end = scan = begin;
        } else if (c->lines.empty() && !eof && end == c->cap) {
            // One line fills the whole chunk: grow it, up to one byte past the bound.
            const std::size_t bigger = std::min(
                c->cap < kRegionLineDoubleUpTo ? c->cap * 2 : max_line_ + 1, max_line_ + 1);
            char* grown =
                static_cast<char*>(std::realloc(c->data, bigger + simdjson::SIMDJSON_PADDING));
            if (!grown) throw std::bad_alloc();
            c->data = grown;
            c->cap = bigger;
        }
        if (!c->lines.empty() || eof) break;
    }
    if (begin < end) {
        if (!eof) {
            carry_.assign(c->data + begin, end - begin);
        } else if (!failed_) {
            c->lines.emplace_back(c->data + begin, end - begin);
        }
    } else if (skipping_ && eof && !failed_) {
        // The file ends a line over the bound as any other.
        c->lines.emplace_back(c->data + begin, 0);
        skipping_ = false;
        ++skipped_;
    }
    if (eof) done_ = true;
    if (c->lines.empty()) return nullptr;
    c->first_line = line_no_ + 1;
    line_no_ += c->lines.size();
    return c;
}

LineRegions::LineRegions(int fd, std::uint64_t size_hint, std::size_t region, std::size_t in_flight,
                         std::size_t max_line)
    : fd_(fd), max_line_(std::max<std::size_t>(max_line, 1)) {
    struct stat st {};
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        parallel_ = true;
        base_ = static_cast<std::uint64_t>(at);
        const auto length = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t size = length > base_ ? length - base_ : 0;
        region_size_ =
            std::max(tuning::kMinRegionBytes,
                     static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, region)));
        regions_ = std::max<std::uint64_t>(1, (size + region_size_ - 1) / region_size_);
        // Enough regions in flight to keep every worker reading or converting.
        const auto workers = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
        in_flight_ = in_flight != 0 ? in_flight
                                    : std::clamp<std::size_t>(workers, tuning::kMinRegionsInFlight,
                                                              tuning::kMaxRegionsInFlight);
    } else {
        sequential_ = std::make_unique<ChunkedLines>(fd, size_hint, max_line_);
    }
}

LineRegions::~LineRegions() {
    for (Buffer& b : pool_) std::free(b.data);
}

bool LineRegions::next(std::uint64_t& region, std::unique_ptr<LineChunk>& ready) {
    if (cancel_ && cancel_->raised()) {
        failed_ = true;
        error_ = std::string(util::kAbandoned);
        return false;
    }
    if (!parallel_) {
        ready = sequential_->next();
        skipped_ = sequential_->skipped();
        if (ready) return true;
        failed_ = sequential_->failed();
        error_ = sequential_->error();
        return false;
    }
    if (next_region_ == regions_) return false;
    region = next_region_++;
    return true;
}

LineRegions::Buffer LineRegions::take_buffer(std::size_t cap) {
    {
        std::lock_guard lock(pool_mutex_);
        for (auto it = pool_.begin(); it != pool_.end(); ++it) {
            if (it->cap >= cap) {
                const Buffer b = *it;
                pool_.erase(it);
                return b;
            }
        }
    }
    return Buffer{allocate_region(cap), cap};
}

void LineRegions::recycle(std::unique_ptr<LineChunk> chunk) {
    if (!chunk || !chunk->data) return;
    // The last region's buffer may have grown with the file: not kept.
    if (chunk->cap != region_size_) return;
    std::lock_guard lock(pool_mutex_);
    if (pool_.size() >= in_flight_) return;
    pool_.push_back(Buffer{chunk->data, chunk->cap});
    chunk->data = nullptr;
}

std::unique_ptr<LineChunk> LineRegions::fill(std::uint64_t region) {
    auto c = std::make_unique<LineChunk>();
    const bool last = region + 1 == regions_;
    const std::uint64_t from = base_ + region * region_size_;
    const Buffer buffer = take_buffer(region_size_);
    c->data = buffer.data;
    c->cap = buffer.cap;

    std::size_t got = 0;
    bool eof = false;
    // Reads at `from + got` until the buffer is full, the file ends or a read fails.
    const auto read_on = [&] {
        while (got < c->cap) {
            const ssize_t n = pread_some(fd_, c->data + got, c->cap - got, from + got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0) {
                c->failed = true;
                c->error = os_error_text(errno);
            }
            eof = true;
            return;
        }
    };
    read_on();
    // The last region reads on to the end of the file, which may have grown.
    while (last && !eof) {
        const std::size_t bigger = c->cap * 2;
        char* grown =
            static_cast<char*>(std::realloc(c->data, bigger + simdjson::SIMDJSON_PADDING));
        if (!grown) throw std::bad_alloc();
        c->data = grown;
        c->cap = bigger;
        read_on();
    }
    c->size = got;
    c->ends_file = eof;

    // The bytes before the first line feed end a line begun before the region,
    // and those after the last begin one that ends after it: both are joined to
    // their other parts in order. The lines between are whole here.
    const void* first = std::memchr(c->data, '\n', got);
    if (!first) {
        c->head = got;
        c->tail_begin = got;
        return c;
    }
    c->head = static_cast<std::size_t>(static_cast<const char*>(first) - c->data);
    c->has_feed = true;
    const void* last_feed = ::memrchr(c->data, '\n', got);
    c->tail_begin = static_cast<std::size_t>(static_cast<const char*>(last_feed) - c->data) + 1;
    std::size_t begin = c->head + 1;
    while (begin < c->tail_begin) {
        const auto* nl =
            static_cast<const char*>(std::memchr(c->data + begin, '\n', c->tail_begin - begin));
        const auto pos = static_cast<std::size_t>(nl - c->data);
        c->lines.emplace_back(c->data + begin, pos - begin);
        begin = pos + 1;
    }
    return c;
}

// A line joined from pieces takes the carried bytes over, not a copy of them: a line of
// a hundred megabytes is carried whole. The room past its end is the padding.
void LineRegions::take_carry(std::string& line) {
    if (carry_.capacity() < carry_.size() + simdjson::SIMDJSON_PADDING)
        carry_.reserve(carry_.size() + simdjson::SIMDJSON_PADDING);
    line = std::move(carry_);
    carry_.clear();
}

// Adds `bytes` to the line being carried; a line that goes over the bound is dropped from
// there on.
void LineRegions::carry_on(std::string_view bytes) {
    if (skipping_) return;
    const std::size_t size = carry_.size() + bytes.size();
    if (size > max_line_) {
        // The memory stays for the next long line: one block of the bound per file at most.
        carry_.clear();
        skipping_ = true;
        return;
    }
    if (size > carry_.capacity() && size > kRegionLineDoubleUpTo)
        carry_.reserve(max_line_ + simdjson::SIMDJSON_PADDING);
    carry_.append(bytes);
}

// The line carried so far ends here: `line` takes it, or it goes on empty when it was over
// the bound.
std::string_view LineRegions::end_carry(std::string& line, const LineChunk& c) {
    if (skipping_) {
        skipping_ = false;
        ++skipped_;
        return std::string_view(c.data, 0);
    }
    take_carry(line);
    return line;
}

void LineRegions::number(LineChunk& c) {
    if (ended_) {
        // The file ended before this region (it was cut short while read).
        c.lines.clear();
        return;
    }
    if (parallel_) {
        const std::string_view bytes(c.data, c.size);
        // Lines whole inside a region can only be over the bound when a region is larger.
        if (region_size_ > max_line_) {
            for (std::string_view& line : c.lines) {
                if (line.size() > max_line_) {
                    line = std::string_view(line.data(), 0);
                    ++skipped_;
                }
            }
        }
        if (!c.has_feed) {
            // One line goes on through the whole region.
            carry_on(bytes);
        } else {
            // The line begun before the region ends at its first line feed.
            carry_on(bytes.substr(0, c.head));
            c.lines.insert(c.lines.begin(), end_carry(c.joined, c));
            carry_.clear();
            carry_on(bytes.substr(c.tail_begin));
        }
        // A failed read drops the line it cut off; the end of the file ends the
        // last line even without a line feed.
        if (c.failed) {
            carry_.clear();
            skipping_ = false;
        }
        if (c.ends_file && (!carry_.empty() || skipping_))
            c.lines.push_back(end_carry(c.closing, c));
    }
    c.first_line = line_no_ + 1;
    line_no_ += c.lines.size();
    if (c.ends_file) ended_ = true;
    if (c.failed) {
        failed_ = true;
        error_ = c.error;
    }
}

RegionLines::RegionLines(int fd, std::uint64_t size_hint, std::size_t region, std::size_t in_flight)
    : source_(fd, size_hint, region, in_flight),
      slot_count_(source_.in_flight()),
      slots_(std::make_unique<Slot[]>(slot_count_)) {}

RegionLines::~RegionLines() {
    // Tasks still queued (reading stopped early) leave their regions unread.
    stopping_.store(true, std::memory_order_relaxed);
    tasks_.wait();
}

bool RegionLines::next(Cut& cut) {
    while (!current_ || at_ == current_->lines.size()) {
        if (!advance()) return false;
    }
    const std::vector<std::string_view>& lines = current_->lines;
    std::size_t end = at_;
    std::size_t bytes = 0;
    while (end < lines.size() && end - at_ < tuning::kBatchLines && bytes < tuning::kBatchBytes) {
        bytes += lines[end++].size();
    }
    cut.chunk = current_;
    cut.begin = at_;
    cut.end = end;
    at_ = end;
    return true;
}

bool RegionLines::claim(Slot& slot) {
    int idle = kIdle;
    return slot.state.compare_exchange_strong(idle, kClaimed, std::memory_order_acquire);
}

void RegionLines::read(Slot& slot) {
    try {
        slot.chunk = source_.fill(slot.region);
    } catch (...) {
        slot.error = std::current_exception();
    }
    slot.state.store(kDone, std::memory_order_release);
    slot.state.notify_all();
}

void RegionLines::launch(Slot& slot) {
    std::unique_ptr<LineChunk> ready;
    if (!source_.next(slot.region, ready)) return;
    slot.used = true;
    if (ready) {
        slot.chunk = std::move(ready);
        return;
    }
    slot.state.store(kIdle, std::memory_order_release);
    tasks_.run([this, &slot] {
        if (!stopping_.load(std::memory_order_relaxed) && claim(slot)) read(slot);
    });
}

// Takes the next region in file order, read and numbered.
bool RegionLines::advance() {
    if (!started_) {
        started_ = true;
        for (std::size_t i = 0; i < slot_count_; ++i) launch(slots_[i]);
    }
    Slot& slot = slots_[taken_ % slot_count_];
    if (!slot.used) return false;
    if (claim(slot)) {
        read(slot);
    } else {
        int seen = slot.state.load(std::memory_order_acquire);
        while (seen != kDone) {
            slot.state.wait(seen, std::memory_order_acquire);
            seen = slot.state.load(std::memory_order_acquire);
        }
    }
    slot.used = false;
    if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
    std::unique_ptr<LineChunk> chunk = std::move(slot.chunk);
    source_.number(*chunk);
    // The chunk's buffer goes back to the regions after it once no cut points into it.
    LineRegions* const source = &source_;
    current_ = std::shared_ptr<const LineChunk>(chunk.release(), [source](const LineChunk* c) {
        source->recycle(std::unique_ptr<LineChunk>(const_cast<LineChunk*>(c)));
    });
    at_ = 0;
    ++taken_;
    launch(slot);
    return true;
}

}  // namespace engine
