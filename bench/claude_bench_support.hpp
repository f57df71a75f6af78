#pragma once

// Shared pieces of the Claude reader benchmarks: a scratch home that is
// removed at exit, the bare on-demand pass they are measured against, a console reporter that
// remembers each benchmark's time, and the peak memory of one call measured in a child process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "run_tools.hpp"

namespace bench_support {

// The command line with `repetitions` randomly interleaved repetitions of every benchmark
// added, unless it asks for repetitions itself. On a shared machine whose speed drifts over
// seconds, a ratio of two benchmarks run one after the other reflects the drift as much as
// the code; interleaved, both see the same phases, and the medians (Recorder) drop outliers.
class InterleavedArgs {
  public:
    InterleavedArgs(int argc, char** argv, int repetitions)
        : repetitions_("--benchmark_repetitions=" + std::to_string(repetitions)) {
        bool asked = false;
        for (int i = 0; i < argc; ++i) {
            args_.push_back(argv[i]);
            if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) asked = true;
        }
        if (!asked) {
            args_.push_back(repetitions_.data());
            args_.push_back(interleave_.data());
        }
        argc_ = static_cast<int>(args_.size());
        args_.push_back(nullptr);
    }
    int* argc() { return &argc_; }
    char** argv() { return args_.data(); }

  private:
    std::string repetitions_;
    std::string interleave_ = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args_;
    int argc_ = 0;
};

class ScratchHome {
  public:
    explicit ScratchHome(const char* tag) {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                (std::string("fwk-bench-") + tag + "-" + std::to_string(rd()));
        std::filesystem::create_directories(root_ / ".claude" / "projects");
        ::setenv("CLAUDE_CONFIG_DIR", (root_ / ".claude").c_str(), 1);
    }
    ~ScratchHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path projects() const { return root_ / ".claude" / "projects"; }

  private:
    std::filesystem::path root_;
};

// Remembers the mean real time (ms) of every benchmark run; of a benchmark repeated, the
// median of its repetitions' means.
class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                std::vector<double>& seen = repetitions_[r.benchmark_name()];
                seen.push_back(r.GetAdjustedRealTime() * to_ms(r.time_unit));
                ms[r.benchmark_name()] = median(seen);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms;

  private:
    std::map<std::string, std::vector<double>> repetitions_;

    static double to_ms(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kNanosecond:
                return 1e-6;
            case benchmark::kMicrosecond:
                return 1e-3;
            case benchmark::kMillisecond:
                return 1.0;
            case benchmark::kSecond:
                return 1e3;
        }
        return 1.0;
    }
};

// Runs `work` once in a child process and returns by how many bytes the
// child's peak resident size grew during it (-1 on failure). `work` returns a
// size that the child reports back (for example the answer's length).
struct PeakResult {
    long long peak_growth = -1;
    long long reported = -1;
};

inline PeakResult peak_memory_of(const std::function<long long()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(fds[0]);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        long long reported = work();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        long long values[2] = {(after.ru_maxrss - before.ru_maxrss) * 1024LL, reported};
        (void)!::write(fds[1], values, sizeof values);
        ::_exit(0);
    }
    ::close(fds[1]);
    long long values[2] = {-1, -1};
    (void)!::read(fds[0], values, sizeof values);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {values[0], values[1]};
}

// The baseline of the read benchmarks: a streaming simdjson on-demand pass
// (4 MiB reads into one reused buffer, every line parsed in place and its
// "type" read).
inline std::size_t bare_pass_fd(int fd) {
    std::size_t cap = 4u << 20;
    std::vector<char> buf(cap + simdjson::SIMDJSON_PADDING);
    std::size_t begin = 0, end = 0, types = 0;
    simdjson::ondemand::parser parser;
    for (;;) {
        ssize_t n = ::read(fd, buf.data() + end, cap - end);
        if (n <= 0) break;
        end += static_cast<std::size_t>(n);
        for (;;) {
            char* nl = static_cast<char*>(std::memchr(buf.data() + begin, '\n', end - begin));
            if (!nl) break;
            std::size_t len = static_cast<std::size_t>(nl - (buf.data() + begin));
            auto doc = parser.iterate(simdjson::padded_string_view(
                buf.data() + begin, len, len + simdjson::SIMDJSON_PADDING));
            simdjson::ondemand::object obj;
            if (doc.get_object().get(obj) == simdjson::SUCCESS) {
                for (auto field : obj) {
                    std::string_view key;
                    if (field.unescaped_key().get(key) != simdjson::SUCCESS) break;
                    if (key == "type") {
                        std::string_view t;
                        if (field.value().get_string().get(t) == simdjson::SUCCESS)
                            types += t.size();
                    }
                }
            }
            begin = static_cast<std::size_t>(nl - buf.data()) + 1;
        }
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        if (end == cap) {
            cap *= 2;
            buf.resize(cap + simdjson::SIMDJSON_PADDING);
        }
    }
    return types;
}

inline std::size_t bare_pass(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    const std::size_t types = bare_pass_fd(fd);
    ::close(fd);
    return types;
}

// `zstd -dc` of the file piped into the bare pass: the baseline of a reader of ".zst" files.
inline std::size_t zstd_cli_bare_pass(const std::filesystem::path& path) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const char* argv[] = {"zstd", "-q", "-dc", path.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "zstd", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot run zstd (scripts/setup installs it)\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    const std::size_t types = bare_pass_fd(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return types;
}

// `zstd -q -dc` of a file with its output thrown away: the decompression a reader of a
// ".zst" file is measured beside.
inline void zstd_cli(const std::filesystem::path& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"zstd", "-q", "-dc", path.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "zstd", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot run zstd (scripts/setup installs it)\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace bench_support
