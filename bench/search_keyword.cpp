// A keyword search that matches few sessions of a large Claude Code home, timed beside
// ripgrep looking for the same literal in the same files, in the same run:
//   cold  - the user-text cache empty (the listing's metadata cache warm), every session
//           pre-tested over its raw bytes;
//   warm  - the user-text cache holding every session's user texts;
//   cancel - how long a cold search takes to answer once its generation is taken away.
// The page cache is warmed first for both sides, so the figures compare the work done on
// the bytes, not the disk.
//
// The home comes from FENNELWICK_BENCH_HOME (a Claude configuration directory with a
// "projects" folder) and the literal from FENNELWICK_BENCH_KEYWORD; without them the home
// is generated into a temporary directory (FENNELWICK_BENCH_BYTES, default 1 GB) and the
// literal is planted into a few of its prompts.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/caches.hpp"
#include "agents/search.hpp"
#include "agents/source.hpp"
#include "search_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a program and returns its standard output; exits on failure to start it.
std::string run_capture(const std::vector<std::string>& argv) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    std::string out;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void read_all_files(const fs::path& root) {
    std::vector<char> buf(1 << 20);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        }
    }
}

struct Session {
    std::string path;
};

// Every session of the source, as the search lists them.
std::vector<Session> all_sessions(const agents::SessionSource& source) {
    std::vector<Session> out;
    auto projects = source.list_projects(false, false);
    if (!projects) return out;
    for (const auto& p : *projects) {
        auto page = source.list_sessions(p.dir_name, 0, UINT64_MAX, false, false);
        if (!page) continue;
        for (const auto& s : page->sessions) out.push_back({s.path});
    }
    return out;
}

}  // namespace

int main() {
    const char* given_home = std::getenv("FENNELWICK_BENCH_HOME");
    const char* given_keyword = std::getenv("FENNELWICK_BENCH_KEYWORD");
    fs::path config;
    std::string keyword;
    std::optional<fs::path> temp;
    if (given_home && given_keyword) {
        config = given_home;
        keyword = given_keyword;
    } else {
        const char* bytes_env = std::getenv("FENNELWICK_BENCH_BYTES");
        const std::uint64_t bytes =
            bytes_env ? std::strtoull(bytes_env, nullptr, 10) : 1'000'000'000ull;
        temp = fs::temp_directory_path() / ("fw-search-bench-" + std::to_string(::getpid()));
        std::fprintf(stderr, "generating a home of %.2f GB in %s ...\n", bytes / 1e9,
                     temp->c_str());
        const auto home = search_bench::make_home(*temp, bytes);
        config = home.config_dir;
        keyword = home.keyword;
        std::fprintf(stderr, "planted \"%s\" into %zu sessions\n", keyword.c_str(), home.planted);
    }
    ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
    const fs::path projects = config / "projects";

    // The session files (sub-agent transcripts below them are not sessions of their own).
    std::uint64_t total_bytes = 0;
    std::size_t files = 0;
    for (const auto& project : fs::directory_iterator(projects)) {
        if (!project.is_directory()) continue;
        for (const auto& e : fs::directory_iterator(project.path())) {
            if (e.is_regular_file() && e.path().extension() == ".jsonl") {
                total_bytes += e.file_size();
                ++files;
            }
        }
    }
    read_all_files(projects);

    std::shared_ptr<const agents::SessionSource> source{agents::source("claude").value()};
    std::atomic<std::uint64_t> gen{0};
    std::uint64_t own = 0;
    const auto search = [&] {
        gen.store(++own);
        return agents::search(source, keyword, std::nullopt, agents::SearchScope::all, gen, own);
    };

    // The first search of the process also fills the listing's metadata cache.
    auto t0 = Clock::now();
    auto first = search();
    const double first_s = seconds_since(t0);
    if (!first) {
        std::fprintf(stderr, "search failed: %s\n", first.error().c_str());
        return 1;
    }

    // ripgrep over the same files (depth 2: the session files), same literal.
    std::vector<double> rg_times;
    std::set<std::string> rg_files;
    for (int i = 0; i < 5; ++i) {
        t0 = Clock::now();
        const std::string out = run_capture(
            {"rg", "-F", "-i", "-l", "--max-depth", "2", "--", keyword, projects.string()});
        rg_times.push_back(seconds_since(t0));
        rg_files = lines_of(out);
    }

    std::vector<double> cold_times;
    std::size_t cold_hits = 0;
    for (int i = 0; i < 5; ++i) {
        agents::cache_probe::reset();
        t0 = Clock::now();
        const auto hits = search();
        cold_times.push_back(seconds_since(t0));
        cold_hits = hits->size();
    }

    // Fill the user-text cache with every session, as earlier searches would have.
    const std::vector<Session> sessions = all_sessions(*source);
    {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (std::size_t i; (i = next++) < sessions.size();) {
                    const auto& p = sessions[i].path;
                    agents::find_text_hit(*source, p, source->source_mtime(p), "\x01");
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    const std::size_t cached_sessions = agents::cache_probe::user_text_entries();
    const double cached_mib = agents::cache_probe::user_text_total_bytes() / 1048576.0;
    std::vector<double> warm_times;
    std::set<std::string> warm_files;
    for (int i = 0; i < 5; ++i) {
        t0 = Clock::now();
        const auto hits = search();
        warm_times.push_back(seconds_since(t0));
        warm_files.clear();
        for (const auto& h : *hits) warm_files.insert(h.session.path);
    }

    // Cancel: a cold search loses its generation 30 ms in.
    std::vector<double> cancel_times;
    for (int i = 0; i < 5; ++i) {
        agents::cache_probe::reset();
        gen.store(++own);
        const std::uint64_t mine = own;
        Clock::time_point done_at;
        std::thread runner([&] {
            (void)agents::search(source, keyword, std::nullopt, agents::SearchScope::all, gen,
                                 mine);
            done_at = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const Clock::time_point cancelled_at = Clock::now();
        gen.fetch_add(1);
        runner.join();
        if (done_at > cancelled_at) {
            cancel_times.push_back(std::chrono::duration<double>(done_at - cancelled_at).count());
        }
    }
    // Let the pool finish the reads still running before the next figures or the exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const double rg = median(rg_times);
    const double cold = median(cold_times);
    const double warm = median(warm_times);
    const double cancel =
        cancel_times.empty() ? 0 : *std::max_element(cancel_times.begin(), cancel_times.end());
    std::printf("home: %zu session files, %.3f GB, %zu sessions listed; keyword \"%s\"\n", files,
                total_bytes / 1e9, sessions.size(), keyword.c_str());
    std::printf("user-text cache when warm: %zu sessions, %.1f MiB\n", cached_sessions, cached_mib);
    std::printf("rg -F -i -l        : %8.1f ms (%zu files)\n", rg * 1e3, rg_files.size());
    std::printf("first search       : %8.1f ms (listing cache cold)\n", first_s * 1e3);
    std::printf("search, cold       : %8.1f ms (%zu hits)  = %.2f x rg  (target <= 2)\n",
                cold * 1e3, cold_hits, cold / rg);
    std::printf("search, warm       : %8.1f ms (%zu hits)  = %.2f x rg  (target <= 0.25)\n",
                warm * 1e3, warm_files.size(), warm / rg);
    std::printf("cancel answered in : %8.1f ms (worst of %zu cancelled; target <= 100)\n",
                cancel * 1e3, cancel_times.size());
    if (warm_files != rg_files) {
        std::printf("note: the search and rg found different files (%zu vs %zu)\n",
                    warm_files.size(), rg_files.size());
    }
    if (temp) fs::remove_all(*temp);
    return 0;
}
