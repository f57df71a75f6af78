/*
 * Adds up token usage, cost and activity session by session, then turns the sums into one sorted
 * report. feed_session drops turns outside the period and calls whose id was seen before; what is
 * left goes through count_call into the overall, model and tool counts, while sums per turn and
 * per session feed the activity, day, project and session rows. The set of seen ids spans all
 * sessions, so feeding order decides where a repeated call counts, and remember_requests has to
 * run before the sessions it should affect. snapshot changes nothing, so feeding can go on after
 * it.
 */
#include "stats/aggregate.hpp"

#include <algorithm>
#include <limits>

#include "usage/classifier.hpp"
#include "usage/pricing.hpp"
#include "util/saturating.hpp"
#include "util/time.hpp"

namespace stats::aggregate {
namespace {

using ::types::UsageSummary;
using usage::types::CallRecord;
using usage::types::Turn;

// Every total this module produces: the 1-hour cache creation is part of the
// cache creation already and is not added again.
std::uint64_t usage_total(const UsageSummary& u) {
    std::uint64_t total = 0;
    // Saturating, so that huge counts stop at the maximum instead of wrapping to a small total.
    // Input 100, output 50, creation 30, read 20 and reasoning 5 give 205.
    for (std::uint64_t part : {u.input_tokens, u.output_tokens, u.cache_creation_input_tokens,
                               u.cache_read_input_tokens, u.reasoning_output_tokens})
        total = util::saturating_add(total, part);
    return total;
}

using util::saturating_add;

// The six token counts of a call (not its total).
void add_tokens(UsageSummary& into, const UsageSummary& from) {
    // Because the total is left behind, whoever shows a summed usage must work it out again with
    // usage_total or with_total.
    types::add_counts(into, from);
}

UsageSummary with_total(UsageSummary u) {
    u.total = usage_total(u);
    return u;
}

// The share of input-side tokens that came from the cache; output and reasoning play no part.
// Input 100, creation 100 and read 800 give 0.8, and no input at all gives 0 rather than a
// division by zero.
double cache_hit_rate(const UsageSummary& u) {
    const std::uint64_t denominator =
        u.input_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
    return denominator == 0
               ? 0.0
               : static_cast<double>(u.cache_read_input_tokens) / static_cast<double>(denominator);
}

// A field stays present only while every counted call reported it.
void merge_field(std::optional<std::uint64_t>& acc, const std::optional<std::uint64_t>& value) {
    // Absence sticks: 10 and 5 make 15, a missing value then clears it, and a later 7 does not
    // bring it back.
    if (acc && value)
        acc = saturating_add(*acc, *value);
    else
        acc.reset();
}

// The 1-hour cache creation is not merged, and snapshot clears that field before it hands the
// result out.
void merge_observed(::types::ObservedUsage& acc, const ::types::ObservedUsage& c) {
    merge_field(acc.input, c.input);
    merge_field(acc.output, c.output);
    merge_field(acc.cache_read, c.cache_read);
    merge_field(acc.cache_creation, c.cache_creation);
    merge_field(acc.reasoning, c.reasoning);
    merge_field(acc.total, c.total);
}

// Codex calls count as complete without a cache creation figure; for other agents its absence
// makes the report partial. Reasoning is not required of either.
bool complete_report(const ::types::ObservedUsage& o, std::string_view agent) {
    return o.input && o.output && o.cache_read && (agent == "codex" || o.cache_creation);
}

// "mcp__server__tool" as "server.tool", when both parts are there.
std::optional<std::string> mcp_tool_of(std::string_view name) {
    constexpr std::string_view prefix = "mcp__";
    if (!name.starts_with(prefix)) return std::nullopt;
    // The first separator after the prefix ends the server, so the tool part may hold more of
    // them: "mcp__a__b__c" gives "a.b__c". "mcp____x" has no server and "mcp__git__" no tool, so
    // both give nothing.
    const auto split = name.find("__", prefix.size());
    if (split == std::string_view::npos || split == prefix.size() || split + 2 >= name.size())
        return std::nullopt;
    std::string out(name.substr(prefix.size(), split - prefix.size()));
    out += '.';
    out += name.substr(split + 2);
    return out;
}

// Sorted copies of a map's rows; ties are broken by the row's key so that a
// snapshot does not depend on hash order.
template <class Row, class Less>
std::vector<Row> sorted_rows(const std::unordered_map<std::string, Row>& rows, Less less) {
    // Pointers are sorted instead of rows, so each row is copied once, straight into its final
    // place.
    std::vector<std::pair<const std::string*, const Row*>> order;
    order.reserve(rows.size());
    for (const auto& [key, row] : rows) order.emplace_back(&key, &row);
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        // Asking less both ways finds ties, which then go to the map key. Keys are unique, so no
        // two rows compare equal.
        if (less(*a.second, *b.second)) return true;
        if (less(*b.second, *a.second)) return false;
        return *a.first < *b.first;
    });
    std::vector<Row> out;
    out.reserve(order.size());
    for (const auto& [key, row] : order) out.push_back(*row);
    return out;
}

