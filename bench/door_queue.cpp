// Reads of sessions beside each other through the loopback front end, as a user clicks while
// other reads run: an ordinary session's read (774 KB) alone, beside three callers reading
// 100 MB sessions of short records over and over, and beside one connection that reads such
// a session's answer slowly (16 KiB a second). Then the event window: a watched session
// grows by a 60 MiB line, and 16 event streams resume from before it without reading; the
// server's memory then. Each executable named is measured in turn in the same run, with the
// load average, so that two builds compare side by side.
//
//   bench_door_queue [fennelwick executable ...]

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "claude_home_gen.hpp"
#include "door_server.hpp"
#include "support/short_records.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_support::DoorServer;

// The generator writes somewhat past its target: this gives a session of about 774 KB.
constexpr std::size_t kOrdinaryBytes = 670 * 1024;
constexpr std::size_t kShortRecords = 348'000;  // about 100 MB of short records
constexpr int kClicks = 11;
// A read not answered by then counts as waiting for ever.
constexpr int kGiveUpSeconds = 20;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

long status_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// Starts the server's peak resident size afresh.
void reset_peak(pid_t pid) {
    std::ofstream(("/proc/" + std::to_string(pid) + "/clear_refs").c_str()) << "5";
}

std::string body_of(const fs::path& path) {
    return R"({"agent":"claude","path":")" + path.string() + "\"}";
}

// One read_session answered in full on a connection of its own: its seconds, or a negative
// number when it failed or was not answered in time.
double read_once(const DoorServer& s, const fs::path& path) {
    const auto start = Clock::now();
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0) return -1;
    const timeval limit{.tv_sec = kGiveUpSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bench_support::send_all(fd, bench_support::command_request(s, "read_session", body_of(path)));
    std::vector<char> buf(1 << 20);
    std::string head;
    bool timed_out = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        if (n <= 0) break;
        if (head.size() < 12) head.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (timed_out || !head.starts_with("HTTP/1.1 200")) return -1;
    return since(start);
}

// The ordinary read clicked kClicks times, 200 ms apart: median and slowest, or how many
// were not answered within kGiveUpSeconds.
std::string clicks(const DoorServer& s, const fs::path& ordinary) {
    std::vector<double> took;
    int lost = 0;
    for (int i = 0; i < kClicks; ++i) {
        const double t = read_once(s, ordinary);
        if (t < 0)
            ++lost;
        else
            took.push_back(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::sort(took.begin(), took.end());
    char out[160];
    if (took.empty()) {
        std::snprintf(out, sizeof out, "none of %d answered within %d s", kClicks, kGiveUpSeconds);
    } else {
        std::snprintf(out, sizeof out, "median %.3f s, max %.3f s%s", took[took.size() / 2],
                      took.back(),
                      lost ? (", " + std::to_string(lost) + " not answered within " +
                              std::to_string(kGiveUpSeconds) + " s")
                                 .c_str()
                           : "");
    }
    return out;
}

std::string open_events(const DoorServer& s, const std::string& last_id) {
    return "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
           "\r\nAuthorization: Bearer " + s.token + "\r\n" +
           (last_id.empty() ? "" : "Last-Event-ID: " + last_id + "\r\n") + "\r\n";
}

// Reads from `fd` until `marker` shows or `bytes` have come, within `seconds`.
std::string read_for(int fd, std::string_view marker, std::size_t bytes, int seconds) {
    const timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    std::vector<char> buf(1 << 20);
    const auto start = Clock::now();
    while (since(start) < seconds && got.size() < bytes &&
           (marker.empty() || got.find(marker) == std::string::npos)) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) break;
        if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
    }
    return got;
}

