#include "util/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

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

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The escape sequence of one byte that needs_escape() accepts; returns its length.
std::size_t escape_sequence(unsigned char c, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
        case '"': out[1] = '"'; return 2;
        case '\\': out[1] = '\\'; return 2;
        case 0x08: out[1] = 'b'; return 2;
        case 0x09: out[1] = 't'; return 2;
        case 0x0a: out[1] = 'n'; return 2;
        case 0x0c: out[1] = 'f'; return 2;
        case 0x0d: out[1] = 'r'; return 2;
        default:
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = hex[c >> 4];
            out[5] = hex[c & 0x0f];
            return 6;
    }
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
#endif

}  // namespace

Writer::Writer(std::string& out) : out_(&out) {
    // Start with no spare room; the first write grows the string.
    cur_ = out.data() + out.size();
    end_ = cur_;
}

Writer::Writer(Sink& sink) : sink_(&sink), stage_(new char[kStageSize]) {
    cur_ = stage_.get();
    end_ = cur_ + kStageSize;
}

Writer::~Writer() { (void)flush(); }

void Writer::make_room(std::size_t n) {
    if (out_ != nullptr) {
        const std::size_t used = static_cast<std::size_t>(cur_ - out_->data());
        const std::size_t want = std::max({used + n, out_->size() * 2, std::size_t{256}});
        // The new tail is overwritten before it is committed; zero-filling it
        // would only touch the memory twice.
        out_->resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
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
    // Copy 16 bytes at a time while looking for the next byte to escape; the
    // copy is cheaper than a second pass over a run.
    while (e - p >= 16) {
        ensure(16);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cur_), v);
        const unsigned mask = special_mask(v);
        if (mask == 0) {
            cur_ += 16;
            p += 16;
            continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        cur_ += k;
        p += k;
        ensure(6);
        cur_ += escape_sequence(static_cast<unsigned char>(*p), cur_);
        ++p;
    }
#endif
    while (p < e) {
        const char* run = p;
        while (p < e && !needs_escape(static_cast<unsigned char>(*p))) ++p;
        if (p != run) write(run, static_cast<std::size_t>(p - run));
        if (p == e) break;
        ensure(6);
        cur_ += escape_sequence(static_cast<unsigned char>(*p), cur_);
        ++p;
    }
}

void Writer::string(std::string_view text) {
    separator();
    put('"');
    write_escaped(text.data(), text.data() + text.size());
    put('"');
    need_comma_ = depth_ > 0;
}

void Writer::key_text(std::string_view name) {
    separator();
    put('"');
    write_escaped(name.data(), name.data() + name.size());
    ensure(2);
    *cur_++ = '"';
    *cur_++ = ':';
    need_comma_ = false;
}

void Writer::integer(std::int64_t value) {
    separator();
    ensure(20);
    cur_ = std::to_chars(cur_, end_, value).ptr;
    need_comma_ = depth_ > 0;
}

void Writer::unsigned_integer(std::uint64_t value) {
    separator();
    ensure(20);
    cur_ = std::to_chars(cur_, end_, value).ptr;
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
    const char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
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
