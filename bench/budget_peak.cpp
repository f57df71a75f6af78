// The peak memory of the commands that a history of long lines makes heavy. Two homes are
// generated: 16 Codex rollouts and 16 Claude Code sessions, each with one prompt of some 60
// MiB (a line just under the line cap; a Codex rollout holds it twice, as the response item
// and as the user-message event). Each home is then searched (a word of every prompt, so
// that every session passes the raw pre-test and is read), counted for the statistics,
// listed, asked for the last prompt of every session by 8 callers at once, and read by 8
// callers at once. Every scenario runs in a fresh process (this program started again) that
// reports its peak resident size; with --door the search and the 8 reads go through the
// loopback front end too, a fresh server each, whose peak is read from /proc, then 8 callers
// go through the session commands (list, usage, last prompt, search, read) twice each, and
// a search whose caller leaves after a second shows the CPU the server spends after it.
// Two more homes hold lines of the same length made of millions of one-letter values instead
// of one long text: 8 Claude Code sessions whose prompt is an array of text parts, and 8 Codex
// rollouts whose user message, tool output and answer are such arrays. Each is read by 8
// callers at once ("dense reads"), in process and, with --door, through the front end. A
// third Codex home holds the same rollouts with one byte that is no UTF-8 in each of those
// lines, which the reader must repair and read as JSON values ("damaged reads").
// Two more homes hold lines of the same length made of objects of millions of members: 8 Codex
// rollouts whose applied patch's "changes", a call's "arguments" and a call's "output" are such
// objects, and 8 Claude Code sessions whose tool call's "input" is one. Each is read by one
// caller ("wide read") and by 8 callers at once ("wide reads"), in process and, with --door,
// through the front end; the Codex rollouts are read again with a byte that is no UTF-8 in each
// wide line ("wide damaged reads"). Two more hold the same lines with each member a list of
// 4,096 numbers, objects of thousands of lists of thousands ("nested" before the wide
// scenarios' names). With --before DIR, each wide and nested scenario runs first with the
// bench_budget_peak and fennelwick executables in DIR (an earlier build), side by side.
// Target: every peak <= 1 GB (peaks are printed in MB of 10^6 bytes).
//
//   bench_budget_peak [--door] [--only SCENARIO] [--before DIR] [fennelwick executable]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/search.hpp"
#include "agents/source.hpp"
#include "claude_home_gen.hpp"
#include "codex_home_gen.hpp"
#include "door_server.hpp"
#include "engine/line_budget.hpp"
#include "host/allocator/control.hpp"
#include "sessions/session_commands.hpp"
#include "stats/stream.hpp"

#ifndef FENNELWICK_EXE
#define FENNELWICK_EXE "fennelwick"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSessions = 16;
constexpr std::size_t kReaders = 8;
constexpr std::size_t kPromptBytes = std::size_t{60} << 20;
constexpr std::string_view kQuery = "libfoo";
constexpr double kTargetBytes = 1e9;
// How long one scenario may run before it is stopped.
constexpr double kScenarioLimitSeconds = 300;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

long status_kb(const std::string& status_path, const char* key) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// A pasted build log of about `bytes`, JSON-escaped, that holds kQuery on every line.
std::string escaped_log(std::size_t bytes) {
    std::string log = "Why does the build fail? Here is the log:\\n";
    for (std::size_t i = 0; log.size() < bytes; ++i) {
        log +=
            "2025-06-11T10:00:00Z INFO [worker-3] loaded /usr/lib/x86_64-linux-gnu/libfoo.so.1 "
            "from /home/dev/.cache/build/out/app.js:";
        log += std::to_string(i % 900);
        log += "\\n";
    }
    return log;
}

