// read_session of Codex rollouts as the page asks for them (answer JSON and watch digest
// included), each beside its baseline in the same run:
//
// 1. a generated rollout of about 100 MB beside a bare simdjson on-demand pass over the same
//    file (4 MiB reads into one reused buffer, every line parsed in place and its "type"
//    read). Target: <= 3x; peak memory of one read <= 3x the answer.
// 2. the same rollout stored as ".jsonl.zst" beside `zstd -dc` piped into that bare pass.
//    Target: <= 3x.
//
// Both files sit in a generated Codex home (CODEX_HOME), as the sandbox asks. Each benchmark
// runs five times, the four randomly interleaved, and the ratios are of the medians.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "claude_bench_support.hpp"
#include "codex_home_gen.hpp"
#include "sessions/session_commands.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_plain;
fs::path g_zst;
std::uint64_t g_plain_bytes = 0;

std::size_t read_answer(const fs::path& file) {
    auto answer =
        sessions::session::read_session("codex", file.string(), std::nullopt, std::nullopt);
    if (!answer) {
        std::fprintf(stderr, "read failed: %s\n", answer.error().c_str());
        std::exit(1);
    }
    return answer->size();
}

void BM_BarePass(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench_support::bare_pass(g_plain));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_ReadSession(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) benchmark::DoNotOptimize(size = read_answer(g_plain));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
    state.counters["answer_MB"] = static_cast<double>(size) / 1e6;
}

void BM_ZstdCliBarePass(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench_support::zstd_cli_bare_pass(g_zst));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_ReadSessionZst(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_answer(g_zst));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

BENCHMARK(BM_BarePass)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ReadSession)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ZstdCliBarePass)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ReadSessionZst)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bench_support::InterleavedArgs args(argc, argv, 5);
    benchmark::Initialize(args.argc(), args.argv());
    bench_support::ScratchHome scratch("codex-session");
    const fs::path home =
        fs::temp_directory_path() / ("fwk-bench-codex-session-" + std::to_string(::getpid()));
    ::setenv("CODEX_HOME", home.c_str(), 1);
    const fs::path day = home / "sessions" / "2025" / "03" / "01";

    bench_gen::Rng rng(17);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string plain_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    const std::string zst_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
    const std::string text = writer.thread(plain_id, "/Users/dev/proj", "", 100u << 20);
    g_plain_bytes = text.size();
    g_plain = day / ("rollout-2025-03-01T10-00-00-" + plain_id + ".jsonl");
    bench_gen::codex::write_bytes(g_plain, text);
    // The same lines under another thread id, so that the two files are two threads and
    // neither is the other's twin.
    std::string zst_text = text;
    for (std::size_t at = 0; (at = zst_text.find(plain_id, at)) != std::string::npos;) {
        zst_text.replace(at, plain_id.size(), zst_id);
        at += zst_id.size();
    }
    g_zst = day / ("rollout-2025-03-01T11-00-00-" + zst_id + ".jsonl.zst");
    bench_gen::codex::write_bytes(g_zst, bench_gen::codex::zstd_compress(zst_text));
    std::printf("rollout: %.1f MB of text, %.1f MB compressed\n",
                static_cast<double>(g_plain_bytes) / 1e6,
                static_cast<double>(fs::file_size(g_zst)) / 1e6);

    // One read's peak in a process that has read nothing yet, and again after the timed
    // reads: a child of a process that has read the rollout before starts with its allocator's
    // freed memory resident, and its peak grows that much less.
    const auto read_once = [] { return static_cast<long long>(read_answer(g_plain)); };
    const auto peak = bench_support::peak_memory_of(read_once);

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const auto warm = bench_support::peak_memory_of(read_once);
    const auto ms = [&](const char* name) { return recorder.ms[name]; };
    const double bare = ms("BM_BarePass/min_time:1.000/real_time");
    const double plain = ms("BM_ReadSession/min_time:1.000/real_time");
    const double cli = ms("BM_ZstdCliBarePass/min_time:1.000/real_time");
    const double zst = ms("BM_ReadSessionZst/min_time:1.000/real_time");
    std::printf(
        "\nbare on-demand pass: %.1f ms; read_session + answer JSON + digest: %.1f ms (%.2fx; "
        "target <= 3x)\n",
        bare, plain, bare > 0 ? plain / bare : 0.0);
    std::printf(
        "zstd -dc piped into the bare pass: %.1f ms; read_session of the .jsonl.zst: %.1f ms "
        "(%.2fx; target <= 3x)\n",
        cli, zst, cli > 0 ? zst / cli : 0.0);
    std::printf(
        "answer: %.1f MB; peak memory growth of one read in a fresh process: %.1f MB (%.2fx the "
        "answer; target <= 3x); after the timed reads: %.1f MB (%.2fx)\n",
        static_cast<double>(peak.reported) / 1e6, static_cast<double>(peak.peak_growth) / 1e6,
        peak.reported > 0
            ? static_cast<double>(peak.peak_growth) / static_cast<double>(peak.reported)
            : 0.0,
        static_cast<double>(warm.peak_growth) / 1e6,
        warm.reported > 0
            ? static_cast<double>(warm.peak_growth) / static_cast<double>(warm.reported)
            : 0.0);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
