// Writes a synthetic Claude Code home for benchmarks and manual testing:
//
//   bench_gen_home --out DIR [--projects N] [--sessions N] [--session-kb N]
//                  [--big-mb N] [--pasted-log-kb N] [--seed N]
//
// DIR/.claude/projects/<project>/<session>.jsonl, with sub-agent transcripts
// beside the sessions that ran sub-agents. Point FENNELWICK_TEST_HOME at DIR
// (or CLAUDE_CONFIG_DIR at DIR/.claude) to browse it. Sessions vary in size
// around --session-kb; --big-mb adds one session of that size to the first
// project; --pasted-log-kb adds one whose first prompt is a pasted log.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "claude_home_gen.hpp"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: bench_gen_home --out DIR [--projects N] [--sessions N] [--session-kb N] "
                 "[--big-mb N] "
                 "[--pasted-log-kb N] [--seed N]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::size_t projects = 4, sessions = 50, session_kb = 200, big_mb = 0, pasted_kb = 0;
    std::uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--out")
            out = value();
        else if (a == "--projects")
            projects = std::strtoull(value(), nullptr, 10);
        else if (a == "--sessions")
            sessions = std::strtoull(value(), nullptr, 10);
        else if (a == "--session-kb")
            session_kb = std::strtoull(value(), nullptr, 10);
        else if (a == "--big-mb")
            big_mb = std::strtoull(value(), nullptr, 10);
        else if (a == "--pasted-log-kb")
            pasted_kb = std::strtoull(value(), nullptr, 10);
        else if (a == "--seed")
            seed = std::strtoull(value(), nullptr, 10);
        else {
            usage();
            return 2;
        }
    }
    if (out.empty()) {
        usage();
        return 2;
    }
    bench_gen::Rng rng(seed);
    const bench_gen::fs::path root = bench_gen::fs::path(out) / ".claude" / "projects";
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    for (std::size_t p = 0; p < projects; ++p) {
        std::string cwd = "/Users/dev/proj" + std::to_string(p);
        std::string dir = "-Users-dev-proj" + std::to_string(p);
        for (std::size_t s = 0; s < sessions; ++s) {
            bench_gen::SessionOptions opt;
            opt.session_id = bench_gen::uuid(rng);
            opt.cwd = cwd;
            opt.target_bytes = session_kb * 1024 / 5 + rng.below(session_kb * 1024 * 2);
            bytes += bench_gen::fs::file_size(bench_gen::write_session(root / dir, rng, opt));
            ++files;
        }
        if (p == 0 && big_mb) {
            bench_gen::SessionOptions opt;
            opt.session_id = "big-" + bench_gen::uuid(rng);
            opt.cwd = cwd;
            opt.target_bytes = big_mb << 20;
            bytes += bench_gen::fs::file_size(bench_gen::write_session(root / dir, rng, opt));
            ++files;
        }
        if (p == 0 && pasted_kb) {
            bench_gen::SessionOptions opt;
            opt.session_id = "pasted-" + bench_gen::uuid(rng);
            opt.cwd = cwd;
            opt.target_bytes = 64 * 1024;
            opt.pasted_log_bytes = pasted_kb * 1024;
            bytes += bench_gen::fs::file_size(bench_gen::write_session(root / dir, rng, opt));
            ++files;
        }
    }
    std::printf("%zu session files, %.1f MB under %s\n", files, static_cast<double>(bytes) / 1e6,
                root.c_str());
    return 0;
}