void write_codex_home(const fs::path& home) {
    bench_gen::Rng rng(7);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string log = escaped_log(kPromptBytes);
    for (std::size_t i = 0; i < kSessions; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012zu", i);
        std::string text = writer.thread(id, "/Users/dev/proj", "", 32 * 1024);
        writer.record(text, "response_item",
                      "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_"
                      "text\",\"text\":\"" +
                          log + "\"}]}");
        writer.record(text, "event_msg",
                      "{\"type\":\"user_message\",\"message\":\"" + log + "\",\"images\":[]}");
        writer.record(text, "event_msg",
                      "{\"type\":\"agent_message\",\"message\":\"It is the linker.\","
                      "\"phase\":\"final_answer\"}");
        const fs::path path =
            home / "sessions" / "2025" / "03" / "01" /
            ("rollout-2025-03-01T10-00-" + std::to_string(10 + i) + "-" + id + ".jsonl");
        bench_gen::codex::write_bytes(path, text);
    }
}

void write_claude_home(const fs::path& projects) {
    bench_gen::Rng rng(9);
    for (std::size_t i = 0; i < kSessions; ++i) {
        bench_gen::SessionOptions opt;
        opt.session_id = "session-" + std::to_string(i);
        opt.target_bytes = 64 * 1024;
        opt.subagents = false;
        opt.pasted_log_bytes = kPromptBytes;
        bench_gen::write_session(projects / "-Users-dev-proj", rng, opt);
    }
}

// A JSON array of one-letter parts of `part` (an object text holding "x") about `bytes` long.
std::string dense_array(std::string_view part, std::size_t bytes) {
    std::string out = "[";
    out.reserve(bytes + part.size() + 2);
    while (out.size() < bytes) {
        if (out.size() > 1) out += ',';
        out += part;
    }
    out += ']';
    return out;
}

constexpr std::size_t kDenseSessions = 8;
// One-letter text parts of some 27 bytes each make a line of about kPromptBytes.
constexpr std::size_t kDenseParts = kPromptBytes / 27;

// With `damaged`, each line of many parts holds a byte that is no UTF-8 as well.
void write_dense_codex_home(const fs::path& home, bool damaged = false) {
    bench_gen::Rng rng(11);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string asked = dense_array(R"({"type":"input_text","text":"x"})", kPromptBytes);
    const std::string said = dense_array(R"({"type":"output_text","text":"x"})", kPromptBytes);
    const std::string end = damaged ? ",\"note\":\"\xff\"}" : "}";
    for (std::size_t i = 0; i < kDenseSessions; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012zu", 100 + i);
        std::string text = writer.thread(id, "/Users/dev/proj", "", 32 * 1024);
        writer.record(text, "response_item",
                      R"({"type":"message","role":"user","content":)" + asked + end);
        writer.record(text, "event_msg", R"({"type":"user_message","message":"x","images":[]})");
        writer.record(
            text, "response_item",
            R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"ls\"}",)"
            R"("call_id":"call_dense"})");
        writer.record(
            text, "response_item",
            R"({"type":"function_call_output","call_id":"call_dense","output":)" + asked + end);
        writer.record(text, "event_msg",
                      R"({"type":"agent_message","message":"x","phase":"final_answer"})");
        writer.record(text, "response_item",
                      R"({"type":"message","role":"assistant","phase":"final_answer",)"
                      R"("content":)" +
                          said + end);
        const fs::path path =
            home / "sessions" / "2025" / "03" / "02" /
            ("rollout-2025-03-02T10-00-" + std::to_string(10 + i) + "-" + id + ".jsonl");
        bench_gen::codex::write_bytes(path, text);
    }
}

// A JSON object of members `"<letter>NNNNNNN":<value>` about `bytes` long.
std::string wide_object(char letter, std::string_view value, std::size_t bytes) {
    std::string out = "{";
    out.reserve(bytes + 64);
    char key[32];
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        std::snprintf(key, sizeof key, "%s\"%c%07zu\":", i ? "," : "", letter, i);
        out += key;
        out += value;
    }
    out += '}';
    return out;
}

// One member of some 13 bytes ("k0000000":0) makes a line of about kPromptBytes.
constexpr std::size_t kWideMembers = kPromptBytes / 13;

