/*
 * Turns a scope and a time range into a Scan by reading history sessions and feeding them to one
 * aggregator. A single-session scope goes to scan_session, which first remembers the ancestors'
 * calls, then feeds the session and its companions. Other scopes collect the sessions of each
 * agent and pass them through two stages: parallel reads, then feeding in collection order. On
 * both paths append_mcp_turns merges in the recorded MCP calls and feed_stats prices the calls
 * before they are counted. A stop is no error: what was fed until then is returned.
 */
#include "stats/stream.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "engine/beside.hpp"
#include "engine/session_budget.hpp"
#include "engine/stages.hpp"
#include "history/sandbox.hpp"
#include "llm_trace/agent_traces.hpp"

namespace stats::stream {
namespace {

using usage::types::HistoryStatistics;
using usage::types::RecordedMcpCall;
using usage::types::Turn;

// ---- Calendar in the local time zone ----

struct Date {
    // The defaulted comparison goes by declaration order, so year, month and day must stay in this
    // order for dates to compare chronologically.
    int year = 0, month = 0, day = 0;  // month 1..12

    auto operator<=>(const Date&) const = default;
};

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table unchecked.
int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// The instant of a local midnight when the zone maps it to exactly one
// instant (not in a gap, not in an overlap).
std::optional<std::int64_t> local_midnight(Date d) {
    std::set<std::time_t> instants;
    // mktime is asked once for standard and once for daylight time, and each answer is converted
    // back. An answer that is no longer midnight of this date is dropped, and two equal answers
    // merge in the set. A gap therefore leaves no instant, and an overlap leaves two.
    for (int dst : {0, 1}) {
        std::tm t{};
        t.tm_year = d.year - 1900;
        t.tm_mon = d.month - 1;
        t.tm_mday = d.day;
        t.tm_isdst = dst;
        const std::time_t at = std::mktime(&t);
        if (at == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (localtime_r(&at, &back) == nullptr) continue;
        if (back.tm_year == d.year - 1900 && back.tm_mon == d.month - 1 && back.tm_mday == d.day &&
            back.tm_hour == 0 && back.tm_min == 0 && back.tm_sec == 0)
            instants.insert(at);
    }
    if (instants.size() != 1) return std::nullopt;
    return static_cast<std::int64_t>(*instants.begin());
}

// Counts in whole months since year 0 and shortens the day to fit the target month. For 2024-05-31
// minus 3 the index is 24288 + 4 - 3 = 24289, which is February 2024, and day 31 becomes 29.
std::optional<Date> minus_months(Date d, int months) {
    int index = d.year * 12 + (d.month - 1) - months;
    if (index < 0) return std::nullopt;
    Date out{index / 12, index % 12 + 1, 0};
    if (out.year < 1) return std::nullopt;
    out.day = std::min(d.day, days_in_month(out.year, out.month));
    return out;
}

std::optional<Date> next_day(Date d) {
    if (d.day < days_in_month(d.year, d.month)) return Date{d.year, d.month, d.day + 1};
    if (d.month < 12) return Date{d.year, d.month + 1, 1};
    // Years stay within the four digits that parse_date accepts, so 9999-12-31 has no next day.
    if (d.year >= 9999) return std::nullopt;
    return Date{d.year + 1, 1, 1};
}

// "%Y-%m-%d": four-digit year, month and day of one or two digits.
std::optional<Date> parse_date(std::string_view text) {
    // Takes digits off the front of `text` and stops at max_digits. Surplus digits stay behind and
    // make the next dash or the final check for emptiness fail.
    auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
        std::size_t n = 0;
        while (n < text.size() && n < max_digits && text[n] >= '0' && text[n] <= '9') ++n;
        if (n < min_digits) return std::nullopt;
        int value = 0;
        std::from_chars(text.data(), text.data() + n, value);
        text.remove_prefix(n);
        return value;
    };
    auto dash = [&] {
        if (text.empty() || text.front() != '-') return false;
        text.remove_prefix(1);
        return true;
    };
    const auto year = number(4, 4);
    if (!year || !dash()) return std::nullopt;
    const auto month = number(1, 2);
    if (!month || !dash()) return std::nullopt;
    const auto day = number(1, 2);
    if (!day || !text.empty()) return std::nullopt;
    // The month is checked before days_in_month is called, which would otherwise index outside its
    // table.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    return Date{*year, *month, *day};
}

// Window bounds are unsigned, so instants before the epoch become 0.
std::uint64_t millis(std::int64_t seconds) {
    return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds) * 1000;
}

// Reads "start:end", both days included, and returns inclusive bounds. In UTC,
// 2024-03-01:2024-03-01 gives 1709251200000 to 1709337599999, the last millisecond before the next
// midnight.
std::expected<Window, std::string> custom_range(std::string_view spec) {
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos) return std::unexpected("missing custom range end");
    const std::string_view start_text = spec.substr(0, colon);
    const std::string_view end_text = spec.substr(colon + 1);
    if (end_text.find(':') != std::string_view::npos)
        return std::unexpected("invalid custom stats range");
    const auto start = parse_date(start_text);
    if (!start) return std::unexpected("invalid custom range start date");
    const auto end = parse_date(end_text);
    if (!end) return std::unexpected("invalid custom range end date");
    if (*end < *start) return std::unexpected("custom range start must be before end");
    const auto start_at = local_midnight(*start);
    if (!start_at) return std::unexpected("failed to resolve custom range start");
    // The end is taken from the calendar's next midnight and not from adding 24 hours, since a day
    // on which the clocks change is shorter or longer.
    const auto after_end = next_day(*end);
    if (!after_end) return std::unexpected("invalid custom range end date");
    const auto end_at = local_midnight(*end);
    const auto after_end_at = local_midnight(*after_end);
    if (!end_at || !after_end_at) return std::unexpected("failed to resolve custom range end");
    // The limit is a calendar year and not a number of days: an end of 2024-03-15 allows a start
    // of 2023-03-15 but not of 2023-03-14.
    const auto limit_date = minus_months(*end, 12);
    const auto limit = limit_date ? local_midnight(*limit_date) : std::nullopt;
    if (!limit) return std::unexpected("failed to compute custom range limit");
    if (*start_at < *limit) return std::unexpected("custom stats range cannot exceed 1 year");
    const std::uint64_t upper = millis(*after_end_at);
    // An end at or before the epoch has an upper value of 0, from which subtracting 1 would wrap
    // round to the largest unsigned number.
    return Window{millis(*start_at), upper == 0 ? 0 : upper - 1};
}

