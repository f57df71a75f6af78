#pragma once

// Claude Code's native recordings: with raw API body logging on, every model request
// leaves a request file and usually a response file in the recording directory, listed in
// its "index.jsonl". read_claude turns each recorded request that belongs to an accepted
// assistant record of the session's history into a call: the request body becomes its
// evidence, the recorded response (or the history record) its response, and background
// items of the history (skill instructions, typed attachments) join the evidence when the
// recorded request shows they were really sent.

#include <filesystem>
#include <optional>

#include "llm_trace/model.hpp"
#include "util/line_reader.hpp"

namespace llm_trace::native::claude {

// The calls recorded for the session whose history `history` reads (consumed); nothing
// when none was found. Never an error: damaged or misplaced recordings are skipped.
std::optional<Trace> read_claude(const std::filesystem::path& root, util::LineReader& history,
                                 bool review);

}  // namespace llm_trace::native::claude
