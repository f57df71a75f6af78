#pragma once

// The rollout files of the Codex home: every ".jsonl" and ".jsonl.zst" file below
// "sessions" and "archived_sessions", the facts of each file's first line (`Meta`, cached
// per path and fingerprint in the process-wide META_CACHE), the segments a thread is made
// of and the one order in which they are read, listed and counted.
//
// Segment paths are formed from the home exactly as the caller passed it; containment in
// the home is decided on canonical forms. Files are opened by their canonical path without
// following links. Nothing here reports an error: whatever cannot be read is skipped.
// Safe on any thread; only META_CACHE is shared, under its own mutex.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/fp_cache.hpp"

namespace agents::codex {

inline constexpr std::string_view kUnknownCwd = "(未知目录)";

// Where a rollout's history begins in another rollout: the first `end_byte_offset` bytes of
// the rollout `thread_id` names ("history_base" of a paginated fork's "session_meta").
struct HistoryBase {
    std::string thread_id;
    std::uint64_t end_byte_offset = 0;

    bool operator==(const HistoryBase&) const = default;
};

// The facts of a rollout's first line (a "session_meta" record), and the earlier rollout a
// "rollout_reference" right after it names.
struct Meta {
    std::string id;                           // the payload's "id", else empty
    std::string cwd{kUnknownCwd};             // the payload's "cwd", else "(未知目录)"
    std::optional<std::string> timestamp;     // as written
    std::optional<std::string> spawn_parent;  // a valid thread id only
    std::optional<std::string> parent;        // usage::parent_thread
    std::optional<HistoryBase> history_base;  // a valid thread id only
    // The "rollout_path" of a "rollout_reference" among the two lines after the first, when
    // it names the earlier rollout whole (no cut at a user message): the earlier part of the
    // same history. As written; the reader decides whether it may be followed.
    std::optional<std::string> reference;
    // Its parent is named as the thread it was forked from ("forked_from_id"), not only as
    // the thread that spawned it.
    bool forked = false;

    bool operator==(const Meta&) const = default;
};

// One rollout file of a thread.
struct RolloutSegment {
    std::filesystem::path path;  // the file read (a compressed file's undiscovered plain twin)
    Meta meta;
    std::uint64_t mtime_ms = 0;  // of the discovered file
    std::uint64_t size = 0;      // of the discovered file

    bool operator==(const RolloutSegment&) const = default;
};

// A directory a walk listed, with its change stamps read before it was listed: while they
// stay the same, no file came into it or left it.
struct WalkedDir {
    std::string path;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;
    std::uint64_t ino = 0;

    bool operator==(const WalkedDir&) const = default;
};

// The stamps of `path` as a WalkedDir; nothing when it cannot be read or is no directory.
std::optional<WalkedDir> walked_dir(std::string path);

// Appends every regular ".jsonl" / ".jsonl.zst" file below `dir` (any depth, links skipped)
// in listing order.
void collect_jsonl(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The segments of the home (all threads, or those whose first line names `thread_id`), in
// path order; a plain twin wins over its compressed form, the first file in path order wins
// over another reaching the same canonical file. `dirs`, when given, receives the home and
// every directory the walk listed.
std::vector<RolloutSegment> rollout_segments_in(const std::filesystem::path& home,
                                                std::optional<std::string_view> thread_id,
                                                std::vector<WalkedDir>* dirs = nullptr);

// The facts of a rollout's first line (either form of the name; the plain twin first), and
// the reference of the two lines after it.
std::optional<Meta> meta(const std::filesystem::path& path);

// meta through META_CACHE, valid while the caller's fingerprint is unchanged.
std::optional<Meta> meta_cached(const std::filesystem::path& path, std::uint64_t mtime_ms,
                                std::uint64_t size);

// The process-wide cache behind meta_cached.
SharedFpCache<Meta>& meta_cache();

// Reading order: by start (none first), then file name, then path order. Stable.
void sort_segments(std::vector<RolloutSegment>& segments);

// A segment's start in ms since the epoch: its first line's timestamp, else the time in a
// name of the form "rollout-YYYY-MM-DDTHH-MM-SS...", taken as UTC.
std::optional<std::int64_t> segment_start(const RolloutSegment& segment);

// Path order: component by component, each bytewise; a prefix comes first.
bool path_order_less(std::string_view a, std::string_view b);

}  // namespace agents::codex
