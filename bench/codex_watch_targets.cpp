// The watch targets of one Codex thread in a generated home of about 5,000 rollouts: a warm
// call (every first line in META_CACHE, the files unchanged), as the live watch's poll and
// the change stamp of every listed row make it, beside a cold one (every fingerprint
// changed before the call, so every first line is read again). Target: warm <= 10% of cold.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "agents/codex/segments.hpp"
#include "agents/codex/watch_targets.hpp"
#include "claude_bench_support.hpp"
#include "codex_home_gen.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_home;
std::string g_session;
std::vector<fs::path> g_files;

// New modification times on every rollout: the next call finds no fingerprint it knows.
void touch_all() {
    static long tick = 0;
    ++tick;
    for (const auto& file : g_files) {
        const struct timespec times[2] = {{1'700'000'000 + tick, 0}, {1'700'000'000 + tick, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
}

void BM_WatchTargetsCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        touch_all();
        state.ResumeTiming();
        benchmark::DoNotOptimize(agents::codex::storage::watch_targets(g_home, g_session));
    }
}

void BM_WatchTargetsWarm(benchmark::State& state) {
    (void)agents::codex::storage::watch_targets(g_home, g_session);
    for (auto _ : state) {
        benchmark::DoNotOptimize(agents::codex::storage::watch_targets(g_home, g_session));
    }
}

BENCHMARK(BM_WatchTargetsCold)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WatchTargetsWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome scratch("codex-watch");
    g_home = fs::temp_directory_path() / ("fwk-bench-codex-watch-" + std::to_string(::getpid()));
    bench_gen::codex::HomeOptions options;
    options.projects = 40;
    options.threads = 4'200;
    options.thread_kb = 24;
    bench_gen::codex::write_home(g_home, 11, options);

    const auto segments = agents::codex::rollout_segments_in(g_home, std::nullopt);
    for (const auto& segment : segments) g_files.push_back(segment.path);
    g_session = segments.at(segments.size() / 2).path.native();
    std::printf("home: %zu rollouts; watched thread: %zu file(s)\n", segments.size(),
                agents::codex::storage::watch_targets(g_home, g_session).size());

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const double cold = recorder.ms["BM_WatchTargetsCold/min_time:2.000/real_time"];
    const double warm = recorder.ms["BM_WatchTargetsWarm/min_time:2.000/real_time"];
    std::printf("\nwatch_targets, cold: %.2f ms; warm: %.2f ms (%.1f%% of cold; target <= 10%%)\n",
                cold, warm, cold > 0 ? 100.0 * warm / cold : 0.0);
    std::error_code ec;
    fs::remove_all(g_home, ec);
    return 0;
}
