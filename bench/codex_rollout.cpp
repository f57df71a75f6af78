// parse_rollout of a generated Codex rollout of about 100 MB, each beside its baseline in the
// same run:
//
// 1. the plain ".jsonl" beside a bare simdjson on-demand pass over the same file (4 MiB reads
//    into one reused buffer, every line parsed in place and its "type" read);
// 2. the ".jsonl.zst" beside `zstd -dc` piped into that same bare pass.
//
// Target: <= 3x each. Also the hostile shapes that must cost time in proportion to their
// size: one 200 MB line, and a turn with thousands of open calls and unmatched patches.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "agents/codex/rollout_transcript.hpp"
#include "claude_bench_support.hpp"
#include "codex_home_gen.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_plain;
fs::path g_zst;
fs::path g_long_line;
fs::path g_open_calls;
std::uint64_t g_plain_bytes = 0;

std::size_t parse(const fs::path& path) {
    auto parsed = agents::codex::parse_rollout(path);
    if (!parsed) {
        std::fprintf(stderr, "parse_rollout failed: %s\n", parsed.error().c_str());
        std::exit(1);
    }
    return parsed->messages.size();
}

void BM_BarePass(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench_support::bare_pass(g_plain));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_ParseRollout(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse(g_plain));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

// The same with every line converted to a JSON value first, as the reader did before the
// frequent records were read straight from the parser.
void BM_ParseRolloutViaJson(benchmark::State& state) {
    agents::codex::detail::read_records_directly(false);
    for (auto _ : state) benchmark::DoNotOptimize(parse(g_plain));
    agents::codex::detail::read_records_directly(true);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_ZstdCliBarePass(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench_support::zstd_cli_bare_pass(g_zst));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_ParseRolloutZst(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse(g_zst));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain_bytes));
}

void BM_ParseLongLine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse(g_long_line));
}

void BM_ParseOpenCalls(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse(g_open_calls));
}

BENCHMARK(BM_BarePass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParseRollout)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParseRolloutViaJson)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ZstdCliBarePass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParseRolloutZst)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParseLongLine)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ParseOpenCalls)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// A turn of `n` "exec" calls that stay open, each applying a patch, and as many applied
// patches whose call ids and paths match none of them.
std::string open_calls(std::size_t n) {
    std::string out;
    bench_gen::Rng rng(3);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    writer.record(out, "event_msg", R"({"type":"task_started","turn_id":"t1"})");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        writer.record(out, "response_item",
                      R"({"type":"custom_tool_call","name":"exec","call_id":"e)" + id +
                          R"(","input":"const p = \"*** Begin Patch\\n*** Update File: f)" + id +
                          R"x(.rs\\n*** End Patch\";\ntools.apply_patch(p)"})x");
    }
    for (std::size_t i = 0; i < n; ++i) {
        writer.record(out, "event_msg",
                      R"({"type":"patch_apply_end","call_id":"x)" + std::to_string(i) +
                          R"(","changes":{"nowhere.rs":{"type":"add"}}})");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome home("codex-rollout");
    const fs::path dir =
        fs::temp_directory_path() / ("fwk-bench-codex-rollout-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    bench_gen::Rng rng(11);
    std::uint64_t clock = 1000;
    bench_gen::codex::RolloutWriter writer(rng, clock);
    const std::string text =
        writer.thread("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/Users/dev/proj", "", 100u << 20);
    g_plain_bytes = text.size();
    g_plain = dir / "rollout.jsonl";
    g_zst = dir / "rollout-z.jsonl.zst";
    bench_gen::codex::write_bytes(g_plain, text);
    bench_gen::codex::write_bytes(g_zst, bench_gen::codex::zstd_compress(text));

    std::string long_line = R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"response_item",)"
                            R"("payload":{"type":"function_call_output","call_id":"c1","output":")";
    long_line.append(200u << 20, 'x');
    long_line += "\"}}\n";
    g_long_line = dir / "long-line.jsonl";
    bench_gen::codex::write_bytes(g_long_line, long_line);
    g_open_calls = dir / "open-calls.jsonl";
    bench_gen::codex::write_bytes(g_open_calls, open_calls(3000));

    std::printf("rollout: %.1f MB of text, %.1f MB compressed; long line: %.1f MB\n",
                static_cast<double>(g_plain_bytes) / 1e6,
                static_cast<double>(fs::file_size(g_zst)) / 1e6,
                static_cast<double>(fs::file_size(g_long_line)) / 1e6);

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const auto ms = [&](const char* name) { return recorder.ms[name]; };
    const double bare = ms("BM_BarePass/min_time:2.000/real_time");
    const double plain = ms("BM_ParseRollout/min_time:2.000/real_time");
    const double via_json = ms("BM_ParseRolloutViaJson/min_time:2.000/real_time");
    const double cli = ms("BM_ZstdCliBarePass/min_time:2.000/real_time");
    const double zst = ms("BM_ParseRolloutZst/min_time:2.000/real_time");
    std::printf("\nbare on-demand pass: %.1f ms; parse_rollout: %.1f ms (%.2fx; target <= 3x)\n",
                bare, plain, bare > 0 ? plain / bare : 0.0);
    std::printf("parse_rollout with every line converted to JSON: %.1f ms (%.2fx)\n", via_json,
                bare > 0 ? via_json / bare : 0.0);
    std::printf(
        "zstd -dc piped into the bare pass: %.1f ms; parse_rollout of the .jsonl.zst: %.1f ms "
        "(%.2fx; target <= 3x)\n",
        cli, zst, cli > 0 ? zst / cli : 0.0);
    std::printf(
        "one 200 MB line: %.1f ms; 3,000 open exec patches and 3,000 unmatched applied "
        "patches: %.1f ms\n",
        ms("BM_ParseLongLine/min_time:1.000/real_time"),
        ms("BM_ParseOpenCalls/min_time:1.000/real_time"));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
