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
// With --sessions, homes of sessions made of many short, ordinary records instead: a 64 MB
// .jsonl.zst of 8.2 million Codex agent_message records of 130 bytes (1,070 MB decoded),
// a plain 100 MB rollout of the same records, 100 MB of short Claude Code user and
// assistant records, eight plain 15 MiB rollouts of those records read at once, and, for
// comparison, a real-shaped 200 MB rollout and a real-shaped 100 MB Claude Code session,
// which must read whole. Every command that reads a session (read, usage, last prompt,
// listing, search that matches nothing, statistics, live tail, LLM traces, review material)
// runs on each in a fresh process, killed past 60 s or 4 GB as a hostile file would be; the
// live tail, a read ("door-read", every session of the home at once), the usage of every
// session at once as the page asks it for every row in view ("door-usage"), a search that
// matches nothing ("door-search") and the LLM traces of the first session with their answer
// ("door-traces") go through a fresh loopback server. Further shapes each repeat one record
// type, since each type takes its own route through a command: Codex prompts (each opens a
// turn; 100 MB, a 629 MB stream compressed, two of 100 MB and four of 40 MB in one home),
// token counts (each a model call; 60 MB, and a stream of a gigabyte compressed, as much as
// a compressed rollout may hold), turn contexts and user items (60 MB each), and Claude
// Code tool results (each a user record of its own, 100 MB). Four more are recorded Codex
// threads, a short rollout with its trace bundles: a long real thread of 800 inferences whose
// requests each carry the whole input so far ("thread-800", 670 MB of payloads), one bundle
// naming one 60 MB payload 10 or 30 times ("payload-10x60MB", "payload-30x60MB"), and 50
// bundles of 20,000 records naming 200 small payloads in turn ("bundles-50x20k"); their
// "traces" and "door-traces" print the size of the answer and "review-trace" reads the trace
// review material reads. Seven more hold lines that give no entry (17 MB of "{}" for each
// agent, 13 MB of "x"), records whose ids are 2 KB each (Claude Code replies, 316 MB; lines of
// a bare id and usage, 300 MB; Codex token counts, 300 MB), and a Claude Code session of one
// prompt, 100 MB of its run and a short turn after it, whose read must show far more than the
// short turn.
// Two more are rollouts of the shape heavy users' real ones have (compactions re-embedding the
// history 46 %, tool outputs 31 %, reasoning 7.5 %, token counts 3.6 %, turn contexts 2.5 %,
// largest record about 2 MB; bench_gen::codex::HeavyRollout): one of --heavy-mb N megabytes
// of text (300 by default; the issue's was 767), "heavy-rollout", and a thread continued
// across three of them, "heavy-thread". Each is read, counted for its usage and its
// statistics and searched for a word of its newest prompt through the front end, one
// session at a time, as the page asks: the read says whether it is whole or partial, what it
// leaves out and the turns of its first kept and its last message (where the cut falls); the
// usage, the statistics and the search must stay whole (every call counted, the word found).
// --base PATH runs the same scenarios with an earlier build of this program beside it
// (its own executable given by --base-exe), in turn, so that both are measured on one
// machine state.
//
//   bench_budget_peak --sessions [--only SHAPE] [--command COMMAND] [--heavy-mb N]
//                     [--base PATH --base-exe PATH] [exe]
//   bench_budget_peak [--door] [--only SCENARIO] [--before DIR] [fennelwick executable]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/caches.hpp"
#include "agents/search.hpp"
#include "agents/source.hpp"
#include "claude_home_gen.hpp"
#include "codex_home_gen.hpp"
#include "door_server.hpp"
#include "engine/line_budget.hpp"
#include "engine/session_budget.hpp"
#include "host/allocator/control.hpp"
#include "llm_trace/read.hpp"
#include "llm_trace/review_view.hpp"
#include "review_material/preview.hpp"
#include "sessions/session_commands.hpp"
#include "stats/stream.hpp"
#include "util/sha256.hpp"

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

