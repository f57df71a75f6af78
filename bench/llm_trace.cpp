// read_llm_trace of a Claude Code session of about 100 MB with request, blob and shape
// records, plus about 100 MB of native recordings whose request bodies grow with the
// conversation, answer JSON included, beside a bare simdjson on-demand pass over the same
// bytes (session, index and bodies). Prints the ratio, the peak memory of one read and the
// answer's size. Target: read <= 5x the bare pass.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>

#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "llm_trace/claude.hpp"
#include "llm_trace/native/claude.hpp"
#include "llm_trace/native/native.hpp"
#include "llm_trace/read.hpp"
#include "util/io.hpp"

namespace {

std::filesystem::path g_session;
std::vector<std::filesystem::path> g_all;

std::size_t read_answer() {
    auto trace = llm_trace::read_mode("claude", g_session.string(), false);
    if (!trace) {
        std::fprintf(stderr, "trace failed: %s\n", trace.error().c_str());
        std::exit(1);
    }
    return llm_trace::to_json(*trace).size();
}

// The answer of the plain readers, one record after the other on one thread, written by
// one writer: what the parallel read must give byte for byte.
std::string sequential_answer() {
    util::UniqueFd history = util::open_fd(g_session.c_str(), O_RDONLY);
    util::LineReader lines(history.get());
    auto trace = llm_trace::claude::parse_mode(lines, false);
    if (!trace) return "error: " + trace.error();
    auto root = llm_trace::native::recording_root("claude");
    if (!root) return "error: " + root.error();
    util::UniqueFd again = util::open_fd(g_session.c_str(), O_RDONLY);
    util::LineReader again_lines(again.get());
    if (auto recorded = llm_trace::native::claude::read_claude(*root, again_lines, false))
        trace->merge(std::move(*recorded));
    std::string out;
    {
        util::json::Writer w(out);
        llm_trace::write_json(w, *trace);
    }
    return out;
}

std::uint64_t total_bytes() {
    std::uint64_t n = 0;
    for (const auto& f : g_all) n += std::filesystem::file_size(f);
    return n;
}

void BM_BareOnDemandPass(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& f : g_all) benchmark::DoNotOptimize(bench_support::bare_pass(f));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

void BM_ReadLlmTrace(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) benchmark::DoNotOptimize(size = read_answer());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
    state.counters["answer_MB"] = static_cast<double>(size) / 1e6;
}

BENCHMARK(BM_BareOnDemandPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadLlmTrace)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome home("trace");
    bench_gen::Rng rng(7);
    bench_gen::SessionOptions opt;
    opt.session_id = "trace-session";
    opt.target_bytes = 64u << 20;
    opt.subagents = false;
    const auto recordings = home.projects().parent_path() / "fennelwick" / "request-bodies";
    g_session = bench_gen::write_trace_session(home.projects() / "-Users-dev-proj", recordings, rng,
                                               opt, 100u << 20);
    g_all.push_back(g_session);
    for (const auto& e : std::filesystem::recursive_directory_iterator(recordings))
        if (e.is_regular_file()) g_all.push_back(e.path());
    std::printf("session: %.1f MB; recordings: %.1f MB in %zu files\n",
                static_cast<double>(std::filesystem::file_size(g_session)) / 1e6,
                static_cast<double>(total_bytes() - std::filesystem::file_size(g_session)) / 1e6,
                g_all.size() - 1);

    {
        auto trace = llm_trace::read_mode("claude", g_session.string(), false);
        if (!trace || llm_trace::to_json(*trace) != sequential_answer()) {
            std::fprintf(stderr, "the read differs from the sequential readers\n");
            return 1;
        }
        std::printf("answer identical to the sequential readers\n");
    }

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    {
        // The history alone, recordings out of the way, for the split of the time.
        ::setenv("OTEL_LOG_RAW_API_BODIES", "file:/nonexistent-recordings", 1);
        const auto start = std::chrono::steady_clock::now();
        const std::size_t size = read_answer();
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        ::unsetenv("OTEL_LOG_RAW_API_BODIES");
        std::printf("history alone: %.1f ms, answer %.1f MB\n", ms,
                    static_cast<double>(size) / 1e6);
    }
    auto peak = bench_support::peak_memory_of([] { return static_cast<long long>(read_answer()); });
    const double bare = recorder.ms["BM_BareOnDemandPass/min_time:2.000"];
    const double read = recorder.ms["BM_ReadLlmTrace/min_time:2.000"];
    std::printf("\nbare on-demand pass over session and recordings: %.1f ms\n", bare);
    std::printf("read_llm_trace + answer JSON: %.1f ms (%.2fx the bare pass; target <= 5x)\n", read,
                bare > 0 ? read / bare : 0.0);
    std::printf("answer: %.1f MB; peak memory growth of one read: %.1f MB\n",
                static_cast<double>(peak.reported) / 1e6,
                static_cast<double>(peak.peak_growth) / 1e6);
    return 0;
}
