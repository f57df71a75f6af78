// A Codex home of 50,000 small rollouts (plain and ".jsonl.zst", live and archived, threads
// in several segments, the databases and the title index), as years of history leave it:
//   search - a keyword search, first in a fresh process (every cache empty), then again
//            with what the first one cached; target: the second at most 0.2 x the first;
//   read   - read_session of a one-message session, beside the same read in a home of
//            1,000 rollouts made the same way; target: at most 2 x. Each read comes more
//            than a second after the one before, as a click after a listing does, so no
//            walk of the home is still fresh; the two homes are read in turn, and medians
//            are divided.
// The page cache is warmed first, so the figures compare work, not the disk.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/search.hpp"
#include "agents/source.hpp"
#include "codex_home_gen.hpp"
#include "run_tools.hpp"

namespace fs = std::filesystem;
using bench_support::median;
using bench_support::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kManyThreads = 50'000;
constexpr std::size_t kFewThreads = 1'000;
constexpr int kReads = 7;
constexpr int kSearches = 5;

std::uint64_t read_all(const std::vector<fs::path>& files) {
    std::vector<char> buf(1 << 20);
    std::uint64_t bytes = 0;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
            bytes += static_cast<std::uint64_t>(in.gcount());
    }
    return bytes;
}

// A home of `threads` small threads, and one more thread of one prompt to read.
fs::path make_home(const fs::path& dir, std::size_t threads, std::uint64_t seed,
                   std::uint64_t& bytes, std::size_t& files, std::string& small) {
    const fs::path home = dir / (".codex-" + std::to_string(threads));
    bench_gen::codex::HomeOptions opt;
    opt.projects = 20;
    opt.threads = threads;
    opt.thread_kb = 2;
    opt.db_only_threads = 20;
    bench_gen::codex::write_home(home, seed, opt);
    const fs::path one = home / "sessions" / "2025" / "03" / "30" /
                         "rollout-2025-03-30T10-00-00-00000000-0000-0000-0000-00000000abcd.jsonl";
    fs::create_directories(one.parent_path());
    std::ofstream(one, std::ios::binary)
        << R"({"timestamp":"2025-03-30T10:00:00.000Z","type":"session_meta","payload":{"id":)"
        << R"("00000000-0000-0000-0000-00000000abcd","timestamp":"2025-03-30T10:00:00.000Z",)"
        << R"("cwd":"/Users/dev/project-0","source":"cli"}})"
        << "\n"
        << R"({"timestamp":"2025-03-30T10:00:01.000Z","type":"event_msg","payload":)"
        << R"({"type":"user_message","message":"one small prompt","images":[]}})"
        << "\n";
    small = one.native();
    const auto all = bench_gen::codex::rollout_files(home);
    files = all.size();
    bytes = read_all(all);
    return home;
}

}  // namespace

// An argument replaces the number of rollouts of the large home (for a quick look).
int main(int argc, char** argv) {
    const std::size_t many_threads =
        argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : kManyThreads;
    const fs::path dir =
        fs::temp_directory_path() / ("fwk-bench-codex-many-" + std::to_string(::getpid()));
    std::uint64_t many_bytes = 0, few_bytes = 0;
    std::size_t many_files = 0, few_files = 0;
    std::string many_small, few_small;
    const auto t_gen = Clock::now();
    const fs::path many = make_home(dir, many_threads, 21, many_bytes, many_files, many_small);
    const fs::path few = make_home(dir, kFewThreads, 22, few_bytes, few_files, few_small);
    std::printf("homes written in %.1f s: %zu rollout files (%.1f MB) and %zu (%.1f MB)\n",
                seconds_since(t_gen), many_files, static_cast<double>(many_bytes) / 1e6, few_files,
                static_cast<double>(few_bytes) / 1e6);

    std::shared_ptr<const agents::SessionSource> source{agents::source("codex").value()};

    // Searches in the large home: the first in this fresh process, then the cached ones.
    ::setenv("CODEX_HOME", many.c_str(), 1);
    std::atomic<std::uint64_t> gen{0};
    std::uint64_t own = 0;
    const std::string keyword = "zanzibarquux";  // in no session: every text is looked at
    const auto search = [&] {
        gen.store(++own);
        return agents::search(source, keyword, std::nullopt, agents::SearchScope::keyword, gen,
                              own);
    };
    auto t0 = Clock::now();
    const auto first_hits = search();
    const double first = seconds_since(t0);
    if (!first_hits) {
        std::fprintf(stderr, "search failed: %s\n", first_hits.error().c_str());
        return 1;
    }
    std::vector<double> again;
    for (int i = 0; i < kSearches; ++i) {
        t0 = Clock::now();
        (void)search();
        again.push_back(seconds_since(t0));
    }
    agents::test_seam::wait_search_idle();

    // Reads of the one-prompt session in either home, in turn, each after the home's walk
    // has gone stale.
    std::vector<double> read_many, read_few;
    std::size_t messages = 0;
    for (int i = 0; i < 2 * kReads + 2; ++i) {
        const bool large = i % 2 == 0;
        ::setenv("CODEX_HOME", (large ? many : few).c_str(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        t0 = Clock::now();
        const auto read = source->read_session(large ? many_small : few_small);
        const double took = seconds_since(t0);
        if (!read) {
            std::fprintf(stderr, "read failed: %s\n", read.error().c_str());
            return 1;
        }
        messages = read->size();
        if (i < 2) continue;  // the first read of each home fills its caches
        (large ? read_many : read_few).push_back(took);
    }

    const double warm = median(again);
    const double many_read = median(read_many);
    const double few_read = median(read_few);
    std::printf("search, first    : %8.1f ms (%zu hits)\n", first * 1e3, first_hits->size());
    std::printf("search, again    : %8.1f ms = %.3f x the first (target <= 0.2; median of %d)\n",
                warm * 1e3, first > 0 ? warm / first : 0.0, kSearches);
    std::printf("read_session, %zu files: %7.2f ms (%zu message)\n", many_files, many_read * 1e3,
                messages);
    std::printf("read_session, %zu files : %7.2f ms\n", few_files, few_read * 1e3);
    std::printf("read_session ratio: %.2f x the small home (target <= 2; medians of %d)\n",
                few_read > 0 ? many_read / few_read : 0.0, kReads);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