// Session id -> the MCP calls that the agent's code-mode recordings hold: calls a code
// cell made never show as tool calls of a model response. None for an agent that keeps
// no such recordings.
std::unordered_map<std::string, std::vector<RecordedMcpCall>> code_mode_calls(
    std::string_view agent, const KeepGoing& keep_going) {
    const llm_trace::AgentTrace* trace = llm_trace::agent_trace(agent);
    if (trace == nullptr || trace->code_mode_mcp_calls == nullptr) return {};
    return trace->code_mode_mcp_calls(keep_going);
}

// Answers from the agent's trace entry alone, without running the recording scan.
bool records_code_mode_calls(std::string_view agent) {
    const llm_trace::AgentTrace* trace = llm_trace::agent_trace(agent);
    return trace != nullptr && trace->code_mode_mcp_calls != nullptr;
}

// ---- Reading ----

// What the sessions read ahead of the one being fed may hold together before the scan
// stops reading ahead: a few real sessions' worth, far under the session budget.
constexpr std::uint64_t kHeldAhead = std::uint64_t{128} << 20;

// One session's statistics, as the aggregator takes them. A turn without calls adds nothing
// there and is not held: a file of prompts is as many turns as it has records. `cut`: the
// read stopped at the session budget.
util::Result<HistoryStatistics> read_session_stats(const agents::SessionSource& source,
                                                   const agents::StatsSession& session, bool& cut) {
    // The watch is set up before the read and asked after it, so that it covers the whole read.
    const engine::SessionBudget::CutWatch watch;
    util::Result<HistoryStatistics> read;
    // Isolated: while this read waits for its own lines, its thread takes up no other
    // session's read, which would find this read's account current there and charge it.
    tbb::this_task_arena::isolate([&] { read = source.read_stats(session); });
    cut = watch.seen();
    if (read) std::erase_if(read->turns, [](const Turn& turn) { return turn.calls.empty(); });
    return read;
}

