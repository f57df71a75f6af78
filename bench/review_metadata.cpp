// review_history_metadata for 60 session paths on a generated Claude Code home of 5,000
// sessions in 50 projects, cold (the metadata cache emptied before every run; the files in
// the page cache) and warm, beside listing every project's sessions with the list_sessions
// command in the same run, cold and warm alike. Target: metadata <= 1.5x the listing.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/claude/scan.hpp"
#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "review_runtime/history.hpp"
#include "sessions/session_commands.hpp"

namespace {

// Times two workloads over one generated home: metadata() for a spread of session paths, and
// list_every_project() as the baseline. main builds the home and fills g_paths before the library
// runs the registered benchmarks, so both workloads see the same files. Each workload checks its
// result count and ends the process on a mismatch, which keeps a partial answer from passing as a
// fast one. main then looks the times up by benchmark name and prints the cold and warm ratios.
constexpr std::size_t kProjects = 50;
constexpr std::size_t kPerProject = 100;
constexpr std::size_t kWanted = 60;

std::vector<std::string> g_paths;

// Exits unless one item comes back per wanted path. The message is the item count when the call
// succeeded with a wrong number, and the error text when it failed.
void metadata() {
    auto items = review_runtime::reports::review_history_metadata("claude", g_paths);
    if (!items || items->size() != kWanted) {
        std::fprintf(stderr, "metadata failed: %s\n",
                     items ? std::to_string(items->size()).c_str() : items.error().c_str());
        std::exit(1);
    }
}

void list_every_project() {
    auto projects = sessions::session::list_projects("claude", true, true);
    if (!projects) std::exit(1);
    std::size_t sessions = 0;
    for (const auto& project : nlohmann::json::parse(*projects)) {
        // The limit of 1,000 is ten times what a project holds, so one page is enough; a page cut
        // short would show up in the total of 5,000 checked below.
        auto page = sessions::session::list_sessions(
            "claude", project.at("dirName").get<std::string>(), 0, kPerProject * 10, true, true);
        if (!page) std::exit(1);
        sessions += nlohmann::json::parse(*page).at("sessions").size();
    }
    if (sessions != kProjects * kPerProject) {
        std::fprintf(stderr, "listed %zu sessions\n", sessions);
        std::exit(1);
    }
}

void BM_MetadataCold(benchmark::State& state) {
    for (auto _ : state) {
        // Emptying the cache happens with the clock stopped, so only the lookup itself is
        // measured.
        state.PauseTiming();
        agents::claude::clear_scan_cache();
        state.ResumeTiming();
        metadata();
    }
}

void BM_ListEveryProjectCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        agents::claude::clear_scan_cache();
        state.ResumeTiming();
        list_every_project();
    }
}

void BM_MetadataWarm(benchmark::State& state) {
    // This untimed call fills the caches, so that the first timed pass is already warm.
    metadata();
    for (auto _ : state) metadata();
}

void BM_ListEveryProjectWarm(benchmark::State& state) {
    list_every_project();
    for (auto _ : state) list_every_project();
}

// The library appends the minimum time to the benchmark's name, and main uses the full name as its
// key. Changing MinTime here means changing the "min_time:2.000" keys there too.
BENCHMARK(BM_MetadataCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListEveryProjectCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MetadataWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListEveryProjectWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome home("review-metadata");
    bench_gen::Rng rng(11);
    std::vector<std::string> all;
    std::uint64_t bytes = 0;
    for (std::size_t p = 0; p < kProjects; ++p) {
        const auto dir = home.projects() / ("-Users-dev-proj" + std::to_string(p));
        for (std::size_t i = 0; i < kPerProject; ++i) {
            bench_gen::SessionOptions opt;
            opt.session_id = bench_gen::uuid(rng);
            // 4 KiB to 256 KiB, log-uniformly.
            const double u = static_cast<double>(rng.below(1'000'000)) / 1e6;
            // 4096 * 64^u: u = 0 gives 4 KiB, u = 0.5 gives 32 KiB, and u just under 1 gives
            // almost 256 KiB, so about half the sessions stay below 32 KiB.
            opt.target_bytes = static_cast<std::size_t>(4096.0 * std::pow(64.0, u));
            opt.subagents = false;
            const auto file = bench_gen::write_session(dir, rng, opt);
            bytes += std::filesystem::file_size(file);
            all.push_back(std::filesystem::canonical(file).string());
        }
    }
    // Paths spread over the whole home, the last project included, so that both sides list
    // every project.
    for (std::size_t i = 0; i < kWanted; ++i) g_paths.push_back(all[(i * all.size()) / kWanted]);
    // The loop's last pick is 59 * 5000 / 60 = 4916, already in project 49, so moving it to 4999
    // loses no project. Picks lie at most 84 apart, less than the 100 sessions of a project.
    g_paths.back() = all.back();
    std::printf("home: %zu projects, %zu sessions, %.1f MB\n", kProjects, all.size(),
                static_cast<double>(bytes) / 1e6);

    bench_support::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double mc = recorder.ms["BM_MetadataCold/min_time:2.000"];
    const double lc = recorder.ms["BM_ListEveryProjectCold/min_time:2.000"];
    const double mw = recorder.ms["BM_MetadataWarm/min_time:2.000"];
    const double lw = recorder.ms["BM_ListEveryProjectWarm/min_time:2.000"];
    std::printf(
        "\nreview_history_metadata of %zu paths beside list_sessions of every project "
        "(target <= 1.5x):\n",
        kWanted);
    // A zero baseline prints as 0.00x instead of dividing by zero.
    std::printf("  cold: %.1f ms vs %.1f ms (%.2fx)\n", mc, lc, lc > 0 ? mc / lc : 0.0);
    std::printf("  warm: %.1f ms vs %.1f ms (%.2fx)\n", mw, lw, lw > 0 ? mw / lw : 0.0);
    return 0;
}
