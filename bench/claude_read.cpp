// read_session of a 100 MB Claude Code session, answer JSON and watch digest
// included, beside a bare simdjson on-demand pass over the same file (4 MiB
// reads into one reused buffer, every line parsed in place and its "type"
// read). Also a session whose first prompt is a 1 MB pasted log. Prints the
// ratio of the two times and the peak memory of one read beside the answer's
// size. Targets: read <= 3x the bare pass; peak <= 3x the answer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "agents/claude/reader.hpp"
#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "sessions/session_commands.hpp"

namespace {

std::filesystem::path g_big;
std::filesystem::path g_pasted;

std::size_t read_answer(const std::filesystem::path& file) {
    auto answer =
        sessions::session::read_session("claude", file.string(), std::nullopt, std::nullopt);
    if (!answer) {
        std::fprintf(stderr, "read failed: %s\n", answer.error().c_str());
        std::exit(1);
    }
    return answer->size();
}

void BM_BareOnDemandPass(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench_support::bare_pass(g_big));
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * std::filesystem::file_size(g_big)));
}

void BM_ReadSessionAnswer(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) benchmark::DoNotOptimize(size = read_answer(g_big));
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * std::filesystem::file_size(g_big)));
    state.counters["answer_MB"] = static_cast<double>(size) / 1e6;
}

// The reader alone, without the answer: the messages are read, linked and post-processed,
// then freed. The read's figure less this one is the answer's writing and its digest.
void BM_ReadSessionMessages(benchmark::State& state) {
    std::size_t count = 0;
    for (auto _ : state) {
        auto msgs = agents::claude::read_session(g_big.string());
        if (!msgs) {
            std::fprintf(stderr, "read failed: %s\n", msgs.error().c_str());
            std::exit(1);
        }
        benchmark::DoNotOptimize(count = msgs->size());
    }
    state.counters["messages"] = static_cast<double>(count);
}

void BM_ReadPastedLogSession(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_answer(g_pasted));
}

BENCHMARK(BM_BareOnDemandPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadSessionAnswer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadSessionMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadPastedLogSession)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome home("read");
    bench_gen::Rng rng(42);
    bench_gen::SessionOptions big;
    big.session_id = "big-session";
    big.target_bytes = 100u << 20;
    g_big = bench_gen::write_session(home.projects() / "-Users-dev-proj", rng, big);
    bench_gen::SessionOptions pasted;
    pasted.session_id = "pasted-log";
    pasted.target_bytes = 256u << 10;
    pasted.pasted_log_bytes = 1u << 20;
    g_pasted = bench_gen::write_session(home.projects() / "-Users-dev-proj", rng, pasted);
    std::printf("session: %.1f MB; pasted-log session: %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(g_big)) / 1e6,
                static_cast<double>(std::filesystem::file_size(g_pasted)) / 1e6);

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    auto peak =
        bench_support::peak_memory_of([] { return static_cast<long long>(read_answer(g_big)); });
    double bare = recorder.ms["BM_BareOnDemandPass/min_time:2.000"];
    double read = recorder.ms["BM_ReadSessionAnswer/min_time:2.000"];
    std::printf("\nbare on-demand pass: %.1f ms\n", bare);
    std::printf(
        "read_session + answer JSON + digest: %.1f ms (%.2fx the bare pass; target <= 3x)\n", read,
        bare > 0 ? read / bare : 0.0);
    std::printf("of which the transcript alone (read, linked, post-processed): %.1f ms\n",
                recorder.ms["BM_ReadSessionMessages/min_time:2.000"]);
    std::printf("pasted 1 MB log session: %.1f ms\n",
                recorder.ms["BM_ReadPastedLogSession/min_time:1.000"]);
    std::printf(
        "answer: %.1f MB; peak memory growth of one read: %.1f MB (%.2fx the answer; target <= "
        "3x)\n",
        static_cast<double>(peak.reported) / 1e6, static_cast<double>(peak.peak_growth) / 1e6,
        peak.reported > 0
            ? static_cast<double>(peak.peak_growth) / static_cast<double>(peak.reported)
            : 0.0);
    return 0;
}
