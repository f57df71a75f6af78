#include "util/line_reader.hpp"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "util/io.hpp"
#include "util/json_prefix.hpp"

namespace util {

namespace {

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
constexpr std::size_t kMinBuffer = 64 * 1024;
// Buffers up to this size are kept for the next file read on the thread.
constexpr std::size_t kKeepLimit = 16 * 1024 * 1024;
// A buffer grows by doubling up to here; a line longer still is rare, and may run to the
// bound, so the buffer then goes to the bound at once: no chain of ever larger copies is
// held on the way (the allocator keeps what is freed for a while), and the pages a line
// does not reach are never touched.
constexpr std::size_t kDoubleUpTo = 8 * 1024 * 1024;

struct Buffer {
    char* data = nullptr;
    std::size_t cap = 0;
};

// A small per-thread stack of spare buffers: nested readers on one thread
// each get their own, and a finished reader hands its buffer back.
std::vector<Buffer>& spare_buffers() {
    thread_local struct Pool {
        std::vector<Buffer> items;
        ~Pool() {
            for (Buffer& b : items) std::free(b.data);
        }
    } pool;
    return pool.items;
}

Buffer acquire(std::size_t want) {
    auto& spare = spare_buffers();
    for (std::size_t i = spare.size(); i-- > 0;) {
        if (spare[i].cap >= want) {
            Buffer b = spare[i];
            spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(i));
            return b;
        }
    }
    Buffer b;
    b.data = static_cast<char*>(std::malloc(want + kPadding));
    if (!b.data) throw std::bad_alloc();
    b.cap = want;
    return b;
}

void release(Buffer b) {
    if (!b.data) return;
    auto& spare = spare_buffers();
    if (b.cap > kKeepLimit || spare.size() >= 2) {
        // Keep the larger of the buffers; drop the smaller ones.
        auto smallest =
            std::min_element(spare.begin(), spare.end(),
                             [](const Buffer& a, const Buffer& c) { return a.cap < c.cap; });
        if (b.cap <= kKeepLimit && smallest != spare.end() && smallest->cap < b.cap) {
            std::free(smallest->data);
            *smallest = b;
            return;
        }
        std::free(b.data);
        return;
    }
    spare.push_back(b);
}

}  // namespace

std::expected<std::size_t, std::string> FdSource::read(char* dst, std::size_t n) {
    const ssize_t got = read_some(fd_, dst, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    return std::unexpected(os_error_text(errno));
}

LineReader::LineReader(int fd, std::uint64_t size_hint, std::size_t max_line)
    : fd_source_(fd), source_(&fd_source_), max_line_(std::max<std::size_t>(max_line, 1)) {
    allocate(size_hint);
}

LineReader::LineReader(ByteSource& source, std::uint64_t size_hint, std::size_t max_line)
    : source_(&source), max_line_(std::max<std::size_t>(max_line, 1)) {
    allocate(size_hint);
}

void LineReader::allocate(std::uint64_t size_hint) {
    cancel_ = current_cancel();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, kChunk));
    want = std::max(want, kMinBuffer);
    Buffer b = acquire(want);
    buf_ = b.data;
    cap_ = b.cap;
}

LineReader::~LineReader() {
    release(Buffer{buf_, cap_});
}

std::size_t LineReader::capacity_after(std::string_view line) const {
    if (!closed_.empty() && line.data() >= closed_.data() &&
        line.data() <= closed_.data() + closed_.size())
        return closed_.capacity() -
               static_cast<std::size_t>(line.data() + line.size() - closed_.data());
    return static_cast<std::size_t>(buf_ + cap_ + kPadding - (line.data() + line.size()));
}

void LineReader::fail(std::string message) {
    failed_ = true;
    error_ = std::move(message);
}

// The line over the bound that ends at `resume` (where reading goes on) is handed out
// empty.
std::string_view LineReader::skip_line(std::size_t resume) {
    skipping_ = false;
    ++skipped_;
    ++line_no_;
    begin_ = scan_ = resume;
    return std::string_view(buf_ + resume, 0);
}

