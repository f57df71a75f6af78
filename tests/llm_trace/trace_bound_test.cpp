// The LLM traces of a session are bounded by what the session becomes, not only by its lines:
// a session of many short, ordinary records made every record evidence, a table entry and a
// call held by the trace reader, several times the file in all. Real-shaped sessions trace
// whole, and byte for byte as ever with the budget just above what they charge; below it the
// trace stops where reading stopped and its answer says it is partial. The hostile shapes run
// in a child process of this test program ("TraceBoundChild.DISABLED_Run") under a small
// budget, each step's peak its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agents/claude/claude_home.hpp"
#include "agents/session_cut.hpp"
#include "agents/source.hpp"
#include "commands/args.hpp"
#include "engine/line_budget.hpp"
#include "engine/session_budget.hpp"
#include "llm_trace/claude.hpp"
#include "llm_trace/read.hpp"
#include "llm_trace/trace_commands.hpp"
#include "support/child_report.hpp"
#include "support/codex_home.hpp"
#include "support/session_budget.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/io.hpp"
#include "util/zstd_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using engine::SessionBudget;
using nlohmann::json;

constexpr std::uint64_t kTraceMiB = std::uint64_t{1} << 20;
// The child's budget: small, so that files of tens of megabytes meet it.
constexpr std::uint64_t kTraceChildBudget = 32 * kTraceMiB;
// What one trace may take above where it began: the budget, and the lines converted ahead of
// what the reader takes (some 200 MiB of these lines, whatever the file's size). A trace cut
// short asks the session reader where its newest part begins, so it may take what a read of
// the session takes (session_bound_test.cpp). Without the bound the shapes below grow the
// process by 420 MiB (Claude Code) and 450 MiB (Codex) in the trace's own reading alone.
// The session read alone peaks near 350 MiB on the Claude Code shape below, and the cut
// trace near 400 MiB in all: its own pass gives back what it built before that read begins.
constexpr std::uint64_t kTraceGrownBound = 512 * kTraceMiB;
constexpr std::size_t kTraceRecords = 300'000;

// The answer of read_llm_trace for `path`, as the command gives it.
std::string trace_answer(std::string_view agent, const std::string& path) {
    commands::Args args;
    args.add("agent", std::string(agent));
    args.add("path", path);
    for (const commands::CommandSpec& row : llm_trace::command_rows()) {
        if (row.name != "read_llm_trace") continue;
        auto answer = row.handler(args, commands::Context{});
        if (!answer) {
            ADD_FAILURE() << answer.error();
            return {};
        }
        return std::move(*answer);
    }
    ADD_FAILURE() << "no read_llm_trace command";
    return {};
}

// What the command charges the budget for the trace of `path`.
std::uint64_t trace_charge(std::string_view agent, const std::string& path) {
    const SessionBudget::Read probe(0);
    (void)trace_answer(agent, path);
    return probe.charged();
}

// The first line the session reader shows of `path` when it shows its newest part only.
std::optional<std::uint64_t> reader_part_start(std::string_view agent, const std::string& path) {
    auto source = agents::source(agent);
    if (!source) return std::nullopt;
    const SessionBudget::Read account(0);
    auto messages = (*source)->read_session_at(path, std::nullopt);
    if (!messages || messages->empty() || messages->front().msg_id != agents::kCutMessageId)
        return std::nullopt;
    std::optional<std::uint64_t> first;
    for (const types::Msg& msg : *messages) {
        if (!msg.source_locator) continue;
        const auto* at = std::get_if<types::JsonlLocator>(&*msg.source_locator);
        if (at != nullptr && (!first || at->line < *first)) first = at->line;
    }
    return first;
}

// --- Real-shaped sessions --------------------------------------------------------------------

struct RealCase {
    const char* name;
    std::string agent;
    std::string path;
};