// The final answer as Codex writes it: the event, then the message that carries its phase,
// whose content (with the payload's closing brace) is `content`.
void final_answer(bench_gen::codex::RolloutWriter& writer, std::string& text,
                  const std::string& content) {
    writer.record(text, "event_msg",
                  R"({"type":"agent_message","message":"x","phase":"final_answer"})");
    writer.record(
        text, "response_item",
        R"({"type":"message","role":"assistant","phase":"final_answer","content":)" + content);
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
        final_answer(writer, text, said + end);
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
        final_answer(writer, text, R"([{"type":"output_text","text":"x"}]})");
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

// One POST sent on a fresh connection whose answer is read until `seconds` pass without
// bytes (an answer not done by then counts as none); its socket, or -1.
int send_call(const Server& s, std::string_view command, const std::string& body, double seconds) {
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0) return -1;
    const timeval limit{.tv_sec = static_cast<time_t>(seconds), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bench_support::send_all(fd, bench_support::command_request(s, command, body));
    return fd;
}

// One POST on a fresh connection, the answer read to its end and thrown away: its status,
// its last bytes in `tail` and the bytes received in `received` when given.
int call(const Server& s, std::string_view command, const std::string& body,
         std::string* tail = nullptr, std::size_t* received = nullptr) {
    const int fd = send_call(s, command, body, kScenarioLimitSeconds);
    if (fd < 0) return -1;
    std::vector<char> buf(1 << 20);
    std::string head;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (head.size() < 12) head.append(buf.data(), static_cast<std::size_t>(n));
        if (received != nullptr) *received += static_cast<std::size_t>(n);
        if (tail != nullptr) {
            tail->append(buf.data(), static_cast<std::size_t>(n));
            if (tail->size() > 64) tail->erase(0, tail->size() - 64);
        }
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

// --- Sessions of many short, ordinary records ---------------------------------------------

namespace shapes {

// In every agent record of the hostile shapes and in none of their prompts: a search for it
// passes every raw pre-test and matches nothing.
constexpr std::string_view kNoMatch = "checked";
constexpr std::size_t kEight = 8;
constexpr std::uint64_t kTimeLimitSeconds = 60;
constexpr std::uint64_t kKillBytes = std::uint64_t{4} << 30;

std::string rollout_head(std::string_view id) {
    bench_gen::Rng rng(3);
    std::uint64_t clock = 900;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    std::string out;
    writer.session_meta(out, id, "/Users/dev/short", "");
    writer.record(out, "event_msg",
                  R"({"type":"user_message","message":"Please summarise the build.","images":[]})");
    return out;
}

fs::path rollout_path(const fs::path& codex_home, std::string_view id, int day, bool zst) {
    char dd[16];
    std::snprintf(dd, sizeof dd, "%02d", day);
    return codex_home / "sessions" / "2025" / "04" / dd /
           ("rollout-2025-04-" + std::string(dd) + "T10-00-00-" + std::string(id) +
            (zst ? ".jsonl.zst" : ".jsonl"));
}

std::string id_of(std::size_t i) {
    char id[64];
    std::snprintf(id, sizeof id, "0199b1b2-c3d4-7e5f-8a9b-%012zu", i);
    return id;
}

void write_plain_codex(const fs::path& codex_home, std::size_t i, std::uint64_t bytes) {
    const std::string id = id_of(i);
    std::string text = rollout_head(id);
    text.reserve(bytes + 256);
    for (std::uint64_t n = 0; text.size() < bytes; ++n)
        bench_gen::codex::short_agent_record(text, n);
    bench_gen::codex::write_bytes(rollout_path(codex_home, id, 1, false), text);
}

// `records` records compressed as they are made, never held whole.
void write_zst_codex(const fs::path& codex_home, std::uint64_t records) {
    const std::string id = id_of(900);
    const fs::path path = rollout_path(codex_home, id, 2, true);
    fs::create_directories(path.parent_path());
    std::uint64_t decoded = 0;
    {
        bench_gen::codex::RolloutFile file(path, true);
        file.write(rollout_head(id));
        std::string text;
        for (std::uint64_t n = 0; n < records;) {
            text.clear();
            for (std::size_t k = 0; k < 65536 && n < records; ++k, ++n)
                bench_gen::codex::short_agent_record(text, n);
            file.write(text);
        }
        decoded = file.decoded();
    }
    std::printf("  zst: %.1f MB for %.1f MB of text, %llu records\n",
                static_cast<double>(fs::file_size(path)) / 1e6, static_cast<double>(decoded) / 1e6,
                static_cast<unsigned long long>(records));
}

std::string uuid_of(std::uint64_t n) {
    char id[48];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llu",
                  static_cast<unsigned long long>(n));
    return id;
}

// Short Claude Code user and assistant records, one after the other, each the child of the
// last.
void write_short_claude(const fs::path& projects, std::uint64_t bytes) {
    const fs::path dir = projects / "-Users-dev-short";
    fs::create_directories(dir);
    std::string text;
    text.reserve(bytes + 1024);
    for (std::uint64_t n = 0; text.size() < bytes; ++n) {
        const std::string parent = n == 0 ? "null" : "\"" + uuid_of(n - 1) + "\"";
        const std::string ts = bench_gen::codex::timestamp(1000 + n);
        char body[200];
        if (n % 2 == 0) {
            std::snprintf(
                body, sizeof body,
                R"("type":"user","message":{"role":"user","content":"Check step %08llu."})",
                static_cast<unsigned long long>(n));
        } else {
            std::snprintf(
                body, sizeof body,
                R"("type":"assistant","message":{"role":"assistant","model":"claude-sonnet-4-5",)"
                R"("content":[{"type":"text","text":"Checked step %08llu."}],"stop_reason":"end_turn"})",
                static_cast<unsigned long long>(n));
        }
        text += R"({"parentUuid":)" + parent +
                R"(,"cwd":"/Users/dev/short","sessionId":"short-0",)" + body + R"(,"uuid":")" +
                uuid_of(n) + R"(","timestamp":")" + ts + "\"}\n";
    }
    std::ofstream(dir / "short-0.jsonl", std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_real_codex(const fs::path& codex_home) {
    bench_gen::Rng rng(21);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string id = id_of(700);
    const std::string text = writer.thread(id, "/w/real", "", std::size_t{200} << 20);
    bench_gen::codex::write_bytes(rollout_path(codex_home, id, 3, false), text);
}

void write_real_claude(const fs::path& projects) {
    bench_gen::Rng rng(23);
    bench_gen::SessionOptions opt;
    opt.session_id = "real-0";
    opt.target_bytes = std::size_t{100} << 20;
    opt.subagents = false;
    bench_gen::write_session(projects / "-Users-dev-real", rng, opt);
}

// --- Recorded Codex threads: a rollout and the trace bundles beside it ------------------

// A text of `n` bytes of words that no other text of the shapes repeats.
std::string varied(std::size_t n, std::uint64_t seed) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::string out;
    out.reserve(n + 8);
    while (out.size() < n) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        const std::size_t len = 3 + (x >> 60) % 7;
        for (std::size_t i = 0; i < len; ++i) out += kLetters[(x >> (4 * i)) % 26];
        out += ' ';
    }
    out.resize(n);
    return out;
}

std::string shard_entry(std::string_view id, std::string_view data) {
    std::string out;
    out += static_cast<char>(id.size() & 0xFF);
    out += static_cast<char>(id.size() >> 8);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    out += id;
    out += data;
    return out;
}

std::string json_text(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// What every request of a recorded thread opens with: its instructions and 20 tools.
std::string request_head(std::size_t instructions) {
    std::string out =
        "{\"model\":\"gpt-5\",\"instructions\":" + json_text(varied(instructions, 1)) +
        ",\"tools\":[";
    for (int t = 0; t < 20; ++t) {
        if (t != 0) out += ',';
        out += "{\"type\":\"function\",\"name\":\"tool_" + std::to_string(t) +
               "\",\"description\":" + json_text(varied(1800, 100 + t)) +
               ",\"parameters\":{\"type\":\"object\",\"properties\":{}}}";
    }
    return out + "],\"input\":[";
}

// The bundle's event log and its shards of payloads, written as they fill.
class BundleWriter {
  public:
    BundleWriter(fs::path dir, std::string thread) : dir_(std::move(dir)), thread_(thread) {
        bench_gen::codex::write_bytes(dir_ / "manifest.json",
                                      R"({"schema_version":3,"rollout_id":"R"})");
    }
    // The reference of a payload put in the current shard.
    std::string put(std::string_view id, std::string_view data) {
        if (!shard_.empty() && shard_.size() + data.size() > (std::size_t{48} << 20)) flush();
        shard_ += shard_entry(id, data);
        return "{\"shard\":" + std::to_string(number_) + ",\"raw_payload_id\":" + json_text(id) +
               "}";
    }
    void started(std::uint64_t i, std::string_view request) {
        event(i, "{\"type\":\"inference_started\",\"inference_call_id\":\"inf-" +
                     std::to_string(i) +
                     "\",\"model\":\"gpt-5\",\"request_payload\":" + std::string(request) + "}");
    }
    void completed(std::uint64_t i, std::string_view response) {
        event(i, "{\"type\":\"inference_completed\",\"inference_call_id\":\"inf-" +
                     std::to_string(i) + "\",\"response_id\":\"r-" + std::to_string(i) +
                     "\",\"response_payload\":" + std::string(response) + "}");
    }
    ~BundleWriter() {
        if (!shard_.empty()) flush();
        bench_gen::codex::write_bytes(dir_ / "trace.jsonl", log_);
    }

  private:
    void event(std::uint64_t i, const std::string& payload) {
        log_ += "{\"thread_id\":" + json_text(thread_) +
                ",\"rollout_id\":\"R\",\"codex_turn_id\":\"u\",\"wall_time_unix_ms\":" +
                std::to_string(1000 + i) + ",\"seq\":" + std::to_string(i) +
                ",\"payload\":" + payload + "}\n";
    }
    void flush() {
        char name[32];
        std::snprintf(name, sizeof name, "payloads/%06zu.zst", number_++);
        bench_gen::codex::write_bytes(dir_ / name, bench_gen::codex::zstd_compress(shard_, 1));
        shard_.clear();
    }
    fs::path dir_;
    std::string thread_;
    std::string log_;
    std::string shard_;
    std::size_t number_ = 0;
};

fs::path bundle_root(const fs::path& codex_home) {
    return codex_home / "fennelwick" / "request-traces";
}

// A rollout of `calls` exchanges, each a tool call and its output under its own response id,
// as the history of a recorded thread.
void write_recorded_rollout(const fs::path& codex_home, const std::string& id, std::size_t calls) {
    std::string text = rollout_head(id);
    for (std::size_t i = 0; i < calls; ++i) {
        text += "{\"timestamp\":\"" + bench_gen::codex::timestamp(2000 + i) +
                "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
                "\"tool_1\",\"arguments\":\"{}\",\"call_id\":\"c-" +
                std::to_string(i) + "\",\"response_id\":\"r-" + std::to_string(i) + "\"}}\n";
    }
    bench_gen::codex::write_bytes(rollout_path(codex_home, id, 3, false), text);
}

// A long real thread: 800 inferences, each request the instructions, 20 tools and the whole
// input so far, growing about 2 KB a call to some 1.65 MB (670 MB of payloads in all).
void write_recorded_thread(const fs::path& codex_home, std::size_t calls) {
    const std::string id = id_of(700);
    write_recorded_rollout(codex_home, id, calls);
    BundleWriter bundle(bundle_root(codex_home) / ("trace-1-" + id), id);
    const std::string head = request_head(12'000);
    std::string input;
    for (std::size_t i = 0; i < calls; ++i) {
        if (i != 0) input += ',';
        input +=
            "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\","
            "\"text\":" +
            json_text(varied(200, 10'000 + i)) +
            "}]},{\"type\":\"function_call\",\"name\":\"tool_1\",\"arguments\":\"{}\","
            "\"call_id\":\"c-" +
            std::to_string(i) + "\"},{\"type\":\"function_call_output\",\"call_id\":\"c-" +
            std::to_string(i) + "\",\"output\":" + json_text(varied(1650, 20'000 + i)) + "}";
        const std::string request = head + input + "]}";
        const std::string response =
            "{\"output_items\":[{\"type\":\"message\",\"role\":\"assistant\",\"id\":\"m-" +
            std::to_string(i) + "\",\"content\":[{\"type\":\"output_text\",\"text\":" +
            json_text(varied(200, 30'000 + i)) + "}]}]}";
        bundle.started(i, bundle.put("q" + std::to_string(i), request));
        bundle.completed(i, bundle.put("a" + std::to_string(i), response));
    }
}

// One bundle whose event log names one payload of some 60 MB (instructions, tools and 1,150
// tool outputs of 50 KB) `times` times.
void write_repeated_payload(const fs::path& codex_home, std::size_t times) {
    const std::string id = id_of(710);
    write_recorded_rollout(codex_home, id, times);
    BundleWriter bundle(bundle_root(codex_home) / ("trace-1-" + id), id);
    std::string request = request_head(12'000);
    for (std::size_t k = 0; k < 1150; ++k) {
        if (k != 0) request += ',';
        request += "{\"type\":\"function_call_output\",\"call_id\":\"c-" + std::to_string(k) +
                   "\",\"output\":" + json_text(varied(50'000, 40'000 + k)) + "}";
    }
    request += "]}";
    const std::string reference = bundle.put("q", request);
    for (std::size_t i = 0; i < times; ++i) bundle.started(i, reference);
}

// `bundles` bundles of `records` inference records each, naming 200 payloads of a few
// kilobytes in turn.
void write_many_bundles(const fs::path& codex_home, std::size_t bundles, std::size_t records) {
    const std::string id = id_of(720);
    write_recorded_rollout(codex_home, id, 16);
    const std::string head = request_head(4'000);
    for (std::size_t b = 0; b < bundles; ++b) {
        BundleWriter bundle(bundle_root(codex_home) / ("trace-" + std::to_string(b) + "-" + id),
                            id);
        std::vector<std::string> references;
        for (std::size_t k = 0; k < 200; ++k) {
            const std::string request =
                head + "{\"type\":\"function_call_output\",\"call_id\":\"c-" + std::to_string(k) +
                "\",\"output\":" + json_text(varied(1000, 50'000 + b * 1000 + k)) + "}]}";
            references.push_back(bundle.put("q" + std::to_string(k), request));
        }
        for (std::size_t i = 0; i < records; ++i)
            bundle.started(b * records + i, references[i % references.size()]);
    }
}

// --- Rollouts of the shape heavy users' real ones have -------------------------------------

// In the prompt of the newest turn only: a search for it must find what a cut read leaves out
// or shows last.
constexpr std::string_view kHeavyWord = "heavytailmark";
// The text of each heavy rollout (--heavy-mb), and how many a heavy thread has.
std::uint64_t g_heavy_mb = 300;
constexpr std::size_t kHeavySegments = 3;
// How long a command over a heavy shape may run through the front end.
constexpr double kHeavyLimitSeconds = 300;

void write_heavy_codex(const fs::path& codex_home, std::size_t segments) {
    bench_gen::codex::HeavyRollout heavy(76);
    const std::string id = id_of(segments == 1 ? 760 : 761);
    std::uint64_t total = 0;
    std::uint64_t last = 0;
    for (std::size_t s = 0; s < segments; ++s) {
        const fs::path path = rollout_path(codex_home, id, 10 + static_cast<int>(s), false);
        fs::create_directories(path.parent_path());
        bench_gen::codex::RolloutFile file(path, false);
        last = heavy.write(file, id, g_heavy_mb * 1'000'000,
                           s + 1 == segments ? kHeavyWord : std::string_view());
        total += file.decoded();
        std::printf("  segment %zu: %.0f MB, turns up to %llu\n", s + 1,
                    static_cast<double>(file.decoded()) / 1e6,
                    static_cast<unsigned long long>(last));
    }
    std::string mix;
    for (std::size_t k = 0; k < std::size(bench_gen::codex::HeavyRollout::kTypes); ++k) {
        char share[80];
        std::snprintf(share, sizeof share, "%s%s %.1f %%", k == 0 ? "" : ", ",
                      bench_gen::codex::HeavyRollout::kTypes[k],
                      100.0 * static_cast<double>(heavy.shares()[k]) / static_cast<double>(total));
        mix += share;
    }
    std::printf("  %.0f MB in %zu file(s), turns 0 to %llu; %s; largest record %.1f MB\n",
                static_cast<double>(total) / 1e6, segments, static_cast<unsigned long long>(last),
                mix.c_str(), static_cast<double>(heavy.largest()) / 1e6);
}

// --- Files that repeat one record type ---
// Each record type takes its own route through a command (a prompt opens a turn, a token
// count is a model call, a user item is passed over): the shapes the routes were measured on.

// The n-th Codex record of one type, of 130 to 330 bytes.
void type_record(std::string& out, std::string_view type, std::uint64_t n) {
    const std::string ts = bench_gen::codex::timestamp(1000 + n / 50);
    const std::string k = std::to_string(n + 1);  // no leading zero in a count
    std::string payload;
    if (type == "prompts") {
        payload = R"({"type":"user_message","message":"Check step )" + k + R"(."})";
        out += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":)" + payload + "}\n";
    } else if (type == "token-count") {
        const std::string usage =
            R"({"input_tokens":)" + k + R"(1,"cached_input_tokens":)" + k +
            R"(,"output_tokens":7,"reasoning_output_tokens":2,"total_tokens":)" + k + "8}";
        payload = R"({"type":"token_count","info":{"total_token_usage":)" + usage +
                  R"(,"last_token_usage":)" + usage + "}}";
        out += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":)" + payload + "}\n";
    } else if (type == "turn-context") {
        out += R"({"timestamp":")" + ts +
               R"(","type":"turn_context","payload":{"cwd":"/w","model":"gpt-5","turn_id":"t)" + k +
               R"("}})"
               "\n";
    } else {  // user-items
        out +=
            R"({"timestamp":")" + ts +
            R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Check step )" +
            k +
            R"(."}]}})"
            "\n";
    }
}

// A rollout of `bytes` of one record type, plain or compressed as it is made.
void write_type_codex(const fs::path& codex_home, std::size_t i, std::string_view type,
                      std::uint64_t bytes, bool zst) {
    const std::string id = id_of(i);
    const fs::path path = rollout_path(codex_home, id, 4, zst);
    fs::create_directories(path.parent_path());
    bench_gen::codex::RolloutFile file(path, zst);
    std::string text;
    bench_gen::Rng rng(5);
    std::uint64_t clock = 900;
    bench_gen::codex::RolloutWriter(rng, clock).session_meta(text, id, "/Users/dev/types", "");
    std::uint64_t written = 0;
    for (std::uint64_t n = 0; written < bytes;) {
        for (std::size_t k = 0; k < 65536 && written + text.size() < bytes; ++k, ++n)
            type_record(text, type, n);
        written += text.size();
        file.write(text);
        text.clear();
    }
}

// Claude Code replies to tool calls, each a user record of its own: a turn each.
void write_tool_results_claude(const fs::path& projects, std::uint64_t bytes) {
    const fs::path dir = projects / "-Users-dev-results";
    fs::create_directories(dir);
    std::string text;
    text.reserve(bytes + 1024);
    for (std::uint64_t n = 0; text.size() < bytes; ++n) {
        const std::string parent = n == 0 ? "null" : "\"" + uuid_of(n - 1) + "\"";
        text +=
            R"({"parentUuid":)" + parent +
            R"(,"cwd":"/Users/dev/results","sessionId":"results-0","type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_)" +
            std::to_string(n) + R"(","content":"ok"}]},"uuid":")" + uuid_of(n) +
            R"(","timestamp":")" + bench_gen::codex::timestamp(1000 + n / 50) + "\"}\n";
    }
    std::ofstream(dir / "results-0.jsonl", std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// --- Lines that give no entry, and ids as long as a line makes them ---

// Lines a damaged or hostile file holds, repeated for `bytes`: `{}`, or `x` (no JSON at all).
void write_lines_claude(const fs::path& projects, std::string_view line, std::uint64_t bytes) {
    const fs::path dir = projects / "-Users-dev-lines";
    fs::create_directories(dir);
    std::string text;
    text.reserve(bytes + line.size() + 1);
    while (text.size() < bytes) (text += line) += '\n';
    bench_gen::codex::write_bytes(dir / "lines-0.jsonl", text);
}

void write_lines_codex(const fs::path& codex_home, std::string_view line, std::uint64_t bytes) {
    const std::string id = id_of(60);
    std::string text = rollout_head(id);
    text.reserve(bytes + 256);
    while (text.size() < bytes) (text += line) += '\n';
    bench_gen::codex::write_bytes(rollout_path(codex_home, id, 6, false), text);
}

// An id of 2 KB that names the n-th record.
std::string long_id(char tag, std::uint64_t n) {
    std::string id(1, tag);
    id += std::to_string(n);
    id.resize(2048, tag);
    return id;
}

// Claude Code replies whose message ids are 2 KB each (`usage_only`: lines of a bare id and
// its usage, as session usage reads them).
void write_long_ids_claude(const fs::path& projects, std::uint64_t bytes, bool usage_only) {
    const fs::path dir = projects / "-Users-dev-ids";
    fs::create_directories(dir);
    bench_gen::codex::RolloutFile file(dir / "ids-0.jsonl", false);
    std::string text;
    std::uint64_t written = 0;
    for (std::uint64_t n = 0; written < bytes;) {
        text.clear();
        for (std::size_t k = 0; k < 4096; ++k, ++n) {
            if (usage_only) {
                text += R"({"message":{"id":")" + long_id('i', n) +
                        R"(","usage":{"input_tokens":)" + std::to_string(n % 89) +
                        R"(,"output_tokens":2}}})"
                        "\n";
                continue;
            }
            const std::string parent = n == 0 ? "null" : "\"" + uuid_of(n - 1) + "\"";
            text +=
                R"({"parentUuid":)" + parent +
                R"(,"cwd":"/Users/dev/ids","sessionId":"ids-0","type":"assistant","message":{"id":")" +
                long_id('i', n) +
                R"(","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Checked."}],"usage":{"input_tokens":3,"output_tokens":5}},"uuid":")" +
                uuid_of(n) + R"(","timestamp":")" + bench_gen::codex::timestamp(1000 + n / 50) +
                "\"}\n";
        }
        written += text.size();
        file.write(text);
    }
}

