#pragma once

// The turns and model calls of a Codex thread for the usage statistics and the session
// usage summary: one turn per user prompt, one call record per model request with its
// token usage, cost, model and tools, plus the thread's MCP tool invocations and the total
// duration of its turns. Every request is counted once, however often the rollouts report
// it: in a usage record and its event, in repeated events, in later segments or in a fork
// that replays earlier history (usage.hpp).
//
// Each segment is read once, front to back, through the shared line reader (zstd streams
// included); files are opened without following links. Lines are parsed in bounded batches
// on the data-parallel pool and taken in file order twice at once: by the tool statistics on
// the calling thread and, one batch behind, by the turns and their usage on the pool. The
// frequent lines are read straight from the parser, the others keep only the members the
// reader looks at as JSON. Nothing is written. Any thread may call; each call owns everything it
// touches.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"
#include "agents/codex/usage.hpp"
#include "usage/types.hpp"
#include "util/flat_string_map.hpp"

namespace agents::codex {

inline constexpr std::string_view kCannotOpenHistory = "Cannot open Codex history: ";
inline constexpr std::string_view kCannotDecodeHistory = "Cannot decode Codex history: ";
inline constexpr std::string_view kCannotReadHistory = "Cannot read Codex history: ";

// Turn identity -> the turn's duration in milliseconds (the last report wins).
using TurnDurations = std::map<std::string, std::uint64_t, std::less<>>;

// All segments of one thread in reading order. `validate`: each segment must pass the
// history sandbox. `root`: the outermost ancestor thread the read counts for (the owner of
// replay keys); none for a session read on its own. `inherited`: what the thread's parent
// counted (lineage.hpp), left out as the parent's. An earlier rollout of another thread
// among the segments counts for that thread, not this one. The first segment that fails
// fails the whole read.
std::expected<::usage::types::HistoryStatistics, std::string> read_thread_stats(
    const std::vector<std::filesystem::path>& paths, bool validate,
    std::optional<std::string_view> root, const util::FlatStringSet* inherited = nullptr);

// The keys of the requests the segments count (request and replay keys, as hashes), read
// for `root` and keeping nothing else.
std::expected<util::FlatStringSet, std::string> counted_request_keys(
    const std::vector<std::filesystem::path>& paths, std::string_view root);

// One segment, with the thread's accounting state, duration map and recorded MCP calls.
// Errors: "Codex rollout not found", the sandbox's message, "Cannot open Codex history: {}",
// "Cannot decode Codex history: {}", "Cannot read Codex history: {}". A line that is not
// valid UTF-8 is read with U+FFFD in place of the ill-formed bytes.
std::expected<std::vector<::usage::types::Turn>, std::string> read_rollout_turns(
    const std::filesystem::path& path, bool validate, std::optional<std::string_view> root,
    usage::RolloutUsage& usage, TurnDurations& durations,
    std::vector<::usage::types::RecordedMcpCall>& recorded);

// A model call of a usage report: its counts normalised and priced under the payload's
// model (else `model`).
::usage::types::CallRecord codex_call(const usage::Counters& counters, const Json& payload,
                                      std::string_view model, std::optional<std::string> id);

// Files a call record into the current turn, starting a continuation of the turn (same
// prompt) when the record's local calendar date differs from the turn's.
void push_call(std::vector<::usage::types::Turn>& finished,
               std::optional<::usage::types::Turn>& current, std::string_view cwd,
               std::string_view thread_id, std::int64_t time_ms,
               ::usage::types::CallRecord&& record);

// Token totals of a thread's turns, summed counter by counter (saturating).
::usage::types::UsageSummary sum_usage(const std::vector<::usage::types::Turn>& turns);

// The turns of a session path as the Codex source's read_turns gives them: the sandbox's
// message for a path it refuses, none for a "codex://" thread (its database holds no
// usage), else the turns of every segment of the path's thread.
std::expected<std::vector<::usage::types::Turn>, std::string> session_turns(std::string_view path);

// The token totals of a session path (usage_summary of the Codex source): zeros for a
// "codex://" thread, read from nothing.
std::expected<::usage::types::UsageSummary, std::string> session_usage_summary(
    std::string_view path);

// The last line of the rollout `path` that repeats a request one of the thread's ancestors
// made (a fork that copied their lines ahead of its own), found as the statistics find such
// requests; nothing for a session that repeats none or cannot be read.
std::optional<std::uint64_t> last_inherited_line(std::string_view path);

namespace detail {

// Tests only: true reads each segment one line at a time on the calling thread; false (the
// default) parses batches of lines on the data-parallel pool while this thread takes them
// in order. Both give the same answers.
void read_turns_line_by_line(bool on);

}  // namespace detail

}  // namespace agents::codex
