// The first listing of a project, beside the raw cost of its bytes. Three files, each in a
// home of its own:
// - a Codex rollout of the shape heavy users' real ones have (compactions re-embedding the
//   history so far 46 % of the bytes, tool outputs 31 %, reasoning 7.5 %, token counts
//   3.6 %, turn contexts 2.5 %, the rest prompts, calls and answers; largest record about
//   2 MB), 767 MiB by default (--mb N);
// - a .jsonl.zst of 8.2 million short agent messages (about a gigabyte decoded);
// - a Claude Code session of a third of the rollout's size;
// - a Claude Code session of short records only (a few words asked, a few words answered),
//   307 MiB by default (--claude-mb N), some 900,000 records.
// In this process (each file once, its count cold): the whole-parse count the listing made
// before, the count it makes now, and a plain read of the bytes (4 MiB reads into one
// buffer; for the .zst, its decoding too), in CPU seconds. Target: the count about the cost
// of reading.
// Through the loopback front end (--door): a fresh server per file and build, its first
// list_sessions of the file's project, in wall and server CPU time with its peak; with
// --base PATH an earlier build of the executable runs beside this one.
//
// With --keep the files stay, and --reuse DIR measures the files a kept run left there
// instead of writing them again (the --mb of that run holds).
//
//   bench_list_first [--mb N] [--claude-mb N] [--door] [--base PATH] [--keep] [--reuse DIR]
//   [--after-only] [--only real|short|claude|claude-short] [path of the fennelwick executable]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agents/claude/scan.hpp"
#include "agents/codex/summaries.hpp"
#include "claude_home_gen.hpp"
#include "codex_home_gen.hpp"
#include "door_server.hpp"
#include "util/zstd_source.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRolloutId = "0199c0de-1111-7222-8333-444455556666";
constexpr std::string_view kShortId = "0199c0de-aaaa-7bbb-8ccc-ddddeeeeffff";

// The short-record rollout, compressed as it is made; returns its decoded size.
std::uint64_t write_short_zst(const fs::path& path, std::uint64_t records) {
    bench_gen::codex::RolloutFile file(path, true);
    {
        bench_gen::Rng rng(3);
        std::uint64_t clock = 900;
        bench_gen::codex::RolloutWriter writer(rng, clock);
        std::string head;
        writer.session_meta(head, kShortId, "/Users/dev/short", "");
        writer.record(head, "event_msg",
                      R"({"type":"user_message","message":"Summarise the build.","images":[]})");
        file.write(head);
    }
    std::string text;
    for (std::uint64_t n = 0; n < records;) {
        text.clear();
        for (int k = 0; k < 8192 && n < records; ++k, ++n)
            bench_gen::codex::short_agent_record(text, n);
        file.write(text);
    }
    return file.decoded();
}

// A Claude Code session of short records, each as the agent writes it (the directory, the
// session and the version before the type, the message, then the ids and the time), until
// `bytes` are written; returns the number of records.
std::uint64_t write_short_claude(const fs::path& file, std::uint64_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    bench_gen::Rng rng(11);
    std::string text, parent = "null", id;
    std::uint64_t written = 0, records = 0;
    unsigned clock = 0;
    while (written < bytes) {
        text.clear();
        for (int k = 0; k < 4096; ++k, ++records) {
            const bool user = records % 2 == 0;
            id = bench_gen::uuid(rng);
            text += "{\"parentUuid\":";
            text += parent;
            text +=
                ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/dev/chat\","
                "\"sessionId\":\"5b6c7d8e-0000-4000-8000-000000000077\",\"version\":\"2.0.14\","
                "\"gitBranch\":\"main\",\"type\":\"";
            text += user ? "user" : "assistant";
            text += "\",\"message\":";
            if (user) {
                text += "{\"role\":\"user\",\"content\":";
                bench_gen::jstr(text, bench_gen::words(rng, 2 + rng.below(8)));
                text += "}";
            } else {
                text +=
                    "{\"id\":\"msg_01\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{"
                    "\"type\":\"text\",\"text\":";
                bench_gen::jstr(text, bench_gen::words(rng, 2 + rng.below(10)));
                text += "}]}";
            }
            text += ",\"uuid\":\"";
            text += id;
            char stamp[48];
            std::snprintf(stamp, sizeof stamp,
                          "\",\"timestamp\":\"2025-06-10T%02u:%02u:%02u.%03uZ\"}\n",
                          (clock / 3600) % 24, (clock / 60) % 60, clock % 60,
                          static_cast<unsigned>(rng.below(1000)));
            text += stamp;
            ++clock;
            parent = "\"" + id + "\"";
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        written += text.size();
    }
    return records;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Cost {
    double cpu_s = 0, wall_s = 0;
};

Cost cost_of(const std::function<void()>& run) {
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    run();
    return Cost{cpu_seconds() - cpu, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The plain read: 4 MiB reads into one buffer, each line found.
std::uint64_t read_lines(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(std::size_t{4} << 20);
    std::uint64_t lines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        for (const char* p = buf.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p))) != nullptr;
             ++p)
            ++lines;
    }
    ::close(fd);
    return lines;
}

