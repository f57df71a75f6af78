#pragma once

// Reading one session into a trace (read_mode), and the small services the history
// readers share: the history file reader, the enumeration of JSONL records with their
// line numbers, the 8 KiB evidence preview and the compaction summary.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm_trace/model.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"
#include "util/line_reader.hpp"

namespace llm_trace {

inline constexpr std::string_view kChangedWhileReading =
    "Session history changed while reading LLM requests";
inline constexpr std::string_view kPreviewCut = "…（预览已截断）";
inline constexpr std::size_t kContextPreviewBytes = 8192;

// The lines of one history file (plain, or zstd-compressed for a ".zst" name).
class HistoryReader {
  public:
    HistoryReader(util::UniqueFd fd, std::unique_ptr<util::ByteSource> decoder,
                  std::uint64_t size_hint);
    util::LineReader& lines() { return *lines_; }
    // The file itself, for a reader of its own; only while lines() has read nothing.
    int fd() const { return fd_.get(); }
    bool compressed() const { return decoder_ != nullptr; }
    std::uint64_t size_hint() const { return size_hint_; }

  private:
    util::UniqueFd fd_;
    std::uint64_t size_hint_ = 0;
    std::unique_ptr<util::ByteSource> decoder_;
    std::unique_ptr<util::LineReader> lines_;
};

// Opens an approved session file (no link followed); the error is the system's text.
std::expected<HistoryReader, std::string> history_reader(const std::filesystem::path& approved);

// One parsed record: its 1-based line number and its value, which lives until the next
// record is read.
struct Record {
    std::uint64_t line = 0;
    Json value;
};

// The records of a JSONL stream in file order. Every line counts for the numbering; a
// line that is no JSON value is skipped. After next() answers nothing, error() tells a
// read failure from the end of the stream.
class Records {
  public:
    explicit Records(util::LineReader& lines) : lines_(lines) {}
    // Records before line `from` are left out, but for those `keep` answers true for (the
    // few a later record needs, such as a session's opening); `keep` sees each of them in
    // turn, and may note what the part read later needs to know of them.
    void start_at(std::uint64_t from, std::function<bool(Json value)> keep) {
        from_ = from;
        keep_ = std::move(keep);
    }
    std::optional<Record> next();
    std::optional<std::string> error() const;

  private:
    util::LineReader& lines_;
    util::json::Parser parser_;
    std::uint64_t from_ = 0;
    std::function<bool(Json value)> keep_;
};

// The first 8,192 bytes of a value's text (a string's own text, any other value indented
// by two spaces), ill-formed bytes of the cut as U+FFFD, and "…（预览已截断）" when cut.
std::string context_preview(Json value);
std::string context_preview_text(std::string_view text);

// A compaction summary of a text: nothing when it is blank, else the line and the
// preview of the trimmed text.
std::optional<Summary> summary(std::uint64_t line, std::string_view text);

// The trace of one session file of `agent` (or, for Codex, a "codex://" thread). A session
// too large to trace whole is traced from where the session reader shows its newest part.
std::expected<Trace, std::string> read_mode(std::string_view agent, std::string_view path,
                                            bool review);

// The text a read of the session is expected to go through, for the part of the session
// budget it reserves (engine/session_budget.hpp): the approved file's, eight times its size
// when compressed; 0 for a session named by its id alone or a path that is not approved.
std::uint64_t expected_text(std::string_view agent, std::string_view path);

// Tests only: runs between the parse and the check that the file did not change.
void set_after_parse_hook(void (*hook)());

}  // namespace llm_trace
