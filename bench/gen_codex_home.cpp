// Writes a synthetic Codex CLI home for benchmarks and manual testing:
//
//   bench_gen_codex_home --out DIR [--projects N] [--threads N] [--thread-kb N]
//                        [--db-only N] [--seed N]
//
// DIR/.codex with rollouts under sessions/YYYY/MM/DD and archived_sessions (some split
// into several segments, some compressed), state_5.sqlite, thread_history_2.sqlite and
// session_index.jsonl. Point FENNELWICK_TEST_HOME at DIR (or CODEX_HOME at DIR/.codex).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codex_home_gen.hpp"

int main(int argc, char** argv) {
    std::string out;
    bench_gen::codex::HomeOptions opt;
    std::uint64_t seed = 1;
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: bench_gen_codex_home --out DIR [--projects N] [--threads N] "
                     "[--thread-kb N] [--db-only N] [--seed N]\n");
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--out") {
            out = v;
        } else if (a == "--projects") {
            opt.projects = std::max<std::size_t>(1, std::strtoull(v, nullptr, 10));
        } else if (a == "--threads") {
            opt.threads = std::strtoull(v, nullptr, 10);
        } else if (a == "--thread-kb") {
            opt.thread_kb = std::max<std::size_t>(1, std::strtoull(v, nullptr, 10));
        } else if (a == "--db-only") {
            opt.db_only_threads = std::strtoull(v, nullptr, 10);
        } else if (a == "--seed") {
            seed = std::strtoull(v, nullptr, 10);
        } else {
            usage();
        }
    }
    if (out.empty()) usage();
    const auto home = std::filesystem::path(out) / ".codex";
    std::error_code ec;
    if (std::filesystem::exists(home / "state_5.sqlite", ec)) {
        std::fprintf(stderr, "%s already holds a generated home\n", home.c_str());
        return 1;
    }
    bench_gen::codex::write_home(home, seed, opt);
    std::printf("%s\n", home.c_str());
    return 0;
}
