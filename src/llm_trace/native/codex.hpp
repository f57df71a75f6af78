#pragma once

// Codex trace bundles: directories "trace-…" under the Codex recording root, each with a
// "manifest.json", an event log "trace.jsonl" and the request and response payloads
// (codex_payload.hpp). Every recorded inference of a thread becomes a call with its
// request's evidence, the model's response and each chosen tool's outcome.
//
// Bundles are untrusted: only real directories count (a link never does), every file is
// opened through bounded_file, events of other threads or rollouts are ignored, and
// anything missing or damaged yields nothing for that piece, never an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session_budget.hpp"
#include "llm_trace/model.hpp"
#include "llm_trace/native/codex_tools.hpp"
#include "util/line_reader.hpp"

namespace llm_trace::native::codex {

// What the rollout tells the bundle reader about its thread.
struct History {
    std::string thread_id;
    std::optional<std::string> parent_thread_id;
    Contexts contexts;
    // The read of the session was cut before the rollout's end: the contexts of later
    // messages are missing.
    bool cut = false;
};

// Reads the rollout once more; nothing when its first "session_meta" names no thread. The
// contexts it keeps are charged to `account` when given (engine/session_budget.hpp), and
// reading stops once that is cut.
std::optional<History> codex_identity(util::LineReader& rollout,
                                      engine::SessionBudget::Read* account = nullptr);

// The recorded calls of `thread_id`, or nothing when none was found. What they hold is
// charged to `account` when given (engine/session_budget.hpp): past its part of the budget
// no more records are read and the trace is partial. A request payload that several records
// name is read once.
std::optional<Trace> read_codex(const std::filesystem::path& root, std::string_view thread_id,
                                const std::optional<std::string>& parent_thread_id,
                                const Contexts& contexts, bool review,
                                engine::SessionBudget::Read* account = nullptr);

// The event log of a bundle, read through an 8 KiB buffer and at most 67,108,865 bytes.
class EventLog {
  public:
    explicit EventLog(int fd);
    util::LineReader& lines() { return lines_; }

  private:
    class Capped final : public util::ByteSource {
      public:
        explicit Capped(int fd);
        std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override;

      private:
        util::FdSource file_;
        std::uint64_t left_;
    };
    Capped source_;
    util::LineReader lines_;
};

}  // namespace llm_trace::native::codex
