// The statistics reader of Codex threads, each beside its baseline in the same run:
//
// 1. read_turns of a generated rollout of about 100 MB (token_count events, usage records,
//    shell, exec and MCP calls) beside a bare simdjson on-demand pass over the same bytes
//    (4 MiB reads into one reused buffer, every line parsed in place and its "type" read).
//    Target: <= 2x.
//    Beside them read_turns on the calling thread alone (lines one after another).
// 2. The same rollout stored as ".jsonl.zst" beside `zstd -dc` to /dev/null plus that bare
//    pass over the decompressed bytes.
// 3. statistics_sessions of a generated home of 5,000 rollouts, cold (first-line, body and
//    activity caches empty) and warm (unchanged files). Target: warm <= 10% of cold.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "agents/codex/segments.hpp"
#include "agents/codex/source.hpp"
#include "agents/codex/stats_sessions.hpp"
#include "agents/codex/turns.hpp"
#include "claude_bench_support.hpp"
#include "codex_home_gen.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_home;
fs::path g_plain;
fs::path g_zst;
fs::path g_many;
bool g_sessions_available = true;

std::size_t read_turns(const fs::path& path) {
    const agents::codex::CodexSource source;
    auto turns = source.read_turns(path.native());
    if (!turns) {
        std::fprintf(stderr, "read_turns failed: %s\n", turns.error().c_str());
        std::exit(1);
    }
    return turns->size();
}

void BM_BarePass(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench_support::bare_pass(g_plain));
}

void BM_ReadTurns(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_turns(g_plain));
}

// The same on the calling thread alone, one line after another: the reader's own cost
// without the pool.
void BM_ReadTurnsOneThread(benchmark::State& state) {
    agents::codex::detail::read_turns_line_by_line(true);
    for (auto _ : state) benchmark::DoNotOptimize(read_turns(g_plain));
    agents::codex::detail::read_turns_line_by_line(false);
}

void BM_ZstdCliPlusBarePass(benchmark::State& state) {
    for (auto _ : state) {
        bench_support::zstd_cli(g_zst);
        benchmark::DoNotOptimize(bench_support::bare_pass(g_plain));
    }
}

void BM_ReadTurnsZst(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_turns(g_zst));
}

// Written on first use, so that a run filtered to the rollout benchmarks does not pay for it.
void ensure_many() {
    if (!g_many.empty()) return;
    g_many = fs::temp_directory_path() / ("fwk-bench-codex-many-" + std::to_string(::getpid()));
    bench_gen::codex::HomeOptions options;
    options.projects = 20;
    options.threads = 5000;
    options.thread_kb = 8;
    options.db_only_threads = 50;
    bench_gen::codex::write_home(g_many, 3, options);
}

std::size_t statistics_sessions(const fs::path& home) {
    auto sessions = agents::codex::statistics_sessions(home, [] { return true; });
    if (!sessions) {
        g_sessions_available = false;
        return 0;
    }
    return sessions->size();
}

// The file caches are keyed by path: a fresh copy of the home is a home none of them knows.
void BM_StatisticsSessionsCold(benchmark::State& state) {
    ensure_many();
    int copy = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path fresh = g_many.native() + "-cold" + std::to_string(copy++);
        fs::copy(g_many, fresh, fs::copy_options::recursive);
        state.ResumeTiming();
        benchmark::DoNotOptimize(statistics_sessions(fresh));
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(fresh, ec);
        state.ResumeTiming();
    }
}

void BM_StatisticsSessionsWarm(benchmark::State& state) {
    ensure_many();
    statistics_sessions(g_many);
    for (auto _ : state) benchmark::DoNotOptimize(statistics_sessions(g_many));
}

BENCHMARK(BM_BarePass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadTurns)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadTurnsOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ZstdCliPlusBarePass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadTurnsZst)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StatisticsSessionsCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StatisticsSessionsWarm)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome scratch("codex-turns");
    g_home = fs::temp_directory_path() / ("fwk-bench-codex-turns-" + std::to_string(::getpid()));
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

    bench_gen::Rng rng(11);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string text = writer.thread(id, "/Users/dev/proj", "", 100u << 20);
    g_plain = g_home / "sessions/2025/03/01" / ("rollout-2025-03-01T10-00-00-" + id + ".jsonl");
    fs::create_directories(g_plain.parent_path());
    bench_gen::codex::write_bytes(g_plain, text);
    // The compressed twin under another thread's name, so that each is read alone.
    const std::string zid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
    std::string ztext = text;
    for (std::size_t at = ztext.find(id); at != std::string::npos; at = ztext.find(id, at)) {
        ztext.replace(at, id.size(), zid);
    }
    g_zst = g_home / "sessions/2025/03/02" / ("rollout-2025-03-02T10-00-00-" + zid + ".jsonl.zst");
    fs::create_directories(g_zst.parent_path());
    bench_gen::codex::write_bytes(g_zst, bench_gen::codex::zstd_compress(ztext));
    ::setenv("CODEX_HOME", g_home.c_str(), 1);

    std::printf("rollout: %.1f MB of text, %.1f MB compressed; %zu turns\n",
                static_cast<double>(text.size()) / 1e6,
                static_cast<double>(fs::file_size(g_zst)) / 1e6, read_turns(g_plain));

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const double bare = recorder.ms["BM_BarePass/min_time:2.000/real_time"];
    const double turns = recorder.ms["BM_ReadTurns/min_time:2.000/real_time"];
    const double one = recorder.ms["BM_ReadTurnsOneThread/min_time:2.000/real_time"];
    const double zbase = recorder.ms["BM_ZstdCliPlusBarePass/min_time:2.000/real_time"];
    const double zturns = recorder.ms["BM_ReadTurnsZst/min_time:2.000/real_time"];
    const double cold = recorder.ms["BM_StatisticsSessionsCold/iterations:3/real_time"];
    const double warm = recorder.ms["BM_StatisticsSessionsWarm/min_time:1.000/real_time"];
    std::printf("\nbare simdjson pass: %.1f ms; read_turns: %.1f ms (%.2fx; target <= 2x)\n", bare,
                turns, bare > 0 ? turns / bare : 0.0);
    std::printf("read_turns on one thread: %.1f ms (%.2fx)\n", one, bare > 0 ? one / bare : 0.0);
    std::printf(
        "zstd -dc plus the bare pass: %.1f ms; read_turns of the .jsonl.zst: %.1f ms (%.2fx)\n",
        zbase, zturns, zbase > 0 ? zturns / zbase : 0.0);
    if (g_many.empty()) {
        // Filtered out of this run.
    } else if (g_sessions_available) {
        std::printf(
            "statistics_sessions of 5,000 rollouts: cold %.1f ms, warm %.1f ms (%.1f%%; target "
            "<= 10%%)\n",
            cold, warm, cold > 0 ? 100.0 * warm / cold : 0.0);
    } else {
        std::printf("statistics_sessions: this build has no Codex session listing\n");
    }
    std::error_code ec;
    fs::remove_all(g_home, ec);
    if (!g_many.empty()) fs::remove_all(g_many, ec);
    return 0;
}
