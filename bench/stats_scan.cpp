// The statistics scan over a generated home of about 1 GB (Claude Code sessions with
// sub-agents, Codex rollouts plain and ".zst", code-mode trace bundles), run as the statistics
// worker runs it, beside a bare single-threaded simdjson on-demand pass over the same files (".zst"
// decompressed in the pass), in one run. Prints the first run after generation ("cold":
// the process's caches empty, the page cache warm from writing), the median of the warm
// runs, the time to the first progress report, the latency of 20 cancels at random
// moments and the peak memory of one run. Targets: warm run <= 1.5x the bare pass;
// first progress <= 0.5 s warm; worst cancel <= 250 ms.
//
//   bench_stats_scan [megabytes, default 1024]

#include <simdjson.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "codex_home_gen.hpp"
#include "codex_trace_gen.hpp"
#include "stats/stream.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The whole ".zst" file decompressed, as a reader that must see every line would.
std::string decompress(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string packed((std::istreambuf_iterator<char>(in)), {});
    std::string out;
    ZSTD_DStream* ds = ZSTD_createDStream();
    ZSTD_inBuffer input{packed.data(), packed.size(), 0};
    std::vector<char> chunk(ZSTD_DStreamOutSize());
    while (input.pos < input.size) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(ds, &output, &input))) break;
        out.append(chunk.data(), output.pos);
    }
    ZSTD_freeDStream(ds);
    return out;
}

// The bare pass over bytes in memory: every line parsed in place and its "type" read.
std::size_t bare_pass_bytes(std::string text) {
    simdjson::ondemand::parser parser;
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    std::size_t types = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t nl = text.find('\n', begin);
        if (nl == std::string::npos) nl = text.size();
        if (nl > begin) {
            simdjson::padded_string_view line(text.data() + begin, nl - begin,
                                              text.capacity() - begin);
            auto doc = parser.iterate(line);
            simdjson::ondemand::object obj;
            if (!doc.error() && doc.get_object().get(obj) == simdjson::SUCCESS) {
                std::string_view t;
                if (obj["type"].get_string().get(t) == simdjson::SUCCESS) types += t.size();
            }
        }
        begin = nl + 1;
    }
    return types;
}

std::vector<fs::path> history_files(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && (name.ends_with(".jsonl") || name.ends_with(".jsonl.zst")))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

long proc_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

struct Run {
    double total_ms = 0;
    double first_progress_ms = -1;
    std::uint64_t sessions = 0;
    std::uint64_t calls = 0;
};

