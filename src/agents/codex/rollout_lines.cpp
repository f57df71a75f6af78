#include "agents/codex/rollout_lines.hpp"

#include <simdjson.h>

#include <system_error>

#include "history/sandbox.hpp"

namespace agents::codex {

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
                                simdjson::validate_utf8(text.data(), text.size())};
}

}  // namespace agents::codex
