// Serialising a large transcript (100,000 messages, each followed by a line
// feed as in the watch digest) to the answer buffer (fresh, and reused) and to
// the digest sink, beside SHA-256 alone over the same bytes and the writer
// alone (a sink that drops the bytes). The digest sink should cost at most
// 1.5x SHA-256 alone; the ratio is printed at the end.
//
// The transcript imitates a long agent session: prompts, prose replies with
// markdown, tool calls whose input is JSON text (many quotes to escape), tool
// output with many lines and tabs, file edits with diff hunks, non-ASCII text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "types/json.hpp"
#include "util/sha256.hpp"

namespace {

// Builds one synthetic transcript in memory and measures how fast it is serialised into different
// sinks, beside hashing the finished bytes. The transcript and its JSON text are each built once,
// on first use, and shared read-only by the benchmarks. main asks for the JSON size before it runs
// them, so that building falls outside the timings. The reporter records the time per iteration of
// each benchmark as it finishes, and main divides the digest sink's time by that of SHA-256 alone.
constexpr std::size_t kMessages = 100'000;

// Multi-byte UTF-8 words are mixed with ASCII ones, so the writer meets both kinds in the same
// string.
const char* const kWords[] = {
    "the",           "function", "returns",    "a",      "value",   "when",     "called",
    "with",          "an",       "empty",      "list",   "we",      "should",   "update",
    "tests",         "so",       "that",       "parser", "handles", "edge",     "cases",
    "configuration", "file",     "build",      "fails",  "because", "of",       "missing",
    "dependency",    "and",      "überprüfen", "naïve",  "结果",    "ファイル", "`cargo test`",
    "**note**",      "- item",   "1.",         "#",
};

// Source of the pseudo-random text. Every method draws from the one engine, so adding, removing or
// reordering a call changes all the content generated after it.
class Gen {
  public:
    explicit Gen(unsigned seed) : rng_(seed) {}

    // Gives 0 to n - 1; n must not be 0, since it is the divisor.
    std::size_t below(std::size_t n) { return rng_() % n; }

    std::string prose(std::size_t words) {
        std::string s;
        for (std::size_t i = 0; i < words; ++i) {
            // About one gap in twelve is a paragraph break, which puts line feeds to escape into
            // the prose. No gap goes before the first word.
            if (i != 0) s += below(12) == 0 ? "\n\n" : " ";
            s += kWords[below(std::size(kWords))];
        }
        return s;
    }

    std::string code_line() {
        switch (below(5)) {
            case 0:
                return "    let value = map.get(\"key\").unwrap_or(&default);";
            case 1:
                // The text holds a tab, two backslashes and several quotes, each of which has to
                // be escaped in JSON.
                return "\tif (path.ends_with(\"\\\\\")) { return Err(\"bad path\"); }";
            case 2:
                return "src/agents/claude/reader.cpp:" + std::to_string(below(900)) +
                       ": warning: unused";
            case 3:
                return "test result: ok. " + std::to_string(below(300)) + " passed; 0 failed";
            default:
                return "    " + prose(6);
        }
    }

    std::string tool_output(std::size_t lines) {
        std::string s;
        for (std::size_t i = 0; i < lines; ++i) {
            s += code_line();
            s += '\n';
        }
        return s;
    }

    std::string tool_input() {
        return R"({"command":"grep -rn \"TODO\" src/ | head -)" + std::to_string(below(100)) +
               R"(","description":")" + prose(5) + R"(","timeout":120000})";
    }

    std::string hex(std::size_t n) {
        static constexpr char d[] = "0123456789abcdef";
        std::string s(n, '0');
        for (char& c : s) c = d[below(16)];
        return s;
    }

  private:
    std::mt19937_64 rng_;
};

