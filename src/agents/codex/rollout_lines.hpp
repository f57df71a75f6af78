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
#include <vector>

#include "agents/codex/storage.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"
#include "util/prefix_digest.hpp"
#include "util/zstd_source.hpp"

namespace agents::codex {

class RolloutLines {
  public:
    // Where a line starts, from which a later reader of the file grown since may go on: the
    // file's bytes before it, the (decompressed) text's bytes and line feeds before it. In a
    // plain file every line start is one; in a compressed one only where a frame ended with
    // a whole line (util::ZstdSource::Place).
    using Place = util::ZstdSource::Place;

    // The rollout a name stands for (storage::rollout_path: the plain twin first), opened by
    // its canonical path. A line longer than util::kMaxLineBytes is handed out empty, and one
    // longer than util::kScanWholeLine cut to its first bytes (util::LineReader::scan_window):
    // every caller reads a few fields of each line. With `at`, a place an earlier reader of
    // the same file passed, the lines begin there; whether the file is still the one that
    // reader saw is the caller's to check (fd(), util::PrefixDigest).
    static std::expected<std::unique_ptr<RolloutLines>, std::string> open(
        const std::filesystem::path& path, const std::optional<Place>& at = std::nullopt);

    RolloutLines(const RolloutLines&) = delete;
    RolloutLines& operator=(const RolloutLines&) = delete;

    // The next line that is not empty (without line feed or a carriage return before it),
    // with its number among all lines, or nothing at the end or after an error.
    std::optional<storage::RolloutLine> next();
    bool failed() const { return lines_.failed(); }
    const std::string& error() const { return lines_.error(); }

    // The text's bytes before the line last handed out, and whether it ended with a line
    // feed (only the file's last line may not).
    std::uint64_t line_start() const { return start_; }
    bool line_fed() const { return fed_; }
    // The text's bytes before the first line not yet read whole: at the end of the file,
    // where a last line without a line feed starts.
    std::uint64_t whole() const { return whole_; }
    // The last place at or before `decoded` (a line start) not asked for before; the places
    // before it are let go of.
    std::optional<Place> passed(std::uint64_t decoded);

    bool compressed() const { return zstd_ != nullptr; }
    int fd() const { return fd_.get(); }

    // Of a plain file, before the first line is read: from here on the bytes the reader takes
    // in are added to `start`, the digest of the file's bytes before where the lines begin, so
    // that prefix_at() gives the digest of the bytes before a place without reading them all
    // again (only those since the last of the states kept a MiB apart). Does nothing for a
    // compressed file, whose compressed bytes the reader never sees.
    void follow_prefix(util::PrefixDigest start);
    // The digest of the file's bytes before `offset`, a place the reader has read past; none
    // when the reader follows none or the bytes cannot be read again.
    std::optional<util::PrefixDigest> prefix_at(std::uint64_t offset) const;

  private:
    // The plain file's bytes, added to the digest followed as they are read.
    class Hashed final : public util::ByteSource {
      public:
        explicit Hashed(RolloutLines& owner) : owner_(owner) {}
        std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override;

      private:
        RolloutLines& owner_;
    };

    // The decoder's bytes, noting each place it passes for passed().
    class Placed final : public util::ByteSource {
      public:
        explicit Placed(RolloutLines& owner) : owner_(owner) {}
        std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override;

      private:
        RolloutLines& owner_;
    };

    RolloutLines(util::UniqueFd fd, std::unique_ptr<util::ZstdSource> zstd, const Place& base);

    util::UniqueFd fd_;
    util::FdSource file_;
    std::unique_ptr<util::ZstdSource> zstd_;
    Placed placed_{*this};
    Hashed hashed_{*this};
    util::LineReader lines_;
    Place base_;
    std::uint64_t start_ = 0, whole_ = 0;
    bool fed_ = true;
    // The decoder's places not yet asked for, oldest first: one at most for each read, and
    // the reader reads only when its lines are used up, so a few at most.
    std::vector<Place> places_;
    // The digest followed, and its states a MiB of bytes apart or more, oldest first.
    std::optional<util::PrefixDigest> prefix_;
    std::vector<util::PrefixDigest> prefix_states_;
};

}  // namespace agents::codex
