// Every session command over files that repeat one record type, for every record type either
// agent's readers know: each record type takes its own route through a command (a prompt
// opens a turn, a token count makes a model call, a tool call waits for its output), and a
// route that keeps something per record grows with the file whatever bounds its neighbours
// hold. So do lines that give no entry at all (a damaged or hostile file), and fields as long
// as a file makes them (ids, names, keys a route keeps). The files are small; each command
// runs on each in a child process of this test
// program (the test "RecordRoutesChild.DISABLED_Run") under a small session budget, which
// resets its peak memory before each command. What a command holds whatever the file (its
// pools, its lines in flight) is measured on a file of a few records first; past that, no
// command may grow by more than a small multiple of the file. The large shapes are measured
// by bench_budget_peak (--sessions).
//
// A thread read through its lineage (a fork that copied its parent's lines, one that holds
// only its own, a sub-agent spawned afresh, a rollout that names an earlier one) may grow by
// what it inherited besides its own file, and by nothing of an ancestor it did not inherit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/session_budget.hpp"
#include "registry/commands.hpp"
#include "stats/stream.hpp"
#include "stats/stream_requests.hpp"
#include "support/child_report.hpp"
#include "support/codex_home.hpp"
#include "support/dispatch.hpp"
#include "support/record_shapes.hpp"
#include "support/session_budget.hpp"
#include "support/temp_env.hpp"
#include "types/json.hpp"
#include "types/stats.hpp"
#include "watch/watcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace shapes = test_support::shapes;
using Json = nlohmann::json;

constexpr std::uint64_t kRouteMiB = std::uint64_t{1} << 20;
// Records per file: two to five megabytes of short records, past what the readers convert
// ahead at once, so that a route keeping a few kilobytes per record (a turn with room for
// its calls) grows by twice what any command holds in flight.
// Under a sanitizer, where no peak is measured, fewer: the commands still run on every shape.
constexpr std::uint64_t kRouteRecords = test_support::kMeasuresMemory ? 16'000 : 2'000;
// The baseline file's records.
constexpr std::uint64_t kBaseRecords = 16;
// The child's session budget: what is charged and cut stays under it.
constexpr std::uint64_t kRouteBudget = 8 * kRouteMiB;
// What a command may grow by beyond what it grows by on the baseline file: its budget, the
// lines it converts ahead (a few batches of a few thousand lines, each a record's fields),
// and a small multiple of the file.
constexpr std::uint64_t kRouteSlack = 64 * kRouteMiB;
constexpr std::uint64_t kRoutePerFileByte = 6;
// Lines that give no entry are a few bytes each: the regions a reader reads ahead hold
// millions of them, each with its place in its region's index of lines. What a route keeps
// for each beyond that (a result made for every line read ahead) costs gigabytes here.
constexpr std::uint64_t kNoEntrySlack = 128 * kRouteMiB;
// A compressed twin holds what its plain twin does, plus the decoder's window and the decoded
// text it reads ahead of the parse, which the plain baseline does not: up to some 34 MiB
// above its twin here, more when the machine is loaded and the parse falls behind. Its
// plain twin bounds what its routes keep per record.
constexpr std::uint64_t kZstSlack = 48 * kRouteMiB;

constexpr std::string_view kRouteCommands[] = {
    "list_projects", "list_sessions", "read_session", "session_usage",  "session_last_prompt",
    "search",        "statistics",    "llm_trace",    "review_preview", "live_tail"};
// A compressed file takes the plain file's routes once its lines are decoded: the commands
// that read every line run on it.
constexpr std::string_view kZstCommands[] = {"read_session", "session_usage", "search",
                                             "statistics", "live_tail"};

bool zst_command(std::string_view command) {
    return std::find(std::begin(kZstCommands), std::end(kZstCommands), command) !=
           std::end(kZstCommands);
}

constexpr std::string_view kThread = "0195a1b2-0000-7000-8000-00000000c0de";

// --- Lineages ----------------------------------------------------------------------------

constexpr std::string_view kParent = "0195a1b2-0000-7000-8000-0000000a0001";
constexpr std::string_view kMiddle = "0195a1b2-0000-7000-8000-0000000a0002";

