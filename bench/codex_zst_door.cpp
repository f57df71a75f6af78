// Compressed rollouts through the loopback front end, the way a user's browser reaches them:
// three files no agent would write (a gigabyte of empty lines in some kilobytes, two
// gigabytes of 8-byte lines, and just under a gigabyte of short JSON lines, each in a
// megabyte or two) and a real-shaped 200 MB rollout compressed. For each file and each of
// session_usage, read_session, session_last_prompt and list_sessions, the first call and a
// second one, each command on its own copy of the file so that no command profits from
// another's first read. Targets: each bomb refused or answered within 2 s the first time and
// 0.1 s after; the real rollout read no more than 10 % slower than before.
//
// With --base PATH an earlier build of the executable runs beside this one, each call made
// on both in turn, so that the two are measured side by side on a busy machine.
//
//   bench_codex_zst_door [--base PATH] [--skip-bombs] [path of the fennelwick executable]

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
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codex_home_gen.hpp"
#include "door_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Reply {
    int status = 0;
    double ms = 0;
    std::string head_of_body;  // the first bytes, to tell an answer from a refusal
};

// One POST on a fresh connection, its whole answer read (and thrown away past its start).
std::optional<Reply> call(const bench_support::DoorServer& s, const std::string& command,
                          const std::string& body, int timeout_ms) {
    const auto start = Clock::now();
    const int fd = bench_support::connect_loopback(s.port);
    if (fd < 0) return std::nullopt;
    if (!bench_support::send_all(fd, bench_support::command_request(s, command, body))) {
        ::close(fd);
        return std::nullopt;
    }
    std::string start_bytes;
    std::vector<char> buf(1 << 20);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = timeout_ms - static_cast<int>(ms_since(start));
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (start_bytes.size() < 4096)
            start_bytes.append(buf.data(),
                               std::min<std::size_t>(static_cast<std::size_t>(n), 4096));
    }
    ::close(fd);
    Reply r;
    r.ms = ms_since(start);
    if (start_bytes.size() >= 12) r.status = std::atoi(start_bytes.substr(9, 3).c_str());
    const auto end = start_bytes.find("\r\n\r\n");
    if (end != std::string::npos) r.head_of_body = start_bytes.substr(end + 4, 100);
    return r;
}

// `head` followed by `unit` repeated `times` times, compressed as it is made.
std::string zstd_repeat(std::string_view head, std::string_view unit, std::uint64_t times) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    std::string out, chunk(ZSTD_CStreamOutSize(), '\0');
    const std::uint64_t per_block =
        std::max<std::uint64_t>(1, (std::size_t{4} << 20) / unit.size());
    std::string block;
    for (std::uint64_t i = 0; i < per_block; ++i) block += unit;
    const auto push = [&](std::string_view in, ZSTD_EndDirective end) {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, end);
            if (ZSTD_isError(left)) std::exit(1);
            out.append(chunk.data(), output.pos);
            if (end == ZSTD_e_end ? left == 0 : input.pos == input.size) return;
        }
    };
    push(head, ZSTD_e_continue);
    for (std::uint64_t done = 0; done < times; done += per_block)
        push(std::string_view(block).substr(0, std::min(per_block, times - done) * unit.size()),
             ZSTD_e_continue);
    push({}, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    return out;
}

std::string meta_line(const std::string& id, const std::string& cwd) {
    return "{\"timestamp\":\"2025-03-01T10:00:00.000Z\",\"type\":\"session_meta\",\"payload\":"
           "{\"id\":\"" +
           id + "\",\"timestamp\":\"2025-03-01T10:00:00.000Z\",\"cwd\":\"" + cwd +
           "\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.50.0\",\"source\":\"cli\"}}\n";
}

struct Kind {
    const char* name;
    std::string unit;
    std::uint64_t times;
};

const char* const kCommands[] = {"session_usage", "read_session", "session_last_prompt",
                                 "list_sessions"};

struct Server {
    std::string label;
    fs::path home;
    bench_support::DoorServer door;
};

}  // namespace

