// Reading the turns and calls of a large Claude Code session (about 100 MB: prompts,
// replies streamed over three lines each with repeated usage, tool calls, long tool
// results) beside the raw cost of reading the same lines. The ratio is printed at the
// end. The generated file is removed on exit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agents/claude/turns.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"

namespace {

namespace fs = std::filesystem;

// A turn writes 13 lines: one prompt, then three rounds of three assistant lines and one tool
// result. With the 120 cost-state lines the file has 156,120 lines.
constexpr std::size_t kTurns = 12'000;

// The words go into JSON strings unescaped, so none may hold a double quote, a backslash or a
// control character. The non-ASCII ones put multi-byte UTF-8 into the text.
const char* const kWords[] = {"the",   "function", "returns", "a",    "value", "when",
                              "build", "fails",    "because", "of",   "tests", "parser",
                              "edge",  "cases",    "naïve",   "结果", "`ls`",  "**note**"};

std::string prose(std::mt19937& rng, std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

// Leaves the record open after a trailing comma, so the caller must add at least one more field
// and the closing brace. For n = 4 the parent is u4 and the record's own uuid u5, which the line
// for n = 5 names as its parent; numbering without gaps keeps the file one chain.
std::string head(std::size_t n, const char* type) {
    return std::string(R"({"parentUuid":"u)") + std::to_string(n) +
           R"(","isSidechain":false,"userType":"external","cwd":"/Users/ann/proj","sessionId":"bench","version":"2.0.0","gitBranch":"main","type":")" +
           type + R"(","uuid":"u)" + std::to_string(n + 1) +
           R"(","timestamp":"2025-03-01T10:00:00.000Z",)";
}

// Closes only the usage object; the caller closes the message and the record. Just output_tokens
// varies, so the three lines of one reply repeat the same input counts while the output goes from
// 3 to 90 to 140.
std::string usage(std::size_t out) {
    return R"("usage":{"input_tokens":12,"cache_creation_input_tokens":400,"cache_read_input_tokens":52000,"cache_creation":{"ephemeral_5m_input_tokens":400,"ephemeral_1h_input_tokens":0},"output_tokens":)" +
           std::to_string(out) + R"(,"service_tier":"standard"})";
}

fs::path make_session() {
    const fs::path path = fs::temp_directory_path() /
                          ("fwk-bench-claude-turns-" + std::to_string(::getpid()) + ".jsonl");
    std::mt19937 rng(7);
    std::ofstream out(path, std::ios::binary);
    std::size_t n = 0;
    for (std::size_t t = 0; t < kTurns; ++t) {
        out << head(n++, "user") << R"("message":{"role":"user","content":")" << prose(rng, 40)
            << "\"}}\n";
        for (int call = 0; call < 3; ++call) {
            const std::string id = "msg_" + std::to_string(t) + "_" + std::to_string(call);
            const std::string msg =
                R"("message":{"id":")" + id +
                R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[)";
            out << head(n++, "assistant") << msg << R"({"type":"thinking","thinking":")"
                << prose(rng, 60) << R"(","signature":"c2lnbmF0dXJl"}],"stop_reason":null,)"
                << usage(3) << "}}\n";
            out << head(n++, "assistant") << msg << R"({"type":"text","text":")" << prose(rng, 80)
                << R"("}],"stop_reason":null,)" << usage(90) << "}}\n";
            out << head(n++, "assistant") << msg << R"({"type":"tool_use","id":"toolu_)" << t << '_'
                << call
                << R"(","name":"Bash","input":{"command":"npm run test -- --watch=false","description":"Run the tests"}}],"stop_reason":"tool_use",)"
                << usage(140) << "}}\n";
            out << head(n++, "user")
                << R"("message":{"role":"user","content":[{"tool_use_id":"toolu_)" << t << '_'
                << call << R"(","type":"tool_result","content":")";
            // The doubled backslash puts a two-character JSON escape into the file. A real newline
            // here would break the record over several lines.
            for (int line = 0; line < 40; ++line) out << prose(rng, 12) << "\\n";
            out << R"(","is_error":false}]},"toolUseResult":{"stdout":"ok","stderr":""}})"
                << "\n";
        }
        // Written at t = 0, 100 and so on. It has no uuid and does not advance n, so the parent
        // chain runs past it unbroken.
        if (t % 100 == 0) out << R"({"type":"cost-state","totalDuration":)" << t * 1000 << "}\n";
    }
    return path;
}

// The file is made on the first call. main makes that call before the benchmarks run, so the
// generation falls outside the timings.
const fs::path& session() {
    static const fs::path path = make_session();
    return path;
}

// Each iteration overwrites these, so they end up with the time of the last one. They stay 0 when
// a filter leaves the benchmark out, and main then prints no ratio.
double g_raw_seconds = 0;
double g_turns_seconds = 0;

void BM_RawLines(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        util::UniqueFd fd(::open(session().c_str(), O_RDONLY | O_CLOEXEC));
        util::LineReader lines(fd.get(), fs::file_size(session()));
        std::uint64_t sum = 0;
        while (auto line = lines.next()) sum += line->size();
        benchmark::DoNotOptimize(sum);
        bytes += sum;
        g_raw_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RawLines)->Unit(benchmark::kMillisecond);

void BM_ReadTurns(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto read = agents::claude::read_turns_with_duration(session());
        // Four per turn: the prompt and three replies. A reply streamed over three lines has to
        // count once and a tool result has to add nothing, so a wrong grouping shows up here
        // instead of passing as a good time.
        if (!read || read->first.size() != kTurns * 4) state.SkipWithError("unexpected turns");
        benchmark::DoNotOptimize(read);
        g_turns_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(session())));
}
BENCHMARK(BM_ReadTurns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("session file: %.1f MB\n", static_cast<double>(fs::file_size(session())) / 1e6);
    benchmark::RunSpecifiedBenchmarks();
    if (g_raw_seconds > 0 && g_turns_seconds > 0) {
        std::printf("read_turns_with_duration / raw line pass: %.2fx\n",
                    g_turns_seconds / g_raw_seconds);
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove(session(), ec);
    return 0;
}
