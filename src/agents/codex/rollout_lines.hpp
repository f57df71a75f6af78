#pragma once

// The lines of a rollout file opened by its canonical path without following any link, so
// that a link swapped in after the path was checked cannot redirect the read. Used by the
// readers of single lines and short prefixes (first lines, copied spawn calls); plain and
// ".jsonl.zst" files alike.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/codex/storage.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"
#include "util/zstd_source.hpp"

namespace agents::codex {

class RolloutLines {
  public:
    // The rollout a name stands for (storage::rollout_path: the plain twin first), opened by
    // its canonical path. A line longer than util::kMaxLineBytes is handed out empty, and one
    // longer than util::kScanWholeLine cut to its first bytes (util::LineReader::scan_window):
    // every caller reads a few fields of each line.
    static std::expected<std::unique_ptr<RolloutLines>, std::string> open(
        const std::filesystem::path& path);

    RolloutLines(const RolloutLines&) = delete;
    RolloutLines& operator=(const RolloutLines&) = delete;

    // The next line that is not empty (without line feed or a carriage return before it),
    // with its number among all lines, or nothing at the end or after an error.
    std::optional<storage::RolloutLine> next();
    bool failed() const { return lines_.failed(); }

  private:
    RolloutLines(util::UniqueFd fd, std::unique_ptr<util::ZstdSource> zstd);

    util::UniqueFd fd_;
    util::FdSource file_;
    std::unique_ptr<util::ZstdSource> zstd_;
    util::LineReader lines_;
};

}  // namespace agents::codex