// The trace of `c` answers byte for byte as without a budget when the budget is just above
// what it charges, and below that stops early: flagged partial, with fewer inputs, every
// call's inputs among them, and for Claude Code (whose inputs are kept in file order) its
// inputs the first ones of the whole trace. (A history call that a recorded one replaces in
// the whole trace may stay when the recordings were not reached.)
void traces_whole_just_under_the_budget(const RealCase& c) {
    SCOPED_TRACE(c.name);
    const std::string whole = trace_answer(c.agent, c.path);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.find("\"partial\""), std::string::npos);
    const json whole_doc = json::parse(whole);
    ASSERT_GT(whole_doc.at("evidence").size(), 2u);
    const std::uint64_t charged = trace_charge(c.agent, c.path);
    ASSERT_GT(charged, 0u);
    {
        const test_support::ScopedSessionBudget budget(charged + 1);
        EXPECT_EQ(trace_answer(c.agent, c.path), whole);
    }
    const test_support::ScopedSessionBudget budget(charged / 2);
    const std::string cut = trace_answer(c.agent, c.path);
    const json doc = json::parse(cut);
    EXPECT_EQ(doc.value("partial", false), true);
    const json& evidence = doc.at("evidence");
    const json& all = whole_doc.at("evidence");
    ASSERT_LT(evidence.size(), all.size());
    for (const json& call : doc.at("calls"))
        for (const json& index : call.at("evidence"))
            EXPECT_LT(index.get<std::size_t>(), evidence.size());
    // Where the session reader shows its newest part, the trace covers that part instead; so
    // it does, from as far before the end as its budget reached, where the reader shows the
    // session whole.
    const auto reader_start = reader_part_start(c.agent, c.path);
    const bool newest = doc.value("newestPart", false);
    EXPECT_TRUE(newest || !reader_start);
    if (newest) {
        EXPECT_EQ(trace_answer(c.agent, c.path), cut);  // the same part on every open
        for (const json& call : doc.at("calls"))
            EXPECT_GE(call.at("line").get<std::uint64_t>(), reader_start.value_or(1));
    } else if (c.agent == "claude") {
        for (std::size_t i = 0; i < evidence.size(); ++i) {
            EXPECT_EQ(evidence[i].at("line"), all[i].at("line")) << i;
            EXPECT_EQ(evidence[i].at("text"), all[i].at("text")) << i;
        }
    }
}

TEST(TraceBound, RealSessionsTraceWholeJustUnderTheBudget) {
    test_support::ScopedEnv env;
    env.unset("OTEL_LOG_RAW_API_BODIES");
    env.unset("CODEX_ROLLOUT_TRACE_ROOT");
    env.unset("CODEX_HOME");
    const fs::path fixtures = test_paths::fixtures() / "llm_trace";
    // Request chains, shapes, blobs, a compaction and a recorded request with its bodies.
    {
        env.set("FENNELWICK_TEST_HOME", (fixtures / "home").string());
        env.unset("CLAUDE_CONFIG_DIR");
        traces_whole_just_under_the_budget(
            {"claude recorded", "claude",
             (fixtures / "home" / ".claude" / "projects" / "p" / "golden.jsonl").string()});
    }
    // A rollout with its recorded bundle: calls, turns, background and tool links.
    {
        env.set("FENNELWICK_TEST_HOME", (fixtures / "codex_home").string());
        traces_whole_just_under_the_budget(
            {"codex recorded", "codex",
             (fixtures / "codex_home" / ".codex" / "sessions" / "2025" / "01" / "01" /
              "rollout-2025-01-01T00-00-00-11111111-1111-4111-8111-111111111111.jsonl")
                 .string()});
    }
    // The reader's fixture of a real session: prompts, replies, tool calls and their results.
    {
        test_support::TempDir dir;
        env.set("FENNELWICK_TEST_HOME", dir.path().string());
        claude_test::ClaudeHome home;
        traces_whole_just_under_the_budget(
            {"claude transcript", "claude",
             home.session("-Users-ann-proj", "sess-main.jsonl").string()});
    }
}

