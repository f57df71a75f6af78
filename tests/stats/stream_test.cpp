/*
 * Checks the statistics stream from its scope and range strings, through the scan, to requests
 * that report by events. Parsing is compared value by value, with the time zone pinned because
 * local midnights depend on it. The scan tests read a Claude home on disk; those about read-ahead
 * and stopping also replace the clock, so the progress steps can be foretold. The request tests
 * listen through a window that shares one mutex between the emitting run and the test, which can
 * hold a run at a chosen message.
 */
#include "stats/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../agents/claude/claude_home.hpp"
#include "stats/stream_requests.hpp"
#include "support/temp_env.hpp"
#include "types/json.hpp"

namespace {

using stats::stream::parse_range;
using stats::stream::parse_scope;
using stats::stream::Window;

// Sources keep the order given and a repeat is dropped: "all:codex,claude,codex" gives codex,
// claude. Names match exactly, so case and a leading space count, and an empty name after a comma
// is refused like an unknown one.
TEST(StatisticsScope, Grammar) {
    struct Case {
        const char* scope;
        std::vector<std::string> sources;  // empty: session scope or error
        const char* error = nullptr;
    };
    // For a session the error depends on the second colon: without it the form is invalid, while
    // an empty path or a miswritten agent makes an unsupported scope.
    const Case cases[] = {
        {"all", {"claude", "codex"}},
        {"codex", {"codex"}},
        {"all:codex,claude,codex", {"codex", "claude"}},
        {"all:", {}, "Unsupported history statistics source"},
        {"all:claude,", {}, "Unsupported history statistics source"},
        {"all:claude,pi", {}, "Unsupported history statistics source"},
        {"allx", {}, "Unsupported history statistics scope"},
        {"All", {}, "Unsupported history statistics scope"},
        {" claude", {}, "Unsupported history statistics scope"},
        {"session", {}, "Unsupported history statistics scope"},
        {"session:claude", {}, "Invalid session statistics scope"},
        {"session:claude:", {}, "Unsupported history statistics scope"},
        {"session:Claude:/x", {}, "Unsupported history statistics scope"},
    };
    for (const Case& c : cases) {
        auto s = parse_scope(c.scope);
        if (c.error) {
            ASSERT_FALSE(s) << c.scope;
            EXPECT_EQ(s.error(), c.error) << c.scope;
        } else {
            ASSERT_TRUE(s) << c.scope << ": " << s.error();
            EXPECT_EQ(s->sources, c.sources) << c.scope;
        }
    }
    auto s = parse_scope("session:codex:/a:b");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->session);
    EXPECT_EQ(s->agent, "codex");
    EXPECT_EQ(s->path, "/a:b");  // the path may hold ":"
}

// The process's time zone for the life of the object.
class LocalZone {
  public:
    // The C library keeps its own copy of the zone, which `tzset` refills from TZ; functions such
    // as `localtime_r` need not look at the variable again.
    explicit LocalZone(const char* zone) : env_(std::make_unique<test_support::ScopedEnv>()) {
        env_->set("TZ", zone);
        ::tzset();
    }
    // TZ must be back before the second `tzset`, or the test's zone would be read once more and
    // stay in force for later tests. That is why the environment is held by pointer: a plain
    // member would outlive this body.
    ~LocalZone() {
        env_.reset();
        ::tzset();
    }

  private:
    std::unique_ptr<test_support::ScopedEnv> env_;
};

