#pragma once

// Every Codex thread of a home for the usage statistics, internal and archived ones
// included, each summarised exactly as the session list summarises it, with the paths of
// its rollout files and the chain of threads it descends from, so that the statistics can
// attribute a sub-agent's usage to the thread that spawned it and skip what a fork copied
// from its parent. Runs on the caller's thread (the statistics worker).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex/segments.hpp"
#include "types/listing.hpp"

namespace agents::codex {

struct StatisticsSession {
    types::SessionMeta session;
    std::string cwd;                           // the first line's, else "(未知目录)"
    std::vector<std::filesystem::path> paths;  // sort_segments order; none: database only
    std::vector<std::string> ancestors;        // parent first; none for a root thread
};

// What the statistics take of one discovered thread.
struct StatisticsCandidate {
    Meta meta;  // id, cwd and parent of the first segment
    std::vector<std::filesystem::path> paths;
    // The thread's listing record, as the session list makes it.
    std::function<std::expected<types::SessionMeta, std::string>()> summarize;
};

// The sessions of candidates in discovery order: `keep_going` is asked before each
// candidate (false: the sessions made so far, sorted), one summary error fails the whole
// call. Sorted by depth (roots first), then most recent activity, then id bytewise.
std::expected<std::vector<StatisticsSession>, std::string> statistics_sessions_of(
    std::vector<StatisticsCandidate> candidates, const std::function<bool()>& keep_going);

// Discovers every thread of `home` (both listing filters open) and hands them to
// statistics_sessions_of. Errors of the paginated-history database and of discovery are
// returned unchanged.
std::expected<std::vector<StatisticsSession>, std::string> statistics_sessions(
    const std::filesystem::path& home, const std::function<bool()>& keep_going);

}  // namespace agents::codex