// Codex token counts whose response ids are 2 KB each.
void write_long_ids_codex(const fs::path& codex_home, std::uint64_t bytes) {
    const std::string id = id_of(61);
    const fs::path path = rollout_path(codex_home, id, 7, false);
    fs::create_directories(path.parent_path());
    bench_gen::codex::RolloutFile file(path, false);
    std::string text = rollout_head(id);
    std::uint64_t written = 0;
    for (std::uint64_t n = 0; written < bytes;) {
        for (std::size_t k = 0; k < 4096; ++k, ++n) {
            const std::string c = std::to_string(n + 1);
            const std::string usage = R"({"input_tokens":)" + c + R"(1,"cached_input_tokens":)" +
                                      c + R"(,"output_tokens":7,"total_tokens":)" + c + "8}";
            text += R"({"timestamp":")" + bench_gen::codex::timestamp(1000 + n / 50) +
                    R"(","type":"event_msg","payload":{"type":"token_count","response_id":")" +
                    long_id('r', n) + R"(","info":{"total_token_usage":)" + usage +
                    R"(,"last_token_usage":)" + usage + "}}}\n";
        }
        written += text.size();
        file.write(text);
        text.clear();
    }
}

// One prompt, a run of short replies for `bytes`, then a short prompt and its reply: a
// session too large to show whole whose newest turn is three entries.
void write_long_turn_claude(const fs::path& projects, std::uint64_t bytes) {
    const fs::path dir = projects / "-Users-dev-turn";
    fs::create_directories(dir);
    std::string text;
    text.reserve(bytes + 1024);
    const auto line = [&](std::uint64_t n, std::string_view body) {
        const std::string parent = n == 0 ? "null" : "\"" + uuid_of(n - 1) + "\"";
        text += R"({"parentUuid":)" + parent + R"(,"cwd":"/Users/dev/turn","sessionId":"turn-0",)" +
                std::string(body) + R"(,"uuid":")" + uuid_of(n) + R"(","timestamp":")" +
                bench_gen::codex::timestamp(1000 + n / 50) + "\"}\n";
    };
    const auto prompt = [](std::string_view words) {
        return R"("type":"user","message":{"role":"user","content":")" + std::string(words) +
               R"("})";
    };
    const auto reply = [](std::uint64_t n) {
        return R"("type":"assistant","message":{"role":"assistant","model":"claude-sonnet-4-5",)"
               R"("content":[{"type":"text","text":"Step )" +
               std::to_string(n) + R"(."}]})";
    };
    std::uint64_t n = 0;
    line(n++, prompt("Run the long job."));
    for (; text.size() < bytes; ++n) line(n, reply(n));
    line(n++, prompt("And now?"));
    line(n, reply(n));
    bench_gen::codex::write_bytes(dir / "turn-0.jsonl", text);
}

