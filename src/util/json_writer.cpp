#include "util/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/memory.hpp"
#include "util/hash_behind.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util::json {
namespace {

// Bytes staged before the sink sees them: large enough that the sink's
// per-call cost vanishes, small enough to stay in the core's cache.
constexpr std::size_t kStageSize = 64 * 1024;
// A run at least this long goes straight to the sink instead of being copied.
constexpr std::size_t kDirectRun = kStageSize / 2;
// From this size on, a growing answer buffer asks for huge pages: faulting in
// fresh memory 4 KiB at a time costs far more than writing the JSON.
constexpr std::size_t kHugeBuffer = std::size_t{8} << 20;

[[maybe_unused]] constexpr bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// Escape sequences of the bytes that need one, padded to 8 bytes so that one
// fixed-size copy writes any of them; the last byte holds the length, which
// is 0 for every byte that needs no escape.
struct EscapeTable {
    char entry[256][8] = {};

    constexpr EscapeTable() {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            char* e = entry[c];
            e[0] = '\\';
            e[1] = 'u';
            e[2] = '0';
            e[3] = '0';
            e[4] = hex[c >> 4];
            e[5] = hex[c & 0x0f];
            e[7] = 6;
        }
        const char shorts[][2] = {{'"', '"'},  {'\\', '\\'}, {0x08, 'b'}, {0x09, 't'},
                                  {0x0a, 'n'}, {0x0c, 'f'},  {0x0d, 'r'}};
        for (const auto& pair : shorts) {
            char* e = entry[static_cast<unsigned char>(pair[0])];
            e[0] = '\\';
            e[1] = pair[1];
            e[2] = e[3] = e[4] = e[5] = 0;
            e[7] = 2;
        }
    }
};
constexpr EscapeTable kEscapes;

// Writes the escape of c at out, which has 8 bytes of room; returns its
// length, 0 when c needs none (the bytes written then are scratch).
inline std::size_t put_escape(unsigned char c, char* out) {
    const char* e = kEscapes.entry[c];
    std::memcpy(out, e, 8);
    return static_cast<std::size_t>(e[7]);
}

#if defined(__SSE2__)
// Bit i is set when byte i of the 16 needs escaping.
inline unsigned special_mask(__m128i v) {
    const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(ctrl, _mm_or_si128(quote, backslash))));
}

// Copies the last 1..15 bytes of a text to `out` (which has 16 bytes of room)
// and returns which of them need escaping, bit i for byte i. Nothing is read
// past the text, and the mask is built in registers: a vector load of bytes
// just stored piece by piece would wait for those stores to complete, which
// made this tail the slowest step of short strings.
inline unsigned copy_tail(const char* p, std::size_t n, char* out) {
    if (n >= 8) {
        std::uint64_t head;
        std::uint64_t last;
        std::memcpy(&head, p, 8);
        std::memcpy(&last, p + n - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + n - 8, &last, 8);
        const unsigned m = special_mask(
            _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(head)));
        return (m & 0xffu) | ((m >> 8) << (n - 8));
    }
    if (n >= 4) {
        std::uint32_t head;
        std::uint32_t last;
        std::memcpy(&head, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + n - 4, &last, 4);
        const unsigned m =
            special_mask(_mm_set_epi32(0, 0, static_cast<int>(last), static_cast<int>(head)));
        return (m & 0xfu) | (((m >> 4) & 0xfu) << (n - 4));
    }
    unsigned m = 0;
    for (const std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
        out[i] = p[i];
        if (needs_escape(static_cast<unsigned char>(p[i]))) m |= 1u << i;
    }
    return m;
}
#endif

}  // namespace

void reserve_buffer(std::string& out, std::size_t bytes) {
    if (bytes <= out.capacity()) return;
    out.reserve(bytes);
    if (bytes >= kHugeBuffer) engine::advise_huge_pages(out.data(), out.capacity());
}

namespace {

// Up to this many bytes a digest is hashed where it is written.
constexpr std::size_t kInlineDigest = std::size_t{512} << 10;
// Pieces handed to the hashing thread: large enough that handing one over
// costs nothing measurable. Writer and hasher run at about the same speed, so
// on a busy machine, where either may lose its core for a time slice of a few
// milliseconds, the other goes on only while pieces are queued or free: a
// few megabytes of them keep both running. Pieces are made as they are first
// needed, so a digest just past the inline size makes only a few.
constexpr std::size_t kDigestPiece = std::size_t{256} << 10;
constexpr std::size_t kDigestPieces = 16;

}  // namespace