TEST(StatisticsRange, WordsAndCustomRanges) {
    LocalZone utc("UTC");
    // 2025-03-15 13:20:00 UTC.
    const std::time_t now = 1742044800;
    constexpr std::uint64_t day = 86'400'000;
    // Takes 01:00 on 2025-03-15 down to a whole day. Plain arithmetic finds the local midnight
    // here because the zone is UTC.
    const std::uint64_t midnight = 1742000400000 - 1742000400000 % day;
    struct Case {
        const char* range;
        std::optional<Window> window;
        const char* error = nullptr;
    };
    // Day ranges include today, so days7 goes back 6 days, to 9 March; month starts on the 1st,
    // and months3 on the same day of the month three months back. A custom range ends with the
    // last millisecond of its end day. It may run to the same date a year on, and one day more is
    // refused. A date that does not exist, such as 30 February, is refused and not rolled over.
    const Case cases[] = {
        {"all", Window{}},
        {"today", Window{midnight, std::nullopt}},
        {"days7", Window{midnight - 6 * day, std::nullopt}},
        {"days30", Window{midnight - 29 * day, std::nullopt}},
        {"month", Window{midnight - 14 * day, std::nullopt}},
        // 2024-12-15 and 2024-09-15.
        {"months3", Window{1734220800000, std::nullopt}},
        {"months6", Window{1726358400000, std::nullopt}},
        {"custom:2025-03-15:2025-03-15", Window{midnight, midnight + day - 1}},
        {"custom:2024-03-15:2025-03-15", Window{1710460800000, midnight + day - 1}},
        {"custom:2024-03-14:2025-03-15", std::nullopt, "custom stats range cannot exceed 1 year"},
        {"custom:2025-03-16:2025-03-15", std::nullopt, "custom range start must be before end"},
        {"custom:2025-03-15", std::nullopt, "missing custom range end"},
        {"custom:2025-03-15:2025-03-16:", std::nullopt, "invalid custom stats range"},
        {"custom:2025-02-30:2025-03-16", std::nullopt, "invalid custom range start date"},
        {"custom:2025-03-01:25-03-16", std::nullopt, "invalid custom range end date"},
        {"custom:2025-03-01:9999-12-31", std::nullopt, "invalid custom range end date"},
        {"weeks2", std::nullopt, "unknown stats range: weeks2"},
    };
    for (const Case& c : cases) {
        auto w = parse_range(c.range, now);
        if (c.error) {
            ASSERT_FALSE(w) << c.range;
            EXPECT_EQ(w.error(), c.error) << c.range;
        } else {
            ASSERT_TRUE(w) << c.range << ": " << w.error();
            EXPECT_EQ(*w, *c.window) << c.range;
        }
    }
}

TEST(StatisticsRange, MidnightsThatDoNotExistAreRefused) {
    // A zone whose clocks go from 00:00 to 01:00 on the first Sunday of
    // November (2018-11-04), written as a rule so that no zone data is needed.
    LocalZone zone("<-03>3<-02>,M11.1.0/0,M2.3.0/0");
    const std::time_t during = 1541340000;  // 2018-11-04 12:00 local
    EXPECT_EQ(parse_range("today", during).error(), "failed to resolve local midnight");
    EXPECT_EQ(parse_range("custom:2018-11-04:2018-11-05", during + 2 * 86400).error(),
              "failed to resolve custom range start");
    // 3 November has a midnight of its own, but its end is one millisecond before the next
    // midnight, and that one is missing.
    EXPECT_EQ(parse_range("custom:2018-11-01:2018-11-03", during + 2 * 86400).error(),
              "failed to resolve custom range end");
    // Seen from 5 November the range starts on 30 October. The missing midnight inside it does no
    // harm, as it is not one of the bounds.
    EXPECT_TRUE(parse_range("days7", during + 86400).has_value());
}

// Filled by position, so the order must follow the type's fields. Each call gets the same "srv";
// the tests vary how the tool's name is spelled around it.
usage::types::RecordedMcpCall recorded(std::string origin, std::string id, std::string tool,
                                       std::int64_t at, bool direct = false) {
    return {std::move(origin), std::move(id), std::move(tool), "srv", std::nullopt, at, direct};
}

std::vector<std::string> appended_ids(const usage::types::HistoryStatistics& s) {
    std::vector<std::string> ids;
    for (const auto& t : s.turns) ids.push_back(t.calls.at(0).id.value_or(""));
    return ids;
}