// The parent's n-th request: a usage record with a long request id and its token count, the
// running total going up by 1,100 each time.
std::string parent_request(std::uint64_t n) {
    const std::string total = std::to_string((n + 1) * 1000);
    const std::string counts = "{\"input_tokens\":1000,\"output_tokens\":100}";
    return shapes::codex_line(n, "token_usage_record",
                              "{\"response_id\":\"" +
                                  shapes::long_field('q', n, shapes::kLongField) +
                                  "\",\"usage\":" + counts + "}") +
           shapes::codex_event(n,
                               "\"type\":\"token_count\",\"info\":{\"total_token_usage\":"
                               "{\"input_tokens\":" +
                                   total + ",\"output_tokens\":" + std::to_string((n + 1) * 100) +
                                   "},\"last_token_usage\":" + counts + "}");
}

struct LineageShape {
    std::string name;
    // Besides its own file, what the child's commands may read of its ancestors: their files.
    bool inherits = false;
};

const std::vector<LineageShape>& lineage_shapes() {
    static const std::vector<LineageShape> shapes_ = {{"fork_records_and_counts", true},
                                                      {"fork_counts_going_on", true},
                                                      {"fork_counts_starting_again", true},
                                                      {"spawned_child", false},
                                                      {"paginated_fork", true},
                                                      {"reference_chain", true}};
    return shapes_;
}