// About what a read session holds: its turns, calls and their texts.
std::uint64_t held_bytes(const HistoryStatistics& statistics) {
    std::uint64_t bytes = statistics.turns.capacity() * sizeof(Turn);
    for (const Turn& turn : statistics.turns) {
        bytes += turn.prompt.capacity() + turn.cwd.capacity() + turn.session_id.capacity() +
                 turn.calls.capacity() * sizeof(usage::types::CallRecord);
        for (const auto& call : turn.calls) {
            bytes += call.model.capacity() + (call.id ? call.id->capacity() : 0);
            bytes += 32 * (call.tools.size() + call.shell_commands.size() +
                           call.mcp_servers.size() + call.extra_names.size());
        }
    }
    return bytes;
}

// ---- Recorded MCP calls ----

// The tool name without "mcp__" and the server part up to the next "__", when
// both are there.
std::string_view strip_mcp_prefix(std::string_view tool) {
    constexpr std::string_view prefix = "mcp__";
    if (!tool.starts_with(prefix)) return tool;
    // The search starts behind the prefix, so mcp__files__read gives read, while mcp__files has no
    // second separator and stays whole.
    const auto split = tool.find("__", prefix.size());
    if (split == std::string_view::npos) return tool;
    return tool.substr(split + 2);
}

}  // namespace