// The plain decoding of a .zst into one reused buffer, each line found.
std::uint64_t decode_lines(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ZSTD_DStream* stream = ZSTD_createDStream();
    std::vector<char> in(ZSTD_DStreamInSize()), out(std::size_t{4} << 20);
    std::uint64_t lines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, in.data(), in.size());
        if (n <= 0) break;
        ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            if (ZSTD_isError(ZSTD_decompressStream(stream, &output, &input))) std::exit(1);
            const char* end = out.data() + output.pos;
            for (const char* p = out.data();
                 (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
                ++lines;
        }
    }
    ZSTD_freeDStream(stream);
    ::close(fd);
    return lines;
}

void print_cost(const char* label, Cost c, double mb) {
    std::printf("  %-44s %7.2f CPU-s %7.2f s  %7.0f MB/s\n", label, c.cpu_s, c.wall_s,
                c.cpu_s > 0 ? mb / c.cpu_s : 0.0);
    std::fflush(stdout);
}

bool g_after_only = false;  // --after-only: for profiling the listing's own count
// --only real|short|claude: the one file measured in this process, for profiling it alone.
std::string g_only;
bool measured(std::string_view which) {
    return g_only.empty() || g_only == which;
}

void in_process_codex(const char* name, const fs::path& file, bool compressed) {
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    std::printf("%s (%.0f MB on disk)\n", name, mb);
    agents::codex::ScanBody before, after;
    print_cost("plain read", cost_of([&] { (void)read_lines(file); }), mb);
    if (compressed)
        print_cost("plain read and decoding", cost_of([&] { (void)decode_lines(file); }), mb);
    if (!g_after_only) {
        print_cost("count, every named line parsed (before)",
                   cost_of([&] { before = agents::codex::scan_body_parsing_every_line(file); }),
                   mb);
    }
    print_cost("count as the listing makes it (after)",
               cost_of([&] { after = agents::codex::scan_body_uncached(file); }), mb);
    // The same count keeping where a later one may go on from once the file grew.
    agents::codex::ScanEntry kept;
    print_cost("the same, with its place to go on from", cost_of([&] {
                   kept = agents::codex::scan_body_after(file, fs::file_size(file), nullptr);
               }),
               mb);
    if (kept.body != after) std::printf("  kept count DIFFERENT\n");
    std::printf("  messages %llu / %llu, title \"%.30s\" %s\n",
                static_cast<unsigned long long>(before.messages),
                static_cast<unsigned long long>(after.messages), after.title.c_str(),
                before == after ? "(the same)" : "(DIFFERENT)");
}

// The first page of the file's project as the listing makes it in this process, with the
// bytes its streams decoded (a .zst decoded twice shows here). The first in this process:
// nothing of it is cached yet.
void first_page(const fs::path& home, std::string_view project, const fs::path& file) {
    const std::uint64_t decoded = util::ZstdSource::decoded_total();
    std::uint64_t messages = 0;
    print_cost("first page of the project", cost_of([&] {
                   auto page = agents::codex::session_page_in(home, project, 0, 50, false, false);
                   if (page && !page->sessions.empty())
                       messages = page->sessions.front().message_count;
               }),
               static_cast<double>(fs::file_size(file)) / 1e6);
    std::printf("  messages %llu, %.0f MB decoded\n", static_cast<unsigned long long>(messages),
                static_cast<double>(util::ZstdSource::decoded_total() - decoded) / 1e6);
}

