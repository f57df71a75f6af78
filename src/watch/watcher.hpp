#pragma once

// The live watch of the one session the page shows.
//
// At most one session is watched at a time, process-wide. A watch puts a
// non-recursive directory watch on the parent directory of each of the
// session's files and runs one thread that both debounces file-system events
// (a check 200 ms after the last event of a burst) and polls (a check every
// 1.5 s) as a fallback. A check re-reads the session only when a file's
// fingerprint changed, compares it with what the page is known to show, and
// sends "session:append", "session:reset" or "session:gone" to the window
// "main". A session whose read was cut (shown in part) is not read again while
// its files only grow: each growth is announced as a "session:append" without
// messages, marked grown, so that the page can say so and refresh its row.
//
// Each watch has a number, larger than every earlier one. Several pages (the
// tabs of a browser) may ask for watches; when a watch ends because another
// session is watched or because it was stopped, "session:unwatched" tells them
// its number, so that the page that asked for it knows it no longer follows
// its session.
//
// Threads: watch_session and check_watched_session run on command workers and
// may read the session; unwatch_session runs on the main thread and never waits
// for a read, a check or the delivery of an event.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/source.hpp"
#include "types/transcript.hpp"
#include "util/result.hpp"
#include "util/sha256.hpp"
#include "watch/events.hpp"
#include "watch/notify.hpp"

namespace watch {

using util::Status;

// Identifies a file's state cheaply: an unchanged fingerprint list means the
// session need not be read again.
struct FileFingerprint {
    std::string path;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    // A file renamed over the target is a different file even when its size and
    // (coarse) modification time happen to match.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileFingerprint&) const = default;
};

// One fingerprint per target, in order; absent when any target cannot be
// examined. An empty list gives an empty list.
std::optional<std::vector<FileFingerprint>> files_fingerprint(
    std::span<const std::filesystem::path> targets);

// The control block of one watch. Its identity tells a watch's threads whether
// they still belong to the current watch.
struct WatchControl;
using Identity = std::shared_ptr<WatchControl>;

// Starts watching `path` of `agent`, or refreshes the watch of that very
// session with what the page now holds (`known_count`, `known_digest`), and
// answers the number of the watch that follows it. On any failure an existing
// watch stays as it was.
util::Result<std::uint64_t> watch_session(const AppHandle& app, std::string_view agent,
                                          std::string_view path,
                                          std::optional<std::uint64_t> known_count,
                                          std::optional<util::Sha256Digest> known_digest);

// Stops the watch, if any, or only the watch numbered `only` while it is the
// current one. Returns at once: it waits for no session read, no check and no
// event delivery. The watch stopped is announced to `app`, when given.
Status unwatch_session(const AppHandle& app = nullptr,
                       std::optional<std::uint64_t> only = std::nullopt);

// Runs one check of the current watch now, unthrottled.
Status check_watched_session(const AppHandle& app);

// One check on behalf of the watch `identity`. Silently does nothing when
// another check is running, the watch is no longer current, or (if
// `throttled`) the path was checked less than 400 ms ago.
void process_change_inner(const AppHandle& app, std::string_view agent, std::string_view path,
                          const Identity& identity, bool throttled);

// Drops everything remembered about `path`.
void forget_path(std::string_view path);

namespace test_seam {

// Knobs for tests. Timings and the notifier apply to watches started
// afterwards; the clock and the source apply to every later check.
struct Settings {
    std::chrono::nanoseconds debounce = std::chrono::milliseconds(200);
    std::chrono::nanoseconds poll = std::chrono::milliseconds(1500);
    std::chrono::nanoseconds throttle = std::chrono::milliseconds(400);
    // The clock of the throttle; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The session source of an agent; empty: agents::source.
    std::function<agents::Result<std::unique_ptr<agents::SessionSource>>(std::string_view)> source;
    // The file-system watcher; empty: inotify.
    notify::Factory notifier;
};

void configure(Settings settings);
// The production settings again.
void reset();
// The identity of the current watch; null when nothing is watched.
Identity current_identity();
// Number of worker threads of watches that have not ended yet.
std::uint64_t live_threads();
// How many times the watch has read a session whole (at a start or in a check).
std::uint64_t whole_reads();

}  // namespace test_seam

}  // namespace watch