std::vector<types::Msg> make_transcript() {
    // The fixed seed makes every run of the same build serialise the same transcript, so timings
    // can be compared.
    Gen g(42);
    std::vector<types::Msg> msgs;
    msgs.reserve(kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) {
        types::Msg m;
        m.msg_id = "m" + g.hex(64);
        // Shaped like a version 4 UUID, in groups of 8-4-4-4-12 digits: the third group is "4"
        // plus three digits, the fourth "a" plus three.
        m.uuid = g.hex(8) + "-" + g.hex(4) + "-4" + g.hex(3) + "-a" + g.hex(3) + "-" + g.hex(12);
        // The day stays a single digit to fit after the "0": i = 8 gives 09, and i = 9 goes back
        // to 01.
        m.timestamp = "2025-06-0" + std::to_string(1 + i % 9) + "T12:34:56.789Z";
        // A fresh random value, not the uuid of the message before, so the messages form no real
        // parent chain.
        m.parent_uuid =
            g.hex(8) + "-" + g.hex(4) + "-4" + g.hex(3) + "-a" + g.hex(3) + "-" + g.hex(12);
        m.source_locator =
            types::JsonlLocator{"/home/dev/.claude/projects/-home-dev-app/session.jsonl", i + 1};
        // Four messages make a cycle: prompt, assistant, tool result, assistant. Of the 100,000,
        // that gives 25,000 prompts, 25,000 tool results and 50,000 assistant messages.
        const std::size_t kind = i % 4;
        if (kind == 0) {
            m.role = "user";
            types::Block b;
            b.block_id = "B1";
            b.kind = "text";
            // 20 to 79 words; the assistant's replies below run from 30 to 179.
            b.text = g.prose(20 + g.below(60));
            m.blocks.push_back(std::move(b));
        } else if (kind == 1 || kind == 3) {
            m.role = "assistant";
            m.model = "claude-sonnet-4-5-20250929";
            types::Block text;
            text.block_id = "B1";
            text.kind = "text";
            text.text = g.prose(30 + g.below(150));
            m.blocks.push_back(std::move(text));
            types::Block call;
            call.block_id = "B2";
            call.kind = "tool_use";
            call.tool_id = "toolu_" + g.hex(24);
            // About one call in five is a file edit that carries a diff; the rest are shell
            // commands without one.
            if (g.below(5) == 0) {
                call.tool_name = "Edit";
                call.file_path = "/home/dev/app/src/lib.rs";
                call.tool_input = R"({"file_path":"/home/dev/app/src/lib.rs","old_string":")" +
                                  g.code_line() + R"(","new_string":")" + g.code_line() + R"("})";
                types::DiffHunk hunk{10, 10, {}};
                // Six lines, in the order del, add, ctx, del, add, ctx, with both line numbers
                // running from 10 to 15.
                for (std::uint32_t l = 0; l < 6; ++l) {
                    hunk.lines.push_back({l % 3 == 0 ? "del" : (l % 3 == 1 ? "add" : "ctx"), 10 + l,
                                          10 + l, g.code_line()});
                }
                call.diff = std::vector<types::DiffHunk>{std::move(hunk)};
            } else {
                call.tool_name = "Bash";
                call.tool_input = g.tool_input();
            }
            m.blocks.push_back(std::move(call));
            // Of the two assistant messages in a cycle, the second alone gets a phase.
            if (kind == 3) m.phase = "final";
        } else {
            m.role = "user";
            types::Block result;
            result.block_id = "B1";
            result.kind = "tool_result";
            result.tool_id = "toolu_" + g.hex(24);
            // 3 to 27 lines of output, of which about one result in twenty is marked as an error.
            result.text = g.tool_output(3 + g.below(25));
            result.is_error = g.below(20) == 0;
            m.blocks.push_back(std::move(result));
        }
        msgs.push_back(std::move(m));
    }
    return msgs;
}

// The local static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::vector<types::Msg>& transcript() {
    static const std::vector<types::Msg> msgs = make_transcript();
    return msgs;
}

// The digest input: each message's JSON followed by a line feed.
const std::string& digest_input() {
    // Must be written the same way as in the benchmark loops, because its size stands for the
    // bytes they process. The explicit flush is needed because `out` is returned while the writer
    // still exists, and bytes it still held would be missing.
    static const std::string text = [] {
        std::string out;
        util::json::Writer w(out);
        for (const types::Msg& m : transcript()) {
            types::write_json(w, m);
            w.raw("\n");
        }
        (void)w.flush();
        return out;
    }();
    return text;
}