void in_process_claude(const char* name, const fs::path& file) {
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    std::printf("%s (%.0f MB)\n", name, mb);
    print_cost("plain read", cost_of([&] { (void)read_lines(file); }), mb);
    types::SessionMeta meta;
    agents::claude::clear_scan_cache();
    print_cost("listing scan", cost_of([&] { meta = agents::claude::scan(file); }), mb);
    std::printf("  messages %llu, title \"%.30s\"\n",
                static_cast<unsigned long long>(meta.message_count), meta.title.c_str());
}

// Server CPU time in seconds and peak resident MB, from /proc.
std::pair<double, double> server_usage(pid_t pid) {
    double cpu = 0, peak = 0;
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buf[2048];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        buf[n] = 0;
        std::fclose(f);
        // Fields after the command's closing parenthesis: utime and stime are the 12th and
        // 13th of them.
        const char* p = std::strrchr(buf, ')');
        unsigned long long utime = 0, stime = 0;
        if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                             &stime) == 2)
            cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long kb = 0;
            if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) peak = static_cast<double>(kb) / 1024;
        }
        std::fclose(f);
    }
    return {cpu, peak};
}

// One POST on a fresh connection, its whole answer read; the answer's start, or nothing.
std::optional<std::string> post(const bench_support::DoorServer& s, const std::string& command,
                                const std::string& body) {
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0 || !bench_support::send_all(fd, bench_support::command_request(s, command, body)))
        return std::nullopt;
    std::string answer;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (answer.size() < 4096) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

struct DoorCase {
    const char* name;
    fs::path home;  // holds .codex and .claude
    std::string body;
};