// The caller fills one piece while the thread hashes the others, in order, and
// hands each back once hashed. The caller touches the hash only once the thread
// has settled.
struct Sha256Sink::Pipeline {
    explicit Pipeline(Sha256& hash) : hash(hash) { fill.reserve(kDigestPiece); }

    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), kDigestPiece - fill.size());
            fill.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (fill.size() == kDigestPiece) hand_over();
        }
    }

    // Waits while every other piece is queued or being hashed: with the one
    // being filled, at most kDigestPieces exist, and one of them is spare here.
    void hand_over() {
        behind.push([this, piece = std::move(fill)]() mutable {
            hash.update(piece);
            piece.clear();
            std::lock_guard lock(spare_mutex);
            spare.push_back(std::move(piece));
        });
        {
            std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                fill = std::move(spare.back());
                spare.pop_back();
                return;
            }
        }
        fill = std::string();
        fill.reserve(kDigestPiece);
    }

    // Hashes everything given so far; the thread is idle afterwards.
    void settle() {
        behind.settle();
        hash.update(fill);
        fill.clear();
    }

    Sha256& hash;
    std::string fill;
    std::mutex spare_mutex;
    std::vector<std::string> spare;
    // Last: its thread ends before the pieces it hands back go.
    HashBehind behind{kDigestPieces - 1};
};

Sha256Sink::Sha256Sink() = default;
Sha256Sink::~Sha256Sink() = default;

std::expected<void, std::string> Sha256Sink::consume(std::string_view bytes) {
    if (!pipeline_) {
        if (inline_bytes_ + bytes.size() <= kInlineDigest) {
            inline_bytes_ += bytes.size();
            hash_.update(bytes);
            return {};
        }
        try {
            pipeline_ = std::make_unique<Pipeline>(hash_);
        } catch (const std::system_error&) {
            // No thread to be had now: hash here, and try again later.
            inline_bytes_ = 0;
            hash_.update(bytes);
            return {};
        }
    }
    pipeline_->append(bytes);
    return {};
}

void Sha256Sink::settle() {
    if (pipeline_) pipeline_->settle();
}

Sha256& Sha256Sink::state() {
    settle();
    return hash_;
}

Sha256Digest Sha256Sink::peek() {
    settle();
    return hash_.peek();
}

Sha256Digest Sha256Sink::finish() {
    settle();
    return hash_.finish();
}

Writer::Writer(std::string& out, Indent indent)
    : out_(&out), indent_(indent == Indent::two_spaces) {
    // Start with no spare room; the first write grows the string.
    cur_ = out.data() + out.size();
    end_ = cur_;
}

Writer::Writer(Sink& sink) : sink_(&sink), stage_(new char[kStageSize]) {
    cur_ = stage_.get();
    end_ = cur_ + kStageSize;
}

Writer::~Writer() {
    (void)flush();
}

void Writer::make_room(std::size_t n) {
    if (out_ != nullptr) {
        const std::size_t used = static_cast<std::size_t>(cur_ - out_->data());
        std::size_t want = std::max({used + n, out_->size() * 2, std::size_t{256}});
        // Doubling stops at the room already reserved: a buffer reserved for the whole
        // answer must not move (a copy of everything written, into fresh memory) while
        // what is asked still fits.
        if (want > out_->capacity() && used + n <= out_->capacity()) want = out_->capacity();
        // The new tail is overwritten before it is committed; zero-filling it
        // would only touch the memory twice.
        const auto uninitialized = [](char*, std::size_t size) { return size; };
        if (want > out_->capacity() && relocate_hook_ != nullptr) relocate_hook_(relocate_context_);
        if (want > out_->capacity() && want >= kHugeBuffer) {
            // Advise the new block before anything touches it, the copy of
            // what is already written included.
            std::string next;
            next.resize_and_overwrite(want, uninitialized);
            engine::advise_huge_pages(next.data(), next.size());
            std::memcpy(next.data(), out_->data(), used);
            out_->swap(next);
        } else {
            out_->resize_and_overwrite(want, uninitialized);
        }
        cur_ = out_->data() + used;
        end_ = out_->data() + out_->size();
        return;
    }
    drain();
    // Only fixed-size pieces come through here; they always fit the stage.
}

void Writer::write_slow(const char* data, std::size_t n) {
    if (out_ != nullptr) {
        make_room(n);
        std::memcpy(cur_, data, n);
        cur_ += n;
        return;
    }
    drain();
    if (n >= kDirectRun) {
        if (!error_) {
            if (auto r = sink_->consume(std::string_view(data, n)); !r) error_ = r.error();
        }
        return;
    }
    std::memcpy(cur_, data, n);
    cur_ += n;
}

void Writer::drain() {
    const char* begin = stage_.get();
    if (cur_ != begin && !error_) {
        auto r = sink_->consume(std::string_view(begin, static_cast<std::size_t>(cur_ - begin)));
        if (!r) error_ = r.error();
    }
    cur_ = stage_.get();
}

std::expected<void, std::string> Writer::flush() {
    if (out_ != nullptr) {
        const std::size_t used = static_cast<std::size_t>(cur_ - out_->data());
        out_->resize(used);
        cur_ = out_->data() + used;
        end_ = cur_;
        return {};
    }
    drain();
    if (error_) return std::unexpected(*error_);
    return {};
}