// The child's own request after its copies, its running total going on from `before`.
std::string own_request(std::uint64_t before) {
    const std::string counts = "{\"input_tokens\":700,\"output_tokens\":70}";
    const std::string total = "{\"input_tokens\":" + std::to_string(before + 700) +
                              ",\"output_tokens\":" + std::to_string(before / 10 + 70) + "}";
    return shapes::codex_line(900'000, "turn_context",
                              "{\"cwd\":\"/w\",\"model\":\"gpt-5\",\"turn_id\":\"own\"}") +
           shapes::codex_event(900'000, "\"type\":\"user_message\",\"message\":\"own\"") +
           shapes::codex_line(900'001, "token_usage_record",
                              "{\"response_id\":\"resp_own\",\"usage\":" + counts + "}") +
           shapes::codex_event(900'001,
                               "\"type\":\"token_count\",\"info\":{\"total_token_usage\":" + total +
                                   ",\"last_token_usage\":" + counts + "}");
}

// Writes the parent (and, for a chain, the rollout between) into `home` and returns the child.
fs::path write_lineage(const fs::path& home, const LineageShape& shape, std::uint64_t records) {
    const test_support::codex::CodexHome codex(home);
    const auto rollout = [&](std::string_view thread, std::string_view stamp) {
        return codex.session_path("rollout-2025-03-01T" + std::string(stamp) + "-" +
                                  std::string(thread) + ".jsonl");
    };
    const auto meta = [](std::string_view thread, const std::string& extra) {
        return "{\"timestamp\":\"2025-03-02T00:00:00.000Z\",\"type\":\"session_meta\","
               "\"payload\":{\"id\":\"" +
               std::string(thread) + "\",\"cwd\":\"/w/lineage\"," + extra +
               "\"timestamp\":\"2025-03-02T00:00:00.000Z\"}}\n";
    };
    const auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    const auto lines = [&](bool records_too) {
        std::string text;
        for (std::uint64_t n = 0; n < records; ++n) {
            std::string request = parent_request(n);
            if (!records_too) request.erase(0, request.find('\n') + 1);
            text += request;
        }
        return text;
    };
    const fs::path parent = rollout(kParent, "10-00-00");
    write(parent,
          shapes::codex_line(0, "session_meta",
                             "{\"id\":\"" + std::string(kParent) + "\",\"cwd\":\"/w/lineage\"}") +
              lines(true));
    const fs::path child = rollout(kThread, "11-00-00");
    const std::string forked = "\"forked_from_id\":\"" + std::string(kParent) + "\",";
    const std::string spawned =
        "\"source\":{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"" +
        std::string(kParent) + "\"}}},";
    const std::uint64_t parent_total = records * 1000;
    if (shape.name == "fork_records_and_counts") {
        write(child, meta(kThread, forked) + lines(true) + own_request(parent_total));
    } else if (shape.name == "fork_counts_going_on") {
        write(child, meta(kThread, forked) + lines(false) + own_request(parent_total));
    } else if (shape.name == "fork_counts_starting_again") {
        write(child, meta(kThread, forked + spawned) + lines(false) + own_request(0));
    } else if (shape.name == "spawned_child") {
        write(child, meta(kThread, spawned) + own_request(0));
    } else if (shape.name == "paginated_fork") {
        const std::string base =
            "\"history_mode\":\"paginated\",\"history_base\":{\"thread_id\":\"" +
            std::string(kParent) +
            "\",\"end_byte_offset\":" + std::to_string(fs::file_size(parent)) + "},";
        write(child, meta(kThread, forked + base) + own_request(0));
    } else {
        // Each rollout names the one before it whole, and goes on from its totals.
        const auto reference = [](const fs::path& earlier, std::string_view thread) {
            return "{\"timestamp\":\"2025-03-02T00:00:00.000Z\",\"type\":\"rollout_reference\","
                   "\"payload\":{\"rollout_path\":\"" +
                   earlier.native() + "\",\"thread_id\":\"" + std::string(thread) + "\"}}\n";
        };
        const fs::path middle = rollout(kMiddle, "10-30-00");
        write(middle, meta(kMiddle, "") + reference(parent, kParent) + own_request(parent_total));
        write(child,
              meta(kThread, "") + reference(middle, kMiddle) + own_request(parent_total + 700));
        // Both earlier rollouts were closed before the one that names them began.
        const timespec closed[2] = {{1740800000, 0}, {1740800000, 0}};
        for (const fs::path& earlier : {parent, middle})
            ::utimensat(AT_FDCWD, earlier.c_str(), closed, 0);
    }
    return child;
}

struct RouteFile {
    std::string key;    // "<agent>.<shape>[.zst]"
    std::string agent;  // "codex" or "claude"
    fs::path home;
    fs::path path;
};

std::vector<RouteFile> route_files(const fs::path& dir) {
    std::vector<RouteFile> files;
    // The baselines first, so that what every command sets up once is in place.
    for (const std::string agent : {"codex", "claude"}) {
        const std::string key = agent + ".baseline";
        const fs::path home = dir / key;
        const std::string name = std::string(kThread) + ".jsonl";
        files.push_back({key, agent, home,
                         agent == "codex" ? test_support::codex::CodexHome(home).session_path(
                                                "rollout-2025-03-01T10-00-00-" + name)
                                          : home / "projects" / "-w-short" / name});
    }
    for (const auto& shape : shapes::codex_shapes()) {
        for (const bool zst : {false, true}) {
            const std::string key = "codex." + shape.name + (zst ? ".zst" : "");
            const fs::path home = dir / key;
            const test_support::codex::CodexHome codex(home);
            const std::string name =
                "rollout-2025-03-01T10-00-00-" + std::string(kThread) + ".jsonl";
            files.push_back({key, "codex", home,
                             zst ? codex.session_path(name + ".zst") : codex.session_path(name)});
        }
    }
    for (const auto& shape : lineage_shapes()) {
        const std::string key = "codex.lineage." + shape.name;
        const fs::path home = dir / key;
        files.push_back({key, "codex", home,
                         test_support::codex::CodexHome(home).session_path(
                             "rollout-2025-03-01T11-00-00-" + std::string(kThread) + ".jsonl")});
    }
    for (const auto& shape : shapes::claude_shapes()) {
        const std::string key = "claude." + shape.name;
        const fs::path home = dir / key;
        files.push_back({key, "claude", home,
                         home / "projects" / "-w-short" / (std::string(kThread) + ".jsonl")});
    }
    return files;
}

void write_route_files(const fs::path& dir) {
    const auto codex = shapes::codex_shapes();
    const auto claude = shapes::claude_shapes();
    std::size_t at = 0;
    const auto files = route_files(dir);
    shapes::write_codex_shape(files[at++].path, codex[0], kThread, kBaseRecords);
    shapes::write_claude_shape(files[at++].path, claude[0], kBaseRecords);
    const auto records = [](const shapes::Shape& shape) {
        return static_cast<std::uint64_t>(static_cast<double>(kRouteRecords) * shape.scale);
    };
    for (const auto& shape : codex) {
        shapes::write_codex_shape(files[at++].path, shape, kThread, records(shape));
        shapes::write_codex_shape_zst(files[at++].path, shape, kThread, records(shape));
    }
    // As many requests as a file of two-kilobyte fields has records.
    const auto requests =
        static_cast<std::uint64_t>(static_cast<double>(kRouteRecords) * shapes::kLongScale);
    for (const auto& shape : lineage_shapes()) {
        const fs::path child = write_lineage(files[at].home, shape, requests);
        EXPECT_EQ(child, files[at].path);
        ++at;
    }
    for (const auto& shape : claude)
        shapes::write_claude_shape(files[at++].path, shape, records(shape));
}

// What a lineage shape's child may read besides its own file: the rollouts it inherited.
std::uint64_t inherited_bytes(const RouteFile& file) {
    for (const auto& shape : lineage_shapes()) {
        if (file.key != "codex.lineage." + shape.name || !shape.inherits) continue;
        std::uint64_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(file.home)) {
            if (entry.is_regular_file() && entry.path() != file.path &&
                entry.path().extension() == ".jsonl")
                bytes += entry.file_size();
        }
        return bytes;
    }
    return 0;
}