void door(const std::vector<std::pair<std::string, std::string>>& exes,
          const std::vector<DoorCase>& cases) {
    std::printf("\nthrough the front end: first list_sessions of a fresh server\n");
    std::printf("%-26s %-7s %10s %10s %9s  %s\n", "file", "build", "wall s", "server CPU",
                "peak MB", "answer");
    for (const DoorCase& c : cases) {
        for (const auto& [label, exe] : exes) {
            ::setenv("CODEX_HOME", (c.home / ".codex").c_str(), 1);
            bench_support::DoorServer s = bench_support::start_door_server(exe, c.home);
            // Settled after start-up before the call.
            ::usleep(300'000);
            const auto [cpu0, peak0] = server_usage(s.pid);
            const auto start = Clock::now();
            const auto answer = post(s, "list_sessions", c.body);
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const auto [cpu1, peak1] = server_usage(s.pid);
            std::string head = answer ? *answer : "(no answer)";
            const std::size_t count = head.find("\"messageCount\":");
            head = count == std::string::npos ? head.substr(0, 12)
                                              : head.substr(count, head.find(',', count) - count);
            std::printf("%-26s %-7s %10.2f %10.2f %9.0f  %s\n", c.name, label.c_str(), wall,
                        cpu1 - cpu0, peak1, head.c_str());
            std::fflush(stdout);
            ::kill(s.pid, SIGTERM);
            ::waitpid(s.pid, nullptr, 0);
            (void)peak0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = 767, claude_mb = 307;
    bool through_door = false, keep = false;
    std::string exe = FENNELWICK_EXE, base, reuse;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--mb" && i + 1 < argc) {
            mb = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--claude-mb" && i + 1 < argc) {
            claude_mb = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--after-only") {
            g_after_only = true;
        } else if (arg == "--only" && i + 1 < argc) {
            g_only = argv[++i];
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--door") {
            through_door = true;
        } else if (arg == "--base" && i + 1 < argc) {
            base = argv[++i];
        } else if (arg == "--reuse" && i + 1 < argc) {
            reuse = argv[++i];
            keep = true;
        } else {
            exe = std::string(arg);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);

    std::random_device rd;
    const fs::path scratch = !reuse.empty() ? fs::path(reuse)
                                            : fs::temp_directory_path() /
                                                  ("fwk-bench-list-first-" + std::to_string(rd()));
    const std::string day = "sessions/2025/05/01/";
    const fs::path real_home = scratch / "real", short_home = scratch / "short",
                   claude_home = scratch / "claude", chat_home = scratch / "claude-short";
    const fs::path real = real_home / ".codex" / day /
                          ("rollout-2025-05-01T10-00-00-" + std::string(kRolloutId) + ".jsonl");
    const fs::path short_zst =
        short_home / ".codex" / day /
        ("rollout-2025-05-01T10-00-00-" + std::string(kShortId) + ".jsonl.zst");
    const std::string project = "-Users-dev-claude";
    const fs::path claude_dir = claude_home / ".claude" / "projects" / project;
    fs::path claude_file;
    const std::string chat_project = "-Users-dev-chat";
    const fs::path chat_file = chat_home / ".claude" / "projects" / chat_project /
                               "5b6c7d8e-0000-4000-8000-000000000077.jsonl";
    if (!reuse.empty()) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(claude_dir, ec))
            if (entry.path().extension() == ".jsonl") claude_file = entry.path();
        if (!fs::exists(real) || !fs::exists(short_zst) || claude_file.empty() ||
            !fs::exists(chat_file)) {
            std::fprintf(stderr, "%s holds no kept run\n", reuse.c_str());
            return 1;
        }
        std::printf("reusing %s\n", reuse.c_str());
    } else {
        fs::create_directories(real.parent_path());
        fs::create_directories(short_zst.parent_path());
        bench_gen::codex::HeavyRollout heavy(76);
        {
            bench_gen::codex::RolloutFile file(real, false);
            heavy.write(file, kRolloutId, mb << 20);
        }
        const std::uint64_t* shares = heavy.shares();
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < std::size(heavy.kTypes); ++k) total += shares[k];
        std::printf("real-shaped rollout of %.0f MB:", static_cast<double>(total) / 1e6);
        for (std::size_t k = 0; k < std::size(heavy.kTypes); ++k)
            std::printf(" %s %.1f %%", heavy.kTypes[k],
                        100.0 * static_cast<double>(shares[k]) / static_cast<double>(total));
        std::printf("\n");
        const std::uint64_t decoded = write_short_zst(short_zst, 8'200'000);
        std::printf("short records: %.0f MB of zstd, %.0f MB decoded\n",
                    static_cast<double>(fs::file_size(short_zst)) / 1e6,
                    static_cast<double>(decoded) / 1e6);
        {
            bench_gen::Rng rng(9);
            bench_gen::SessionOptions opt;
            opt.session_id = "5b6c7d8e-0000-4000-8000-000000000076";
            opt.cwd = "/Users/dev/claude";
            opt.target_bytes = (mb << 20) / 3;
            opt.subagents = false;
            claude_file = bench_gen::write_session(claude_dir, rng, opt);
        }
        const std::uint64_t records = write_short_claude(chat_file, claude_mb << 20);
        std::printf("short Claude Code records: %llu in %.0f MB\n",
                    static_cast<unsigned long long>(records),
                    static_cast<double>(fs::file_size(chat_file)) / 1e6);
    }
    std::printf("\n");
    std::fflush(stdout);

    if (measured("real")) in_process_codex("Codex real-shaped rollout", real, false);
    if (measured("short")) {
        in_process_codex("Codex short records .jsonl.zst", short_zst, true);
        first_page(short_home / ".codex", "/Users/dev/short", short_zst);
    }
    if (measured("claude")) in_process_claude("Claude Code session", claude_file);
    if (measured("claude-short")) in_process_claude("Claude Code short records", chat_file);

    if (through_door) {
        std::vector<std::pair<std::string, std::string>> exes;
        if (!base.empty()) exes.emplace_back("before", base);
        exes.emplace_back("after", exe);
        std::vector<DoorCase> cases;
        if (measured("real"))
            cases.push_back(
                {"Codex real-shaped", real_home,
                 R"({"agent":"codex","projectKey":"/Users/dev/heavy","offset":0,"limit":50})"});
        if (measured("short"))
            cases.push_back(
                {"Codex short records .zst", short_home,
                 R"({"agent":"codex","projectKey":"/Users/dev/short","offset":0,"limit":50})"});
        if (measured("claude"))
            cases.push_back(
                {"Claude Code session", claude_home,
                 R"({"agent":"claude","projectKey":")" + project + R"(","offset":0,"limit":50})"});
        if (measured("claude-short"))
            cases.push_back({"Claude Code short records", chat_home,
                             R"({"agent":"claude","projectKey":")" + chat_project +
                                 R"(","offset":0,"limit":50})"});
        door(exes, cases);
    }
    ::getloadavg(load, 3);
    std::printf("\nload average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::error_code ec;
    if (keep) {
        std::printf("kept %s\n", scratch.c_str());
    } else {
        fs::remove_all(scratch, ec);
    }
    return 0;
}