// A real-shaped Codex rollout of many turns, each a prompt and requests told by their token
// counts (no response ids), traced under budgets that cut the session reader too: the trace
// covers the part the reader shows, from where it begins, the same part on every open, and
// knows the running total before it (the count after each turn's context repeats it, and is
// no request). A Codex home reached through a link is the same home. Under a budget that cuts
// the trace and not the reader, the trace still shows its newest calls.
TEST(TraceBound, ANewestPartIsTracedFromWhereTheReaderBeginsIt) {
    test_support::ScopedEnv env;
    env.unset("OTEL_LOG_RAW_API_BODIES");
    env.unset("CODEX_ROLLOUT_TRACE_ROOT");
    env.unset("CODEX_HOME");
    const fs::path fixture =
        test_paths::fixtures() / "llm_trace" / "codex_counted" /
        "rollout-2026-02-14T10-00-00-019c6a31-7b20-7e51-9d3a-5f1c2e8b4a90.jsonl";
    std::ifstream in(fixture, std::ios::binary);
    std::vector<json> records;
    for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
    // Its opening, then its first turn (task_started to task_complete) again and again, each
    // time under a turn id of its own and with running totals that go on growing.
    std::string text;
    for (std::size_t i = 0; i < 3; ++i) text += records[i].dump() + "\n";
    std::uint64_t total = 0;
    for (std::size_t turn = 0; turn < 200; ++turn) {
        const std::string id = "turn-" + std::to_string(turn);
        for (std::size_t i = 3; i < 25; ++i) {
            json r = records[i];
            json& p = r["payload"];
            if (p.contains("turn_id")) p["turn_id"] = id;
            if (p.value("type", "") == "token_count" && p["info"].is_object()) {
                const bool repeat = records[i - 1]["payload"] == records[i]["payload"];
                if (!repeat) total += 1000;
                p["info"]["total_token_usage"]["total_tokens"] = total;
            }
            if (p.value("type", "") == "user_message") p["message"] = "Prompt " + id;
            text += r.dump() + "\n";
        }
    }
    const std::string name =
        "rollout-2026-02-14T10-00-00-019c6a31-7b20-7e51-9d3a-5f1c2e8b4a90.jsonl";
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "home through a link" : "home");
        test_support::TempDir dir;
        env.set("FENNELWICK_TEST_HOME", dir.path().string());
        const fs::path home = dir.path() / ".codex";
        if (linked) {
            fs::create_directories(dir.path() / "other-disk" / "codex");
            fs::create_directory_symlink(dir.path() / "other-disk" / "codex", home);
        }
        const fs::path path = home / "sessions" / "2026" / "02" / "14" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;

        const json whole = json::parse(trace_answer("codex", path.string()));
        ASSERT_EQ(whole.at("calls").size(), 600u);  // three requests a turn
        std::set<std::uint64_t> requests;
        for (const json& call : whole.at("calls"))
            requests.insert(call.at("line").get<std::uint64_t>());
        const std::uint64_t charged = trace_charge("codex", path.string());
        bool seen = false;
        for (std::uint64_t part : {2, 4, 8, 16}) {
            const test_support::ScopedSessionBudget budget(charged / part);
            const auto start = reader_part_start("codex", path.string());
            SCOPED_TRACE(part);
            const std::string answer = trace_answer("codex", path.string());
            const json doc = json::parse(answer);
            EXPECT_EQ(doc.value("partial", false), true);
            EXPECT_EQ(doc.value("newestPart", false), true);
            const json& calls = doc.at("calls");
            ASSERT_FALSE(calls.empty());
            // Each call of the part is a request of the whole session, and its newest one is in
            // the view.
            for (const json& call : calls)
                EXPECT_TRUE(requests.contains(call.at("line").get<std::uint64_t>())) << call;
            EXPECT_EQ(calls.back().at("line"), whole.at("calls").back().at("line"));
            EXPECT_EQ(trace_answer("codex", path.string()), answer);
            if (!start) continue;
            seen = true;
            for (const json& call : calls) EXPECT_GE(call.at("line").get<std::uint64_t>(), *start);
        }
        EXPECT_TRUE(seen) << "no budget cut the session reader";

        // Token counts under long response ids: the reader shows the file whole (it holds no
        // message), the trace is cut by its own budget and shows the newest requests.
        std::string counts = records[0].dump() + "\n";
        for (std::uint64_t n = 1; n <= 2000; ++n) {
            const json count = {{"timestamp", "2026-02-14T10:00:00.000Z"},
                                {"type", "event_msg"},
                                {"payload",
                                 {{"type", "token_count"},
                                  {"response_id", std::string(2048, 'r') + std::to_string(n)},
                                  {"info", {{"total_token_usage", {{"total_tokens", n * 100}}}}}}}};
            counts += count.dump() + "\n";
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << counts;
        const json all = json::parse(trace_answer("codex", path.string()));
        ASSERT_EQ(all.at("calls").size(), 2000u);
        const test_support::ScopedSessionBudget budget(trace_charge("codex", path.string()) / 4);
        ASSERT_FALSE(reader_part_start("codex", path.string()));
        const json doc = json::parse(trace_answer("codex", path.string()));
        EXPECT_EQ(doc.value("partial", false), true);
        EXPECT_EQ(doc.value("newestPart", false), true);
        ASSERT_FALSE(doc.at("calls").empty());
        EXPECT_LT(doc.at("calls").size(), 2000u);
        EXPECT_EQ(doc.at("calls").back().at("line"), all.at("calls").back().at("line"));
    }
}

