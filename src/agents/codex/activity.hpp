#pragma once

// When a Codex thread last had conversation: the time of the last user or assistant message
// of a rollout, found by reading the file from its end, cached per file by modification
// time and size. The session listing orders threads by it, not by file times, because the
// Codex CLI keeps appending bookkeeping records (token counts, turn contexts) long after
// the last message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "agents/codex/fp_cache.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"

namespace agents::codex {

// The window of the backward read: a recent message near the end of a large rollout costs
// one or two reads of this size.
inline constexpr std::size_t kActivityWindow = 65'536;

// The time in ms of one rollout line (without its line feed) when it is a user or agent
// message event: its "timestamp", else its payload's "completed_at_ms"; absent for any
// other line, one that is not well-formed, or one without a usable time.
std::optional<std::uint64_t> conversation_line_timestamp(std::string_view line);

// The last conversation time of one rollout segment, cached per path and stamp. Falls back
// to the segment's first-line timestamp, then to its modification time; never fails.
std::uint64_t activity_timestamp(const std::filesystem::path& path, std::uint64_t mtime_ms,
                                 std::uint64_t size, const Meta& meta);

// The uncached scan behind activity_timestamp: absent when the file has no conversation
// line with a time (or cannot be read).
std::optional<std::uint64_t> scan_activity(const std::filesystem::path& path);

// The last activity of a thread over its ordered segments: compressed segments are never
// scanned (the database's update time when known and not 0, else the file time).
std::uint64_t thread_activity(std::span<const RolloutSegment> segments,
                              const storage::ThreadRecord* row);

SharedFpCache<std::optional<std::uint64_t>>& activity_time_cache();

}  // namespace agents::codex
