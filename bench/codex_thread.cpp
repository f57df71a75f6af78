// read_in of a generated Codex thread of about 100 MB in three rollout segments (one of them
// archived): segment lookup, the title index, three parse_rollout passes, the join and the
// thread-wide passes, beside a bare simdjson on-demand pass over the same bytes (4 MiB
// reads into one reused buffer, every line parsed in place and its "type" read).
// Target: <= 3x.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/thread.hpp"
#include "claude_bench_support.hpp"
#include "codex_home_gen.hpp"
#include "engine/memory.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_home;
std::vector<fs::path> g_segments;

void BM_BarePass(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t lines = 0;
        for (const auto& segment : g_segments) lines += bench_support::bare_pass(segment);
        benchmark::DoNotOptimize(lines);
    }
}

void BM_ReadIn(benchmark::State& state) {
    for (auto _ : state) {
        auto messages = agents::codex::read_in(g_home, g_segments[1].native());
        if (!messages) {
            std::fprintf(stderr, "read_in failed: %s\n", messages.error().c_str());
            std::exit(1);
        }
        benchmark::DoNotOptimize(messages->size());
        // Freed as the answer path frees a transcript.
        engine::free_in_parallel(*messages);
    }
}

// The three segments through parse_rollout alone: what the join and the passes add.
void BM_ParseSegments(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t count = 0;
        for (const auto& segment : g_segments) {
            auto parsed = agents::codex::parse_rollout(segment);
            if (parsed) count += parsed->messages.size();
        }
        benchmark::DoNotOptimize(count);
    }
}

BENCHMARK(BM_BarePass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParseSegments)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ReadIn)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome scratch("codex-thread");
    g_home = fs::temp_directory_path() / ("fwk-bench-codex-thread-" + std::to_string(::getpid()));
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

    bench_gen::Rng rng(5);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    std::uint64_t bytes = 0;
    const fs::path dirs[] = {g_home / "archived_sessions", g_home / "sessions/2025/03/01",
                             g_home / "sessions/2025/03/02"};
    for (int s = 0; s < 3; ++s) {
        const std::string text = writer.thread(id, "/Users/dev/proj", "", 34u << 20);
        const fs::path path =
            dirs[s] / ("rollout-2025-03-0" + std::to_string(1 + s) + "T10-00-00-" + id + ".jsonl");
        fs::create_directories(path.parent_path());
        bench_gen::codex::write_bytes(path, text);
        g_segments.push_back(path);
        bytes += text.size();
    }
    bench_gen::codex::write_bytes(g_home / "session_index.jsonl",
                                  "{\"id\":\"" + id +
                                      "\",\"thread_name\":\"Renamed\",\"updated_at\":\"2025-03-"
                                      "01T12:00:00.000Z\"}\n");
    std::printf("thread: %.1f MB in %zu segments, %zu messages\n", static_cast<double>(bytes) / 1e6,
                g_segments.size(), agents::codex::read_in(g_home, g_segments[0].native())->size());

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const double bare = recorder.ms["BM_BarePass/min_time:2.000/real_time"];
    const double read = recorder.ms["BM_ReadIn/min_time:3.000/real_time"];
    const double segments = recorder.ms["BM_ParseSegments/min_time:3.000/real_time"];
    std::printf(
        "\nbare simdjson pass: %.1f ms; read_in of the thread: %.1f ms (%.2fx; target <= 3x)\n",
        bare, read, bare > 0 ? read / bare : 0.0);
    std::printf("  of which parse_rollout of the three segments alone: %.1f ms (%.2fx)\n", segments,
                bare > 0 ? segments / bare : 0.0);
    std::error_code ec;
    fs::remove_all(g_home, ec);
    return 0;
}
