#include "util/zstd_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "util/io.hpp"
#include "util/no_destructor.hpp"

namespace util {

namespace {

using Fingerprint = ZstdSource::Fingerprint;
using Verdict = ZstdSource::Verdict;

// The files whose verdicts are kept: a few thousand at most, the oldest forgotten first.
// Only files that were refused or counted through are here, never an ordinary rollout.
constexpr std::size_t kRememberedVerdicts = 4096;

struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const {
        std::uint64_t h = f.device * 0x9E3779B97F4A7C15ull;
        h = (h ^ f.inode) * 0x9E3779B97F4A7C15ull;
        h = (h ^ f.size) * 0x9E3779B97F4A7C15ull;
        h = (h ^ static_cast<std::uint64_t>(f.mtime_ns)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

struct Verdicts {
    std::mutex mutex;
    std::unordered_map<Fingerprint, Verdict, FingerprintHash> known;
    std::deque<Fingerprint> order;  // oldest first
};

Verdicts& verdicts() {
    static NoDestructor<Verdicts> kept;  // a stream may end during exit
    return *kept;
}

std::optional<Verdict> remembered(const Fingerprint& file) {
    auto& kept = verdicts();
    std::lock_guard lock(kept.mutex);
    const auto it = kept.known.find(file);
    if (it == kept.known.end()) return std::nullopt;
    return it->second;
}

void remember(const Fingerprint& file, Verdict verdict) {
    auto& kept = verdicts();
    std::lock_guard lock(kept.mutex);
    const auto [it, added] = kept.known.insert_or_assign(file, verdict);
    if (!added) return;
    kept.order.push_back(file);
    if (kept.order.size() > kRememberedVerdicts) {
        kept.known.erase(kept.order.front());
        kept.order.pop_front();
    }
}

std::atomic<std::uint64_t>& decoded_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// The line feeds among `n` bytes. This runs over every byte a stream decodes, so it looks at
// sixteen bytes at a time where the target has SSE2, adding each lane's matches in a byte
// that cannot overflow in 255 steps; elsewhere eight at a time, where a byte is a line feed
// when it is zero after the xor and the exact zero-byte test leaves its top bit set, the
// set bits added by a multiplication into the top byte (the builtin popcount is a slow
// library call on a target without the instruction).
std::uint64_t count_feeds(const char* p, std::size_t n) {
    std::uint64_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    while (n - i >= 16) {
        const std::size_t steps = std::min<std::size_t>((n - i) / 16, 255);
        __m128i lanes = _mm_setzero_si128();
        for (std::size_t k = 0; k < steps; ++k, i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // A match is all ones, minus one.
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, feed));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    for (; n - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        const std::uint64_t x = word ^ (kOnes * '\n');
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += ((zero >> 7) * kOnes) >> 56;
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

// The length of the bytes up to and with the `k`-th line feed among `n` (k >= 1, and there
// are at least k).
std::size_t end_of_feed(const char* p, std::size_t n, std::uint64_t k) {
    std::size_t at = 0;
    for (;;) {
        const auto* feed = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
        if (feed == nullptr) return n;
        at = static_cast<std::size_t>(feed - p) + 1;
        if (--k == 0) return at;
    }
}

// Decodes the file from `start` to its end into a small scratch buffer, counting bytes and
// line feeds, and stops at the first bound passed. Nothing when the count cannot be made
// (damaged data, a file that cannot be read at an offset, an abandoned request): the
// stream then meets what it meets itself.
std::optional<Verdict> count_through(int fd, std::uint64_t start, const ZstdSource::Limits& limits,
                                     const CancelFlag* cancel) {
    struct Free {
        void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
    };
    std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
    if (!ctx) return std::nullopt;
    const std::size_t in_cap = ZSTD_DStreamInSize();
    const std::size_t out_cap = ZSTD_DStreamOutSize();
    auto in = std::make_unique<char[]>(in_cap);
    auto out = std::make_unique<char[]>(out_cap);
    std::uint64_t offset = start, bytes = 0, feeds = 0;
    for (;;) {
        if (cancel && cancel->raised()) return std::nullopt;
        const ssize_t got = pread_some(fd, in.get(), in_cap, offset);
        if (got < 0) return std::nullopt;
        if (got == 0) return Verdict::sound;  // a cut stream is the stream's own error
        offset += static_cast<std::uint64_t>(got);
        ZSTD_inBuffer input{in.get(), static_cast<std::size_t>(got), 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{out.get(), out_cap, 0};
            const std::size_t ret = ZSTD_decompressStream(ctx.get(), &output, &input);
            if (ZSTD_isError(ret)) return std::nullopt;
            decoded_counter().fetch_add(output.pos, std::memory_order_relaxed);
            bytes += output.pos;
            feeds += count_feeds(out.get(), output.pos);
            if (bytes > limits.bytes) return Verdict::too_many_bytes;
            if (feeds > limits.lines) return Verdict::too_many_lines;
        }
        // What the decoder still holds of this input comes out before more is read.
        for (;;) {
            ZSTD_outBuffer output{out.get(), out_cap, 0};
            const std::size_t ret = ZSTD_decompressStream(ctx.get(), &output, &input);
            if (ZSTD_isError(ret)) return std::nullopt;
            if (output.pos == 0) break;
            decoded_counter().fetch_add(output.pos, std::memory_order_relaxed);
            bytes += output.pos;
            feeds += count_feeds(out.get(), output.pos);
            if (bytes > limits.bytes) return Verdict::too_many_bytes;
            if (feeds > limits.lines) return Verdict::too_many_lines;
        }
    }
}

}  // namespace

std::uint64_t ZstdSource::decoded_total() {
    return decoded_counter().load(std::memory_order_relaxed);
}

std::expected<std::unique_ptr<ZstdSource>, std::string> ZstdSource::open(int fd) {
    return open(fd, Limits{});
}

std::expected<ZSTD_DStream*, std::string> ZstdSource::make_stream() {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (stream == nullptr) return std::unexpected(std::string("cannot create a zstd decoder"));
    const std::size_t init = ZSTD_initDStream(stream);
    if (ZSTD_isError(init)) {
        std::string message = ZSTD_getErrorName(init);
        ZSTD_freeDStream(stream);
        return std::unexpected(std::move(message));
    }
    return stream;
}

std::expected<std::unique_ptr<ZstdSource>, std::string> ZstdSource::resume(int fd,
                                                                           const Place& at) {
    return resume(fd, at, Limits{});
}

std::expected<std::unique_ptr<ZstdSource>, std::string> ZstdSource::resume(int fd, const Place& at,
                                                                           Limits limits) {
    if (at.decoded > limits.bytes || at.lines > limits.lines) {
        return std::unexpected(std::string("a zstd stream cannot resume past its bounds"));
    }
    if (at.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd, static_cast<off_t>(at.offset), SEEK_SET) != static_cast<off_t>(at.offset)) {
        return std::unexpected(os_error_text(errno));
    }
    auto stream = make_stream();
    if (!stream) return std::unexpected(std::move(stream.error()));
    // No fingerprint: what the tail of a file shows is no verdict on the whole of it.
    const Limits left{.bytes = limits.bytes - at.decoded,
                      .lines = limits.lines - at.lines,
                      .count_after = limits.count_after};
    std::unique_ptr<ZstdSource> source(
        new ZstdSource(fd, *stream, left, std::nullopt, std::nullopt));
    source->base_ = at;
    source->place_ = at;
    return source;
}

std::expected<std::unique_ptr<ZstdSource>, std::string> ZstdSource::open(int fd, Limits limits) {
    auto made = make_stream();
    if (!made) return std::unexpected(std::move(made.error()));
    ZSTD_DStream* stream = *made;
    std::optional<Fingerprint> fingerprint;
    std::optional<Verdict> known;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        fingerprint = Fingerprint{
            static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        if (limits == Limits{}) known = remembered(*fingerprint);
    }
    return std::unique_ptr<ZstdSource>(new ZstdSource(fd, stream, limits, fingerprint, known));
}

ZstdSource::ZstdSource(int fd, ZSTD_DStream* stream, Limits limits,
                       std::optional<Fingerprint> fingerprint, std::optional<Verdict> known)
    : file_(fd),
      fd_(fd),
      start_(0),
      stream_(stream),
      in_cap_(ZSTD_DStreamInSize()),
      bound_(known && *known != Verdict::sound ? std::min(limits.bytes, kRefusedBudget)
                                               : limits.bytes),
      line_bound_(known && *known != Verdict::sound ? std::min(limits.lines, kRefusedLines)
                                                    : limits.lines),
      limits_(limits),
      fingerprint_(fingerprint),
      verdict_(known),
      judged_(known.has_value()),
      cancel_(current_cancel()) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    start_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    in_buf_ = std::make_unique<char[]>(in_cap_);
    in_.src = in_buf_.get();
}

std::string ZstdSource::refusal() const {
    if (verdict_ == Verdict::too_many_lines) {
        return "zstd data expands to more than " + std::to_string(limits_.lines) +
               " lines: refused as a decompression bomb";
    }
    return "zstd data expands to more than " + std::to_string(limits_.bytes) +
           " bytes: refused as a decompression bomb";
}

ZstdSource::~ZstdSource() {
    ZSTD_freeDStream(stream_);
}

void ZstdSource::passed_frame_end(const char* dst, std::size_t at, std::uint64_t consumed) {
    const bool line_start = at == 0 ? at_line_start_ : dst[at - 1] == '\n';
    if (!line_start) return;
    place_ = Place{.offset = start_ + consumed,
                   .decoded = base_.decoded + decoded_ + at,
                   .lines = base_.lines + all_feeds_ + count_feeds(dst, at)};
}

void ZstdSource::learn(Verdict verdict) {
    if (verdict_ && *verdict_ != Verdict::sound) return;  // the first reason stands
    verdict_ = verdict;
    if (fingerprint_ && limits_ == Limits{}) remember(*fingerprint_, verdict);
}

void ZstdSource::judge() {
    judged_ = true;
    const auto verdict = count_through(fd_, start_, limits_, cancel_.get());
    if (!verdict) return;
    learn(*verdict);
    if (*verdict != Verdict::sound) {
        bound_ = std::min(bound_, kRefusedBudget);
        line_bound_ = std::min(line_bound_, kRefusedLines);
    }
}

std::expected<std::size_t, std::string> ZstdSource::read(char* dst, std::size_t n) {
    if (cancel_ && cancel_->raised()) return std::unexpected(std::string(kAbandoned));
    if (decoded_ > bound_ || spent_) return std::unexpected(refusal());
    // At most one byte past the bound, which is then refused instead of handed on.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bound_ - decoded_ + 1));
    ZSTD_outBuffer out{dst, n, 0};
    // Where a frame ended in what this call hands out, and the compressed bytes before it.
    std::optional<std::pair<std::size_t, std::uint64_t>> frame_end;
    for (;;) {
        if (in_.pos == in_.size && !eof_) {
            auto got = file_.read(in_buf_.get(), in_cap_);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) {
                eof_ = true;
            } else {
                in_.size = *got;
                in_.pos = 0;
            }
        }
        const std::size_t in_before = in_.pos;
        const std::size_t ret = ZSTD_decompressStream(stream_, &out, &in_);
        if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
        consumed_ += in_.pos - in_before;
        const bool progress = out.pos > 0 || in_.pos > in_before;
        if (progress) pending_ = ret;
        if (progress && ret == 0) frame_end.emplace(out.pos, consumed_);
        if (out.pos > 0) break;
        if (eof_ && in_.pos == in_.size && !progress) {
            // Nothing more will come: a clean end only between frames.
            if (pending_ == 0) {
                if (frame_end) passed_frame_end(dst, 0, frame_end->second);
                return std::size_t{0};
            }
            return std::unexpected(std::string(kTruncated));
        }
    }
    decoded_counter().fetch_add(out.pos, std::memory_order_relaxed);
    std::size_t give = out.pos;
    // A file counted through and found sound is not looked at again.
    std::uint64_t feeds = verdict_ == Verdict::sound ? 0 : count_feeds(dst, give);
    const bool feeds_counted = verdict_ != Verdict::sound;
    // Past the refused file's share of lines the shape is looked at too: a megabyte of empty
    // lines is a million of them, which a refused file must not hand on.
    if (!judged_ && (decoded_ + give >= limits_.count_after || feeds_ + feeds > kRefusedLines) &&
        (decoded_ + give > kSuspectRatio * consumed_ ||
         decoded_ + give < kSuspectLineBytes * (feeds_ + feeds))) {
        judge();
    }
    if (verdict_ && *verdict_ != Verdict::sound) {
        // A refused file: its first bytes and lines go on, up to the narrowed bounds, as they
        // do for every stream over it, and then the stream is refused.
        if (decoded_ + give > bound_) {
            give = static_cast<std::size_t>(bound_ - decoded_);
            feeds = count_feeds(dst, give);
            spent_ = true;
        }
        if (feeds_ + feeds > line_bound_) {
            give = feeds_ < line_bound_ ? end_of_feed(dst, give, line_bound_ - feeds_) : 0;
            feeds = line_bound_ - std::min(feeds_, line_bound_);
            spent_ = true;
        }
        if (give == 0) return std::unexpected(refusal());
    } else if (decoded_ + give > bound_) {
        // Past the budget while streaming: the file is a bomb.
        learn(Verdict::too_many_bytes);
        spent_ = true;
        return std::unexpected(refusal());
    } else if (feeds_ + feeds > line_bound_) {
        learn(Verdict::too_many_lines);
        spent_ = true;
        return std::unexpected(refusal());
    }
    if (frame_end && frame_end->first <= give)
        passed_frame_end(dst, frame_end->first, frame_end->second);
    decoded_ += give;
    feeds_ += feeds;
    all_feeds_ += feeds_counted && give == out.pos ? feeds : count_feeds(dst, give);
    if (give > 0) at_line_start_ = dst[give - 1] == '\n';
    return give;
}

}  // namespace util
