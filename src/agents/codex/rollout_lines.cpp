#include "agents/codex/rollout_lines.hpp"

#include <simdjson.h>

#include <system_error>

#include "history/sandbox.hpp"

namespace agents::codex {

RolloutLines::RolloutLines(util::UniqueFd fd, std::unique_ptr<util::ZstdSource> zstd,
                           std::size_t max_line)
    : fd_(std::move(fd)),
      file_(fd_.get()),
      zstd_(std::move(zstd)),
      // Most callers want a few lines only: the smallest buffer, grown for a long line.
      lines_(zstd_ ? static_cast<util::ByteSource&>(*zstd_) : static_cast<util::ByteSource&>(file_),
             0, max_line) {}

std::expected<std::unique_ptr<RolloutLines>, std::string> RolloutLines::open(
    const std::filesystem::path& path, std::size_t max_line) {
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
    const std::size_t limit = zstd ? std::min(max_line, storage::kMaxCompressedLine) : max_line;
    return std::unique_ptr<RolloutLines>(new RolloutLines(std::move(*fd), std::move(zstd), limit));
}

std::optional<storage::RolloutLine> RolloutLines::next() {
    auto line = lines_.next();
    if (!line) return std::nullopt;
    std::string_view text = *line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return storage::RolloutLine{text, lines_.line_number(),
                                simdjson::validate_utf8(text.data(), text.size())};
}

}  // namespace agents::codex