void BM_BufferSink(benchmark::State& state) {
    const auto& msgs = transcript();
    for (auto _ : state) {
        // A new string on each iteration, so the cost of growing the buffer from nothing is part
        // of the time.
        std::string out;
        {
            // The inner scope ends the writer's life before the buffer is looked at.
            util::json::Writer w(out);
            for (const types::Msg& m : msgs) {
                types::write_json(w, m);
                w.raw("\n");
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Iterations times the length of the JSON text, which gives a throughput comparable with the
    // other benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * digest_input().size()));
}

// The same into a buffer that keeps its capacity from one answer to the next:
// the writer's cost without the cost of faulting in fresh memory.
void BM_BufferSinkReused(benchmark::State& state) {
    const auto& msgs = transcript();
    std::string out;
    for (auto _ : state) {
        // clear drops the content and in practice keeps the allocation, so after the first
        // iteration the buffer has already grown to size.
        out.clear();
        {
            util::json::Writer w(out);
            for (const types::Msg& m : msgs) {
                types::write_json(w, m);
                w.raw("\n");
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * digest_input().size()));
}

void BM_DigestSink(benchmark::State& state) {
    const auto& msgs = transcript();
    for (auto _ : state) {
        // Each iteration computes a digest of its own, so it starts with a new sink; finish is
        // called once the writer is gone.
        util::json::Sha256Sink sink;
        {
            util::json::Writer w(sink);
            for (const types::Msg& m : msgs) {
                types::write_json(w, m);
                w.raw("\n");
            }
        }
        auto d = sink.finish();
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * digest_input().size()));
}

// The writer's own cost: the same serialisation into a sink that drops the bytes.
void BM_DiscardSink(benchmark::State& state) {
    struct Discard final : util::json::Sink {
        std::expected<void, std::string> consume(std::string_view bytes) override {
            // Makes the bytes count as used, so the compiler cannot drop the work of producing
            // them. The empty result returned next means success.
            benchmark::DoNotOptimize(bytes.data());
            return {};
        }
    } sink;
    const auto& msgs = transcript();
    for (auto _ : state) {
        util::json::Writer w(sink);
        for (const types::Msg& m : msgs) {
            types::write_json(w, m);
            w.raw("\n");
        }
        (void)w.flush();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * digest_input().size()));
}

// The denominator of the final ratio: it hashes the finished text in one call, with no
// serialisation in the loop.
void BM_Sha256Alone(benchmark::State& state) {
    const std::string& text = digest_input();
    for (auto _ : state) {
        auto d = util::sha256(text);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Wall-clock time is used here, matching the real time from which RatioReporter computes its
// figures.
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferSink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferSinkReused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DigestSink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscardSink)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the per-benchmark times to print the ratio the target is about.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Seconds per iteration, keyed by the benchmark function's name. With repetitions, each run
    // overwrites the one before, so the last one counts.
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Leaves out aggregate rows such as mean and median, and runs without iterations,
            // which would divide by zero. The key is the bare function name, without suffixes such
            // as "/real_time", so main can look it up.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv first; whatever is left is reported as
    // unrecognised and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("transcript: %zu messages, %.1f MB of JSON\n", kMessages,
                static_cast<double>(digest_input().size()) / 1e6);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto sha = reporter.seconds.find("BM_Sha256Alone");
    const auto sink = reporter.seconds.find("BM_DigestSink");
    // A filter on the command line can leave either benchmark out, and then no ratio is printed.
    // As an example, 300 ms for the sink against 200 ms for the hash gives 1.50x, just within the
    // target.
    if (sha != reporter.seconds.end() && sink != reporter.seconds.end() && sha->second > 0) {
        const double ratio = sink->second / sha->second;
        std::printf("digest sink / SHA-256 alone: %.2fx (target at most 1.50x)\n", ratio);
    }
    // The ratio is for reading only: a missed target does not change the exit code.
    return 0;
}