// --- The child -------------------------------------------------------------------------------

void route_say(const std::string& key, const std::string& value) {
    test_support::child_say("ROUTE ", key, value);
}

// One answer through the registry's dispatcher: "ok", or the error's first words.
std::string dispatch(const std::string& name, const Json& args,
                     const std::shared_ptr<host::App>& app, std::string* value = nullptr) {
    auto got = test_support::dispatched(name, args, app, std::chrono::minutes(2));
    if (!got) return "hung";
    host::Answer answer = std::move(*got);
    if (!answer) return "error " + answer.error().substr(0, 60);
    const bool partial = answer->find("\"partial\":true") != std::string::npos;
    if (value != nullptr) *value = std::move(*answer);
    return partial ? "partial" : "ok";
}

std::string statistics(std::string_view agent) {
    auto scan = stats::stream::scan(
        agent, "all", [] { return true; }, [](const stats::stream::Scan&, auto, auto) {});
    if (!scan) return "error " + scan.error();
    const auto stats = scan->aggregator.snapshot(agent);
    return std::to_string(stats.session_count) + " sessions " + std::to_string(stats.call_count) +
           " calls " + std::to_string(scan->skipped_files) + " skipped";
}

void route_child(const fs::path& dir) {
    engine::SessionBudget::set_bytes_for_tests(kRouteBudget);
    auto app = std::make_shared<host::App>(nullptr);
    for (const RouteFile& file : route_files(dir)) {
        ::setenv(file.agent == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR", file.home.c_str(), 1);
        const Json at = {{"agent", file.agent}, {"path", file.path.native()}};
        const bool zst = file.key.ends_with(".zst");
        const auto step = [&](const std::string& command, auto&& run) {
            const std::string key = file.key + "." + command;
            if (zst && !zst_command(command)) return;
            test_support::measured_step("ROUTE ", key, [&] { route_say(key, run()); });
        };
        std::string projects;
        step("list_projects", [&] {
            return dispatch("list_projects", {{"agent", file.agent}}, app, &projects);
        });
        const Json listed = Json::parse(projects, nullptr, false);
        const std::string project =
            listed.is_array() && !listed.empty() ? listed[0].value("dirName", "") : "";
        step("list_sessions", [&] {
            return dispatch(
                "list_sessions",
                {{"agent", file.agent}, {"projectKey", project}, {"offset", 0}, {"limit", 50}},
                app);
        });
        step("read_session", [&] { return dispatch("read_session", at, app); });
        step("session_usage", [&] { return dispatch("session_usage", at, app); });
        step("session_last_prompt", [&] { return dispatch("session_last_prompt", at, app); });
        step("search", [&] {
            return dispatch(
                "search_sessions",
                {{"agent", file.agent}, {"query", "zzqx"}, {"requestId", 1}, {"scope", "keyword"}},
                app);
        });
        step("statistics", [&] { return statistics(file.agent); });
        step("llm_trace", [&] { return dispatch("read_llm_trace", at, app); });
        step("review_preview", [&] {
            Json args = at;
            args["watchDigest"] = Json(std::vector<int>(32, 0));
            args["selectedIndices"] = {0};
            args["contextIndices"] = Json::array();
            args["turnStarts"] = {0};
            return dispatch("review_selection_preview", args, app);
        });
        step("live_tail", [&] {
            const std::string watched = dispatch("watch_session", at, app);
            (void)watch::unwatch_session();
            return watched;
        });
    }
}

using RouteReport = test_support::ChildReport;

}  // namespace

