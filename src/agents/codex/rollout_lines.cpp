#include "agents/codex/rollout_lines.hpp"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <system_error>

#include "history/sandbox.hpp"

namespace agents::codex {

namespace {

// Lines up to this length are first looked at for bytes past ASCII; longer ones go to the
// full check at once, which is faster per byte and then costs little more than its call.
constexpr std::size_t kAsciiFirst = 4096;

// Whether every byte of `text` is ASCII, and so the text valid UTF-8: most short lines are,
// and this costs less than the full check's call.
bool all_ascii(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__SSE2__)
    __m128i high = _mm_setzero_si128();
    for (; end - p >= 16; p += 16)
        high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (_mm_movemask_epi8(high) != 0) return false;
#endif
    unsigned char seen = 0;
    for (; p < end; ++p) seen |= static_cast<unsigned char>(*p);
    return seen < 0x80;
}

}  // namespace

RolloutLines::RolloutLines(util::UniqueFd fd, std::unique_ptr<util::ZstdSource> zstd)
    : fd_(std::move(fd)),
      file_(fd_.get()),
      zstd_(std::move(zstd)),
      // Most callers want a few lines only: the smallest buffer, grown for a long line.
      lines_(zstd_ ? static_cast<util::ByteSource&>(*zstd_) : static_cast<util::ByteSource&>(file_),
             0) {
    // Every caller reads a few fields of each line.
    lines_.scan_window();
}

std::expected<std::unique_ptr<RolloutLines>, std::string> RolloutLines::open(
    const std::filesystem::path& path) {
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
        auto source = util::ZstdSource::open(fd->get());
        if (!source) return std::unexpected(std::move(source.error()));
        zstd = std::move(*source);
    }
    return std::unique_ptr<RolloutLines>(new RolloutLines(std::move(*fd), std::move(zstd)));
}

std::optional<storage::RolloutLine> RolloutLines::next() {
    std::string_view text;
    // Empty lines (an over-long line among them) are passed over, their numbers kept.
    do {
        auto line = lines_.next();
        if (!line) return std::nullopt;
        text = *line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    } while (text.empty());
    return storage::RolloutLine{text, lines_.line_number(),
                                (text.size() <= kAsciiFirst && all_ascii(text)) ||
                                    simdjson::validate_utf8(text.data(), text.size())};
}

}  // namespace agents::codex
