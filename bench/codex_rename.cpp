// A Codex rename whose title index holds 100,000 entries (about 10 MB), beside `cp` of
// that index in the same run. The rename reads the index whole, filters it, writes the new
// one durably (flushed to disk, renamed into place, re-read once to see that nobody
// changed it meanwhile), appends to the rollout and updates the state database; `cp` only
// copies the bytes. Target: <= 3x.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agents/codex/rename.hpp"
#include "claude_bench_support.hpp"

// Builds a throwaway Codex home with one rollout and a large title index, then times `cp` of that
// index against repeated renames of the rollout's thread. The benchmark functions take no paths of
// their own, so main has to fill the path globals, create the files and set CODEX_HOME before it
// starts them. A Recorder collects the times under the benchmarks' full names, and main looks
// those names up to print the ratio.
extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_home;
fs::path g_rollout;
fs::path g_index;

// argv must end in a null pointer, and argv[0] is looked up on PATH. Waiting for the child makes
// each timed iteration cover the whole copy, not just the start of the process.
void run(const char* const* argv) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_CpIndex(benchmark::State& state) {
    const std::string copy = (g_home / "index-copy.jsonl").string();
    const char* argv[] = {"cp", g_index.c_str(), copy.c_str(), nullptr};
    for (auto _ : state) run(argv);
}

void BM_RenameThread(benchmark::State& state) {
    // Counts up within one run, giving "Name 1", "Name 2" and so on, so that no rename asks for
    // the title that the one before it set.
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto done =
            agents::codex::rename_session(g_rollout.string(), "Name " + std::to_string(++n));
        if (!done) {
            std::fprintf(stderr, "rename failed: %s\n", done.error().c_str());
            std::exit(1);
        }
    }
}

// Real time is needed because `cp` works in a child process, whose CPU time is not charged to this
// one.
BENCHMARK(BM_CpIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RenameThread)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::random_device rd;
    g_home = fs::temp_directory_path() / ("fwk-bench-codex-rename-" + std::to_string(rd()));
    fs::create_directories(g_home / "sessions");
    ::setenv("CODEX_HOME", g_home.c_str(), 1);
    ::setenv("FENNELWICK_TEST_HOME", g_home.c_str(), 1);

    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    g_rollout = g_home / "sessions" / ("rollout-2025-03-01T10-00-00-" + id + ".jsonl");
    std::ofstream(g_rollout)
        << R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta","payload":{"id":")"
        << id << R"(","cwd":"/Users/dev/proj"}})"
        << "\n";
    {
        // The assignment inside the constructor call also sets g_index. The enclosing block closes
        // the stream, so its last bytes are flushed before file_size measures the file.
        std::ofstream index(g_index = g_home / "session_index.jsonl", std::ios::binary);
        char entry[160];
        for (int i = 0; i < 100000; ++i) {
            // snprintf returns the full length even when it truncates, so an entry has to fit the
            // buffer: the longest, at i = 99999, takes 138 bytes with its newline.
            const int len = std::snprintf(
                entry, sizeof entry,
                R"({"id":"0199a1b2-c3d4-7e5f-8a9b-%012d","thread_name":"Thread number %d of the index","updated_at":"2025-03-01T10:00:00.123000Z"})"
                "\n",
                i, i);
            index.write(entry, len);
        }
    }
    std::printf("title index: 100,000 entries, %.1f MB\n",
                static_cast<double>(fs::file_size(g_index)) / 1e6);

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    // The library builds these keys from the function name and the MinTime and UseRealTime
    // settings, so a change to the registration has to be repeated here.
    const double cp = recorder.ms["BM_CpIndex/min_time:2.000/real_time"];
    const double rename = recorder.ms["BM_RenameThread/min_time:2.000/real_time"];
    std::printf("\ncp of the index: %.2f ms; rename of a thread: %.2f ms (%.2fx; target <= 3x)\n",
                cp, rename, cp > 0 ? rename / cp : 0.0);
    std::error_code ec;
    fs::remove_all(g_home, ec);
    return 0;
}
