/*
 * Splits a file descriptor's bytes into chunks of whole lines, each chunk owning the malloc'd
 * block its line views point into. An unfinished last line is copied into the carry and starts the
 * next chunk. Calls must not overlap, since carry, line count and end state pass from one to the
 * next.
 */
#include "util/line_pipeline.hpp"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/io.hpp"

namespace util {

namespace {

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
constexpr std::size_t kMinChunk = 64 * 1024;

char* allocate(std::size_t cap) {
    auto* p = static_cast<char*>(std::malloc(cap + kPadding));
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

LineChunk::~LineChunk() {
    std::free(data);
}

// At least kPadding, because a line ends no later than data + cap.
std::size_t LineChunk::room_after(std::string_view line) const {
    return static_cast<std::size_t>(data + cap + kPadding - (line.data() + line.size()));
}

// The extra byte lets a correctly hinted file end within one chunk: 100,000 bytes give a cap of
// 100,001, so the loop still has room for the read that returns 0.
ChunkedLines::ChunkedLines(int fd, std::uint64_t size_hint)
    : fd_(fd),
      chunk_(std::max(kMinChunk,
                      static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, kChunk)))) {}

std::unique_ptr<LineChunk> ChunkedLines::next() {
    if (done_) return nullptr;
    auto c = std::make_unique<LineChunk>();
    // Twice the carry leaves room to read on: 3 MiB carried gives 6 MiB, not 4.
    c->cap = std::max(chunk_, carry_.size() * 2);
    c->data = allocate(c->cap);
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
            c->lines.emplace_back(c->data + begin, pos - begin);
            begin = scan = pos + 1;
        }
        if (!c->lines.empty() || eof) break;
        // One line fills the whole chunk: double it and read on.
        const std::size_t bigger = c->cap * 2;
        // Moving the block is harmless only because no views exist yet. On failure the old block
        // stays with the chunk, whose destructor frees it.
        char* grown = static_cast<char*>(std::realloc(c->data, bigger + kPadding));
        if (!grown) throw std::bad_alloc();
        c->data = grown;
        c->cap = bigger;
    }
    if (begin < end) {
        if (!eof) {
            carry_.assign(c->data + begin, end - begin);
        } else if (!failed_) {
            c->lines.emplace_back(c->data + begin, end - begin);
        }
    }
    // Lines completed before the end or an error still go out now; the following call returns
    // nothing.
    if (eof) done_ = true;
    if (c->lines.empty()) return nullptr;
    c->first_line = line_no_ + 1;
    line_no_ += c->lines.size();
    return c;
}

}  // namespace util