// Joins calls known from two places: `recorded_mcp`, kept under the thread's id, and the reader's
// own in `s.mcp_calls`. Seven entries become three turns: the repeats of n1 and d1 go, r1 and n2
// become one, and d1 stands in for n3. n1, which no call of the reader takes, gets a turn of its
// own.
TEST(StatisticsMcp, EachRecordedCallCountsOnce) {
    using stats::stream::Pending;
    stats::stream::Scan scan;
    Pending p;
    p.meta.id = "thread";
    // Native calls of one code cell, one repeated; and one of another origin.
    scan.recorded_mcp["thread"] = {
        recorded("cell", "n2", "mcp__srv__search", 20), recorded("cell", "n1", "srv.search", 10),
        recorded("cell", "n1", "search", 30), recorded("other", "n3", "fetch", 5)};
    usage::types::HistoryStatistics s;
    s.mcp_calls = {recorded("cell", "r1", "search", 40),         // indirect: takes n2
                   recorded("other", "d1", "fetch", 50, true),   // direct: suppresses n3
                   recorded("other", "d1", "fetch", 50, true)};  // repeated id
    scan.append_mcp_turns(p, s);
    EXPECT_EQ(appended_ids(s), (std::vector<std::string>{"d1", "r1", "n1"}));
    const auto& turn = s.turns[1];
    EXPECT_EQ(turn.timestamp_ms, 20);  // the native call's time, the reader's id
    EXPECT_EQ(turn.calls[0].tools, std::vector<std::string>{"mcp__srv__search"});
    EXPECT_EQ(turn.calls[0].mcp_tool, "srv.search");
    EXPECT_EQ(turn.calls[0].count, 0u);

    // The key under which different spellings meet: the mcp prefix and the server's name are cut
    // off and the remaining dot becomes an underscore, so "mcp__x__srv.a.b" ends as a_b.
    EXPECT_EQ(stats::stream::mcp_origin(recorded("o", "i", "mcp__x__srv.a.b", 0)),
              std::make_tuple(std::string("o"), std::string("srv"), std::string("a_b")));
    auto dotted = stats::stream::mcp_turn(recorded("o", "i", "mcp__x__a.b", 0), "i");
    EXPECT_EQ(dotted.calls[0].mcp_tool, "a.b");
}

TEST(StatisticsScan, ClaudeHomeWithProgress) {
    claude_test::ClaudeHome home;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    const auto progress = [&](const stats::stream::Scan&, std::uint64_t p, std::uint64_t t) {
        steps.emplace_back(p, t);
    };
    auto all = stats::stream::scan(
        "claude", "all", [] { return true; }, progress);
    ASSERT_TRUE(all) << all.error();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().first, 0u);
    const auto stats = all->aggregator.snapshot("claude");
    EXPECT_GT(stats.session_count, 0u);
    EXPECT_GT(stats.call_count, 0u);

    // One session with its sub-agent transcript: 0, 1 and 2 of 2.
    steps.clear();
    const std::string path = home.session("-Users-ann-proj", "sess-main.jsonl").string();
    // The scan of a single session succeeds with a range that `parse_range` would refuse.
    auto one = stats::stream::scan(
        "session:claude:" + path, "no range at all", [] { return true; }, progress);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(steps,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}}));
    // The sub-agent transcript counts as a session of its own.
    EXPECT_EQ(one->aggregator.snapshot("s").session_count, 2u);

    // A stopped scan returns what it has.
    steps.clear();
    // The check says stop from its first call; the result is still a success, with nothing
    // counted, and not an error.
    auto stopped = stats::stream::scan(
        "claude", "all", [] { return false; }, progress);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->aggregator.snapshot("x").session_count, 0u);
}

// Stands in for the page's window: collects the events the worker emits.
class Events : public watch::MainWindow {
  public:
    // Event and payload are joined into one string, so a needle can match either. The message is
    // stored before its sender may be held, so `count` and `wait_for` can already see a held
    // message.
    void emit(std::string_view event, std::string_view payload) override {
        std::unique_lock lock(mutex_);
        messages_.push_back(std::string(event) + " " + std::string(payload));
        changed_.notify_all();
        // The emitting run waits here, as a slow scan would, until the test lets it go.
        if (!hold_.empty() && messages_.back().find(hold_) != std::string::npos) {
            held_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, so the test can go on calling the other methods. The
            // condition is tested again at each wake, so a notice about something else does not
            // free the sender.
            changed_.wait(lock, [&] { return hold_.empty(); });
        }
    }
    // Makes the next message holding `needle` stop its sender until release().
    void hold(std::string needle) {
        // Messages already stored are not looked at, so call this before the run starts. Clearing
        // `held_` keeps an earlier hold from satisfying the next `wait_held`.
        std::lock_guard lock(mutex_);
        hold_ = std::move(needle);
        held_ = false;
    }
    // Waits until a sender is held; false after 60 s.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_.clear();
        changed_.notify_all();
    }
    // Waits until a message holding `needle` arrives; false after 60 s.
    bool wait_for(const std::string& needle) {
        // Searches the whole history, so a message that came before the call counts at once;
        // choose a needle that earlier requests have not matched.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& m : messages_)
                if (m.find(needle) != std::string::npos) return true;
            return false;
        });
    }
    std::size_t count(const std::string& needle) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& m : messages_) n += m.find(needle) != std::string::npos;
        return n;
    }

  private:
    std::mutex mutex_;
    // Serves arrivals, holds and releases, each with its own predicate. Hence `notify_all`: waking
    // a single waiter could wake the wrong one.
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::string hold_;
    bool held_ = false;
};