void Writer::write_escaped(const char* p, const char* e) {
#if defined(__SSE2__)
    // 32 or 16 bytes at a time: store them all, then keep only those before
    // the first byte that needs escaping. Storing is cheaper than finding the
    // run first and copying it in a second pass. (A branch-free form of this
    // loop is slower: it chains each load to the previous block's result,
    // where the branch lets the processor run ahead on clean blocks.) The
    // write position lives in a local: kept in the member, every store of
    // text would force the compiler to reload it, since char stores may alias
    // anything.
    constexpr std::size_t kRoom = 32 + 8;
    char* out = cur_;
    char* limit = end_;
    while (p < e) {
        if (static_cast<std::size_t>(limit - out) < kRoom) {
            cur_ = out;
            make_room(kRoom);
            out = cur_;
            limit = end_;
        }
        const std::size_t left = static_cast<std::size_t>(e - p);
        unsigned mask;
        std::size_t take;
        if (left >= 32) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
            mask = special_mask(lo) | (special_mask(hi) << 16);
            take = 32;
        } else if (left >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            mask = special_mask(v);
            take = 16;
        } else {
            mask = copy_tail(p, left, out);
            take = left;
        }
        if (mask == 0) {
            out += take;
            p += take;
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(__builtin_ctz(mask));
        out += k;
        p += k;
        out += put_escape(static_cast<unsigned char>(*p), out);
        ++p;
    }
    cur_ = out;
#else
    while (p < e) {
        const char* run = p;
        while (p < e && !needs_escape(static_cast<unsigned char>(*p))) ++p;
        if (p != run) write(run, static_cast<std::size_t>(p - run));
        if (p == e) break;
        ensure(8);
        cur_ += put_escape(static_cast<unsigned char>(*p), cur_);
        ++p;
    }
#endif
}

void Writer::open_line() {
    if (after_key_) {
        after_key_ = false;
    } else if (depth_ > 0) {
        line_break(depth_);
    }
}

void Writer::close_line() {
    if (need_comma_) line_break(depth_ - 1);
}

void Writer::open_general(char bracket) {
    separator();
    put(bracket);
    need_comma_ = false;
    ++depth_;
}

void Writer::key_general(std::string_view name) {
    if (indent_) {
        key_text(name);
        return;
    }
    ensure(2);
    if (need_comma_) *cur_++ = ',';
    *cur_++ = '"';
    write(name.data(), name.size());
    ensure(2);
    *cur_++ = '"';
    *cur_++ = ':';
    need_comma_ = false;
}

void Writer::literal_general(std::string_view text) {
    separator();
    write(text.data(), text.size());
    need_comma_ = depth_ > 0;
}

void Writer::line_break(int level) {
    const std::size_t n = 1 + 2 * static_cast<std::size_t>(level);
    ensure(n);
    *cur_ = '\n';
    std::memset(cur_ + 1, ' ', n - 1);
    cur_ += n;
}

void Writer::string(std::string_view text) {
    if (indent_) [[unlikely]] {
        separator();
        put('"');
    } else {
        // The compact form is the one answers and digests take, string by
        // string: one room check covers the separator and the opening quote.
        char* o = start_value(1);
        *o = '"';
        cur_ = o + 1;
    }
    write_escaped(text.data(), text.data() + text.size());
    put('"');
    need_comma_ = depth_ > 0;
}

void Writer::key_text(std::string_view name) {
    separator();
    put('"');
    write_escaped(name.data(), name.data() + name.size());
    ensure(3);
    *cur_++ = '"';
    *cur_++ = ':';
    if (indent_) {
        *cur_++ = ' ';
        after_key_ = true;
    }
    need_comma_ = false;
}

void Writer::integer(std::int64_t value) {
    constexpr std::size_t kDigits = 20;  // the longest 64-bit integer, sign included
    char* o = start_number(kDigits);
    cur_ = std::to_chars(o, o + kDigits, value).ptr;
    need_comma_ = depth_ > 0;
}

void Writer::unsigned_integer(std::uint64_t value) {
    constexpr std::size_t kDigits = 20;  // the longest 64-bit integer, sign included
    char* o = start_number(kDigits);
    cur_ = std::to_chars(o, o + kDigits, value).ptr;
    need_comma_ = depth_ > 0;
}

void Writer::floating(double value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    // The shortest round-trip digits come from to_chars in scientific form
    // ("d.ddde+XX"); they are then laid out in the fixed or exponent form.
    char sci[32];
    const char* sci_end =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[20];
    int n = 0;
    for (; p < sci_end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), sci_end, exponent);
    // Digits d1..dn stand for 0.d1..dn * 10^point.
    const int point = exponent + 1;

    separator();
    ensure(32);
    char* o = cur_;
    if (negative) *o++ = '-';
    if (n <= point && point <= 16) {
        o = std::copy(digits, digits + n, o);
        o = std::fill_n(o, point - n, '0');
        *o++ = '.';
        *o++ = '0';
    } else if (0 < point && point <= 16) {
        o = std::copy(digits, digits + point, o);
        *o++ = '.';
        o = std::copy(digits + point, digits + n, o);
    } else if (-5 < point && point <= 0) {
        *o++ = '0';
        *o++ = '.';
        o = std::fill_n(o, -point, '0');
        o = std::copy(digits, digits + n, o);
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            o = std::copy(digits + 1, digits + n, o);
        }
        *o++ = 'e';
        o = std::to_chars(o, o + 8, exponent).ptr;
    }
    cur_ = o;
    need_comma_ = depth_ > 0;
}

}  // namespace util::json