// Accepts "session:agent:path", "all", one agent's name or "all:" with a comma-separated list. One
// unknown name makes the whole list fail, and a repeated name keeps its first position.
std::expected<Scope, std::string> parse_scope(std::string_view scope) {
    constexpr std::string_view session_prefix = "session:";
    constexpr std::string_view list_prefix = "all:";
    Scope out;
    if (scope.starts_with(session_prefix)) {
        const std::string_view rest = scope.substr(session_prefix.size());
        // Only the first colon separates, so the path may contain colons itself.
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected("Invalid session statistics scope");
        out.session = true;
        out.agent = std::string(rest.substr(0, colon));
        out.path = std::string(rest.substr(colon + 1));
        if (!agents::is_agent(out.agent) || out.path.empty())
            return std::unexpected("Unsupported history statistics scope");
        return out;
    }
    if (scope == "all") {
        out.sources.assign(agents::agent_names().begin(), agents::agent_names().end());
        return out;
    }
    if (agents::is_agent(scope)) {
        out.sources = {std::string(scope)};
        return out;
    }
    if (scope.starts_with(list_prefix)) {
        std::string_view list = scope.substr(list_prefix.size());
        for (;;) {
            const auto comma = list.find(',');
            // Without a comma the position is npos, and substr then takes the rest of the list as
            // the last item.
            const std::string_view item = list.substr(0, comma);
            if (!agents::is_agent(item))
                return std::unexpected("Unsupported history statistics source");
            if (std::find(out.sources.begin(), out.sources.end(), item) == out.sources.end())
                out.sources.emplace_back(item);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return out;
    }
    return std::unexpected("Unsupported history statistics scope");
}

// Named ranges start at a local midnight or a whole number of days before it and have no upper
// bound; "all" has no bounds.
std::expected<Window, std::string> parse_range(std::string_view range, std::time_t now) {
    if (range == "all") return Window{};
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return std::unexpected("failed to resolve local midnight");
    const Date today{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    const auto midnight = local_midnight(today);
    if (!midnight) return std::unexpected("failed to resolve local midnight");

    if (range == "today") return Window{millis(*midnight), std::nullopt};
    // Today counts as one of the days: 518400 seconds are 6 days of 86400, and the 2505600 below
    // are 29.
    if (range == "days7") return Window{millis(*midnight - 518'400), std::nullopt};
    if (range == "days30") return Window{millis(*midnight - 2'505'600), std::nullopt};
    if (range == "month") {
        const auto start = local_midnight(Date{today.year, today.month, 1});
        if (!start) return std::unexpected("failed to resolve month start");
        return Window{millis(*start), std::nullopt};
    }
    for (const auto& [word, months] :
         {std::pair{std::string_view("months3"), 3}, std::pair{std::string_view("months6"), 6}}) {
        if (range != word) continue;
        // Goes back to the same day of the month, or to the month's last day if it is shorter: 31
        // August less six months is 28 or 29 February.
        const auto date = minus_months(today, months);
        const auto start = date ? local_midnight(*date) : std::nullopt;
        if (!start)
            return std::unexpected("failed to compute -" + std::to_string(months) + " months");
        return Window{millis(*start), std::nullopt};
    }
    constexpr std::string_view custom = "custom:";
    if (range.starts_with(custom)) return custom_range(range.substr(custom.size()));
    return std::unexpected("unknown stats range: " + std::string(range));
}

std::expected<Window, std::string> parse_range(std::string_view range) {
    return parse_range(range, std::time(nullptr));
}

// Builds the key by which two records of the same tool are matched. With server files, both
// mcp__files__read_all and files.read.all end up as read_all: the first loses its prefix, the
// second its leading "files." and then its remaining dot. Calls match only if origin and server
// are equal too.
std::tuple<std::string, std::string, std::string> mcp_origin(const RecordedMcpCall& call) {
    std::string_view tool = strip_mcp_prefix(call.tool);
    if (!call.server.empty() && tool.size() > call.server.size() && tool.starts_with(call.server) &&
        tool[call.server.size()] == '.')
        tool.remove_prefix(call.server.size() + 1);
    std::string normalised(tool);
    std::replace(normalised.begin(), normalised.end(), '.', '_');
    return {call.origin, call.server, std::move(normalised)};
}

// Wraps one recorded MCP call in a turn of its own, with a count of zero. The id is a separate
// argument because append_mcp_turns may pair the data of one record with the id of another.
Turn mcp_turn(const RecordedMcpCall& call, std::string call_id) {
    Turn turn;
    turn.timestamp_ms = call.timestamp_ms;
    usage::types::CallRecord record;
    record.count = 0;
    record.price_source = usage::types::PriceSource::reader;
    record.tools = {call.tool};
    record.mcp_servers = {call.server_label ? *call.server_label : call.server};
    record.id = std::move(call_id);
    const std::string_view stripped = strip_mcp_prefix(call.tool);
    // A stripped name that already has a dot is kept as it is; otherwise the server goes in front,
    // so files and read give files.read.
    record.mcp_tool = stripped.find('.') != std::string_view::npos
                          ? std::string(stripped)
                          : call.server + "." + std::string(stripped);
    turn.calls.push_back(std::move(record));
    return turn;
}

// Merges two accounts of a session's MCP calls, the reader's and the recorded ("native") ones,
// without counting a call twice. Standalone reader calls are added first, and each suppresses one
// later call of its origin. Every other reader call uses up one native record; native records left
// over are added last. With one standalone, two other and three native calls of one origin, the
// first other call is suppressed, the second is added and one native remains: three turns in all.
void Scan::append_mcp_turns(const Pending& pending, HistoryStatistics& statistics) const {
    using Origin = std::tuple<std::string, std::string, std::string>;
    // Native calls by time, then call id; a repeated call id counts once.
    std::vector<const RecordedMcpCall*> native;
    if (auto it = recorded_mcp.find(pending.meta.id); it != recorded_mcp.end())
        for (const auto& call : it->second) native.push_back(&call);
    std::stable_sort(native.begin(), native.end(), [](const auto* a, const auto* b) {
        return a->timestamp_ms != b->timestamp_ms ? a->timestamp_ms < b->timestamp_ms
                                                  : a->call_id < b->call_id;
    });
    std::set<std::string> native_ids;
    // The groups hold pointers into `recorded_mcp`, which stays unchanged here. The map sorts by
    // origin, so `group_order` keeps the order in which origins first appeared in time.
    std::map<Origin, std::vector<const RecordedMcpCall*>> groups;
    std::vector<Origin> group_order;
    for (const auto* call : native) {
        // After the sort, the earliest record of a repeated call id is the one kept.
        if (!native_ids.insert(call->call_id).second) continue;
        auto origin = mcp_origin(*call);
        auto [group, fresh] = groups.try_emplace(origin);
        if (fresh) group_order.push_back(origin);
        group->second.push_back(call);
    }

    std::map<Origin, std::uint64_t> direct;
    std::set<std::string> handled;
    std::vector<Turn> added;
    // Appended turns go to `turns`; the reader's list itself stays as it is.
    const auto& reader_calls = statistics.mcp_calls;
    // This pass must finish before the next one, which needs the full number of suppressions for
    // each origin. `handled` spans both passes, so an id added here is not taken up again there.
    for (const auto& call : reader_calls) {
        if (!call.standalone || !handled.insert(call.call_id).second) continue;
        ++direct[mcp_origin(call)];
        added.push_back(mcp_turn(call, call.call_id));
    }
    // Takes one pending suppression of `origin`, if any.
    const auto suppressed = [&](const Origin& origin) {
        auto it = direct.find(origin);
        if (it == direct.end() || it->second == 0) return false;
        --it->second;
        return true;
    };
    for (const auto& call : reader_calls) {
        if (call.standalone || !handled.insert(call.call_id).second) continue;
        const auto origin = mcp_origin(call);
        const RecordedMcpCall* taken = &call;
        // The latest native record is taken, and its data replaces the reader's. It leaves the
        // group even if the call is then suppressed; otherwise the last loop would add it again.
        if (auto group = groups.find(origin); group != groups.end() && !group->second.empty()) {
            taken = group->second.back();
            group->second.pop_back();
        }
        if (suppressed(mcp_origin(*taken))) continue;
        added.push_back(mcp_turn(*taken, call.call_id));
    }
    for (const auto& origin : group_order) {
        for (const auto* call : groups[origin]) {
            if (suppressed(origin)) continue;
            added.push_back(mcp_turn(*call, call->call_id));
        }
    }
    for (auto& turn : added) statistics.turns.push_back(std::move(turn));
}

// Consumes one read session. A failed read only raises `skipped_files`, and nothing of it reaches
// the aggregator.
void Scan::feed_stats(std::string_view agent, const Pending& pending,
                      util::Result<HistoryStatistics> statistics) {
    if (!statistics) {
        ++skipped_files;
        return;
    }
    append_mcp_turns(pending, *statistics);
    // Pricing comes after the merge so that the appended MCP turns pass through it too, and before
    // feeding because the aggregator takes calls already priced.
    for (auto& turn : statistics->turns)
        for (auto& call : turn.calls) prices.price(call);
    // The view borrows from `pending` and from the local statistics, so it is valid only during
    // this call.
    aggregator.feed_session(aggregate::SessionView{
        agent, pending.project_key, pending.project_label, pending.meta.id, pending.meta.path,
        pending.meta.title, statistics->turns, pending.meta.modified, pending.meta.message_count});
}

namespace {

// The progress cadence: due once 250 ms have passed since the last report.
class Clock {
  public:
    // `now_` must be declared before `last_`, whose initialiser calls it. An empty function falls
    // back to the steady clock.
    explicit Clock(const std::function<std::chrono::steady_clock::time_point()>& now)
        : now_(now ? now : [] { return std::chrono::steady_clock::now(); }), last_(now_()) {}
    bool due() const { return now_() - last_ >= std::chrono::milliseconds(250); }
    void restart() { last_ = now_(); }

  private:
    std::function<std::chrono::steady_clock::time_point()> now_;
    std::chrono::steady_clock::time_point last_;
};

// Reads one session with its ancestors and companions. No window is set on the aggregator, so
// turns of any date count.
std::expected<Scan, std::string> scan_session(const Scope& scope, const KeepGoing& keep_going,
                                              const Progress& progress) {
    // A path that the history check rejects ends the request before any source is opened.
    auto approved = history::validate_history_path(scope.agent, scope.path);
    if (!approved) return std::unexpected(approved.error());
    auto source = agents::source(scope.agent);
    if (!source) return std::unexpected(source.error());
    auto collected = (*source)->collect_stats_sessions(std::nullopt, keep_going);
    if (!collected) return std::unexpected(collected.error());

    // Points into `collected->sessions`, which must not be changed while the pointer is in use.
    const Pending* selected = nullptr;
    for (const auto& p : collected->sessions) {
        if (p.meta.path == scope.path) {
            selected = &p;
            break;
        }
    }
    // The source is asked for the session's files only when no listed path matches exactly.
    if (selected == nullptr) {
        // One file of a session kept in several stands for the session.
        auto segments = (*source)->session_files(scope.path);
        if (!segments) return std::unexpected(segments.error());
        for (const auto& p : collected->sessions) {
            const bool match =
                p.meta.path == scope.path || std::any_of(segments->begin(), segments->end(),
                                                         [&](const std::filesystem::path& s) {
                                                             return p.meta.path == s.native();
                                                         });
            if (match) {
                selected = &p;
                break;
            }
        }
    }
    if (selected == nullptr)
        return std::unexpected("Session is outside the current history listing");
    const auto companions = (*source)->discover_session_companions(scope.path);

    Scan state;
    state.prices = usage::pricing::CatalogSnapshot::current();
    state.recorded_mcp = code_mode_calls(scope.agent, keep_going);
    state.skipped_sources = collected->failed_projects;
    // Progress counts the session and its companions; the ancestors are read before the first step
    // and do not show in it.
    const std::uint64_t total = companions.size() + 1;
    progress(state, 0, total);

    // Ancestors come first: a call that the session replays is then already known by its id and is
    // not counted again.
    for (const auto& p : collected->sessions) {
        if (std::find(selected->ancestors.begin(), selected->ancestors.end(), p.meta.id) ==
            selected->ancestors.end())
            continue;
        if (!keep_going()) return state;
        bool cut = false;
        auto read = read_session_stats(**source, p, cut);
        if (!read) {
            ++state.skipped_files;
            continue;
        }
        state.cut_files += cut;
        // Merged before remembering, so that the ids of the ancestors' recorded MCP calls are
        // remembered as well.
        state.append_mcp_turns(p, *read);
        state.aggregator.remember_requests(read->turns);
    }

    bool cut = false;
    auto read = read_session_stats(**source, *selected, cut);
    // The duration and the cut flag are taken before `read` is moved into feed_stats.
    if (read && read->duration_ms) state.session_duration = read->duration_ms;
    state.cut_files += read && cut;
    state.feed_stats(scope.agent, *selected, std::move(read));
    progress(state, 1, total);

    std::uint64_t processed = 1;
    for (const auto& meta : companions) {
        if (!keep_going()) return state;
        // A companion is built from its metadata alone and takes over the project of the selected
        // session.
        Pending p;
        p.meta = meta;
        p.project_key = selected->project_key;
        p.project_label = selected->project_label;
        bool companion_cut = false;
        auto companion = read_session_stats(**source, p, companion_cut);
        state.cut_files += companion && companion_cut;
        state.feed_stats(scope.agent, p, std::move(companion));
        progress(state, ++processed, total);
    }
    return state;
}

}  // namespace

std::expected<Scan, std::string> scan(std::string_view scope_text, std::string_view range,
                                      const KeepGoing& keep_going, const Progress& progress,
                                      const ScanOptions& options) {
    auto scope = parse_scope(scope_text);
    if (!scope) return std::unexpected(scope.error());
    // The session path returns before the range is parsed, so `range` has no effect there, even if
    // it is malformed.
    if (scope->session) return scan_session(*scope, keep_going, progress);

    auto window = parse_range(range, options.now ? *options.now : std::time(nullptr));
    if (!window) return std::unexpected(window.error());
    Scan state;
    const auto as_signed = [](std::optional<std::uint64_t> v) -> std::optional<std::int64_t> {
        if (!v) return std::nullopt;
        // A value above INT64_MAX would turn negative in the cast, so it is capped there.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, INT64_MAX));
    };
    state.aggregator.set_window(as_signed(window->lower), as_signed(window->upper));
    state.prices = usage::pricing::CatalogSnapshot::current();

    // The caller's check is asked under one lock and, once it has said stop, never again:
    // the recording scan and the reading workers ask it too, so that no read starts after
    // a cancel.
    std::mutex gate;
    bool stopped = false;
    const KeepGoing go = [&] {
        std::lock_guard lock(gate);
        if (!stopped && !keep_going()) stopped = true;
        return !stopped;
    };

    // The code-mode recordings are scanned beside the collection and the other agents'
    // sessions; they are needed from the first session of the agent that keeps them (one
    // agent at most does) on.
    std::future<std::unordered_map<std::string, std::vector<RecordedMcpCall>>> recorded;
    const auto recording =
        std::find_if(scope->sources.begin(), scope->sources.end(), records_code_mode_calls);
    // The task borrows `go`, and through it `gate`, `stopped` and the caller's check, so these
    // have to outlive it.
    if (recording != scope->sources.end())
        recorded =
            engine::run_beside([&go, agent = *recording] { return code_mode_calls(agent, go); });

    struct Source {
        std::string agent;
        std::unique_ptr<agents::SessionSource> source;
        std::vector<Pending> pending;
        bool code_mode = false;  // its sessions take the code-mode recordings' calls
    };
    std::vector<Source> sources;
    for (const auto& agent : scope->sources) {
        if (!go()) return state;
        auto source = agents::source(agent);
        // An agent whose source cannot be opened or listed is counted as skipped, and the scan
        // goes on with the others.
        if (!source) {
            ++state.skipped_sources;
            continue;
        }
        auto collected = (*source)->collect_stats_sessions(window->lower, go);
        if (!collected) {
            ++state.skipped_sources;
            continue;
        }
        state.skipped_sources += collected->failed_projects;
        sources.push_back({agent, std::move(*source), std::move(collected->sessions),
                           records_code_mode_calls(agent)});
    }

    struct Item {
        const Source* source = nullptr;
        const Pending* pending = nullptr;
        std::optional<util::Result<HistoryStatistics>> read;
        bool cut = false;
        bool later = false;      // not read ahead: read when its turn to be fed comes
        std::uint64_t held = 0;  // what its read holds, counted in `held_ahead`
    };
    std::atomic<std::uint64_t> held_ahead{0};
    const auto read_item = [](Item& item) {
        item.read = read_session_stats(*item.source->source, *item.pending, item.cut);
    };
    // Items point into `sources` and their `pending` lists, and the stages get pointers into
    // `items`. All three must be complete before the pipeline starts, since growth would move
    // their elements.
    std::vector<Item> items;
    for (const auto& s : sources)
        for (const auto& p : s.pending) items.push_back({&s, &p, std::nullopt});
    const std::uint64_t total = items.size();
    progress(state, 0, total);

    // Unless the options fix it, twice the concurrency is used, held between 2 and 16: 4 threads
    // give 8, and 12 give 16 instead of 24.
    const std::size_t window_size =
        options.read_ahead != 0
            ? options.read_ahead
            : std::clamp<std::size_t>(
                  2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), 2, 16);
    Clock clock(options.steady);
    std::uint64_t processed = 0;
    std::size_t next = 0;
    // Once one session goes unread (a stop came first), none after it is fed, so what was
    // fed is always a prefix of the collection order, as in a serial scan.
    bool halted = false;
    engine::run_stages(
        window_size,
        [&]() -> Item* {
            // `next` has no lock, so this stage relies on being called by one thread at a time.
            if (next == items.size() || !go()) return nullptr;
            return &items[next++];
        },
        engine::parallel([&](Item* item) {
            if (!go()) return;
            // The limit is soft: it is tested before a read whose size is not yet known, so reads
            // already running can pass it. An item marked `later` holds nothing until its turn
            // comes.
            if (held_ahead.load(std::memory_order_relaxed) >= kHeldAhead) {
                item->later = true;
                return;
            }
            read_item(*item);
            if (*item->read) {
                item->held = held_bytes(**item->read);
                // Relaxed order is enough, because the counter carries only a sum and publishes no
                // other data.
                held_ahead.fetch_add(item->held, std::memory_order_relaxed);
            }
        }),
        engine::in_order([&](Item* item) {
            // Postponed sessions are read here one after another, so no more than one of them is
            // held at a time.
            if (!halted && item->later && go()) read_item(*item);
            // An empty `read` means that a stop prevented it. A read that failed still has a value
            // and goes on to feed_stats, which counts it as skipped.
            if (halted || !item->read) {
                halted = true;
                return;
            }
            // The first code-mode session waits here for the recordings. get() leaves the future
            // invalid, so later sessions skip this line and use the stored calls.
            if (recorded.valid() && item->source->code_mode) state.recorded_mcp = recorded.get();
            // Looks at the result before the next statement moves it away.
            state.cut_files += *item->read && item->cut;
            state.feed_stats(item->source->agent, *item->pending, std::move(*item->read));
            // The memory is released before its bytes are taken off the sum that lets the workers
            // read ahead. A failed read held 0.
            item->read.reset();
            held_ahead.fetch_sub(item->held, std::memory_order_relaxed);
            ++processed;
            // Reports after every 16th session, or sooner once the clock is due. Holding the gate
            // keeps this report from overlapping a check by another thread.
            if (processed % 16 == 0 || clock.due()) {
                std::lock_guard lock(gate);
                progress(state, processed, total);
                clock.restart();
            }
        }));
    return state;
}

}  // namespace stats::stream