// Holds the sums of one turn or of a whole session. usage.total is not kept up here, as add_tokens
// skips it.
struct TurnSums {
    std::uint64_t calls = 0;
    UsageSummary usage;
    double cost = 0.0;
    std::uint64_t unpriced = 0, estimated = 0;
};

}  // namespace

// Highest count first, equal counts by name; names are unique, so the order is the same on each
// run.
std::vector<::types::NamedCount> sort_named(const NameCounts& counts) {
    std::vector<::types::NamedCount> out;
    out.reserve(counts.size());
    for (const auto& [name, count] : counts) out.push_back({name, count});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    return out;
}

// The call's observed fields decide which figures are present, but the figures come from
// call.usage, except reasoning, which is taken as observed. A total is given just for a complete
// report.
void Aggregator::observe(const CallRecord& call, std::string_view agent) {
    const auto& o = call.observed;
    ::types::ObservedUsage c;
    if (o.input) c.input = call.usage.input_tokens;
    if (o.output) c.output = call.usage.output_tokens;
    if (o.cache_read) c.cache_read = call.usage.cache_read_input_tokens;
    if (o.cache_creation) c.cache_creation = call.usage.cache_creation_input_tokens;
    c.reasoning = o.reasoning;
    if (complete_report(o, agent)) c.total = call.usage.total;
    const auto own = std::find_if(observed_by_agent_.begin(), observed_by_agent_.end(),
                                  [&](const auto& entry) { return entry.first == agent; });
    // An agent's first call is stored as it is. Merged into an empty record, its fields would all
    // be dropped by merge_field and stay absent for good. The overall record below starts the same
    // way.
    if (own == observed_by_agent_.end())
        observed_by_agent_.emplace_back(std::string(agent), c);
    else
        merge_observed(own->second, c);
    if (!observed_)
        observed_ = c;
    else
        merge_observed(*observed_, c);
}

// One record may stand for several calls, so the call counters grow by n, not by 1. `dated` is
// false when the turn had no timestamp of its own.
void Aggregator::count_call(const CallRecord& call, std::string_view agent, bool dated) {
    const std::uint64_t n = call.count;
    if (n > 0) {
        if (!dated) totals_.unknown_date += n;
        const auto& o = call.observed;
        // Reported and missing split the calls between them, and partial is a part of reported. A
        // Claude-style report with input and output alone adds to both reported and partial; a
        // report holding nothing but a total counts as missing.
        if (o.input || o.output || o.cache_read || o.cache_creation || o.reasoning) {
            totals_.reported += n;
            if (!complete_report(o, agent)) totals_.partial += n;
        } else {
            totals_.missing += n;
        }
        observe(call, agent);
    }
    totals_.calls += n;
    if (call.unpriced) totals_.unpriced += n;
    if (call.estimated) totals_.estimated += n;
    if (call.price_source == usage::types::PriceSource::recorded) totals_.recorded += n;
    if (call.price_source == usage::types::PriceSource::catalogue) totals_.catalogue += n;
    add_tokens(totals_.usage, call.usage);
    totals_.usage.total = saturating_add(totals_.usage.total, call.usage.total);
    totals_.cost += call.cost_usd;

    // A call without a model name gets no model row but stays in the totals, so the model rows may
    // add up to less.
    if (!call.model.empty()) {
        auto [it, fresh] = models_.try_emplace(call.model);
        auto& row = it->second;
        if (fresh) {
            row.model = call.model;
            row.label = usage::pricing::short_name(call.model);
        }
        row.call_count += n;
        if (call.unpriced) row.unpriced_call_count += n;
        if (call.estimated) row.estimated_call_count += n;
        add_tokens(row.usage, call.usage);
        row.cost_usd += call.cost_usd;
    }
    for (const std::string& name : call.tools) {
        ++tools_[name];
        // A tool name is turned into an MCP tool just when the call names none itself; otherwise
        // the last line of this method would count the same use twice.
        if (!call.mcp_tool) {
            if (auto tool = mcp_tool_of(name)) ++mcp_tools_[*tool];
        }
    }
    for (const std::string& name : call.shell_commands) ++shell_[name];
    for (const std::string& name : call.mcp_servers) ++mcp_servers_[name];
    if (call.mcp_tool) ++mcp_tools_[*call.mcp_tool];
}