// --- The hostile shapes ----------------------------------------------------------------------

std::string trace_uuid(std::size_t n) {
    char id[48];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n);
    return id;
}

// Short Claude Code prompts and replies, each the child of the one before; every other reply
// names its request, and so is a call of its own.
std::string short_trace_session(std::size_t records) {
    std::string text;
    text.reserve(records * 300);
    for (std::size_t n = 0; n < records; ++n) {
        const std::string parent = n == 0 ? "null" : "\"" + trace_uuid(n - 1) + "\"";
        const std::string step = std::to_string(n);
        std::string body;
        if (n % 2 == 0)
            body = R"("type":"user","message":{"role":"user","content":"Check step )" + step +
                   R"(."})";
        else
            body = std::string(n % 4 == 1 ? R"("requestId":"req_)" + step + R"(",)" : "") +
                   R"("type":"assistant","message":{"role":"assistant","model":"claude-x",)"
                   R"("content":[{"type":"text","text":"Checked step )" +
                   step + R"(."}],"stop_reason":"end_turn"})";
        text += R"({"parentUuid":)" + parent +
                R"(,"cwd":"/w/short","sessionId":"short","timestamp":"2025-03-01T10:00:00.000Z",)" +
                body + R"(,"uuid":")" + trace_uuid(n) + "\"}\n";
    }
    return text;
}

// A Codex rollout of short replies, each the output of a response of its own: a call each.
std::string short_response_rollout(std::string_view id, std::size_t records) {
    std::string text = tc::session_meta(id, "/w/short") + "\n";
    text.reserve(records * 200);
    for (std::size_t n = 0; n < records; ++n) {
        const std::string step = std::to_string(n);
        text += R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"response_item","payload":{)"
                R"("type":"message","role":"assistant","response_id":"resp_)" +
                step + R"(","content":[{"type":"output_text","text":"Checked step )" + step +
                R"(."}]}})" + "\n";
    }
    return text;
}

void write_trace_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

fs::path claude_short_path(const fs::path& dir) {
    return dir / "home" / ".claude" / "projects" / "-w-short" / "short.jsonl";
}
fs::path codex_short_path(const fs::path& dir) {
    return dir / "codex" / "sessions" / "2025" / "03" / "01" /
           "rollout-2025-03-01T10-00-00-short-calls.jsonl";
}

void make_trace_homes(const fs::path& dir) {
    const std::string claude = short_trace_session(kTraceRecords);
    write_trace_text(claude_short_path(dir), claude);
    write_trace_text(dir / "short.jsonl.zst", tc::zstd_compress(claude));
    write_trace_text(codex_short_path(dir), short_response_rollout("short-calls", kTraceRecords));
}

// --- The child -------------------------------------------------------------------------------

void trace_say(const std::string& key, const std::string& value) {
    test_support::child_say("TRACE ", key, value);
}

// The answer looked at as text: a DOM of it would cost the child more than the trace.
std::string trace_summary(const std::string& answer) {
    std::size_t evidence = 0;
    for (std::size_t at = answer.find("\"scope\":"); at != std::string::npos;
         at = answer.find("\"scope\":", at + 1))
        ++evidence;
    return std::to_string(evidence) +
           (answer.find(",\"partial\":true") != std::string::npos ? " partial" : " whole");
}