// Rollouts in the order the agent writes them: an applied patch whose "changes" names millions
// of added files, then a call whose "arguments" and an output whose "output" are objects of
// millions of members. With `damaged`, each of those lines holds a byte that is no UTF-8.
// A list of 4,096 numbers, each member of the nested objects.
std::string nested_list() {
    std::string out = "[0";
    for (int i = 1; i < 4096; ++i) out += ",0";
    return out + "]";
}

// With `nested`, each member is a list of 4,096 numbers (a file's change holds one).
void write_wide_codex_home(const fs::path& home, bool damaged = false, bool nested = false) {
    bench_gen::Rng rng(17);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string list = nested_list();
    const std::string changes = wide_object(
        'p', nested ? R"({"type":"add","lines":)" + list + "}" : R"({"type":"add"})", kPromptBytes);
    const std::string members = wide_object('k', nested ? list : "0", kPromptBytes);
    const std::string end = damaged ? ",\"note\":\"\xff\"}" : "}";
    for (std::size_t i = 0; i < kDenseSessions; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012zu", 200 + i);
        std::string text = writer.thread(id, "/Users/dev/proj", "", 32 * 1024);
        writer.record(text, "event_msg", R"({"type":"user_message","message":"x","images":[]})");
        writer.record(text, "response_item",
                      R"({"type":"custom_tool_call","status":"completed","call_id":"call_patch",)"
                      R"("name":"apply_patch","input":"*** Begin Patch\n*** Add File: )"
                      R"(p0000000\n+x\n*** End Patch\n"})");
        writer.record(text, "event_msg",
                      R"({"type":"patch_apply_end","call_id":"call_patch","stdout":"","stderr":"",)"
                      R"("success":true,"changes":)" +
                          changes + end);
        writer.record(text, "response_item",
                      R"({"type":"custom_tool_call_output","call_id":"call_patch","output":"ok"})");
        writer.record(text, "response_item",
                      R"({"type":"function_call","name":"exec_command","call_id":"call_wide",)"
                      R"("arguments":)" +
                          members + end);
        writer.record(
            text, "response_item",
            R"({"type":"function_call_output","call_id":"call_wide","output":)" + members + end);
        writer.record(text, "event_msg",
                      R"({"type":"agent_message","message":"x","phase":"final_answer"})");
        writer.record(text, "response_item",
                      R"({"type":"message","role":"assistant","phase":"final_answer",)"
                      R"("content":[{"type":"output_text","text":"x"}]})");
        const fs::path path =
            home / "sessions" / "2025" / "03" / "03" /
            ("rollout-2025-03-03T10-00-" + std::to_string(10 + i) + "-" + id + ".jsonl");
        bench_gen::codex::write_bytes(path, text);
    }
}

void write_wide_claude_home(const fs::path& projects, bool nested = false) {
    bench_gen::Rng rng(19);
    for (std::size_t i = 0; i < kDenseSessions; ++i) {
        bench_gen::SessionOptions opt;
        opt.session_id = "wide-" + std::to_string(i);
        opt.target_bytes = 64 * 1024;
        opt.subagents = false;
        opt.wide_input_members = kWideMembers;
        if (nested) {
            opt.wide_input_value = nested_list();
            opt.wide_input_members = kPromptBytes / (opt.wide_input_value.size() + 12);
        }
        bench_gen::write_session(projects / "-Users-dev-wide", rng, opt);
    }
}

void write_dense_claude_home(const fs::path& projects) {
    bench_gen::Rng rng(13);
    for (std::size_t i = 0; i < kDenseSessions; ++i) {
        bench_gen::SessionOptions opt;
        opt.session_id = "dense-" + std::to_string(i);
        opt.target_bytes = 64 * 1024;
        opt.subagents = false;
        opt.dense_parts = kDenseParts;
        bench_gen::write_session(projects / "-Users-dev-dense", rng, opt);
    }
}