struct Shape {
    const char* name;
    const char* agent;
};
constexpr Shape kShapes[] = {
    {"zst-8.2M", "codex"},
    {"plain-100MB", "codex"},
    {"claude-100MB", "claude"},
    {"eight-15MiB", "codex"},
    {"real-200MB", "codex"},
    {"real-claude-100MB", "claude"},
    // One record type repeated.
    {"prompts-100MB", "codex"},
    {"prompts-zst-629MB", "codex"},
    {"two-prompts-100MB", "codex"},
    {"four-prompts-40MB", "codex"},
    {"token-count-60MB", "codex"},
    {"token-count-zst-1GB", "codex"},
    {"turn-context-60MB", "codex"},
    {"user-items-60MB", "codex"},
    {"claude-results-100MB", "claude"},
    // Recorded Codex threads.
    {"thread-800", "codex"},
    {"payload-10x60MB", "codex"},
    {"payload-30x60MB", "codex"},
    {"bundles-50x20k", "codex"},
    // Rollouts of the shape heavy users' real ones have: one, and a thread of several.
    {"heavy-rollout", "codex"},
    {"heavy-thread", "codex"},
    // Lines that give no entry; ids of 2 KB; a short turn after a long one.
    {"claude-braces-17MB", "claude"},
    {"claude-x-13MB", "claude"},
    {"codex-braces-17MB", "codex"},
    {"claude-long-ids-316MB", "claude"},
    {"claude-usage-ids-300MB", "claude"},
    {"codex-long-ids-300MB", "codex"},
    {"claude-short-turn-100MB", "claude"},
};

