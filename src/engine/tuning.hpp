#pragma once

// Every number that sets the pace of the readers' parallel work, in one place. Each was
// measured on the readers it names (bench_codex_rollout, bench_codex_turns,
// bench_claude_read, bench_door_read); change one only with those benchmarks run before and
// after, interleaved.

#include <chrono>
#include <cstddef>

namespace engine::tuning {

// --- Waiting for a budget (engine/line_budget, engine/session_budget) ----------------------

// A read waiting for room looks at its request this often: a raised cancel flag wakes nobody.
inline constexpr std::chrono::milliseconds kCancelLook{20};

// --- Batches of lines (engine/ordered_lines) ----------------------------------------------

// A batch holds up to this many bytes of text or this many lines, whichever comes first, or
// one line larger than that. Large enough that handing a batch between stages costs nothing
// beside converting it; small enough that the batches in flight stay in the caches and the
// results they hold stay bounded however short the lines are.
inline constexpr std::size_t kBatchBytes = std::size_t{2} << 20;
inline constexpr std::size_t kBatchLines = 4096;
// Lines a task of the pool converts at once: fewer and the tasks cost more than the lines.
inline constexpr std::size_t kConvertGrain = 16;
// A batch's block that grew past this many bytes for one huge line is not kept.
inline constexpr std::size_t kKeptBatchBlock = 4 * kBatchBytes;

// How batches go through the stages: how many are in flight at once, how far ahead the
// taking stage asks for the results it takes next (results were written on other threads:
// util::prefetch_ahead), and whether the first batches start small.
struct Pace {
    std::size_t batches_in_flight;
    std::size_t take_ahead;
    // The first batch holds 1/16 of a full one and each next one twice the one before: the
    // last stage gets to work at once instead of waiting for full batches read and converted
    // into slots all new, and the slots' memory is first touched a little at a time.
    bool ramp_up;
};
inline constexpr std::size_t kRampSteps = 4;

// Two taking stages (the Codex turns): a batch in each of them, one being filled and the
// rest converting, so a slow batch in one stage does not hold the others back.
inline constexpr Pace kTwoTakes{.batches_in_flight = 6, .take_ahead = 5, .ramp_up = true};
// One taking stage building large records (the Codex rollout): one batch cut or filled,
// some converting, one taken. More in flight only hold more parsed lines at once.
inline constexpr Pace kOneTake{.batches_in_flight = 4, .take_ahead = 3, .ramp_up = false};

// --- Regions of a plain file (engine/line_regions) ----------------------------------------

// A file read whole in regions (the Claude reader): chunks of this size, as many in flight
// as keep the pool's workers busy, within these bounds.
inline constexpr std::size_t kWholeRegionBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMinRegionsInFlight = 4;
inline constexpr std::size_t kMaxRegionsInFlight = 8;
// A region's lines converted at once (engine/ordered_lines, read_lines_in_parallel): a region
// of real records holds a few thousand, and one of lines of a few bytes millions, each a
// result of some hundreds of bytes before it is known to give nothing.
inline constexpr std::size_t kRegionResults = 8192;
// The smallest chunk: a small file is read in one.
inline constexpr std::size_t kMinRegionBytes = 64 * 1024;
// A file read ahead of batches cut from it (the Codex rollout): a region is read in a
// fraction of the time its lines take to parse, so a few small ones ahead of the parsing
// keep every worker busy; larger or more of them only hold memory (8 regions of 4 MiB held
// some 40 MB more at the reader's peak).
inline constexpr std::size_t kAheadRegionBytes = std::size_t{1} << 20;
inline constexpr std::size_t kAheadRegionsInFlight = 4;

// --- Parsers ------------------------------------------------------------------------------

// A thread's parser (the Codex readers keep one on each thread of the pool) that grew past
// this for one long line gives its memory back at once: a parser costs some six times the
// line it last read, and parsers kept up to the line cap held hundreds of megabytes on every
// thread after a few lines near it. Real lines stay far below it.
inline constexpr std::size_t kKeptParserBytes = std::size_t{4} << 20;

// --- Memory (engine/memory) ---------------------------------------------------------------

// A list written front to back into fresh memory has its pages faulted in on the pool this
// far ahead of what was written.
inline constexpr std::size_t kPrefaultLead = std::size_t{8} << 20;
// A list faulted in whole on the pool goes in pieces of this size, one a task; a list
// smaller than two pieces is left to its writer.
inline constexpr std::size_t kPopulatePiece = std::size_t{2} << 20;
// Below this many records a list is freed where it stands: handing it to the pool would
// cost more than it saves.
inline constexpr std::size_t kParallelFreeMin = 4096;
// Records one task of the pool frees at once.
inline constexpr std::size_t kParallelFreeGrain = 512;

}  // namespace engine::tuning