void set_homes(const fs::path& root) {
    ::setenv("CODEX_HOME", (root / ".codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (root / ".claude").c_str(), 1);
    ::setenv("FENNELWICK_TEST_HOME", root.c_str(), 1);
}

std::vector<std::string> session_paths(const fs::path& root, std::string_view agent) {
    std::vector<std::string> paths;
    const fs::path dir =
        agent == "codex" ? root / ".codex" / "sessions" : root / ".claude" / "projects";
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// --- The scenarios, each run by a fresh process ------------------------------------------

// The home a scenario reads and what it does there: the dense and wide homes are read as the
// others are.
std::string_view home_of(fs::path& root, std::string_view what) {
    if (what == "dense-reads") {
        root /= "dense";
        return "reads";
    }
    if (what == "damaged-reads") {
        root /= "damaged";
        return "reads";
    }
    if (what == "wide-reads" || what == "wide-read") {
        root /= "wide";
        return what == "wide-read" ? "read" : "reads";
    }
    if (what == "wide-damaged-reads") {
        root /= "wide-damaged";
        return "reads";
    }
    return what;
}

int run_scenario(fs::path root, std::string_view agent, std::string_view what) {
    what = home_of(root, what);
    set_homes(root);
    // As the application's start-up does (lifecycle/hooks.cpp).
    engine::LineBudget::set_give_back(host::allocator::give_back_freed);
    const auto start = Clock::now();
    std::string outcome;
    if (what == "search") {
        auto source = agents::source(agent);
        std::atomic<std::uint64_t> generation{1};
        auto hits =
            agents::search(std::shared_ptr<const agents::SessionSource>(std::move(*source)), kQuery,
                           std::nullopt, agents::SearchScope::keyword, generation, 1);
        outcome = hits ? std::to_string(hits->size()) + " hits" : "error: " + hits.error();
    } else if (what == "statistics") {
        auto scan = stats::stream::scan(
            agent, "all", [] { return true; }, [](const auto&, auto, auto) {}, {});
        outcome = scan ? "done" : "error: " + scan.error();
    } else if (what == "list") {
        auto source = agents::source(agent);
        std::size_t sessions = 0;
        if (auto projects = (*source)->list_projects(false, false)) {
            for (const auto& p : *projects) {
                auto page = (*source)->list_sessions(p.dir_name, 0, 1000, false, false);
                if (page) sessions += page->total;
            }
        }
        outcome = std::to_string(sessions) + " sessions";
    } else if (what == "prompts") {
        // The last prompt of every session, asked by 8 callers at once (the session list
        // asks it for each row it shows).
        auto source = agents::source(agent);
        const auto paths = session_paths(root, agent);
        std::atomic<std::size_t> next{0}, found{0};
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < kReaders; ++i) {
            callers.emplace_back([&] {
                for (std::size_t k; (k = next.fetch_add(1)) < paths.size();) {
                    auto prompt = (*source)->last_prompt(paths[k]);
                    if (prompt && *prompt) found.fetch_add(1);
                }
            });
        }
        for (auto& t : callers) t.join();
        outcome = std::to_string(found.load()) + " prompts";
    } else if (what == "reads" || what == "read") {
        const auto paths = session_paths(root, agent);
        const std::size_t readers_wanted = what == "read" ? 1 : kReaders;
        std::atomic<std::size_t> answered{0}, failed{0};
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < readers_wanted && i < paths.size(); ++i) {
            readers.emplace_back([&, path = paths[i]] {
                auto answer =
                    sessions::session::read_session(agent, path, std::nullopt, std::nullopt);
                (answer ? answered : failed).fetch_add(1);
            });
        }
        for (auto& t : readers) t.join();
        outcome =
            std::to_string(answered.load()) + " read, " + std::to_string(failed.load()) + " failed";
    }
    agents::test_seam::wait_search_idle();
    const long peak = status_kb("/proc/self/status", "VmHWM:");
    std::printf("%ld %.2f %s\n", peak, seconds_since(start), outcome.c_str());
    return 0;
}

// --- The loopback front end ---------------------------------------------------------------

using Server = bench_support::DoorServer;

Server start_server(const std::string& exe, const std::filesystem::path& home) {
    return bench_support::start_door_server(exe, home);
}

// One POST on a fresh connection, the answer read to its end and thrown away: its status.
int call(const Server& s, std::string_view command, const std::string& body) {
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0) return -1;
    // An answer not done by the scenario's limit counts as none.
    const timeval limit{.tv_sec = static_cast<time_t>(kScenarioLimitSeconds), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bench_support::send_all(fd, bench_support::command_request(s, command, body));
    std::vector<char> buf(1 << 20);
    std::string head;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (head.size() < 12) head.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return head.size() >= 12 ? std::atoi(head.substr(9, 3).c_str()) : -1;
}

void run_door(const std::string& exe, const fs::path& homes, std::string_view agent,
              std::string_view what, std::string_view build = {}) {
    const std::string label =
        (build.empty() ? "" : std::string(build) + " ") + "door " + std::string(what);
    fs::path root = homes;
    what = home_of(root, what);
    set_homes(root);
    const Server s = start_server(exe, root);
    const auto start = Clock::now();
    std::string outcome;
    if (what == "cycle") {
        // 8 callers, each going through the session commands twice on sessions of its own,
        // as a user clicking through the list while searching.
        const auto paths = session_paths(root, agent);
        std::atomic<int> ok{0}, calls{0};
        std::atomic<std::uint64_t> request{100};
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < kReaders && i < paths.size(); ++i) {
            callers.emplace_back([&, i] {
                const std::string a = "\"agent\":\"" + std::string(agent) + "\"";
                for (int round = 0; round < 2; ++round) {
                    const std::string p =
                        ",\"path\":\"" + paths[(i + round * kReaders) % paths.size()] + "\"";
                    const std::pair<const char*, std::string> steps[] = {
                        {"list_projects", "{" + a + "}"},
                        {"session_usage", "{" + a + p + "}"},
                        {"session_last_prompt", "{" + a + p + "}"},
                        {"search_sessions",
                         "{" + a + ",\"query\":\"" + std::string(kQuery) + "\",\"requestId\":" +
                             std::to_string(request.fetch_add(1)) + ",\"scope\":\"keyword\"}"},
                        {"read_session", "{" + a + p + "}"},
                    };
                    for (const auto& [command, body] : steps) {
                        ++calls;
                        if (call(s, command, body) == 200) ++ok;
                    }
                }
            });
        }
        for (auto& t : callers) t.join();
        outcome = std::to_string(ok.load()) + " of " + std::to_string(calls.load()) + " answered";
    } else if (what == "search") {
        const int status =
            call(s, "search_sessions",
                 "{\"agent\":\"" + std::string(agent) + "\",\"query\":\"" + std::string(kQuery) +
                     "\",\"requestId\":1,\"scope\":\"keyword\"}");
        outcome = "status " + std::to_string(status);
    } else {
        const auto paths = session_paths(root, agent);
        const std::size_t readers_wanted = what == "read" ? 1 : kReaders;
        std::atomic<int> ok{0};
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < readers_wanted && i < paths.size(); ++i) {
            readers.emplace_back([&, path = paths[i]] {
                if (call(s, "read_session",
                         "{\"agent\":\"" + std::string(agent) + "\",\"path\":\"" + path + "\"}") ==
                    200)
                    ++ok;
            });
        }
        for (auto& t : readers) t.join();
        outcome = std::to_string(ok.load()) + " answered";
    }
    const double took = seconds_since(start);
    const long peak = status_kb("/proc/" + std::to_string(s.pid) + "/status", "VmHWM:");
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    set_homes(homes);
    std::printf("%-8s %-30s peak %7.0f MB  %6.1f s  %s%s\n", std::string(agent).c_str(),
                label.c_str(), static_cast<double>(peak) * 1024.0 / 1e6, took, outcome.c_str(),
                static_cast<double>(peak) * 1024.0 > kTargetBytes ? "  OVER" : "");
    std::fflush(stdout);
}