void write_shape(const fs::path& root, std::string_view name) {
    const fs::path codex = root / ".codex";
    const fs::path projects = root / ".claude" / "projects";
    if (name == "zst-8.2M") write_zst_codex(codex, 8'200'000);
    if (name == "plain-100MB") write_plain_codex(codex, 0, 100'000'000);
    if (name == "claude-100MB") write_short_claude(projects, 100'000'000);
    if (name == "eight-15MiB")
        for (std::size_t i = 0; i < kEight; ++i) write_plain_codex(codex, 10 + i, 15u << 20);
    if (name == "real-200MB") write_real_codex(codex);
    if (name == "real-claude-100MB") write_real_claude(projects);
    if (name == "prompts-100MB") write_type_codex(codex, 30, "prompts", 100'000'000, false);
    if (name == "prompts-zst-629MB") write_type_codex(codex, 31, "prompts", 629'000'000, true);
    if (name == "two-prompts-100MB")
        for (std::size_t i = 0; i < 2; ++i)
            write_type_codex(codex, 32 + i, "prompts", 100'000'000, false);
    if (name == "four-prompts-40MB")
        for (std::size_t i = 0; i < 4; ++i)
            write_type_codex(codex, 34 + i, "prompts", 40'000'000, false);
    if (name == "token-count-60MB") write_type_codex(codex, 40, "token-count", 60'000'000, false);
    if (name == "token-count-zst-1GB")
        write_type_codex(codex, 43, "token-count", 1'000'000'000, true);
    if (name == "turn-context-60MB") write_type_codex(codex, 41, "turn-context", 60'000'000, false);
    if (name == "user-items-60MB") write_type_codex(codex, 42, "user-items", 60'000'000, false);
    if (name == "claude-results-100MB") write_tool_results_claude(projects, 100'000'000);
    if (name == "thread-800") write_recorded_thread(codex, 800);
    if (name == "payload-10x60MB") write_repeated_payload(codex, 10);
    if (name == "payload-30x60MB") write_repeated_payload(codex, 30);
    if (name == "bundles-50x20k") write_many_bundles(codex, 50, 20'000);
    if (name == "heavy-rollout") write_heavy_codex(codex, 1);
    if (name == "heavy-thread") write_heavy_codex(codex, kHeavySegments);
    if (name == "claude-braces-17MB") write_lines_claude(projects, "{}", 17'000'000);
    if (name == "claude-x-13MB") write_lines_claude(projects, "x", 13'000'000);
    if (name == "codex-braces-17MB") write_lines_codex(codex, "{}", 17'000'000);
    if (name == "claude-long-ids-316MB") write_long_ids_claude(projects, 316'000'000, false);
    if (name == "claude-usage-ids-300MB") write_long_ids_claude(projects, 300'000'000, true);
    if (name == "codex-long-ids-300MB") write_long_ids_codex(codex, 300'000'000);
    if (name == "claude-short-turn-100MB") write_long_turn_claude(projects, 100'000'000);
}

constexpr const char* kCommands[] = {
    "read",        "door-read",  "usage", "door-usage", "prompt",      "list",   "search",
    "door-search", "statistics", "watch", "traces",     "door-traces", "review", "review-trace"};
// The heavy shapes are measured through the front end only, each command as the page asks it.
constexpr const char* kHeavyCommands[] = {"door-read", "door-usage", "door-statistics",
                                          "door-search"};

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// One command over a shape's home, in this (fresh) process: its outcome.
std::string run_command(const fs::path& root, std::string_view agent, std::string_view what) {
    auto source = agents::source(agent);
    const auto paths = session_paths(root, agent);
    if (paths.empty()) return "no session";
    const std::string& path = paths.front();
    if (what == "read") {
        std::atomic<std::size_t> messages{0}, bytes{0}, partial{0}, failed{0};
        std::vector<std::thread> readers;
        for (const std::string& p : paths) {
            readers.emplace_back([&, p] {
                auto answer = sessions::session::read_session(agent, p, std::nullopt, std::nullopt);
                if (!answer) {
                    failed.fetch_add(1);
                    return;
                }
                bytes.fetch_add(answer->size());
                messages.fetch_add(count_of(*answer, "{\"msgId\":"));
                if (answer->ends_with(",\"partial\":true}")) partial.fetch_add(1);
            });
        }
        for (auto& t : readers) t.join();
        char out[200];
        std::snprintf(out, sizeof out, "%zu read, %zu messages, %.0f MB answered, %zu partial%s",
                      paths.size() - failed.load(), messages.load(),
                      static_cast<double>(bytes.load()) / 1e6, partial.load(),
                      failed.load() ? ", some failed" : "");
        return out;
    }
    if (what == "usage") {
        auto usage = agents::session_usage(**source, path);
        return usage ? "usage read" : "error: " + usage.error();
    }
    if (what == "prompt") {
        auto prompt = (*source)->last_prompt(path);
        return prompt ? (*prompt ? "prompt: " + **prompt : "no prompt")
                      : "error: " + prompt.error();
    }
    if (what == "list") {
        std::size_t sessions = 0;
        if (auto projects = (*source)->list_projects(false, false))
            for (const auto& p : *projects)
                if (auto page = (*source)->list_sessions(p.dir_name, 0, 1000, false, false))
                    sessions += page->total;
        return std::to_string(sessions) + " sessions";
    }
    if (what == "search") {
        std::atomic<std::uint64_t> generation{1};
        auto hits =
            agents::search(std::shared_ptr<const agents::SessionSource>(std::move(*source)),
                           kNoMatch, std::nullopt, agents::SearchScope::keyword, generation, 1);
        return hits ? std::to_string(hits->size()) + " hits" : "error: " + hits.error();
    }
    if (what == "statistics") {
        auto scan = stats::stream::scan(
            agent, "all", [] { return true; }, [](const auto&, auto, auto) {}, {});
        if (!scan) return "error: " + scan.error();
        const auto counted = scan->aggregator.snapshot(agent);
        return std::to_string(counted.session_count) + " sessions, " +
               std::to_string(counted.call_count) + " calls, " +
               std::to_string(scan->skipped_files) + " skipped, " +
               std::to_string(scan->cut_files) + " cut";
    }
    if (what == "traces") {
        // The read's own account, made here to tell what it charged the budget.
        const engine::SessionBudget::Read account(llm_trace::expected_text(agent, path));
        auto trace = llm_trace::read_mode(agent, path, false);
        if (!trace) return "error: " + trace.error();
        // The command holds the trace until its answer is written.
        const std::size_t answer = llm_trace::to_json(*trace).size();
        char charged[128];
        std::snprintf(charged, sizeof charged, ", %zu calls, %.0f MB charged, %.1f MB answered",
                      trace->calls.size(), static_cast<double>(account.charged()) / 1e6,
                      static_cast<double>(answer) / 1e6);
        return (trace->partial ? "trace read, partial" : "trace read") + std::string(charged);
    }
    if (what == "review-trace") {
        // The background review material reads beside a span: the trace with whole texts.
        auto context = llm_trace::review::Context::load(agent, path);
        if (!context) return "error: " + context.error();
        std::size_t text = 0;
        for (const auto& entry : context->entries()) text += entry.text.size();
        char out[128];
        std::snprintf(out, sizeof out, "%zu entries, %.1f MB of entry text",
                      context->entries().size(), static_cast<double>(text) / 1e6);
        return out;
    }
    if (what == "review") {
        const std::uint64_t first[] = {0};
        auto preview = review_references::preview(agent, path, util::Sha256Digest{}, first, {},
                                                  first, false, false);
        return preview ? "preview made" : "error: " + preview.error();
    }
    return "unknown command";
}

int run_child(const fs::path& root, std::string_view agent, std::string_view what) {
    set_homes(root);
    engine::LineBudget::set_give_back(host::allocator::give_back_freed);
    const auto start = Clock::now();
    const std::string outcome = run_command(root, agent, what);
    agents::test_seam::wait_search_idle();
    const long peak = status_kb("/proc/self/status", "VmHWM:");
    std::printf("%ld %.2f %s\n", peak, seconds_since(start), outcome.c_str());
    return 0;
}

// The peak of `pid` while it runs, polled; the process is killed past the time limit or
// kKillBytes resident. Answers the peak in kB and whether it was killed.
std::pair<long, bool> watch_peak(pid_t pid, const Clock::time_point start) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    long peak = 0;
    for (;;) {
        // A process that has ended (and not yet been waited for) shows no VmHWM.
        const long hwm = status_kb(status, "VmHWM:");
        if (hwm > peak) peak = hwm;
        if ((hwm > 0 && static_cast<std::uint64_t>(hwm) * 1024 > kKillBytes) ||
            seconds_since(start) > static_cast<double>(kTimeLimitSeconds)) {
            ::kill(pid, SIGKILL);
            return {peak, true};
        }
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return {peak, false};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Figure {
    double mb = 0;
    double seconds = 0;
    bool killed = false;
    std::string outcome;
};

Figure fresh(const std::string& self, const fs::path& root, std::string_view agent,
             std::string_view what) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(self.c_str(), self.c_str(), "--run-shape", root.c_str(), std::string(agent).c_str(),
                std::string(what).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string reply;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<std::size_t>(n));
    });
    const auto [hwm, killed] = watch_peak(pid, start);
    if (killed) {
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
    reader.join();
    ::close(out[0]);
    Figure f;
    f.killed = killed;
    f.seconds = seconds_since(start);
    long peak = -1;
    double took = 0;
    char outcome[512] = "";
    if (!killed && std::sscanf(reply.c_str(), "%ld %lf %511[^\n]", &peak, &took, outcome) >= 2) {
        f.mb = static_cast<double>(peak) * 1024.0 / 1e6;
        f.seconds = took;
        f.outcome = outcome;
    } else {
        f.mb = static_cast<double>(hwm) * 1024.0 / 1e6;
        f.outcome = killed ? "killed" : "failed";
    }
    return f;
}

// An answer through the front end, read as it comes: its size, its messages, its first and
// last megabyte.
struct Answer {
    int status = -1;
    std::size_t bytes = 0;
    std::size_t messages = 0;
    std::string head;
    std::string tail;
};

Answer answer_of(const Server& s, std::string_view command, const std::string& body, double limit) {
    constexpr std::size_t kKept = std::size_t{1} << 20;
    constexpr std::string_view kMessage = "{\"msgId\":";
    Answer a;
    const int fd = send_call(s, command, body, limit);
    if (fd < 0) return a;
    std::vector<char> buf(1 << 20);
    std::string window;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const std::string_view got(buf.data(), static_cast<std::size_t>(n));
        a.bytes += got.size();
        if (a.head.size() < kKept) a.head.append(got.substr(0, kKept - a.head.size()));
        a.tail.append(got);
        if (a.tail.size() > 2 * kKept) a.tail.erase(0, a.tail.size() - kKept);
        // A message's start split between two reads is counted once.
        window.append(got);
        a.messages += count_of(window, kMessage);
        window.erase(0, window.size() - std::min(window.size(), kMessage.size() - 1));
    }
    ::close(fd);
    if (a.head.size() >= 12) a.status = std::atoi(a.head.substr(9, 3).c_str());
    return a;
}