// A statistics run keeps its sessions' calls: past the session budget the read of a file
// stops, what it read before counts (its session and calls among them) and the run says how
// many files it read in part; within the budget it counts every call.
TEST(RecordRoutes, StatisticsCountWhatTheyReadOfAFileCutAtTheBudget) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    constexpr std::uint64_t kCalls = 20'000;
    const auto codex_shapes = shapes::codex_shapes();
    const auto claude_shapes = shapes::claude_shapes();
    const auto token_count = std::find_if(codex_shapes.begin(), codex_shapes.end(),
                                          [](const auto& s) { return s.name == "token_count"; });
    const auto replies = std::find_if(claude_shapes.begin(), claude_shapes.end(),
                                      [](const auto& s) { return s.name == "assistant_text"; });
    ASSERT_NE(token_count, codex_shapes.end());
    ASSERT_NE(replies, claude_shapes.end());
    const test_support::codex::CodexHome codex(dir.path() / "codex");
    shapes::write_codex_shape(
        codex.session_path("rollout-2025-03-01T10-00-00-" + std::string(kThread) + ".jsonl"),
        *token_count, kThread, kCalls);
    shapes::write_claude_shape(dir.path() / "claude" / "projects" / "-w-short" / "calls.jsonl",
                               *replies, kCalls);
    env.set("CODEX_HOME", codex.root().native());
    env.set("CLAUDE_CONFIG_DIR", (dir.path() / "claude").native());
    for (const char* agent : {"codex", "claude"}) {
        const auto run = [&] {
            auto scan = stats::stream::scan(
                agent, "all", [] { return true; }, [](const stats::stream::Scan&, auto, auto) {});
            EXPECT_TRUE(scan) << agent;
            return scan ? std::move(*scan) : stats::stream::Scan{};
        };
        const stats::stream::Scan whole = run();
        EXPECT_EQ(whole.cut_files, 0u) << agent;
        EXPECT_EQ(whole.aggregator.snapshot(agent).call_count, kCalls) << agent;
        EXPECT_EQ(whole.aggregator.snapshot(agent).session_count, 1u) << agent;
        const test_support::ScopedSessionBudget budget(kRouteMiB);
        const stats::stream::Scan part = run();
        const auto counted = part.aggregator.snapshot(agent);
        EXPECT_EQ(part.cut_files, 1u) << agent;
        EXPECT_EQ(part.skipped_files, 0u) << agent;
        EXPECT_EQ(counted.session_count, 1u) << agent;
        EXPECT_GT(counted.call_count, 0u) << agent;
        EXPECT_LT(counted.call_count, kCalls) << agent;
        const std::string answer = ::types::to_json(stats::stream::complete(
            counted, std::nullopt, part.skipped_sources, part.skipped_files, part.cut_files));
        EXPECT_NE(answer.find("\"cutFiles\":1"), std::string::npos) << answer;
    }
}

TEST(RecordRoutesChild, DISABLED_Run) {
    const char* dir = std::getenv("FW_ROUTE_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by RecordRoutes only";
    route_child(dir);
}

// No command keeps more than a small multiple of a file of any one record type, whichever
// agent wrote it, plain or compressed.
TEST(RecordRoutes, EveryCommandOnEveryRecordTypeStaysWithinASmallMultipleOfTheFile) {
    test_support::TempDir dir;
    write_route_files(dir.path());
    const RouteReport r = test_support::run_test_child(
        "RecordRoutesChild.DISABLED_Run", {"FW_ROUTE_DIR=" + dir.path().native()}, "ROUTE ");
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    r.print();
    std::map<std::string, std::uint64_t> plain_size;
    for (const RouteFile& file : route_files(dir.path())) {
        // A compressed file is bounded by what it decodes to: its plain twin.
        const bool zst = file.key.ends_with(".zst");
        if (!zst) plain_size[file.key] = fs::file_size(file.path) + inherited_bytes(file);
        const std::uint64_t size =
            plain_size[zst ? file.key.substr(0, file.key.size() - 4) : file.key];
        for (const std::string_view command : kRouteCommands) {
            if (zst && !zst_command(command)) continue;
            const std::string key = file.key + "." + std::string(command);
            const std::string answer = r[key];
            EXPECT_FALSE(answer.starts_with("<missing") || answer == "hung")
                << key << ": " << answer;
            const std::uint64_t base = r.grown(file.agent + ".baseline." + std::string(command));
            const std::uint64_t slack =
                kRouteSlack +
                (file.key.find(".no_entry") != std::string::npos ? kNoEntrySlack : 0) +
                (zst ? kZstSlack : 0);
            if (test_support::kMeasuresMemory) {
                EXPECT_LT(r.grown(key), base + slack + kRoutePerFileByte * size)
                    << key << " (" << answer << "), " << size << " bytes of file, " << (base >> 20)
                    << " MiB on the baseline";
            }
        }
    }
}
