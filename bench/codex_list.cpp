// The Codex session listing on a generated home of 5,000 rollouts, each figure beside its
// baseline in the same run:
//
// 1. list_sessions of the largest project, cold (first call of the process: every first
//    line, activity time and page body read) and warm (unchanged files: the caches answer),
//    with the databases and without them. Target: warm <= 10 % of cold.
// 2. The per-row calls of one page (the change stamp behind the usage cache and the last
//    prompt of each of the 50 rows), right after the listing, beside one warm listing.
//    Target: <= 1x.
//
// Cold here means cold caches of this process; the files themselves sit in the page cache
// after generation. Warm listings go through the uncached discovery every time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/source.hpp"
#include "agents/codex/summaries.hpp"
#include "codex_home_gen.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_ms(int runs, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(ms_of(run));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void listing(const char* label, const fs::path& home) {
    ::setenv("CODEX_HOME", home.c_str(), 1);
    std::string project = "/Users/dev/project-0";
    ::types::SessionPage page;
    const double cold = ms_of([&] {
        auto p = agents::codex::session_page_in(home, project, 0, 50, false, true);
        if (!p) {
            std::fprintf(stderr, "listing failed: %s\n", p.error().c_str());
            std::exit(1);
        }
        page = std::move(*p);
    });
    const double warm = median_ms(
        9, [&] { (void)agents::codex::session_page_in(home, project, 0, 50, false, true); });
    std::printf("%s: %llu sessions in the project, page of %zu\n", label,
                static_cast<unsigned long long>(page.total), page.sessions.size());
    std::printf("  list_sessions cold %.1f ms, warm %.2f ms (%.1f %% of cold; target <= 10 %%)\n",
                cold, warm, cold > 0 ? 100.0 * warm / cold : 0.0);

    const agents::codex::CodexSource source;
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        (void)source.list_sessions(project, 0, 50, false, true);  // what the page did first
        times.push_back(ms_of([&] {
            for (const auto& s : page.sessions) {
                (void)source.source_mtime(s.path);
                (void)source.last_prompt(s.path);
            }
        }));
    }
    std::sort(times.begin(), times.end());
    const double row_calls = times[times.size() / 2];
    std::printf(
        "  row calls of the page (stamp + last prompt, %zu rows): %.2f ms beside one warm "
        "listing %.2f ms (%.2fx; target <= 1x)\n",
        page.sessions.size(), row_calls, warm, warm > 0 ? row_calls / warm : 0.0);
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("fwk-bench-codex-list-" + std::to_string(::getpid()));
    const fs::path with_db = dir / "with-db";
    const fs::path without_db = dir / "without-db";
    bench_gen::codex::HomeOptions opt;
    opt.projects = 10;
    opt.threads = 5000;
    opt.thread_kb = 8;
    opt.db_only_threads = 50;
    const double gen = ms_of([&] {
        bench_gen::codex::write_home(with_db, 11, opt);
        bench_gen::codex::write_home(without_db, 11, opt);
        for (const char* name : {"state_5.sqlite", "thread_history_2.sqlite", "state_5.sqlite-wal",
                                 "state_5.sqlite-shm"}) {
            fs::remove(without_db / name);
        }
    });
    std::printf("generated two homes of %zu threads in %.0f ms\n", opt.threads, gen);
    listing("with databases", with_db);
    listing("without databases", without_db);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