// The text of the string member `key` at or after `from` in `text` ("" when there is none).
std::string string_after(std::string_view text, std::string_view key, std::size_t from = 0) {
    const std::string quoted = "\"" + std::string(key) + "\":\"";
    const std::size_t at = text.find(quoted, from);
    if (at == std::string_view::npos) return "";
    const std::size_t begin = at + quoted.size();
    return std::string(text.substr(begin, text.find('"', begin) - begin));
}

// The number of member `key` at or after `from` in `text` (-1 when there is none).
long long number_after(std::string_view text, std::string_view key, std::size_t from = 0) {
    const std::string quoted = "\"" + std::string(key) + "\":";
    const std::size_t at = text.find(quoted, from);
    if (at == std::string_view::npos) return -1;
    return std::atoll(std::string(text.substr(at + quoted.size(), 24)).c_str());
}

// A read's answer: whole or partial, what it leaves out, and where the cut falls (the turn of
// its first kept message, after the marker, and of its last).
std::string describe_read(const Answer& a) {
    const bool partial = a.tail.find("\"partial\":true") != std::string::npos;
    const std::size_t marker = a.head.find("\"msgId\":\"session-cut\"");
    const std::size_t last = a.tail.rfind("\"turnId\":\"");
    char out[256];
    std::snprintf(
        out, sizeof out, "%zu messages, %.0f MB answered, %s, first %s, last %s", a.messages,
        static_cast<double>(a.bytes) / 1e6,
        partial ? ("partial, leftOut " + std::to_string(number_after(a.tail, "leftOut"))).c_str()
                : "whole",
        string_after(a.head, "turnId", marker == std::string::npos ? 0 : marker).c_str(),
        last == std::string::npos ? "?" : string_after(a.tail, "turnId", last).c_str());
    return out;
}