int main(int argc, char** argv) {
    std::string exe = FENNELWICK_EXE, base;
    bool bombs = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--base" && i + 1 < argc)
            base = argv[++i];
        else if (arg == "--skip-bombs")
            bombs = false;
        else
            exe = argv[i];
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::random_device rd;
    const fs::path scratch =
        fs::temp_directory_path() / ("fwk-bench-zst-door-" + std::to_string(rd()));
    const std::vector<Kind> kinds = {
        {"empty", "\n", std::uint64_t{1} << 30},
        {"eight", "1234567\n", (std::uint64_t{2} << 30) / 8},
        {"json", "{\"type\":\"event_msg\",\"payload\":{\"n\":1}}\n",
         (std::uint64_t{1000} << 20) / 40},
    };
    std::vector<std::pair<std::string, std::string>> exes;  // label, path
    if (!base.empty()) exes.emplace_back("before", base);
    exes.emplace_back("after", exe);

    const std::string day = "sessions/2025/03/01/";
    std::printf("writing the files...\n");
    std::fflush(stdout);
    std::vector<Server> servers;
    std::string real_text;
    {
        bench_gen::Rng rng(23);
        std::uint64_t clock = 1000;
        bench_gen::codex::RolloutWriter writer(rng, clock);
        real_text = writer.thread("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/real", "",
                                  std::uint64_t{200} << 20);
    }
    const std::string real_zst = bench_gen::codex::zstd_compress(real_text);
    std::vector<std::string> bomb_bytes;
    if (bombs) {
        for (const Kind& k : kinds) bomb_bytes.push_back(zstd_repeat("", k.unit, k.times));
    }
    for (const auto& [label, path] : exes) {
        Server s;
        s.label = label;
        s.home = scratch / label;
        const fs::path codex = s.home / ".codex";
        fs::create_directories(codex / day);
        for (std::size_t k = 0; k < bomb_bytes.size(); ++k) {
            for (const char* command : kCommands) {
                // Its own copy and its own project for each command.
                const std::string name = std::string(kinds[k].name) + "-" + command;
                const std::string cwd = "/w/" + name;
                // A frame of its own first line before the shared frame of the lines.
                const std::string bytes =
                    bench_gen::codex::zstd_compress(meta_line("bomb-" + name, cwd)) + bomb_bytes[k];
                bench_gen::codex::write_bytes(
                    codex / day / ("rollout-2025-03-01T10-00-00-" + name + ".jsonl.zst"), bytes);
            }
        }
        bench_gen::codex::write_bytes(
            codex / day /
                "rollout-2025-03-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl.zst",
            real_zst);
        ::setenv("CODEX_HOME", codex.c_str(), 1);
        s.door = bench_support::start_door_server(path, s.home);
        servers.push_back(std::move(s));
    }
    ::sync();
    if (!bomb_bytes.empty()) {
        for (std::size_t k = 0; k < kinds.size(); ++k)
            std::printf("%s: %.2f MB of zstd for %.0f MiB\n", kinds[k].name,
                        static_cast<double>(bomb_bytes[k].size()) / 1e6,
                        static_cast<double>(kinds[k].unit.size() * kinds[k].times) / 1048576.0);
    }
    std::printf("real: %.1f MB of zstd for %.1f MB of rollout\n\n",
                static_cast<double>(real_zst.size()) / 1e6,
                static_cast<double>(real_text.size()) / 1e6);
    real_text.clear();
    real_text.shrink_to_fit();

    const auto body_for = [&](const Server& s, const std::string& name,
                              const std::string& command) {
        if (command == "list_sessions")
            return "{\"agent\":\"codex\",\"projectKey\":\"/w/" + name +
                   "\",\"offset\":0,\"limit\":50}";
        const fs::path file =
            s.home / ".codex" / day / ("rollout-2025-03-01T10-00-00-" + name + ".jsonl.zst");
        return "{\"agent\":\"codex\",\"path\":\"" + file.string() + "\"}";
    };
    const auto one = [&](const Server& s, const std::string& command, const std::string& body) {
        const auto r = call(s.door, command, body, 300000);
        if (!r) return std::string("  timed out");
        char line[200];
        std::snprintf(line, sizeof line, "%9.1f ms (%d %.40s)", r->ms, r->status,
                      r->head_of_body.c_str());
        return std::string(line);
    };
    if (!bomb_bytes.empty()) {
        std::printf("%-34s %-7s %-60s %s\n", "file / command", "build", "first call",
                    "second call");
        for (const Kind& k : kinds) {
            for (const char* command : kCommands) {
                const std::string name = std::string(k.name) + "-" + command;
                for (const Server& s : servers) {
                    const std::string body = body_for(s, name, command);
                    const std::string first = one(s, command, body);
                    const std::string second = one(s, command, body);
                    std::printf("%-34s %-7s %-60s %s\n", name.c_str(), s.label.c_str(),
                                first.c_str(), second.c_str());
                    std::fflush(stdout);
                }
            }
        }
    }
    // The real rollout: reads one after another on each build in turn, medians.
    const std::string real_name = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    std::printf("\nreal-shaped 200 MB rollout, compressed (medians of 5, builds in turn)\n");
    for (const char* command : {"read_session", "session_last_prompt", "session_usage"}) {
        std::vector<std::vector<double>> times(servers.size());
        std::vector<double> firsts(servers.size(), 0);
        for (int run = 0; run < 6; ++run) {
            for (std::size_t i = 0; i < servers.size(); ++i) {
                const Server& s = servers[i];
                const fs::path file = s.home / ".codex" / day /
                                      ("rollout-2025-03-01T10-00-00-" + real_name + ".jsonl.zst");
                if (std::string_view(command) == "session_usage") {
                    // A new modification time: an unchanged session is answered from the cache.
                    const timespec stamp[2] = {{0, UTIME_OMIT}, {1700000000 + run, 0}};
                    ::utimensat(AT_FDCWD, file.c_str(), stamp, 0);
                }
                const auto r =
                    call(s.door, command,
                         "{\"agent\":\"codex\",\"path\":\"" + file.string() + "\"}", 300000);
                const double ms = r && r->status == 200 ? r->ms : -1;
                if (run == 0)
                    firsts[i] = ms;
                else
                    times[i].push_back(ms);
            }
        }
        for (std::size_t i = 0; i < servers.size(); ++i) {
            std::sort(times[i].begin(), times[i].end());
            std::printf("%-20s %-7s first %9.1f ms, then median %9.1f ms\n", command,
                        servers[i].label.c_str(), firsts[i], times[i][times[i].size() / 2]);
        }
    }
    for (const Server& s : servers) {
        ::kill(s.door.pid, SIGTERM);
        ::waitpid(s.door.pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