void trace_child(const fs::path& dir) {
    SessionBudget::set_bytes_for_tests(kTraceChildBudget);
    ::setenv("FENNELWICK_TEST_HOME", (dir / "home").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
    ::unsetenv("CODEX_ROLLOUT_TRACE_ROOT");
    ::unsetenv("OTEL_LOG_RAW_API_BODIES");
    test_support::measured_step("TRACE ", "claude", [&] {
        trace_say("claude", trace_summary(trace_answer("claude", claude_short_path(dir))));
    });
    // The compressed route of the same reader: lines read in turn instead of on the pool.
    test_support::measured_step("TRACE ", "claude.zst", [&] {
        const std::string zst = (dir / "short.jsonl.zst").native();
        util::UniqueFd fd = util::open_fd(zst.c_str(), O_RDONLY);
        auto decoder = util::ZstdSource::open(fd.get());
        if (!decoder) {
            trace_say("claude.zst", decoder.error());
            return;
        }
        llm_trace::HistoryReader reader(std::move(fd), std::move(*decoder), 0);
        const auto read = llm_trace::claude::read_with_recordings(reader, std::nullopt, false);
        trace_say("claude.zst", read.history ? trace_summary(llm_trace::to_json(*read.history))
                                             : read.history.error());
    });
    test_support::measured_step("TRACE ", "codex", [&] {
        trace_say("codex", trace_summary(trace_answer("codex", codex_short_path(dir))));
    });
}

}  // namespace

TEST(TraceBoundChild, DISABLED_Run) {
    const char* dir = std::getenv("FW_TRACE_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by TraceBound only";
    trace_child(dir);
}

// Claude Code sessions and Codex rollouts of hundreds of thousands of short records, each one
// evidence or a call: every trace is cut and flagged partial, and no trace's peak rises far
// above the budget.
TEST(TraceBound, ShortRecordsAreCutWithinTheBudget) {
    test_support::TempDir dir;
    make_trace_homes(dir.path());
    const test_support::ChildReport r = test_support::run_test_child(
        "TraceBoundChild.DISABLED_Run", {"FW_TRACE_DIR=" + dir.path().native()}, "TRACE ");
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    r.print();
    for (const char* step : {"claude", "claude.zst", "codex"}) {
        const std::string summary = r[step];
        EXPECT_TRUE(summary.ends_with(" partial")) << step << ": " << summary;
        const std::uint64_t evidence = std::strtoull(summary.c_str(), nullptr, 10);
        EXPECT_GT(evidence, 0u) << step;
        EXPECT_LT(evidence, kTraceRecords / 2) << step;
        if (test_support::kMeasuresMemory) {
            EXPECT_LT(r.grown(step), kTraceGrownBound) << step << "\n" << r.output;
        }
    }
}

// A trace holds what its file may keep whole before its part of the session budget, in the
// order every read of a transcript takes them. A trace cut short reads the session again to
// find where its newest part begins, and the live watch's read holds the line budget while it
// waits for the session budget: a trace that held the session budget first then waited for
// ever on it.
TEST(TraceBound, TakesTheLineBudgetBeforeTheSessionBudget) {
    test_support::ScopedEnv env;
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("OTEL_LOG_RAW_API_BODIES");
    test_support::TempDir dir;
    env.set("FENNELWICK_TEST_HOME", (dir.path() / "home").string());
    const fs::path path = claude_short_path(dir.path());
    // Just past what a scan keeps, so that the file may hold a line it keeps whole.
    write_trace_text(path, short_trace_session(80'000));
    ASSERT_GT(engine::LineBudget::for_file(path), 0u);

    std::optional<engine::LineBudget::Hold> other(
        engine::LineBudget::reserve(engine::LineBudget::kBytes));
    auto answer = std::async(std::launch::async, [&] { return trace_answer("claude", path); });
    bool waits = false;
    for (int i = 0; i < 2000 && !waits; ++i) {
        waits = engine::LineBudget::waiting() == 1;
        if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waits);
    EXPECT_EQ(SessionBudget::held(), 0u);
    other.reset();
    const json doc = json::parse(answer.get());
    EXPECT_GT(doc.at("calls").size(), 0u);
    EXPECT_EQ(SessionBudget::held(), 0u);
}
