#pragma once

// The history trace of one Codex CLI rollout. A call is known by the response id that
// its records carry (per session); its evidence is the session's base instructions and
// the background its turn showed up to the call (codex_turns.hpp), its response the
// output recorded under that id, and its gaps what the rollout cannot show. The background
// and compaction events come from codex_context.hpp, over the same records.

#include <cstdint>
#include <expected>
#include <string>

#include "llm_trace/model.hpp"
#include "util/line_reader.hpp"

namespace llm_trace::codex {

// Reads every record of `lines`, from line `from_line` on (a session's opening records
// before it are still read); the error is the text of a failed read.
std::expected<Trace, std::string> parse_mode(util::LineReader& lines, bool review,
                                             std::uint64_t from_line = 0);

}  // namespace llm_trace::codex