void Aggregator::feed_session(const SessionView& s) {
    if (s.turns.empty()) return;
    TurnSums session;
    std::int64_t latest_turn = 0;
    // Clamped before the cast, since a value above the signed maximum would turn negative and fall
    // before any period.
    const auto modified = static_cast<std::int64_t>(
        std::min<std::uint64_t>(s.modified_ms, std::numeric_limits<std::int64_t>::max()));

    for (const Turn& turn : s.turns) {
        // A turn without a timestamp is placed at the file's modification time, and its calls are
        // counted as undated.
        const std::int64_t when = turn.timestamp_ms > 0 ? turn.timestamp_ms : modified;
        // Both bounds belong to the period. Turns outside it are skipped before their ids are
        // recorded, so they don't hide the same call in a turn that does count.
        if ((lower_ && when < *lower_) || (upper_ && when > *upper_) || turn.calls.empty())
            continue;
        TurnSums t;
        for (const CallRecord& call : turn.calls) {
            // The first sighting counts and later ones are skipped, in this session or another.
            // Calls without an id can't be matched, so they always count.
            if (call.id && !seen_ids_.insert(*call.id).second) continue;
            count_call(call, s.agent, turn.timestamp_ms > 0);
            const std::uint64_t n = call.count;
            for (TurnSums* level : {&t, &session}) {
                level->calls += n;
                level->cost += call.cost_usd;
                if (call.unpriced) level->unpriced += n;
                if (call.estimated) level->estimated += n;
                add_tokens(level->usage, call.usage);
            }
        }
        // Every call was a repeat or had a count of 0, so the turn adds no activity or day and
        // does not move latest_turn.
        if (t.calls == 0) continue;
        latest_turn = std::max(latest_turn, when);

        // The category is judged on the whole turn, skipped repeats included, while the sums hold
        // just the calls counted here.
        const auto key = usage::classifier::category_key(usage::classifier::classify(turn));
        auto [activity, fresh_activity] = activities_.try_emplace(std::string(key));
        if (fresh_activity) activity->second.key = std::string(key);
        auto& a = activity->second;
        a.turn_count += 1;
        a.call_count += t.calls;
        a.cost_usd += t.cost;
        a.unpriced_call_count += t.unpriced;
        a.estimated_call_count += t.estimated;

        const std::string date = util::yyyymmdd_local(static_cast<std::uint64_t>(when));
        auto [day, fresh_day] = days_.try_emplace(date);
        if (fresh_day) day->second.date = date;
        auto& d = day->second;
        d.call_count += t.calls;
        // Worked out from the parts, because t.usage.total was never filled.
        d.tokens = saturating_add(d.tokens, usage_total(t.usage));
        d.cost_usd += t.cost;
        d.unpriced_call_count += t.unpriced;
        d.estimated_call_count += t.estimated;
    }
    // A session with nothing counted in the period adds no session, message, project or row.
    if (session.calls == 0) return;

    totals_.sessions += 1;
    totals_.messages += s.message_count;

    // Agent and project key are joined by a NUL, so "a" with "bc" and "ab" with "c" stay apart,
    // and so do two agents that share a project key.
    std::string project_key(s.agent);
    project_key += '\0';
    project_key += s.project_key;
    auto [project, fresh_project] = projects_.try_emplace(std::move(project_key));
    auto& p = project->second;
    // The label comes from the first session fed for the project; later sessions don't change it.
    if (fresh_project) {
        p.agent = std::string(s.agent);
        p.dir_name = std::string(s.project_key);
        p.display_path = std::string(s.project_label);
    }
    p.session_count += 1;
    p.message_count += s.message_count;
    p.call_count += session.calls;
    add_tokens(p.usage, session.usage);
    p.usage.total = usage_total(p.usage);
    p.cost_usd += session.cost;
    p.unpriced_call_count += session.unpriced;
    p.estimated_call_count += session.estimated;
    p.last_modified = std::max(p.last_modified, s.modified_ms);

    // The session's own latest counted activity, which lies inside the period: a file's
    // modification time may be any day (a copied or touched history).
    const std::string date = util::yyyymmdd_local(static_cast<std::uint64_t>(latest_turn));
    auto [day, fresh_day] = days_.try_emplace(date);
    if (fresh_day) day->second.date = date;
    // A session active on two days splits its calls, tokens and cost between them, but the session
    // and all its messages are counted on the later day alone.
    day->second.session_count += 1;
    day->second.message_count += s.message_count;

    ::types::SessionStat row;
    row.agent = std::string(s.agent);
    row.session_id = std::string(s.session_id);
    row.path = std::string(s.path);
    row.project_display = std::string(s.project_label);
    // A session without a title is listed under its id.
    row.title = std::string(s.title.empty() ? s.session_id : s.title);
    row.last_modified = s.modified_ms;
    row.call_count = session.calls;
    row.usage = with_total(session.usage);
    row.cost_usd = session.cost;
    row.unpriced_call_count = session.unpriced;
    row.estimated_call_count = session.estimated;
    // Every counted session is kept, since the top ones can't be known until the order is chosen
    // in snapshot.
    sessions_.push_back(std::move(row));
}