// The statistics of `agent` as the page asks for them: started by a command, their figures
// on the event stream. Answers what the done event says, or why there is none.
std::string statistics_through(const Server& s, std::string_view agent, double limit) {
    const int events = bench_support::connect_loopback(s.port);
    if (events < 0) return "no event stream";
    const timeval tick{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(events, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    bench_support::send_all(events,
                            "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                                "\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
    std::string got;
    std::vector<char> buf(1 << 20);
    const auto start = Clock::now();
    const auto read_until = [&](std::string_view marker) {
        while (seconds_since(start) < limit) {
            const std::size_t at = got.find(marker);
            // The event whole: up to the blank line that ends it.
            if (at != std::string::npos && got.find("\n\n", at) != std::string::npos) return at;
            const ssize_t n = ::recv(events, buf.data(), buf.size(), 0);
            if (n == 0) break;
            if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
            // Progress events come on; only the last is kept.
            if (got.size() > (std::size_t{64} << 20)) got.erase(0, got.size() - (1 << 20));
        }
        return std::string::npos;
    };
    if (read_until("hello") == std::string::npos) {
        ::close(events);
        return "no hello";
    }
    const int status =
        call(s, "start_agent_stats",
             "{\"scope\":\"" + std::string(agent) + "\",\"range\":\"all\",\"requestId\":7}");
    if (status != 200) {
        ::close(events);
        return "status " + std::to_string(status);
    }
    std::size_t done = std::string::npos;
    while (done == std::string::npos && seconds_since(start) < limit) {
        done = read_until("stats://done");
        if (got.find("stats://error") != std::string::npos) break;
    }
    ::close(events);
    if (done == std::string::npos) return "no figures";
    char out[200];
    std::snprintf(out, sizeof out, "done, %lld sessions, %lld calls, %lld input tokens, %lld cut",
                  number_after(got, "sessionCount", done), number_after(got, "callCount", done),
                  number_after(got, "inputTokens", done),
                  std::max(0LL, number_after(got, "cutFiles", done)));
    return out;
}

// Through a fresh server: the live tail (its watch of the session reads it), a search that
// matches nothing, or a read of every session of the home by as many callers at once.
// With `query`, the search looks for it; the statistics ("door-statistics") are asked as the
// page asks them, their figures read from the event stream. With `one_session`, the home is
// one session (a thread of several files): its first file stands for it.
Figure door(const std::string& exe, const fs::path& root, std::string_view agent,
            std::string_view what, std::string_view query = kNoMatch,
            double limit = static_cast<double>(kTimeLimitSeconds), bool one_session = false) {
    set_homes(root);
    const Server s = start_server(exe, root);
    auto paths = session_paths(root, agent);
    if (one_session && paths.size() > 1) paths.resize(1);
    const auto start = Clock::now();
    std::atomic<int> status{-1};
    std::string traced;
    std::size_t traced_bytes = 0;
    // What the answers said, for the outcome.
    std::string said;
    std::thread caller([&] {
        if (what == "door-statistics") {
            said = statistics_through(s, agent, limit);
            status = said.starts_with("done") ? 200 : 500;
            return;
        }
        if (what == "door-traces") {
            status = call(
                s, "read_llm_trace",
                "{\"agent\":\"" + std::string(agent) + "\",\"path\":\"" + paths.front() + "\"}",
                &traced, &traced_bytes);
            return;
        }
        if (what == "watch") {
            status = call(
                s, "watch_session",
                "{\"agent\":\"" + std::string(agent) + "\",\"path\":\"" + paths.front() + "\"}");
            return;
        }
        if (what == "door-usage") {
            std::atomic<int> ok{0};
            std::vector<std::thread> callers;
            std::vector<Answer> answers(paths.size());
            for (std::size_t i = 0; i < paths.size(); ++i) {
                callers.emplace_back([&, i] {
                    answers[i] = answer_of(
                        s, "session_usage",
                        "{\"agent\":\"" + std::string(agent) + "\",\"path\":\"" + paths[i] + "\"}",
                        limit);
                    if (answers[i].status == 200) ++ok;
                });
            }
            for (auto& t : callers) t.join();
            status = ok.load() == static_cast<int>(paths.size()) ? 200 : 500;
            if (!answers.empty()) {
                said = "first: " + std::to_string(number_after(answers[0].head, "inputTokens")) +
                       " input, " + std::to_string(number_after(answers[0].head, "outputTokens")) +
                       " output tokens";
            }
            return;
        }
        if (what == "door-search") {
            const Answer a =
                answer_of(s, "search_sessions",
                          "{\"agent\":\"" + std::string(agent) + "\",\"query\":\"" +
                              std::string(query) + "\",\"requestId\":1,\"scope\":\"keyword\"}",
                          limit);
            status = a.status;
            said = std::to_string(count_of(a.tail, "\"matchedField\":")) + " hits";
            if (const std::size_t at = a.tail.find("\"matchMsgIndex\":"); at != std::string::npos) {
                const std::string value = a.tail.substr(at + 16, 24);
                said += ", the first at message " + value.substr(0, value.find_first_of(",}"));
            }
            return;
        }
        std::atomic<int> ok{0};
        std::vector<std::thread> readers;
        std::vector<Answer> answers(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            readers.emplace_back([&, i] {
                answers[i] = answer_of(
                    s, "read_session",
                    "{\"agent\":\"" + std::string(agent) + "\",\"path\":\"" + paths[i] + "\"}",
                    limit);
                if (answers[i].status == 200) ++ok;
            });
        }
        for (auto& t : readers) t.join();
        status = ok.load() == static_cast<int>(paths.size()) ? 200 : 500;
        if (!answers.empty()) said = "first: " + describe_read(answers[0]);
    });
    std::pair<long, bool> result{0, false};
    const std::string proc = "/proc/" + std::to_string(s.pid) + "/status";
    for (;;) {
        const long hwm = status_kb(proc, "VmHWM:");
        if (hwm > result.first) result.first = hwm;
        if (status.load() != -1) break;
        if ((hwm > 0 && static_cast<std::uint64_t>(hwm) * 1024 > kKillBytes) ||
            seconds_since(start) > limit) {
            result.second = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Figure f;
    f.seconds = seconds_since(start);
    // The watch reads on after its answer: its peak a little later.
    if (!result.second && what == "watch")
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long hwm = status_kb(proc, "VmHWM:");
    if (hwm > result.first) result.first = hwm;
    ::kill(s.pid, result.second ? SIGKILL : SIGTERM);
    caller.join();
    int st = 0;
    ::waitpid(s.pid, &st, 0);
    f.killed = result.second;
    f.mb = static_cast<double>(result.first) * 1024.0 / 1e6;
    f.outcome = f.killed ? "killed"
                : status.load() == 200
                    ? std::to_string(what == "door-traces" ? 1 : paths.size()) + " answered"
                    : "status " + std::to_string(status.load());
    if (what == "door-traces" && status.load() == 200)
        f.outcome += traced.ends_with(",\"partial\":true}") ? ", partial"
                     : traced.ends_with("]}")               ? ", whole"
                                                            : ", answer of another shape";
    if (!said.empty()) f.outcome += "; " + said;
    if (what == "door-traces" && status.load() == 200) {
        char answered[64];
        std::snprintf(answered, sizeof answered, ", %.1f MB answered",
                      static_cast<double>(traced_bytes) / 1e6);
        f.outcome += answered;
    }
    return f;
}

void print(std::string_view build, std::string_view shape, std::string_view what, const Figure& f) {
    std::printf("%-6s %-18s %-11s peak %7.0f MB  %6.1f s  %s%s\n", std::string(build).c_str(),
                std::string(shape).c_str(), std::string(what).c_str(), f.mb, f.seconds,
                f.outcome.c_str(),
                f.killed                    ? "  KILLED"
                : f.mb * 1e6 > kTargetBytes ? "  OVER"
                                            : "");
    std::fflush(stdout);
}

int run(const std::string& self, const std::string& exe, const std::string& base,
        const std::string& base_exe, const std::string& only, const std::string& only_command) {
    const fs::path root =
        fs::temp_directory_path() / ("fwk-bench-shapes-" + std::to_string(::getpid()));
    std::printf("target: every peak <= %.0f MB; a run past %llu s or %.0f MB is killed\n",
                kTargetBytes / 1e6, static_cast<unsigned long long>(kTimeLimitSeconds),
                static_cast<double>(kKillBytes) / 1e6);
    for (const Shape& shape : kShapes) {
        if (!only.empty() && only != shape.name) continue;
        const fs::path home = root / shape.name;
        std::printf("writing %s\n", shape.name);
        std::fflush(stdout);
        write_shape(home, shape.name);
        ::sync();
        const bool heavy = std::string_view(shape.name).starts_with("heavy-");
        const std::span<const char* const> commands =
            heavy ? std::span<const char* const>(kHeavyCommands)
                  : std::span<const char* const>(kCommands);
        for (const char* what : commands) {
            struct Build {
                const char* label;
                const std::string& self;
                const std::string& exe;
            };
            std::vector<Build> builds;
            if (!base.empty()) builds.push_back({"before", base, base_exe});
            builds.push_back({"after", self, exe});
            for (const Build& b : builds) {
                if (!only_command.empty() && only_command != what) continue;
                const std::string_view command = what;
                const Figure f = command == "watch" || command == "door-read" ||
                                         command == "door-usage" || command == "door-search" ||
                                         command == "door-traces" || command == "door-statistics"
                                     ? heavy ? door(b.exe, home, shape.agent, command, kHeavyWord,
                                                    kHeavyLimitSeconds, true)
                                             : door(b.exe, home, shape.agent, command)
                                     : fresh(b.self, home, shape.agent, what);
                print(b.label, shape.name, what, f);
            }
        }
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

}  // namespace shapes
}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--run")
        return run_scenario(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::string_view(argv[1]) == "--run-shape")
        return shapes::run_child(argv[2], argv[3], argv[4]);
    bool door = false;
    bool session_shapes = false;
    std::string only;
    std::string before;
    std::string exe = FENNELWICK_EXE;
    std::string base, base_exe, only_command;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--door")
            door = true;
        else if (arg == "--sessions")
            session_shapes = true;
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--before" && i + 1 < argc)
            before = argv[++i];
        else if (arg == "--base" && i + 1 < argc)
            base = argv[++i];
        else if (arg == "--base-exe" && i + 1 < argc)
            base_exe = argv[++i];
        else if (arg == "--command" && i + 1 < argc)
            only_command = argv[++i];
        else if (arg == "--heavy-mb" && i + 1 < argc)
            shapes::g_heavy_mb = std::strtoull(argv[++i], nullptr, 10);
        else
            exe = argv[i];
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (session_shapes)
        return shapes::run(argv[0], exe, base, base_exe.empty() ? exe : base_exe, only,
                           only_command);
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