// A project of `count` sessions, one priced call each; every fifth repeats the request
// id of the session before it, so only the first file read may count it.
void write_sessions(const std::filesystem::path& dir, int count) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        // Session 4 reuses request 3, session 9 request 8, and so on. Among 40 sessions that makes
        // 8 repeats and 32 distinct requests.
        const int request = i % 5 == 4 ? i - 1 : i;
        char name[32];
        std::snprintf(name, sizeof name, "s%02d.jsonl", i);
        std::ofstream out(dir / name);
        // Input is 100 + i, so a repeat differs from what it repeats: request 3 has 103 tokens in
        // session 3 and 104 in session 4. The totals thus show which of the two was counted. The
        // timestamp uses i % 10 to keep its seconds at two digits.
        out << R"({"type":"user","sessionId":"s)" << i << R"(","cwd":"/w","uuid":"u)" << i
            << R"(","timestamp":"2026-01-02T10:00:00Z","message":{"role":"user","content":"go"}})"
            << "\n"
            << R"({"type":"assistant","sessionId":"s)" << i << R"(","cwd":"/w","uuid":"a)" << i
            << R"(","parentUuid":"u)" << i << R"(","requestId":"req)" << request
            << R"(","timestamp":"2026-01-02T10:00:0)" << (i % 10) << R"(Z","message":{"id":"msg)"
            << request
            << R"(","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":)"
            << 100 + i << R"(,"output_tokens":)" << 10 + i << "}}}\n";
    }
}

TEST(StatisticsScan, ReadAheadFeedsInCollectionOrder) {
    claude_test::ClaudeHome home;
    write_sessions(home.project("-w"), 40);
    using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Runs a scan whose clock moves by `tick` at each look and by nothing else, so progress does
    // not depend on the machine's speed. Returns the whole snapshot as JSON, so two runs can be
    // compared in each figure it holds.
    const auto run = [](std::size_t read_ahead, std::chrono::milliseconds tick, Steps& steps) {
        auto now = std::chrono::steady_clock::time_point{};
        stats::stream::ScanOptions options;
        options.read_ahead = read_ahead;
        options.steady = [&now, tick] { return now += tick; };
        auto out = stats::stream::scan(
            "claude", "all", [] { return true; },
            [&](const stats::stream::Scan&, std::uint64_t p, std::uint64_t t) {
                steps.emplace_back(p, t);
            },
            options);
        EXPECT_TRUE(out) << out.error();
        return types::to_json(out->aggregator.snapshot("claude"));
    };
    Steps serial_steps, parallel_steps, slow_steps;
    const std::string serial = run(1, std::chrono::milliseconds(0), serial_steps);
    const std::string parallel = run(8, std::chrono::milliseconds(0), parallel_steps);
    EXPECT_EQ(serial, parallel);
    // Repeated request ids counted once: 40 sessions, 32 distinct calls in this project;
    // the 8 sessions whose one call repeats count no call and so no session.
    const auto projects = nlohmann::json::parse(serial).at("projects");
    // The home brings sessions of its own, so the project written above is looked up by name.
    const auto w = std::find_if(projects.begin(), projects.end(),
                                [](const auto& p) { return p.at("dirName") == "-w"; });
    ASSERT_NE(w, projects.end()) << serial;
    EXPECT_EQ(w->at("sessionCount"), 32);
    EXPECT_EQ(w->at("callCount"), 32);
    ASSERT_FALSE(serial_steps.empty());
    const std::uint64_t total = serial_steps.front().second;
    EXPECT_GE(total, 40u);
    // A clock that never moves: progress at 0 and after every 16th session only.
    Steps expected{{0, total}};
    // With a total of 40 the steps are 0, 16 and 32: there is no closing report at 40.
    for (std::uint64_t k = 16; k <= total; k += 16) expected.emplace_back(k, total);
    EXPECT_EQ(serial_steps, expected);
    EXPECT_EQ(parallel_steps, expected);
    // A clock past 250 ms at every look: progress after every session.
    run(8, std::chrono::milliseconds(300), slow_steps);
    ASSERT_EQ(slow_steps.size(), total + 1);
    for (std::uint64_t k = 0; k <= total; ++k) EXPECT_EQ(slow_steps[k].first, k);
}