Run run_scan(const std::atomic<bool>* stop = nullptr) {
    Run r;
    const auto start = Clock::now();
    auto out = stats::stream::scan(
        "all", "all", [&] { return stop == nullptr || !stop->load(); },
        [&](const stats::stream::Scan&, std::uint64_t, std::uint64_t) {
            if (r.first_progress_ms < 0) r.first_progress_ms = ms_since(start);
        });
    r.total_ms = ms_since(start);
    if (!out) {
        std::fprintf(stderr, "scan failed: %s\n", out.error().c_str());
        std::exit(1);
    }
    const auto snapshot = out->aggregator.snapshot("all");
    r.sessions = snapshot.session_count;
    r.calls = snapshot.call_count;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    bench_support::ScratchHome home("stats");
    const fs::path root = home.projects().parent_path().parent_path();
    const fs::path codex = root / ".codex";
    ::setenv("CODEX_HOME", codex.c_str(), 1);

    // About half Claude Code, two fifths Codex rollouts, a tenth code-mode recordings.
    const auto gen_start = Clock::now();
    bench_gen::Rng rng(7);
    const std::size_t claude_sessions = std::max<std::size_t>(1, megabytes * 5 / 10);
    for (std::size_t i = 0; i < claude_sessions; ++i) {
        bench_gen::SessionOptions opt;
        opt.session_id = bench_gen::uuid(rng);
        opt.cwd = "/Users/dev/proj-" + std::to_string(i % 12);
        opt.target_bytes = 1u << 20;
        opt.subagents = i % 4 == 0;
        bench_gen::write_session(home.projects() / ("-Users-dev-proj-" + std::to_string(i % 12)),
                                 rng, opt);
    }
    bench_gen::codex::HomeOptions codex_opt;
    codex_opt.projects = 12;
    codex_opt.thread_kb = 1024;
    codex_opt.threads = std::max<std::size_t>(1, megabytes * 4 / 10);
    bench_gen::codex::write_home(codex, 11, codex_opt);
    // Code-mode recordings: a tenth of the home, read by every scan of Codex.
    const fs::path traces = root / "codex-traces";
    const int bundles = static_cast<int>(std::max<std::size_t>(1, megabytes / 25));
    bench_gen::codex_trace::write_mcp_bundles(traces, bundles, 2'500'000);
    ::setenv("CODEX_ROLLOUT_TRACE_ROOT", traces.c_str(), 1);

    std::vector<fs::path> files = history_files(home.projects());
    const auto codex_files = history_files(codex);
    files.insert(files.end(), codex_files.begin(), codex_files.end());
    for (const auto& e : fs::recursive_directory_iterator(traces))
        if (e.path().filename() == "trace.jsonl") files.push_back(e.path());
    std::uintmax_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    std::printf("home: %zu files, %.0f MB on disk, generated in %.1f s\n", files.size(),
                static_cast<double>(bytes) / 1e6, ms_since(gen_start) / 1000);

    const auto bare = [&] {
        const auto t = Clock::now();
        std::size_t sink = 0;
        for (const auto& f : files) {
            sink += f.extension() == ".zst" ? bare_pass_bytes(decompress(f))
                                            : bench_support::bare_pass(f);
        }
        if (sink == 0) std::fprintf(stderr, "bare pass read nothing\n");
        return ms_since(t);
    };

    const Run cold = run_scan();
    std::vector<double> bare_ms, warm_ms, first_ms;
    Run warm;
    for (int i = 0; i < 3; ++i) {
        bare_ms.push_back(bare());
        warm = run_scan();
        warm_ms.push_back(warm.total_ms);
        first_ms.push_back(warm.first_progress_ms);
    }
    const double bare_med = median(bare_ms);
    const double warm_med = median(warm_ms);
    std::printf("bare single-threaded on-demand pass: %.0f ms (median of %zu)\n", bare_med,
                bare_ms.size());
    std::printf("statistics scan cold: %.0f ms (%.2fx the bare pass), first progress %.0f ms\n",
                cold.total_ms, cold.total_ms / bare_med, cold.first_progress_ms);
    std::printf(
        "statistics scan warm: %.0f ms (%.2fx the bare pass; target <= 1.5x), first progress "
        "%.0f ms (target <= 500 ms), %llu sessions, %llu calls\n",
        warm_med, warm_med / bare_med, median(first_ms),
        static_cast<unsigned long long>(warm.sessions),
        static_cast<unsigned long long>(warm.calls));

    // Cancels at random moments of a warm run: the time from the flag to the scan's return.
    std::mt19937_64 pick(3);
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        const auto delay = std::chrono::milliseconds(
            std::uniform_int_distribution<long>(0, static_cast<long>(warm_med))(pick));
        std::atomic<bool> stop = false;
        Clock::time_point flagged{};
        std::thread canceller([&] {
            std::this_thread::sleep_for(delay);
            flagged = Clock::now();
            stop = true;
        });
        const auto start = Clock::now();
        run_scan(&stop);
        const auto ended = Clock::now();
        canceller.join();
        // A run that ended before the flag did not wait for it.
        latencies.push_back(ended > flagged
                                ? std::chrono::duration<double, std::milli>(ended - flagged).count()
                                : 0.0);
        (void)start;
    }
    std::printf(
        "cancel latency over %zu random cancels: median %.1f ms, worst %.1f ms (target "
        "<= 250 ms)\n",
        latencies.size(), median(latencies), *std::max_element(latencies.begin(), latencies.end()));

    // Peak resident size of one warm run, from a reset high-water mark.
    const long rss_before = proc_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    run_scan();
    std::printf("peak resident during one warm run: %.1f MB (%.1f MB resident before it)\n",
                proc_kb("VmHWM:") / 1024.0, rss_before / 1024.0);
    return 0;
}
