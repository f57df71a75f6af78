#pragma once

// The model calls of one Claude Code session file grouped into turns, for the usage and
// review statistics: one turn per "user" record (a reply without a prompt before it gets a
// turn of its own), one call per assistant message, priced by the reader, plus the
// session duration that the file's "cost-state" records carry.
//
// Claude Code writes one streamed reply as several "assistant" lines that repeat the
// message identifier, each with part of the content and a usage snapshot; those lines are
// merged into one call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/source.hpp"
#include "usage/types.hpp"

namespace agents::claude {

// The turns in file order and the last recorded total duration in milliseconds.
using TurnsWithDuration = std::pair<std::vector<usage::types::Turn>, std::optional<std::uint64_t>>;

// Reads `path` as it is named; the caller has checked it. Errors: "Cannot open Claude
// history: {}" and "Cannot read Claude history: {}"; no partial result is ever returned.
// A line that is not valid UTF-8 is read with its ill-formed sequences replaced by U+FFFD,
// as the transcript reader does.
Result<TurnsWithDuration> read_turns_with_duration(const std::filesystem::path& path);

// Checks `path` against the Claude history root, then reads the file it approves. The
// turns' session id and the calls' source lines name the path as given.
Result<std::vector<usage::types::Turn>> read_turns(std::string_view path);

}  // namespace agents::claude
