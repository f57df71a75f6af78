/*
 * Runs one statistics scan at a time in the background and sends its partial and final snapshots
 * to the page. Starting puts a fresh cancel flag in a process-wide slot and hands the scan to the
 * blocking pool; the worker polls that flag and, at the end, compares its pointer with the slot's
 * to see whether the slot is still its own.
 */
#include "stats/stream_requests.hpp"

#include <mutex>

#include "host/runtime.hpp"
#include "stats/stream.hpp"
#include "types/json.hpp"
#include "util/no_destructor.hpp"

namespace stats::stream {
namespace {

struct Active {
    std::mutex mutex;
    std::optional<Request> request;
};

Active& active() {
    static util::NoDestructor<Active> slot;  // outlives workers still ending at exit
    return *slot;
}

// A request started without a page (a closing window) computes but has no one to tell.
template <class T>
void emit(const watch::AppHandle& app, std::string_view event, const T& payload) {
    if (app) watch::emit_main(app, event, ::types::to_json(payload));
}

void run(const watch::AppHandle& app, const std::string& scope, const std::string& range,
         const std::shared_ptr<std::atomic<bool>>& flag, std::uint64_t id) {
    const auto keep_going = [&] { return !flag->load(); };
    const auto progress = [&](const Scan& s, std::uint64_t processed, std::uint64_t total) {
        // A request can be cancelled after the scan's last poll; checking again here saves
        // building a snapshot nobody wants.
        if (flag->load()) return;
        emit(app, "stats://progress",
             ::types::StatsProgress{id, processed, total,
                                    complete(s.aggregator.snapshot(scope), s.session_duration,
                                             s.skipped_sources, s.skipped_files, s.cut_files)});
    };
    auto result = scan(scope, range, keep_going, progress);
    // A stopped scan returns its partial state as a success, so the flag, not the result, decides
    // whether "done" may be sent.
    if (!flag->load()) {
        if (!result)
            emit(app, "stats://error", ::types::StatsError{id, result.error()});
        else
            emit(app, "stats://done",
                 ::types::StatsDone{id, complete(result->aggregator.snapshot(scope),
                                                 result->session_duration, result->skipped_sources,
                                                 result->skipped_files, result->cut_files)});
    }
    auto& slot = active();
    std::lock_guard lock(slot.mutex);
    // If a newer start has refilled the slot, resetting it would leave that newer request out of
    // reach of cancel.
    if (slot.request && slot.request->cancel == flag) slot.request.reset();
}

}  // namespace

::types::AgentStats complete(::types::AgentStats stats, std::optional<std::uint64_t> duration_ms,
                             std::uint64_t skipped_sources, std::uint64_t skipped_files,
                             std::uint64_t cut_files) {
    stats.session_duration_ms = duration_ms;
    stats.usage_coverage.skipped_sources = skipped_sources;
    stats.usage_coverage.skipped_files = skipped_files;
    stats.usage_coverage.cut_files = cut_files;
    // One skipped file is enough: the observed sums are cleared in total and per agent, while the
    // other figures stay as counted.
    if (skipped_sources != 0 || skipped_files != 0 || cut_files != 0) {
        stats.observed_usage = {};
        for (auto& agent : stats.observed_by_agent) agent.observed_usage = {};
    }
    return stats;
}

void start(watch::AppHandle app, std::string scope, std::string range, std::uint64_t request_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        auto& slot = active();
        std::lock_guard lock(slot.mutex);
        // The old worker shares ownership of its flag, so replacing the request next does not
        // destroy what it still polls.
        if (slot.request) slot.request->cancel->store(true);
        slot.request = Request{flag, request_id};
    }
    host::runtime::spawn_blocking([app = std::move(app), scope = std::move(scope),
                                   range = std::move(range), flag,
                                   request_id] { run(app, scope, range, flag, request_id); });
}

void cancel(std::optional<std::uint64_t> request_id) {
    auto& slot = active();
    std::lock_guard lock(slot.mutex);
    // With request 7 live, cancelling 6 changes nothing, so a late cancel cannot stop its
    // successor.
    if (!slot.request || (request_id && *request_id != slot.request->id)) return;
    slot.request->cancel->store(true);
    slot.request.reset();
}

}  // namespace stats::stream