// The line being cut, whose kept bytes end at `line_end` and which goes on to `resume`, is
// handed out closed; or empty when, whole, it was over the bound after all.
std::string_view LineReader::cut_line(std::size_t resume, std::size_t line_end) {
    cutting_ = false;
    const std::uint64_t length = kScanPrefix + cut_dropped_ + (line_end - kScanPrefix);
    if (length > max_line_) return skip_line(resume);
    ++cut_;
    ++line_no_;
    begin_ = scan_ = resume;
    closed_ = close_json_prefix(std::string_view(buf_, kScanPrefix));
    closed_.reserve(closed_.size() + kPadding);
    return closed_;
}

bool LineReader::fill() {
    if (eof_ || failed_) return false;
    if (cancel_ && cancel_->raised()) {
        fail(std::string(kAbandoned));
        return false;
    }
    if (skipping_) {
        // Nothing of a line over the bound is kept.
        scan_ = end_ = begin_ = 0;
    } else if (cutting_) {
        // Of a line being cut only its first bytes are kept.
        cut_dropped_ += end_ - kScanPrefix;
        scan_ = end_ = kScanPrefix;
        if (kScanPrefix + cut_dropped_ > max_line_) {
            cutting_ = false;
            skipping_ = true;
            scan_ = end_ = 0;
        }
    } else if (begin_ > 0) {
        // Move the unfinished line to the front.
        std::size_t rest = end_ - begin_;
        if (rest) std::memmove(buf_, buf_ + begin_, rest);
        scan_ -= begin_;
        end_ = rest;
        begin_ = 0;
    }
    // Everything left in the buffer is one unfinished line.
    if (skipping_ || cutting_) {
        // Reading on through the line.
    } else if (end_ > max_line_) {
        skipping_ = true;
        scan_ = end_ = 0;
    } else if (cut_over_ != 0 && end_ > cut_over_) {
        cutting_ = true;
        cut_dropped_ = end_ - kScanPrefix;
        scan_ = end_ = kScanPrefix;
    } else if (end_ == cap_) {
        // One line fills the whole buffer: grow it, up to one byte past the
        // longest line kept, so that a line over the bound is seen.
        // A scan's buffer goes no further than the line it cuts.
        const std::size_t most = (cut_over_ != 0 ? std::min(cut_over_, max_line_) : max_line_) + 1;
        const std::size_t bigger = std::min(cap_ < kDoubleUpTo ? cap_ * 2 : most, most);
        char* grown = static_cast<char*>(std::realloc(buf_, bigger + kPadding));
        if (!grown) throw std::bad_alloc();
        buf_ = grown;
        cap_ = bigger;
    }
    auto n = source_->read(buf_ + end_, cap_ - end_);
    if (!n) {
        fail(std::move(n.error()));
        return false;
    }
    if (*n == 0) {
        eof_ = true;
        return false;
    }
    end_ += *n;
    read_ += *n;
    return true;
}

std::optional<std::string_view> LineReader::next() {
    fed_ = true;
    for (;;) {
        if (scan_ < end_) {
            const void* nl = std::memchr(buf_ + scan_, '\n', end_ - scan_);
            if (nl) {
                std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_);
                if (skipping_ || pos - begin_ > max_line_) return skip_line(pos + 1);
                if (cutting_) return cut_line(pos + 1, pos);
                if (cut_over_ != 0 && pos - begin_ > cut_over_) {
                    // A long line found whole in the buffer is cut as one read through.
                    if (begin_ > 0) std::memmove(buf_, buf_ + begin_, kScanPrefix);
                    cut_dropped_ = pos - begin_ - kScanPrefix;
                    return cut_line(pos + 1, kScanPrefix);
                }
                std::string_view line(buf_ + begin_, pos - begin_);
                begin_ = scan_ = pos + 1;
                ++line_no_;
                return line;
            }
            scan_ = end_;
        }
        if (!fill()) {
            if (failed_) return std::nullopt;
            fed_ = false;
            // The end of the file ends a line over the bound as any other.
            if (skipping_ || end_ - begin_ > max_line_) return skip_line(end_);
            if (cutting_) return cut_line(end_, end_);
            if (cut_over_ != 0 && end_ - begin_ > cut_over_) {
                if (begin_ > 0) std::memmove(buf_, buf_ + begin_, kScanPrefix);
                cut_dropped_ = end_ - begin_ - kScanPrefix;
                return cut_line(end_, kScanPrefix);
            }
            if (begin_ >= end_) return std::nullopt;
            std::string_view line(buf_ + begin_, end_ - begin_);
            begin_ = scan_ = end_;
            ++line_no_;
            return line;
        }
    }
}

}  // namespace util
