// list_sessions of a Claude Code project of 5,000 sessions: cold (the
// metadata cache emptied before every run; the files themselves are in the
// operating system's page cache) and warm (every file cached and unchanged).
// Also one page of 1,000 sessions as the list_sessions command serves it.
// Target: warm <= 10% of cold.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "agents/claude/scan.hpp"
#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "sessions/session_commands.hpp"

namespace {

constexpr std::size_t kSessions = 5000;
const char* kProject = "-Users-dev-proj";
std::filesystem::path g_projects;

void list_all() {
    auto page = agents::claude::list_sessions_in(g_projects, kProject, 0, kSessions);
    if (!page || page->sessions.size() != kSessions) {
        std::fprintf(stderr, "listing failed\n");
        std::exit(1);
    }
}

void BM_ListSessionsCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        agents::claude::clear_scan_cache();
        state.ResumeTiming();
        list_all();
    }
}

// Cold as after a restart: the files are also evicted from the operating
// system's page cache, so the scan reads them from the disk.
void BM_ListSessionsColdFromDisk(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        agents::claude::clear_scan_cache();
        for (const auto& e : std::filesystem::directory_iterator(g_projects / kProject)) {
            int fd = ::open(e.path().c_str(), O_RDONLY);
            if (fd < 0) continue;
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        state.ResumeTiming();
        list_all();
    }
}

void BM_ListSessionsWarm(benchmark::State& state) {
    list_all();
    for (auto _ : state) list_all();
}

void BM_ListSessionsCommandPageWarm(benchmark::State& state) {
    for (auto _ : state) {
        auto page = sessions::session::list_sessions("claude", kProject, 0, 1000, false, false);
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(BM_ListSessionsCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListSessionsColdFromDisk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListSessionsWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListSessionsCommandPageWarm)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome home("list");
    g_projects = home.projects();
    bench_gen::Rng rng(7);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < kSessions; ++i) {
        bench_gen::SessionOptions opt;
        opt.session_id = bench_gen::uuid(rng);
        // Sizes spread log-uniformly from 4 KiB to 2 MiB, as real histories
        // mix quick questions with long working sessions.
        double u = static_cast<double>(rng.below(1'000'000)) / 1e6;
        opt.target_bytes = static_cast<std::size_t>(4096.0 * std::pow(512.0, u));
        opt.subagents = false;
        bytes +=
            std::filesystem::file_size(bench_gen::write_session(g_projects / kProject, rng, opt));
    }
    std::printf("project: %zu sessions, %.1f MB\n", kSessions, static_cast<double>(bytes) / 1e6);

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    double cold = recorder.ms["BM_ListSessionsCold/min_time:2.000"];
    double warm = recorder.ms["BM_ListSessionsWarm/min_time:2.000"];
    double disk = recorder.ms["BM_ListSessionsColdFromDisk/iterations:3"];
    std::printf(
        "\nlist_sessions of %zu sessions: cold %.1f ms (files in the page cache), warm %.1f ms "
        "(%.1f%% of cold; "
        "target <= 10%%)\n",
        kSessions, cold, warm, cold > 0 ? 100.0 * warm / cold : 0.0);
    std::printf("cold with the files read from disk: %.1f ms (warm is %.1f%% of it)\n", disk,
                disk > 0 ? 100.0 * warm / disk : 0.0);
    std::printf("one page of 1000 through the command, warm: %.1f ms\n",
                recorder.ms["BM_ListSessionsCommandPageWarm/min_time:1.000"]);
    return 0;
}