// Marks ids as seen without counting anything, and without looking at the period. A call fed
// afterwards with one of these ids is skipped.
void Aggregator::remember_requests(std::span<const Turn> turns) {
    for (const Turn& turn : turns)
        for (const CallRecord& call : turn.calls)
            if (call.id) seen_ids_.insert(*call.id);
}

::types::AgentStats Aggregator::snapshot(std::string_view scope) const {
    ::types::AgentStats out;
    out.scope = std::string(scope);
    out.session_count = totals_.sessions;
    out.message_count = totals_.messages;
    out.call_count = totals_.calls;
    out.days_active = days_.size();
    out.usage = with_total(totals_.usage);
    if (observed_) {
        out.observed_usage = *observed_;
        out.observed_usage.cache_creation_1h.reset();
    }
    // With a single agent the split would just repeat the overall figures, so it is left empty.
    if (observed_by_agent_.size() > 1) {
        for (const auto& [agent, observed] : observed_by_agent_) {
            out.observed_by_agent.push_back({agent, observed});
            out.observed_by_agent.back().observed_usage.cache_creation_1h.reset();
        }
    }
    out.usage_coverage.reported_calls = totals_.reported;
    out.usage_coverage.missing_calls = totals_.missing;
    out.usage_coverage.partial_calls = totals_.partial;
    out.usage_coverage.unknown_date_calls = totals_.unknown_date;
    out.cost_usd = totals_.cost;
    out.unpriced_call_count = totals_.unpriced;
    out.estimated_call_count = totals_.estimated;
    out.recorded_call_count = totals_.recorded;
    out.catalog_call_count = totals_.catalogue;
    out.cache_hit_rate = cache_hit_rate(out.usage);

    out.daily_activity =
        sorted_rows(days_, [](const auto& a, const auto& b) { return a.date < b.date; });

    // The measure is chosen once for the whole list: cost if any row has one, else tokens.
    // Choosing it pair by pair could give an order that contradicts itself, which std::sort does
    // not allow. The flag is captured by value, so the comparer does not look at the rows while
    // they move.
    const auto by_cost_or_tokens = [](const auto& rows) {
        const bool any_cost =
            std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.cost_usd != 0.0; });
        return [any_cost](const auto& a, const auto& b) {
            return any_cost ? a.cost_usd > b.cost_usd : a.usage.total > b.usage.total;
        };
    };
    out.top_sessions = sessions_;
    // Stable, so sessions that tie keep the order they were fed in; the cut to ten must come after
    // it.
    std::stable_sort(out.top_sessions.begin(), out.top_sessions.end(),
                     by_cost_or_tokens(out.top_sessions));
    if (out.top_sessions.size() > 10) out.top_sessions.resize(10);

    // A copy, because totals and hit rates are filled in here and the running rows must stay as
    // they are.
    std::unordered_map<std::string, ::types::ModelStat> models = models_;
    for (auto& [name, row] : models) {
        row.usage.total = usage_total(row.usage);
        row.cache_hit_rate = cache_hit_rate(row.usage);
    }
    const bool model_cost = std::any_of(models.begin(), models.end(),
                                        [](const auto& r) { return r.second.cost_usd != 0.0; });
    // Without any cost, models are ranked by number of calls, unlike projects and sessions, which
    // fall back to tokens.
    out.by_model = sorted_rows(models, [model_cost](const auto& a, const auto& b) {
        return model_cost ? a.cost_usd > b.cost_usd : a.call_count > b.call_count;
    });

    const bool project_cost = std::any_of(projects_.begin(), projects_.end(),
                                          [](const auto& r) { return r.second.cost_usd != 0.0; });
    out.projects = sorted_rows(projects_, [project_cost](const auto& a, const auto& b) {
        return project_cost ? a.cost_usd > b.cost_usd : a.usage.total > b.usage.total;
    });

    out.by_tool = sort_named(tools_);
    out.by_shell = sort_named(shell_);
    out.by_mcp = sort_named(mcp_servers_);
    out.by_mcp_tool = sort_named(mcp_tools_);
    // Here turns settle equal costs row by row, so free activities are still ranked among
    // themselves when others have a cost.
    out.by_activity = sorted_rows(activities_, [](const auto& a, const auto& b) {
        if (a.cost_usd != b.cost_usd) return a.cost_usd > b.cost_usd;
        return a.turn_count > b.turn_count;
    });
    return out;
}

}  // namespace stats::aggregate
