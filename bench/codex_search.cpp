// A keyword search of the Codex sessions of a generated home of 5,000 rollouts (plain and
// ".jsonl.zst", live and archived, with the databases), timed beside ripgrep looking for the
// same literal in the same files (`rg -F -z`, which decompresses the ".zst" files as the
// search does), in the same run:
//   cold - the caches of the search and of the listing empty before each search;
//   warm - every session's user texts cached by the searches before it.
// The page cache is warmed first for both sides, so the figures compare the work done on
// the bytes, not the disk. The literal is planted into the prompts of a few plain rollouts.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agents/caches.hpp"
#include "agents/search.hpp"
#include "agents/source.hpp"
#include "codex_home_gen.hpp"
#include "run_tools.hpp"

namespace fs = std::filesystem;
using bench_support::median;
using bench_support::run_capture;
using bench_support::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void read_all(const std::vector<fs::path>& files) {
    std::vector<char> buf(1 << 20);
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        }
    }
}

// Appends a prompt holding `keyword` to every `every`-th plain rollout; returns how many.
std::size_t plant(const std::vector<fs::path>& files, const std::string& keyword,
                  std::size_t every) {
    std::size_t planted = 0, seen = 0;
    for (const auto& path : files) {
        if (path.extension() != ".jsonl") continue;
        if (seen++ % every != 0) continue;
        const std::string prompt = "please look at the " + keyword + " module again";
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << R"({"timestamp":"2025-03-28T10:00:00.000Z","type":"response_item","payload":)"
            << R"({"type":"message","role":"user","content":[{"type":"input_text","text":")"
            << prompt << "\"}]}}\n"
            << R"({"timestamp":"2025-03-28T10:00:00.001Z","type":"event_msg","payload":)"
            << R"({"type":"user_message","message":")" << prompt << "\",\"images\":[]}}\n";
        ++planted;
    }
    return planted;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("fwk-bench-codex-search-" + std::to_string(::getpid()));
    const fs::path home = dir / ".codex";
    bench_gen::codex::HomeOptions opt;
    opt.projects = 10;
    opt.threads = 5000;
    opt.thread_kb = 8;
    opt.db_only_threads = 50;
    bench_gen::codex::write_home(home, 11, opt);
    ::setenv("CODEX_HOME", home.c_str(), 1);

    const std::string keyword = "zanzibarquux";
    std::vector<fs::path> files = bench_gen::codex::rollout_files(home);
    const std::size_t planted = plant(files, keyword, 250);
    std::uint64_t total_bytes = 0;
    for (const auto& f : files) total_bytes += fs::file_size(f);
    read_all(files);

    std::shared_ptr<const agents::SessionSource> source{agents::source("codex").value()};
    std::atomic<std::uint64_t> gen{0};
    std::uint64_t own = 0;
    const auto search = [&] {
        gen.store(++own);
        return agents::search(source, keyword, std::nullopt, agents::SearchScope::all, gen, own);
    };

    std::vector<double> rg_times;
    std::size_t rg_files = 0;
    const auto time_rg = [&] {
        for (int i = 0; i < 5; ++i) {
            const auto t0 = Clock::now();
            const std::string out =
                run_capture({"rg", "-F", "-z", "-i", "-l", "--", keyword,
                             (home / "sessions").string(), (home / "archived_sessions").string()});
            rg_times.push_back(seconds_since(t0));
            rg_files = count_lines(out);
        }
    };
    time_rg();

    std::vector<double> cold_times;
    std::size_t cold_hits = 0;
    for (int i = 0; i < 5; ++i) {
        agents::test_seam::forget_caches();
        const auto t0 = Clock::now();
        const auto hits = search();
        cold_times.push_back(seconds_since(t0));
        if (!hits) {
            std::fprintf(stderr, "search failed: %s\n", hits.error().c_str());
            return 1;
        }
        cold_hits = hits->size();
    }

    std::vector<double> warm_times;
    std::size_t warm_hits = 0;
    (void)search();  // every session's user texts cached
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        const auto hits = search();
        warm_times.push_back(seconds_since(t0));
        warm_hits = hits ? hits->size() : 0;
    }
    time_rg();
    agents::test_seam::wait_search_idle();

    const double rg = median(rg_times);
    const double cold = median(cold_times);
    const double warm = median(warm_times);
    std::printf("home: %zu rollout files, %.1f MB; \"%s\" planted into %zu of them\n", files.size(),
                static_cast<double>(total_bytes) / 1e6, keyword.c_str(), planted);
    std::printf("rg -F -z -i -l   : %8.1f ms (%zu files; median of %zu runs)\n", rg * 1e3, rg_files,
                rg_times.size());
    std::printf("search, cold     : %8.1f ms (%zu hits) = %.2f x rg\n", cold * 1e3, cold_hits,
                rg > 0 ? cold / rg : 0.0);
    std::printf("search, warm     : %8.1f ms (%zu hits) = %.2f x rg\n", warm * 1e3, warm_hits,
                rg > 0 ? warm / rg : 0.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