TEST(StatisticsScan, AStopEndsTheFeedWithinTheReadAheadWindow) {
    claude_test::ClaudeHome home;
    write_sessions(home.project("-w"), 40);
    for (std::size_t window : {1u, 8u}) {
        for (std::uint64_t stop_at : {1u, 5u, 17u}) {
            std::atomic<bool> stop = false;
            std::uint64_t fed = 0;
            auto now = std::chrono::steady_clock::time_point{};
            stats::stream::ScanOptions options;
            options.read_ahead = window;
            // At 300 ms a look a report follows each session, so `stop_at` is sure to be seen.
            // With a still clock, reports come at multiples of 16 and would miss 1, 5 and 17.
            options.steady = [&now] { return now += std::chrono::milliseconds(300); };
            auto out = stats::stream::scan(
                "claude", "all", [&] { return !stop.load(); },
                [&](const stats::stream::Scan&, std::uint64_t p, std::uint64_t) {
                    fed = p;
                    if (p == stop_at) stop = true;
                },
                options);
            ASSERT_TRUE(out) << out.error();
            // Sessions already read when the stop came are still fed; no later one is.
            EXPECT_GE(fed, stop_at);
            // With a window of 1 the feed ends exactly at `stop_at`. With 8 and a stop at 5, up to
            // 7 more sessions may follow, so `fed` lies between 5 and 12.
            EXPECT_LT(fed, stop_at + window) << "window " << window;
        }
    }
}

TEST(StatisticsRequests, OneErrorForABadRangeAndNothingAfterACancel) {
    claude_test::ClaudeHome home;
    auto events = std::make_shared<Events>();
    const watch::AppHandle app = events;

    stats::stream::start(app, "claude", "fortnight", 7);
    ASSERT_TRUE(events->wait_for("stats://error"));
    EXPECT_TRUE(events->wait_for("unknown stats range: fortnight"));
    EXPECT_EQ(events->count("stats://progress"), 0u);

    stats::stream::start(app, "claude", "all", 8);
    ASSERT_TRUE(events->wait_for("stats://done"));
    // Everything after the failed request is the new one's.
    EXPECT_EQ(events->count("\"requestId\":8"), events->count("stats://") - 1);
    // Cancelling what is no longer live, or another id, is harmless.
    stats::stream::cancel(std::nullopt);
    stats::stream::cancel(99);

    // A run cancelled while it scans leaves no done or error behind. It is held at its
    // first progress report, so that the cancel cannot come after a scan this small ends.
    const auto done_before = events->count("stats://done");
    events->hold("\"requestId\":9");
    stats::stream::start(app, "claude", "all", 9);
    // From here request 9 is known to be stopped inside `emit`. The cancel must come before the
    // release, or the run could finish first.
    ASSERT_TRUE(events->wait_held());
    stats::stream::cancel(9);
    events->release();
    // The absence of an event cannot be waited for, so the released run gets 300 ms in which a
    // wrong one would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events->count("stats://done"), done_before);
    EXPECT_EQ(events->count("stats://error"), 1u);
    EXPECT_EQ(events->count("\"requestId\":9,\"stats\""), 0u);
}

TEST(StatisticsRequests, SkippedFilesHideObservedUsage) {
    types::AgentStats s;
    s.observed_usage.input = 5;
    s.observed_by_agent = {{"claude", s.observed_usage}, {"codex", s.observed_usage}};
    // Here 12 is the session duration and the last argument the number of skipped files. With one
    // file skipped the observed usage would be incomplete, so it is left without a value instead
    // of showing 5.
    auto out = stats::stream::complete(s, 12, 0, 1);
    for (const auto& agent : out.observed_by_agent)
        EXPECT_FALSE(agent.observed_usage.input.has_value()) << agent.agent;
    EXPECT_EQ(out.usage_coverage.skipped_files, 1u);
    EXPECT_FALSE(out.observed_usage.input.has_value());
    EXPECT_EQ(out.session_duration_ms, 12u);
    // With no file skipped the 5 stays, which also shows that the first call left `s` unchanged.
    EXPECT_EQ(stats::stream::complete(s, std::nullopt, 0, 0).observed_usage.input, 5u);
}

}  // namespace