void measure(const std::string& exe, const fs::path& home, const fs::path& project) {
    std::printf("== %s\n", exe.c_str());
    const DoorServer s = bench_support::start_door_server(exe, home);
    const fs::path ordinary = project / "ordinary.jsonl";
    read_once(s, ordinary);  // warm
    std::printf("  ordinary read alone (load %s): %s\n", load_average().c_str(),
                clicks(s, ordinary).c_str());

    {
        reset_peak(s.pid);
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i) {
            readers.emplace_back([&, i] {
                while (!stop) read_once(s, project / ("hostile-" + std::to_string(i) + ".jsonl"));
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::string load = load_average();
        const std::string got = clicks(s, ordinary);
        stop = true;
        for (auto& t : readers) t.join();
        std::printf("  beside three 100 MB readers (load %s): %s; server peak %ld MB\n",
                    load.c_str(), got.c_str(), status_kb(s.pid, "VmHWM:") / 1000);
    }

    {
        reset_peak(s.pid);
        const int slow = bench_support::connect_loopback(s.port);
        const int small = 16 << 10;
        ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        bench_support::send_all(slow, bench_support::command_request(
                                          s, "read_session", body_of(project / "hostile-0.jsonl")));
        std::atomic<bool> stop{false};
        std::atomic<bool> answering{false};
        std::atomic<bool> ended{false};
        std::atomic<std::size_t> taken{0};
        std::thread reader([&] {
            std::vector<char> buf(16 << 10);
            while (!stop && !ended) {
                const ssize_t n = ::recv(slow, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    answering = true;
                    taken += static_cast<std::size_t>(n);
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        const auto start = Clock::now();
        while (!answering && since(start) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::string load = load_average();
        const std::string got = clicks(s, ordinary);
        std::printf(
            "  beside one slow reader of a 100 MB answer (load %s): %s (it took %zu KB%s); server "
            "peak %ld MB\n",
            load.c_str(), got.c_str(), taken.load() / 1000,
            ended ? ", then its connection ended" : "", status_kb(s.pid, "VmHWM:") / 1000);
        stop = true;
        reader.join();
        ::close(slow);
    }

    {
        // A fresh stream says where the events stand, then sees the large one come.
        const fs::path tail = project / "tail.jsonl";
        const int fresh = bench_support::connect_loopback(s.port);
        bench_support::send_all(fresh, open_events(s, ""));
        const std::string hello = read_for(fresh, "\"hello\"", 1 << 20, 5);
        const auto id_at = hello.find("\nid: ");
        const std::string before =
            id_at == std::string::npos
                ? "0"
                : hello.substr(id_at + 5, hello.find('\n', id_at + 5) - id_at - 5);
        const int watch = bench_support::connect_loopback(s.port);
        bench_support::send_all(watch,
                                bench_support::command_request(s, "watch_session", body_of(tail)));
        read_for(watch, "", SIZE_MAX, 2);
        ::close(watch);
        {
            std::ofstream out(tail, std::ios::binary | std::ios::app);
            out << R"({"parentUuid":null,"cwd":"/w/bench","sessionId":"tail","type":"user",)"
                << R"("timestamp":"2025-03-01T11:00:00.000Z","uuid":"tail-large",)"
                << R"("message":{"role":"user","content":")" << std::string(60 << 20, 'x')
                << "\"}}\n";
        }
        const std::string large = read_for(fresh, "", 60u << 20, 30);
        ::close(fresh);
        const long before_kb = status_kb(s.pid, "VmRSS:");
        reset_peak(s.pid);
        std::vector<int> resumed;
        for (int i = 0; i < 16; ++i) {
            resumed.push_back(bench_support::connect_loopback(s.port));
            bench_support::send_all(resumed.back(), open_events(s, before));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::printf(
            "  16 resumed streams after a 60 MiB event (load %s; the event %s, %zu MB taken by a "
            "live stream): server %ld MB before them, %ld MB with them, peak %ld MB\n",
            load_average().c_str(), large.size() >= (60u << 20) ? "came" : "did not come",
            large.size() / 1000000, before_kb / 1000, status_kb(s.pid, "VmRSS:") / 1000,
            status_kb(s.pid, "VmHWM:") / 1000);
        for (int fd : resumed) ::close(fd);
    }
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> exes;
    for (int i = 1; i < argc; ++i) exes.emplace_back(argv[i]);
    if (exes.empty()) exes.emplace_back(FENNELWICK_EXE);
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path home =
        fs::temp_directory_path() / ("fw-door-queue-" + std::to_string(::getpid()));
    const fs::path project = home / ".claude" / "projects" / "-w-bench";
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
    fs::create_directories(project);
    bench_gen::Rng rng(75);
    bench_gen::SessionOptions opt;
    opt.session_id = "ordinary";
    opt.target_bytes = kOrdinaryBytes;
    opt.subagents = false;
    bench_gen::write_session(project, rng, opt);
    test_support::short_records::write_file(
        project / "hostile-0.jsonl", test_support::short_records::claude_session(kShortRecords));
    fs::create_hard_link(project / "hostile-0.jsonl", project / "hostile-1.jsonl");
    fs::create_hard_link(project / "hostile-0.jsonl", project / "hostile-2.jsonl");
    test_support::short_records::write_file(project / "tail.jsonl",
                                            test_support::short_records::claude_session(4));
    std::printf("ordinary %zu bytes, short records %zu bytes\n",
                static_cast<std::size_t>(fs::file_size(project / "ordinary.jsonl")),
                static_cast<std::size_t>(fs::file_size(project / "hostile-0.jsonl")));
    for (const std::string& exe : exes) {
        // Each build sees the tail session as it was written.
        test_support::short_records::write_file(project / "tail.jsonl",
                                                test_support::short_records::claude_session(4));
        measure(exe, home, project);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
