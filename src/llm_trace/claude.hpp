#pragma once

// The history trace of one Claude Code session file. Besides the conversation records
// (user, assistant, attachment, system) Claude Code writes three records that describe
// the requests it really sent: "api-request" (model, shape and input list: a kept prefix
// of a base request's input plus new items), "api-request-blob" (one input message, stored
// once under its hash) and "api-request-shape" (system prompt and tool definitions, stored
// once under their hash). Everything is collected per session identity; at the end each
// session's requests, responses and turn messages are joined into calls, and what cannot
// be established is stated in each call's gaps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_trace/model.hpp"
#include "util/line_reader.hpp"

namespace llm_trace {
class HistoryReader;
}

namespace llm_trace::claude {

// Reads every record of `lines`; the error is the text of a failed read.
std::expected<Trace, std::string> parse_mode(util::LineReader& lines, bool review);

// The history trace of one session file and the calls recorded for it under `recordings`,
// from a single parse of the history: what parse_mode and native::claude::read_claude
// answer for it, one after the other. A plain file's lines convert on the data-parallel
// pool.
struct Read {
    std::expected<Trace, std::string> history;
    std::optional<Trace> recorded;
};
// Lines before `from_line` are left out.
Read read_with_recordings(HistoryReader& history,
                          const std::optional<std::filesystem::path>& recordings, bool review,
                          std::uint64_t from_line = 0);

// The evidence items of one message (at most 64 parts and one note for the rest), with the
// given scope; answers their indices.
std::vector<std::uint64_t> message_parts(Trace& trace, std::uint64_t line, std::string_view scope,
                                         Json message);

}  // namespace llm_trace::claude
