/*
 * Turns the threads found under a home into sorted records for the statistics.
 * `statistics_sessions` gathers the title index, the optional history database and the discovered
 * threads, and packs each thread into a candidate whose summary is made later, on demand.
 * `statistics_sessions_of` then runs those summaries one by one, adds each thread's ancestors and
 * sorts. The summary closures borrow the index and the connection, so they must run before
 * `statistics_sessions` returns.
 */
#include "agents/codex/stats_sessions.hpp"

#include <algorithm>
#include <unordered_map>

#include "agents/codex/discovery.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/summaries.hpp"
#include "agents/codex/title_index.hpp"
#include "agents/codex/usage.hpp"

namespace agents::codex {

std::expected<std::vector<StatisticsSession>, std::string> statistics_sessions_of(
    std::vector<StatisticsCandidate> candidates, const std::function<bool()>& keep_going) {
    // Child id to parent id, filled for all candidates before the main loop because a child may be
    // listed ahead of its parent.
    std::unordered_map<std::string, std::string> parents;
    for (const auto& candidate : candidates) {
        if (candidate.meta.parent)
            parents.insert_or_assign(candidate.meta.id, *candidate.meta.parent);
    }
    std::vector<StatisticsSession> sessions;
    sessions.reserve(candidates.size());
    for (auto& candidate : candidates) {
        // Stopping is not an error: the result carries no mark of it, so the caller must remember
        // that it asked to stop.
        if (!keep_going()) break;
        auto summary = candidate.summarize();
        if (!summary) return std::unexpected(std::move(summary.error()));
        // Only the paths are moved out; `meta` must stay intact because the ancestor lookup still
        // reads its id.
        sessions.push_back(StatisticsSession{std::move(*summary), candidate.meta.cwd,
                                             std::move(candidate.paths),
                                             usage::ancestors(candidate.meta.id, parents)});
    }
    // Roots modified at 5 and 9 and a child modified at 20 come out as 9, 5, 20, since depth
    // outranks time.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const StatisticsSession& a, const StatisticsSession& b) {
                         if (a.ancestors.size() != b.ancestors.size()) {
                             return a.ancestors.size() < b.ancestors.size();
                         }
                         if (a.session.modified != b.session.modified) {
                             return a.session.modified > b.session.modified;
                         }
                         return a.session.id < b.session.id;
                     });
    return sessions;
}

std::expected<std::vector<StatisticsSession>, std::string> statistics_sessions(
    const std::filesystem::path& home, const std::function<bool()>& keep_going) {
    // Holding the shared pointer keeps the index alive for the closures that refer to it.
    const std::shared_ptr<const TitleIndex> titles = title_index_in(home);
    const TitleIndex& index = *titles;
    std::optional<sqlite::Connection> connection;
    // Three outcomes: no database leaves `connection` empty and `history` null, a database that
    // fails to open ends the call, and an open one is kept until all summaries are done.
    if (auto opened = storage::history_connection(home)) {
        if (!*opened) return std::unexpected(std::move(opened->error()));
        connection.emplace(std::move(**opened));
    }
    auto discovered = discover_sessions_in(home, true, true);
    if (!discovered) return std::unexpected(std::move(discovered.error()));
    const sqlite::Connection* history = connection ? &*connection : nullptr;
    std::vector<StatisticsCandidate> candidates;
    candidates.reserve(discovered->size());
    for (auto& found : *discovered) {
        StatisticsCandidate candidate;
        candidate.meta = found.meta;
        // The paths and `meta` are copied here because `found` is moved into the closure next.
        for (const auto& segment : found.segments) candidate.paths.push_back(segment.path);
        // `mutable` lets the call move the thread out of the closure, so each `summarize` is good
        // for one call.
        candidate.summarize = [&index, history, thread = std::move(found)]() mutable {
            return summarize_candidate(std::move(thread), index, history);
        };
        candidates.push_back(std::move(candidate));
    }
    return statistics_sessions_of(std::move(candidates), keep_going);
}

}  // namespace agents::codex