// The CPU time (user and system, seconds) `pid` has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A search whose caller leaves after a second: the CPU the server spends afterwards.
void run_departed_search(const std::string& exe, const fs::path& root, std::string_view agent) {
    const Server s = start_server(exe, root);
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0) std::exit(1);
    const std::string body = "{\"agent\":\"" + std::string(agent) + "\",\"query\":\"" +
                             std::string(kQuery) + "\",\"requestId\":1,\"scope\":\"keyword\"}";
    (void)bench_support::send_all(fd, bench_support::command_request(s, "search_sessions", body));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::close(fd);
    const double left = cpu_seconds(s.pid);
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const double after = cpu_seconds(s.pid) - left;
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    std::printf("%-8s %-30s %.1f CPU seconds in the 15 s after the caller left at 1 s\n",
                std::string(agent).c_str(), "door departed search", after);
    std::fflush(stdout);
}

// Runs one scenario in a fresh process of `self` (this program or an earlier build of it,
// named by `build`) and prints its peak.
void run_fresh(const char* self, const fs::path& root, std::string_view agent,
               std::string_view what, std::string_view build = {}) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(self, self, "--run", root.c_str(), std::string(agent).c_str(),
                std::string(what).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // A scenario that has not ended by the limit (an earlier build may never end) is stopped;
    // its peak so far is what it reports.
    const auto start = Clock::now();
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    long seen_peak = -1;
    bool stopped = false;
    std::string reply;
    for (;;) {
        pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 1000) > 0) {
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        seen_peak = std::max(seen_peak, status_kb(status_path, "VmHWM:"));
        if (seconds_since(start) > kScenarioLimitSeconds) {
            ::kill(pid, SIGKILL);
            stopped = true;
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long peak = -1;
    double took = 0;
    char outcome[256] = "";
    std::sscanf(reply.c_str(), "%ld %lf %255[^\n]", &peak, &took, outcome);
    if (stopped) {
        peak = seen_peak;
        took = seconds_since(start);
        std::snprintf(outcome, sizeof outcome, "stopped: not done after %.0f s",
                      kScenarioLimitSeconds);
    }
    const std::string label = (build.empty() ? "" : std::string(build) + " ") + std::string(what);
    std::printf("%-8s %-30s peak %7.0f MB  %6.1f s  %s%s\n", std::string(agent).c_str(),
                label.c_str(), static_cast<double>(peak) * 1024.0 / 1e6, took, outcome,
                status != 0 || peak < 0                             ? "  FAILED"
                : static_cast<double>(peak) * 1024.0 > kTargetBytes ? "  OVER"
                                                                    : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--run")
        return run_scenario(argv[2], argv[3], argv[4]);
    bool door = false;
    std::string only;
    std::string before;
    std::string exe = FENNELWICK_EXE;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--door")
            door = true;
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--before" && i + 1 < argc)
            before = argv[++i];
        else
            exe = argv[i];
    }
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path root =
        fs::temp_directory_path() / ("fwk-bench-budget-" + std::to_string(::getpid()));
    const auto wanted = [&](std::string_view what) {
        return only.empty() || only == what || (only == "wide" && what.starts_with("wide"));
    };
    // The nested homes are read by the wide scenarios, so that an earlier build reads them too.
    const auto wanted_nested = [&](std::string_view what) {
        return only.empty() || only == "nested" || only == "nested-" + std::string(what);
    };
    const bool long_homes =
        only.empty() || !(only.starts_with("wide") || only.starts_with("nested"));
    if (long_homes) {
        std::printf(
            "writing %zu Codex rollouts and %zu Claude sessions with a %zu MiB prompt each\n",
            kSessions, kSessions, kPromptBytes >> 20);
        std::fflush(stdout);
        write_codex_home(root / ".codex");
        write_claude_home(root / ".claude" / "projects");
        std::printf(
            "writing %zu Codex rollouts and %zu Claude sessions with %zu one-letter parts a "
            "line\n",
            kDenseSessions, kDenseSessions, kDenseParts);
        std::fflush(stdout);
        write_dense_codex_home(root / "dense" / ".codex");
        write_dense_claude_home(root / "dense" / ".claude" / "projects");
        std::printf(
            "writing %zu Codex rollouts of the same lines, each with a byte that is no UTF-8\n",
            kDenseSessions);
        std::fflush(stdout);
        write_dense_codex_home(root / "damaged" / ".codex", /*damaged=*/true);
    }
    if (wanted("wide-read") || wanted("wide-reads") || wanted("wide-damaged-reads")) {
        std::printf(
            "writing %zu Codex rollouts and %zu Claude sessions with objects of %zu members in "
            "lines of %zu MiB, and the rollouts again with a byte that is no UTF-8 in each\n",
            kDenseSessions, kDenseSessions, kWideMembers, kPromptBytes >> 20);
        std::fflush(stdout);
        write_wide_codex_home(root / "wide" / ".codex");
        write_wide_claude_home(root / "wide" / ".claude" / "projects");
        write_wide_codex_home(root / "wide-damaged" / ".codex", /*damaged=*/true);
    }
    const fs::path nested = root / "nested";
    if (wanted_nested("wide-read") || wanted_nested("wide-reads") ||
        wanted_nested("wide-damaged-reads")) {
        std::printf(
            "writing the same homes with each member a list of 4,096 numbers (nested), in lines "
            "of %zu MiB\n",
            kPromptBytes >> 20);
        std::fflush(stdout);
        write_wide_codex_home(nested / "wide" / ".codex", false, /*nested=*/true);
        write_wide_claude_home(nested / "wide" / ".claude" / "projects", /*nested=*/true);
        write_wide_codex_home(nested / "wide-damaged" / ".codex", /*damaged=*/true,
                              /*nested=*/true);
    }
    ::sync();
    std::printf("target: every peak <= %.0f MB\n", kTargetBytes / 1e6);
    const std::string before_bench = before.empty() ? "" : before + "/bench_budget_peak";
    const std::string before_exe = before.empty() ? "" : before + "/fennelwick";
    for (const std::string_view agent : {"codex", "claude"}) {
        for (const std::string_view what :
             {"list", "prompts", "search", "statistics", "reads", "dense-reads", "damaged-reads",
              "wide-read", "wide-reads", "wide-damaged-reads"}) {
            if (!wanted(what)) continue;
            if ((what == "damaged-reads" || what == "wide-damaged-reads") && agent != "codex")
                continue;
            const bool wide = what.starts_with("wide");
            if (wide && !before.empty())
                run_fresh(before_bench.c_str(), root, agent, what, "before");
            run_fresh(argv[0], root, agent, what, wide && !before.empty() ? "after" : "");
        }
        for (const std::string_view what : {"wide-read", "wide-reads", "wide-damaged-reads"}) {
            if (!wanted_nested(what) || (what == "wide-damaged-reads" && agent != "codex"))
                continue;
            if (!before.empty())
                run_fresh(before_bench.c_str(), nested, agent, what, "before nested");
            run_fresh(argv[0], nested, agent, what, before.empty() ? "nested" : "after nested");
        }
        if (door) {
            set_homes(root);
            for (const std::string_view what :
                 {"search", "reads", "dense-reads", "wide-read", "wide-reads", "cycle"}) {
                if (!wanted(what)) continue;
                const bool wide = what.starts_with("wide");
                if (wide && !before.empty()) run_door(before_exe, root, agent, what, "before");
                run_door(exe, root, agent, what, wide && !before.empty() ? "after" : "");
            }
            for (const std::string_view what : {"wide-read", "wide-reads"}) {
                if (!wanted_nested(what)) continue;
                if (!before.empty()) run_door(before_exe, nested, agent, what, "before nested");
                run_door(exe, nested, agent, what, before.empty() ? "nested" : "after nested");
            }
            if (only.empty() || only == "departed") run_departed_search(exe, root, agent);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
