#include "agents/codex/rollout_lines.hpp"

#include <simdjson.h>
#include <unistd.h>

#include <cerrno>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <system_error>

#include "history/sandbox.hpp"

namespace agents::codex {

namespace {

// Lines up to this length are first looked at byte by byte (see line_bytes); longer ones go
// to the full UTF-8 check at once, which is faster per byte and then costs little more than
// its call.
constexpr std::size_t kAsciiFirst = 4096;

struct LineBytes {
    bool ascii = false;  // every byte below 0x80, and so the text valid UTF-8
    bool plain = false;  // no backslash and no byte below 0x20
};

// What one pass over a short line says of its bytes: most short lines are ASCII, which costs
// less to see than the full check's call, and the listing's reader of short lines needs to
// know they hold no escape; one walk answers both.
LineBytes line_bytes(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control = _mm_set1_epi8(static_cast<char>(0xE0));
        __m128i high = _mm_setzero_si128();
        __m128i stops = _mm_setzero_si128();
        const auto look = [&](const unsigned char* at) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            high = _mm_or_si128(high, bytes);
            stops = _mm_or_si128(stops, _mm_cmpeq_epi8(bytes, backslash));
            stops = _mm_or_si128(
                stops, _mm_cmpeq_epi8(_mm_and_si128(bytes, control), _mm_setzero_si128()));
        };
        std::size_t i = 0;
        for (; n - i >= 16; i += 16) look(p + i);
        // The last bytes are looked at in the block that ends with the line: a byte seen
        // twice answers the same.
        if (i < n) look(p + n - 16);
        return LineBytes{_mm_movemask_epi8(high) == 0, _mm_movemask_epi8(stops) == 0};
    }
#endif
    unsigned char seen = 0;
    bool plain = true;
    for (std::size_t i = 0; i < n; ++i) {
        seen |= p[i];
        plain = plain && p[i] != '\\' && p[i] >= 0x20;
    }
    return LineBytes{seen < 0x80, plain};
}

}  // namespace

std::expected<std::size_t, std::string> RolloutLines::Placed::read(char* dst, std::size_t n) {
    auto got = owner_.zstd_->read(dst, n);
    const auto& place = owner_.zstd_->place();
    if (place &&
        (owner_.places_.empty() ? *place != owner_.base_ : *place != owner_.places_.back()))
        owner_.places_.push_back(*place);
    return got;
}

namespace {

// How far apart the states of a followed digest are kept: what prefix_at() reads again at most.
constexpr std::uint64_t kPrefixStateGap = std::uint64_t{1} << 20;

}  // namespace

std::expected<std::size_t, std::string> RolloutLines::Hashed::read(char* dst, std::size_t n) {
    auto got = owner_.file_.read(dst, n);
    if (got && owner_.prefix_) {
        util::PrefixDigest& prefix = *owner_.prefix_;
        prefix.take(dst, *got);
        if (prefix.offset() >= owner_.prefix_states_.back().offset() + kPrefixStateGap)
            owner_.prefix_states_.push_back(prefix);
    }
    return got;
}

void RolloutLines::follow_prefix(util::PrefixDigest start) {
    if (zstd_) return;
    prefix_states_.assign(1, start);
    prefix_ = std::move(start);
}

std::optional<util::PrefixDigest> RolloutLines::prefix_at(std::uint64_t offset) const {
    if (!prefix_ || offset > prefix_->offset()) return std::nullopt;
    const util::PrefixDigest* from = nullptr;
    for (const util::PrefixDigest& state : prefix_states_)
        if (state.offset() <= offset) from = &state;
    if (from == nullptr) return std::nullopt;
    util::PrefixDigest out = *from;
    if (!out.extend(fd_.get(), offset)) return std::nullopt;
    return out;
}

RolloutLines::RolloutLines(util::UniqueFd fd, std::unique_ptr<util::ZstdSource> zstd,
                           const Place& base)
    : fd_(std::move(fd)),
      file_(fd_.get()),
      zstd_(std::move(zstd)),
      // Most callers want a few lines only: the smallest buffer, grown for a long line.
      lines_(
          zstd_ ? static_cast<util::ByteSource&>(placed_) : static_cast<util::ByteSource&>(hashed_),
          0),
      base_(base),
      start_(base.decoded),
      whole_(base.decoded) {
    // Every caller reads a few fields of each line.
    lines_.scan_window();
}

std::optional<RolloutLines::Place> RolloutLines::passed(std::uint64_t decoded) {
    if (!zstd_) return Place{.offset = decoded, .decoded = decoded, .lines = 0};
    std::optional<Place> last;
    std::size_t used = 0;
    while (used < places_.size() && places_[used].decoded <= decoded) last = places_[used++];
    places_.erase(places_.begin(), places_.begin() + static_cast<std::ptrdiff_t>(used));
    return last;
}

std::expected<std::unique_ptr<RolloutLines>, std::string> RolloutLines::open(
    const std::filesystem::path& path, const std::optional<Place>& at) {
    const auto found = storage::rollout_path(path);
    if (!found) return std::unexpected(std::string(storage::kRolloutNotFound));
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(*found, ec);
    if (ec) return std::unexpected(ec.message());
    auto fd = history::open_approved(canonical);
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::unique_ptr<util::ZstdSource> zstd;
    // The name that was found decides, as for every other rollout read.
    if (storage::is_compressed(*found)) {
        auto source =
            at ? util::ZstdSource::resume(fd->get(), *at) : util::ZstdSource::open(fd->get());
        if (!source) return std::unexpected(std::move(source.error()));
        zstd = std::move(*source);
    } else if (at && ::lseek(fd->get(), static_cast<off_t>(at->offset), SEEK_SET) !=
                         static_cast<off_t>(at->offset)) {
        return std::unexpected(util::os_error_text(errno));
    }
    return std::unique_ptr<RolloutLines>(
        new RolloutLines(std::move(*fd), std::move(zstd), at.value_or(Place{})));
}

std::optional<storage::RolloutLine> RolloutLines::next() {
    std::string_view text;
    // Empty lines (an over-long line among them) are passed over, their numbers kept.
    do {
        start_ = whole_;
        auto line = lines_.next();
        if (!line) return std::nullopt;
        fed_ = lines_.fed();
        if (fed_) whole_ = base_.decoded + lines_.offset();
        text = *line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    } while (text.empty());
    storage::RolloutLine line{text, lines_.line_number()};
    if (text.size() <= kAsciiFirst) {
        const LineBytes bytes = line_bytes(text);
        line.plain =
            bytes.plain ? storage::RolloutLine::Plain::yes : storage::RolloutLine::Plain::no;
        if (bytes.ascii) return line;
    }
    line.valid_utf8 = simdjson::validate_utf8(text.data(), text.size());
    return line;
}

}  // namespace agents::codex
