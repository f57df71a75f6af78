// The loopback front end as a user's browser reaches it: the real executable
// is started on 127.0.0.1, and a client on loopback calls read_session for a
// 100 MB Claude Code session and reads the whole answer. Printed beside the
// bare simdjson pass over the same file, in the same run: time per call (first
// byte and last byte), the server's peak memory during a call and what it
// keeps afterwards. Then three floods against the same server, each bounded in
// time: one client streaming header lines without the token, 200 clients
// trickling one byte every 2 s, and a storm of 200 silent connections each
// reopened at once when closed, each while a legitimate command is timed.
// The same command called in this process is printed too, so the door's own
// share shows on a busy machine. Targets: call <= 4x the bare pass; peak growth <= 2.5x the answer;
// memory given back after large answers; legitimate calls answered within a second.
//
// With --codex the session is a generated 100 MB Codex rollout instead, read the same way
// (in-process target: <= 3x the bare pass), and session_usage, which reads the rollout's
// turns, is timed through the front end too, the rollout touched before each call so that
// no call is answered from the cache. The floods are left out.
//
// With --commands only small commands are timed, one after another: on fresh connections and
// on one kept-alive connection, alone and beside the connection storm (no session is read).
//
//   bench_door_read [--door-only] [--codex] [--commands] [path of the fennelwick executable]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/caches.hpp"
#include "agents/codex/source.hpp"
#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "codex_home_gen.hpp"
#include "door_server.hpp"
#include "sessions/session_commands.hpp"
#include "support/connection_storm.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using Server = bench_support::DoorServer;

Server start_server(const std::string& exe, const std::filesystem::path& home) {
    return bench_support::start_door_server(exe, home);
}

long proc_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The CPU time (user and system, in ms) and the minor page faults of `pid`
// so far: figures that a busy machine disturbs far less than wall time.
struct ProcTimes {
    double cpu_ms = 0;
    double minor_faults = 0;
};

ProcTimes proc_times(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0, minflt = 0;
    // After the name: state is field 3; minflt is field 10, utime and stime 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 10) minflt = std::stoull(field);
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return {
        static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)),
        static_cast<double>(minflt)};
}

void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Reply {
    int status = 0;
    std::size_t body_bytes = 0;
    double first_byte_ms = 0;
    double total_ms = 0;
};

// One POST on a fresh connection; the body is read into `buf` (reused) and
// counted. Content-Length and chunked answers are both understood.
std::optional<Reply> call(const Server& s, std::string_view command, std::string_view body,
                          std::vector<char>& buf, int timeout_ms) {
    const auto start = Clock::now();
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0) return std::nullopt;
    if (!bench_support::send_all(fd, bench_support::command_request(s, command, body))) {
        ::close(fd);
        return std::nullopt;
    }
    Reply r;
    std::string head;
    std::size_t have = 0;
    bool first = true;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = timeout_ms - static_cast<int>(ms_since(start));
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (buf.size() < have + (1 << 20)) buf.resize(std::max(buf.size() * 2, have + (4 << 20)));
        const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (first && n > 0) {
            r.first_byte_ms = ms_since(start);
            first = false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    r.total_ms = ms_since(start);
    const std::string_view all(buf.data(), have);
    const auto end = all.find("\r\n\r\n");
    if (end == std::string_view::npos || all.size() < 12) return std::nullopt;
    r.status = std::atoi(std::string(all.substr(9, 3)).c_str());
    r.body_bytes = all.size() - end - 4;
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Legitimate calls of a cheap command every 200 ms while `busy` holds;
// returns their latencies (a timed-out or failed call counts as `timeout_ms`).
struct Legit {
    std::vector<double> ms;
    int failed = 0;
};

Legit legit_calls_while(const Server& s, const std::atomic<bool>& busy, int timeout_ms) {
    Legit out;
    std::vector<char> buf;
    while (busy.load()) {
        auto r = call(s, "data_directory", "{}", buf, timeout_ms);
        if (!r || r->status != 200) {
            ++out.failed;
            out.ms.push_back(timeout_ms);
        } else {
            out.ms.push_back(r->total_ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return out;
}

void print_legit(const char* what, const Legit& l) {
    const double worst = l.ms.empty() ? 0 : *std::max_element(l.ms.begin(), l.ms.end());
    std::printf(
        "  legitimate calls during %s: %zu, failed/timed out %d, median %.1f ms, worst %.1f ms\n",
        what, l.ms.size(), l.failed, median(l.ms), worst);
}

void header_flood(const Server& s) {
    std::atomic<bool> busy = true;
    const long rss_before = proc_kb(s.pid, "VmRSS:");
    reset_peak(s.pid);
    std::size_t sent = 0;
    std::thread flood([&] {
        const int fd = bench_support::connect_loopback(s.port);
        if (fd < 0) return;
        std::string chunk = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
        bench_support::send_all(fd, chunk);
        std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
        std::string block;
        for (int i = 0; i < 1024; ++i) block += line;
        const auto start = Clock::now();
        // At most 1 GiB and 10 s, whichever comes first; the server may close sooner.
        while (sent < (1ull << 30) && ms_since(start) < 10000) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    Legit legit;
    std::thread caller([&] { legit = legit_calls_while(s, busy, 30000); });
    flood.join();
    busy = false;
    caller.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf(
        "header flood: %.1f MB of header lines accepted before the server stopped reading; "
        "server peak %.1f MB (was %.1f MB), resident afterwards %.1f MB\n",
        static_cast<double>(sent) / 1e6, proc_kb(s.pid, "VmHWM:") / 1024.0, rss_before / 1024.0,
        proc_kb(s.pid, "VmRSS:") / 1024.0);
    print_legit("the header flood", legit);
}

void slow_clients(const Server& s, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = bench_support::connect_loopback(s.port);
        if (fd >= 0) fds.push_back(fd);
    }
    std::atomic<bool> busy = true;
    std::thread trickle([&] {
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        const auto start = Clock::now();
        for (std::size_t step = 0; ms_since(start) < 12000; ++step) {
            const char c = step < head.size() ? head[step] : 'a';
            for (int fd : fds) ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        busy = false;
    });
    auto legit = legit_calls_while(s, busy, 30000);
    trickle.join();
    int shed = 0;
    for (int fd : fds) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++shed;
        ::close(fd);
    }
    std::printf("%d slow clients (one byte every 2 s for 12 s): %d closed by the server\n",
                static_cast<int>(fds.size()), shed);
    print_legit("the slow clients", legit);
}

// A storm of `count` silent connections from another process, each reopened at once when the
// door closes it, for 10 s while a legitimate command is timed.
void connection_storm(const Server& s, int count) {
    test_support::ConnectionStorm storm(s.port, count, std::chrono::seconds(9));
    const long rss_before = proc_kb(s.pid, "VmRSS:");
    storm.start();
    storm.wait_connected(std::chrono::seconds(5));
    const long rss_held = proc_kb(s.pid, "VmRSS:");
    std::atomic<bool> busy = true;
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        busy = false;
    });
    auto legit = legit_calls_while(s, busy, 30000);
    timer.join();
    storm.stop();
    std::printf(
        "storm of %d silent connections for 10 s: %llu connects, %llu shed by the server; "
        "server resident %.1f MB before, %.1f MB holding them\n",
        count, static_cast<unsigned long long>(storm.connects()),
        static_cast<unsigned long long>(storm.shed()), rss_before / 1024.0, rss_held / 1024.0);
    print_legit("the storm", legit);
}

// `n` calls of a small command one after another, each on a fresh connection; the latencies.
std::vector<double> fresh_calls(const Server& s, int n, int& failed) {
    std::vector<double> ms;
    std::vector<char> buf;
    for (int i = 0; i < n; ++i) {
        auto r = call(s, "data_directory", "{}", buf, 30000);
        if (!r || r->status != 200)
            ++failed;
        else
            ms.push_back(r->total_ms);
    }
    return ms;
}

// The same on one kept-alive connection, as the page's calls mostly go.
std::vector<double> kept_alive_calls(const Server& s, int n, int& failed) {
    std::vector<double> ms;
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0) {
        failed += n;
        return ms;
    }
    std::string req = bench_support::command_request(s, "data_directory", "{}");
    req.erase(req.find("Connection: close\r\n"), 19);
    std::string in;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        if (!bench_support::send_all(fd, req)) {
            failed += n - i;
            break;
        }
        // The answer: its head, then as many bytes as its Content-Length says.
        std::size_t need = std::string::npos;
        while (in.size() < need) {
            pollfd p{fd, POLLIN, 0};
            const ssize_t got = ::poll(&p, 1, 30000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
            if (got <= 0) break;
            in.append(buf, static_cast<std::size_t>(got));
            const auto end = in.find("\r\n\r\n");
            const auto length = in.find("Content-Length: ");
            if (need == std::string::npos && end != std::string::npos && length < end)
                need = end + 4 + std::stoul(in.substr(length + 16));
        }
        if (need == std::string::npos || in.size() < need || in.compare(9, 3, "200") != 0) {
            failed += n - i;
            break;
        }
        in.erase(0, need);
        ms.push_back(ms_since(start));
    }
    ::close(fd);
    return ms;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void small_commands(const Server& s, const char* beside) {
    int failed = 0;
    const auto fresh = fresh_calls(s, 400, failed);
    const auto kept = kept_alive_calls(s, 400, failed);
    std::printf(
        "small commands%s: fresh connection median %.3f ms, p90 %.3f ms; kept-alive median "
        "%.3f ms, p90 %.3f ms; %d failed\n",
        beside, median(fresh), percentile(fresh, 0.9), median(kept), percentile(kept, 0.9), failed);
}

// Small commands alone, then beside a storm of silent connections.
int commands_only(const std::string& exe, const std::filesystem::path& home) {
    Server s = start_server(exe, home);
    std::printf("server: %s\n", exe.c_str());
    small_commands(s, "");
    test_support::ConnectionStorm storm(s.port, 200, std::chrono::seconds(9));
    storm.start();
    storm.wait_connected(std::chrono::seconds(5));
    small_commands(s, " beside a storm of 200 silent connections");
    storm.stop();
    std::printf("storm: %llu connects, %llu shed by the server\n",
                static_cast<unsigned long long>(storm.connects()),
                static_cast<unsigned long long>(storm.shed()));
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --door-only leaves out the floods (for profiling the read through the door).
    bool door_only = false;
    bool codex = false;
    bool commands = false;
    std::string exe = FENNELWICK_EXE;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--door-only")
            door_only = true;
        else if (std::string_view(argv[i]) == "--codex")
            codex = true;
        else if (std::string_view(argv[i]) == "--commands")
            commands = true;
        else
            exe = argv[i];
    }
    door_only = door_only || codex;
    ::signal(SIGPIPE, SIG_IGN);
    bench_support::ScratchHome home("door");
    const auto scratch = home.projects().parent_path().parent_path();
    if (commands) return commands_only(exe, scratch);
    const std::string agent = codex ? "codex" : "claude";
    std::filesystem::path session;
    if (codex) {
        // The server inherits the home.
        const auto codex_home = scratch / ".codex";
        ::setenv("CODEX_HOME", codex_home.c_str(), 1);
        bench_gen::Rng rng(17);
        std::uint64_t clock = 1000;
        bench_gen::codex::RolloutWriter writer(rng, clock);
        const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
        session = codex_home / "sessions" / "2025" / "03" / "01" /
                  ("rollout-2025-03-01T10-00-00-" + id + ".jsonl");
        std::filesystem::create_directories(session.parent_path());
        bench_gen::codex::write_bytes(session,
                                      writer.thread(id, "/Users/dev/proj", "", 100u << 20));
    } else {
        bench_gen::Rng rng(42);
        bench_gen::SessionOptions big;
        big.session_id = "big-session";
        big.target_bytes = 100u << 20;
        session = bench_gen::write_session(home.projects() / "-Users-dev-proj", rng, big);
    }
    // Written back before anything is timed: reads racing the write-back of
    // 100 MB measure the disk, not the reader.
    if (const int fd = ::open(session.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    std::printf("server: %s\nsession: %.1f MB\n", exe.c_str(),
                static_cast<double>(std::filesystem::file_size(session)) / 1e6);

    std::vector<double> bare;
    for (int i = 0; i < 7; ++i) {
        const auto t = Clock::now();
        bench_support::bare_pass(session);
        bare.push_back(ms_since(t));
    }

    // The same command in this process, without the door, for the door's share.
    // Warmed like the door's call below: the first reads after writing the file
    // meet its write-back and a heap that has yet to grow, and are left out.
    std::vector<double> in_process;
    ProcTimes in_process_before;
    for (int i = 0; i < 9; ++i) {
        if (i == 2) in_process_before = proc_times(::getpid());
        const auto t = Clock::now();
        auto answer =
            sessions::session::read_session(agent, session.string(), std::nullopt, std::nullopt);
        if (!answer) {
            std::fprintf(stderr, "read failed: %s\n", answer.error().c_str());
            return 1;
        }
        if (i >= 2) in_process.push_back(ms_since(t));
    }
    const ProcTimes in_process_after = proc_times(::getpid());
    const double in_process_cpu = (in_process_after.cpu_ms - in_process_before.cpu_ms) /
                                  static_cast<double>(in_process.size());
    const double in_process_faults =
        (in_process_after.minor_faults - in_process_before.minor_faults) /
        static_cast<double>(in_process.size());

    Server s = start_server(exe, scratch);
    std::vector<char> buf;
    const std::string body = "{\"agent\":\"" + agent + "\",\"path\":\"" + session.string() + "\"}";
    // Warm the page cache and the server's caches once.
    auto warm = call(s, "read_session", body, buf, 120000);
    if (!warm || warm->status != 200) {
        std::fprintf(stderr, "read_session through the front end failed\n");
        ::kill(s.pid, SIGKILL);
        return 1;
    }
    buf = {};
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const long rss_idle = proc_kb(s.pid, "VmRSS:");
    std::vector<double> total, first;
    std::vector<char> client_buf;
    double peak_growth = 0;
    std::size_t answer = 0;
    const ProcTimes times_before = proc_times(s.pid);
    for (int i = 0; i < 7; ++i) {
        const long before = proc_kb(s.pid, "VmRSS:");
        reset_peak(s.pid);
        auto r = call(s, "read_session", body, client_buf, 120000);
        if (!r || r->status != 200) {
            std::fprintf(stderr, "read_session failed on run %d\n", i);
            break;
        }
        total.push_back(r->total_ms);
        first.push_back(r->first_byte_ms);
        answer = r->body_bytes;
        peak_growth = std::max(peak_growth, (proc_kb(s.pid, "VmHWM:") - before) / 1024.0);
    }
    const ProcTimes times_after = proc_times(s.pid);
    const double calls = total.empty() ? 1.0 : static_cast<double>(total.size());
    const double cpu_per_call = (times_after.cpu_ms - times_before.cpu_ms) / calls;
    const double faults_per_call = (times_after.minor_faults - times_before.minor_faults) / calls;
    // The server gives memory back 2 s after its last large answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const long rss_after = proc_kb(s.pid, "VmRSS:");
    const double bare_ms = median(bare);
    const double call_ms = median(total);
    std::printf("\nbare on-demand pass: %.1f ms (median of %zu)\n", bare_ms, bare.size());
    std::printf(
        "read_session in process: %.1f ms (%.2fx the bare pass), per call %.1f ms of CPU time "
        "and %.0f page faults (medians of %zu)\n",
        median(in_process), bare_ms > 0 ? median(in_process) / bare_ms : 0.0, in_process_cpu,
        in_process_faults, in_process.size());
    std::printf(
        "read_session through the front end: %.1f ms to the last byte (%.2fx the bare "
        "pass%s), first byte after %.1f ms (medians of %zu)\n",
        call_ms, bare_ms > 0 ? call_ms / bare_ms : 0.0, codex ? "" : "; target <= 4x",
        median(first), total.size());
    std::printf(
        "server per call: %.1f ms of CPU time (user + system, all threads), %.0f page faults\n",
        cpu_per_call, faults_per_call);
    const double answer_mb = static_cast<double>(answer) / (1 << 20);
    std::printf(
        "answer: %.1f MB; server peak growth during a call: %.1f MB (%.2fx the answer; "
        "target <= 2.5x)\n",
        answer_mb, peak_growth, answer_mb > 0 ? peak_growth / answer_mb : 0.0);
    std::printf(
        "server resident: %.1f MB idle after the first read, %.1f MB after %zu more "
        "(kept %.1f MB)\n\n",
        rss_idle / 1024.0, rss_after / 1024.0, total.size(), (rss_after - rss_idle) / 1024.0);

    if (codex) {
        // A new modification time before each call: an unchanged session is answered from
        // the usage cache without reading it.
        const auto touch = [&](std::int64_t seconds) {
            const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
            ::utimensat(AT_FDCWD, session.c_str(), times, 0);
        };
        // The same in this process, for the door's share.
        const agents::codex::CodexSource source;
        std::vector<double> usage_in_process;
        for (int i = 0; i < 8; ++i) {
            touch(1600000000 + i);
            const auto t = Clock::now();
            if (!agents::session_usage(source, session.string())) {
                std::fprintf(stderr, "session_usage failed in process\n");
                break;
            }
            if (i > 0) usage_in_process.push_back(ms_since(t));
        }
        std::printf(
            "session_usage of the changed rollout in process: %.1f ms (%.2fx the bare "
            "pass; median of %zu)\n",
            median(usage_in_process), bare_ms > 0 ? median(usage_in_process) / bare_ms : 0.0,
            usage_in_process.size());
        std::vector<double> usage;
        for (int i = 0; i < 8; ++i) {
            touch(1700000000 + i);
            auto r = call(s, "session_usage", body, client_buf, 120000);
            if (!r || r->status != 200) {
                std::fprintf(stderr, "session_usage failed on run %d\n", i);
                break;
            }
            if (i > 0) usage.push_back(r->total_ms);
        }
        std::printf(
            "session_usage of the changed rollout through the front end: %.1f ms (%.2fx the "
            "bare pass; median of %zu)\n\n",
            median(usage), bare_ms > 0 ? median(usage) / bare_ms : 0.0, usage.size());
    }

    if (!door_only) {
        header_flood(s);
        slow_clients(s, 200);
        connection_storm(s, 200);
    }

    ::kill(s.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(s.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, &status, 0);
    return 0;
}
