// Codex LLM traces. read_llm_trace of a generated rollout of about 100 MB (".jsonl.zst")
// with a trace bundle of 1,000 inferences whose request bodies grow with the conversation,
// packed in zstd shards, beside `zstd -dc` of the same files plus a bare simdjson pass over
// the decompressed bytes (target <= 4x). Then code_mode_mcp_calls over 200 bundles of
// about 500 MB of event logs beside a bare simdjson pass over those logs (target <= 1.5x).
// Prints the peak memory of each. `bench_codex_trace --mcp-only` runs the second pair alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "claude_bench_support.hpp"
#include "codex_home_gen.hpp"
#include "codex_trace_gen.hpp"
#include "llm_trace/native/codex_mcp.hpp"
#include "llm_trace/read.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Generates a Codex rollout, a matching trace bundle and a set of event logs in a scratch
// directory, then times two pairs of benchmarks, each a reader beside a plain decompress-and-parse
// baseline. Inputs reach the benchmarks through these path globals and through
// CODEX_ROLLOUT_TRACE_ROOT, which main points at the bundle for the first pair and at the event
// logs for the second. That order also governs the peak memory measurements, since each must run
// while the variable names its own root. The recorded times are turned into ratios at the end.
fs::path g_rollout;
fs::path g_bundle;
fs::path g_mcp_root;
fs::path g_scratch;

// Frames one payload as a 2-byte id length, an 8-byte data length (both low byte first), the id
// and the data. An id "q7" with 300 bytes of data gives 02 00, then 2C 01 and six zero bytes, then
// the two parts: 312 bytes in all. The id must be shorter than 65,536 bytes. zstd_then_entries
// decodes this same layout, so the two must change together.
std::string entry(const std::string& id, const std::string& data) {
    std::string out;
    out += static_cast<char>(id.size() & 0xFF);
    out += static_cast<char>(id.size() >> 8);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    return out + id + data;
}

using bench_gen::codex_trace::filler;

void write(const fs::path& p, std::string_view bytes) {
    bench_gen::codex_trace::write_file(p, bytes);
}

// The rollout: turns of settings, a user prompt, tool calls with their outputs and an
// answer, each exchange under its own response id.
void write_rollout(const fs::path& file, std::size_t target) {
    // The fixed seed gives the same random sequence on each run, which keeps the figures of
    // different runs comparable.
    std::mt19937 rng(11);
    std::string text;
    const auto line = [&](const std::string& type, json payload) {
        text += json({{"type", type}, {"payload", std::move(payload)}}).dump() + "\n";
    };
    // The thread id "T" is also the end of the rollout's file name and the thread_id in the
    // bundle's events, so all three must stay equal.
    line("session_meta",
         {{"id", "T"}, {"cwd", "/w"}, {"base_instructions", {{"text", filler(rng, 4000)}}}});
    // The size is checked only between turns, so the last turn is complete and the text ends at or
    // somewhat above the target. The target counts bytes before compression.
    for (int turn = 0; text.size() < target; ++turn) {
        const std::string t = "turn-" + std::to_string(turn);
        line("turn_context",
             {{"turn_id", t}, {"model", "gpt-5"}, {"cwd", "/w"}, {"approval_policy", "never"}});
        line("response_item",
             {{"type", "message"},
              {"role", "user"},
              {"turn_id", t},
              {"content", {{{"type", "input_text"}, {"text", filler(rng, 600)}}}}});
        for (int k = 0; k < 4; ++k) {
            // Ties the records of one exchange together: turn 3, k = 1 gives the response id
            // "resp-3-1" and the call id "resp-3-1-c". The output record below carries no response
            // id and is linked to its call by call_id alone.
            const std::string rid = "resp-" + std::to_string(turn) + "-" + std::to_string(k);
            // The arguments are a JSON object dumped to text and stored as a string, so they are
            // encoded a second time when the line is written.
            line("response_item", {{"type", "function_call"},
                                   {"name", "shell"},
                                   {"turn_id", t},
                                   {"call_id", rid + "-c"},
                                   {"response_id", rid},
                                   {"arguments", json({{"cmd", filler(rng, 80)}}).dump()}});
            line("event_msg",
                 {{"type", "token_count"}, {"turn_id", t}, {"info", {{"response_id", rid}}}});
            line("response_item", {{"type", "function_call_output"},
                                   {"turn_id", t},
                                   {"call_id", rid + "-c"},
                                   {"output", filler(rng, 3000)}});
        }
        // The closing answer gets a response id of its own, such as "resp-3-a", which makes five
        // per turn with the four tool calls.
        line("response_item",
             {{"type", "message"},
              {"role", "assistant"},
              {"turn_id", t},
              {"response_id", "resp-" + std::to_string(turn) + "-a"},
              {"content", {{{"type", "output_text"}, {"text", filler(rng, 400)}}}}});
        line("event_msg", {{"type", "task_complete"}, {"turn_id", t}});
    }
    write(file, bench_gen::codex::zstd_compress(text));
}

// A bundle of 1,000 inferences, 50 payload pairs per shard, each request carrying the
// conversation so far.
void write_bundle(const fs::path& dir, int inferences) {
    std::mt19937 rng(13);
    write(dir / "manifest.json", R"({"schema_version":3,"rollout_id":"R"})");
    std::string log;
    std::string shard;
    json input = json::array();
    int shard_no = 0;
    // Names the file after the current shard_no and then raises it. Between flushes shard_no is
    // therefore the number of the shard being filled, which lets the references below name a file
    // that is not written yet.
    const auto flush = [&] {
        char name[32];
        std::snprintf(name, sizeof name, "payloads/%06d.zst", shard_no++);
        write(dir / name, bench_gen::codex::zstd_compress(shard));
        shard.clear();
    };
    for (int i = 0; i < inferences; ++i) {
        // The array is never cleared, so request i repeats i + 1 messages. Over 1,000 inferences
        // that is 1,000 x 1,001 / 2 = 500,500 message copies, so the payload bytes grow roughly
        // with the square of the count.
        input.push_back({{"type", "message"},
                         {"role", "user"},
                         {"content", {{{"type", "input_text"}, {"text", filler(rng, 160)}}}}});
        const json request = {{"model", "gpt-5"},
                              {"previous_response_id", "r-" + std::to_string(i - 1)},
                              {"tools", {{{"type", "function"}, {"name", "shell"}}}},
                              {"input", input}};
        const json response = {
            {"output_items",
             {{{"type", "message"},
               {"role", "assistant"},
               {"id", "m-" + std::to_string(i)},
               {"content", {{{"type", "output_text"}, {"text", filler(rng, 200)}}}}}}}};
        shard += entry("q" + std::to_string(i), request.dump());
        shard += entry("a" + std::to_string(i), response.dump());
        // Both references must be built before the flush at the end of this pass. Inference 49
        // still belongs to shard 0, and the flush after it makes inference 50 refer to shard 1.
        const json ref_q = {{"shard", shard_no}, {"raw_payload_id", "q" + std::to_string(i)}};
        const json ref_a = {{"shard", shard_no}, {"raw_payload_id", "a" + std::to_string(i)}};
        const std::string id = "inf-" + std::to_string(i);
        const json base = {{"thread_id", "T"}, {"rollout_id", "R"}, {"codex_turn_id", "u"}};
        // The started and completed events share the same identity fields and are paired by
        // inference_call_id. The request hangs on the first and the response on the second.
        json s = base, e = base;
        s["wall_time_unix_ms"] = 1000 + i;
        s["payload"] = {{"type", "inference_started"},
                        {"inference_call_id", id},
                        {"model", "gpt-5"},
                        {"request_payload", ref_q}};
        e["payload"] = {{"type", "inference_completed"},
                        {"inference_call_id", id},
                        {"response_id", "r-" + std::to_string(i)},
                        {"response_payload", ref_a}};
        log += s.dump() + "\n" + e.dump() + "\n";
        if ((i + 1) % 50 == 0) flush();
    }
    // Writes a last, partly filled shard. When the count is a multiple of 50 the shard is already
    // empty and no extra file appears: 1,000 inferences give exactly 20.
    if (!shard.empty()) flush();
    write(dir / "trace.jsonl", log);
}

// zstd -dc of a file into the scratch directory, then the bare pass over it.
std::size_t zstd_then_bare(const fs::path& file) {
    // Each call overwrites the same scratch file, so the disk space used does not grow with the
    // iterations. A failed command ends the program, because a time taken without the
    // decompression would distort the ratio.
    const fs::path out = g_scratch / "decompressed.jsonl";
    const std::string cmd = "zstd -dc -q '" + file.string() + "' > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    return bench_support::bare_pass(out);
}

// The shards' entries, each parsed by the same on-demand parser.
std::size_t zstd_then_entries(const fs::path& file) {
    const fs::path out = g_scratch / "decompressed.bin";
    const std::string cmd = "zstd -dc -q '" + file.string() + "' > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    std::ifstream in(out, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    simdjson::ondemand::parser parser;
    std::size_t pos = 0, n = 0;
    // Ten bytes is the fixed header of an entry. The loop relies on the shard holding whole
    // entries, so that pos lands exactly on the end after the last one.
    while (bytes.size() - pos >= 10) {
        std::uint64_t l = 0, d = 0;
        // Both lengths are read from their highest byte down, so 2C 01 becomes (1 << 8) | 0x2C =
        // 300. The cast to unsigned char stops bytes of 0x80 and above from being sign-extended
        // into the upper bits.
        for (int i = 1; i >= 0; --i) l = (l << 8) | static_cast<unsigned char>(bytes[pos + i]);
        for (int i = 9; i >= 2; --i) d = (d << 8) | static_cast<unsigned char>(bytes[pos + i]);
        // simdjson may read past the end of its input, so the data is copied into a string with
        // the padding it requires.
        const simdjson::padded_string json(bytes.data() + pos + 10 + l, d);
        auto doc = parser.iterate(json);
        simdjson::ondemand::object obj;
        // Only the top-level keys are read and counted. The on-demand parser still has to scan
        // across each value to reach the next key, so large request bodies cost time here too.
        if (doc.get_object().get(obj) == simdjson::SUCCESS)
            for (auto f : obj) {
                std::string_view k;
                if (f.unescaped_key().get(k) == simdjson::SUCCESS) ++n;
            }
        pos += 10 + l + d;
    }
    return n;
}

void BM_ZstdAndBarePass(benchmark::State& state) {
    // One iteration covers the same files as the trace reader: the compressed rollout, the
    // bundle's plain event log and each of its shards.
    for (auto _ : state) {
        benchmark::DoNotOptimize(zstd_then_bare(g_rollout));
        benchmark::DoNotOptimize(bench_support::bare_pass(g_bundle / "trace.jsonl"));
        for (const auto& e : fs::directory_iterator(g_bundle / "payloads"))
            benchmark::DoNotOptimize(zstd_then_entries(e.path()));
    }
}

void BM_ReadLlmTrace(benchmark::State& state) {
    for (auto _ : state) {
        auto trace = llm_trace::read_mode("codex", g_rollout.string(), false);
        // A trace without calls counts as a failure as well, since timing it would make the reader
        // look far faster than it is.
        if (!trace || trace->calls.empty()) {
            std::fprintf(stderr, "trace failed\n");
            std::exit(1);
        }
        // The conversion to JSON belongs to the timed work, and using its size keeps the compiler
        // from dropping it.
        benchmark::DoNotOptimize(llm_trace::to_json(*trace).size());
    }
}

void BM_BareLogPass(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& e : fs::directory_iterator(g_mcp_root))
            benchmark::DoNotOptimize(bench_support::bare_pass(e.path() / "trace.jsonl"));
}

// Takes no path, so CODEX_ROLLOUT_TRACE_ROOT must already point at g_mcp_root, or the scan would
// cover other files than BM_BareLogPass does.
void BM_CodeModeMcpCalls(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            llm_trace::native::codex_mcp::code_mode_mcp_calls([] { return true; }).size());
}

// Without UseRealTime the recorded names end in "/min_time:2.000", and the lookups in main depend
// on that exact form.
BENCHMARK(BM_ZstdAndBarePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadLlmTrace)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareLogPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CodeModeMcpCalls)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    bool mcp_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--mcp-only") continue;
        mcp_only = true;
        // Removes the flag before the library parses the arguments. The copy runs one past argc to
        // bring the terminating null pointer along: {prog, --mcp-only, x, null} becomes {prog, x,
        // null} with argc 2.
        std::copy(argv + i + 1, argv + argc + 1, argv + i);
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    bench_support::ScratchHome home("codex-trace");
    g_scratch = home.projects().parent_path().parent_path();
    const fs::path codex = g_scratch / ".codex";
    ::setenv("CODEX_HOME", codex.c_str(), 1);
    ::setenv("FENNELWICK_TEST_HOME", g_scratch.c_str(), 1);
    g_rollout =
        codex / "sessions" / "2025" / "01" / "01" / "rollout-2025-01-01T00-00-00-T.jsonl.zst";
    const fs::path traces = g_scratch / "traces";
    g_bundle = traces / "trace-1-T";
    // With --mcp-only neither the rollout nor the bundle is generated, so whatever reads them
    // later has to be skipped as well.
    if (!mcp_only) {
        write_rollout(g_rollout, 100u << 20);
        ::setenv("CODEX_ROLLOUT_TRACE_ROOT", traces.c_str(), 1);
        write_bundle(g_bundle, 1000);
        std::printf("rollout: %.1f MB compressed; bundle shards: %zu\n",
                    static_cast<double>(fs::file_size(g_rollout)) / 1e6,
                    static_cast<std::size_t>(std::distance(
                        fs::directory_iterator(g_bundle / "payloads"), fs::directory_iterator())));
    }
    g_mcp_root = g_scratch / "mcp-traces";
    // 200 bundles of 2,500,000 bytes come to the 500 MB of event logs.
    bench_gen::codex_trace::write_mcp_bundles(g_mcp_root, 200, 2'500'000);

    // The statistics scan reads its own root; switched per benchmark below.
    bench_support::Recorder recorder;
    // The filter picks one pair per call, because the trace root can only be switched between
    // calls.
    if (!mcp_only) benchmark::RunSpecifiedBenchmarks(&recorder, "ZstdAndBarePass|ReadLlmTrace");
    ::setenv("CODEX_ROLLOUT_TRACE_ROOT", g_mcp_root.c_str(), 1);
    benchmark::RunSpecifiedBenchmarks(&recorder, "BareLogPass|CodeModeMcpCalls");
    benchmark::Shutdown();

    // Must run before the variable is set back to the bundle's root, because this scan reads the
    // event logs.
    auto mcp_peak = bench_support::peak_memory_of([] {
        return static_cast<long long>(
            llm_trace::native::codex_mcp::code_mode_mcp_calls([] { return true; }).size());
    });
    const double bare_log = recorder.ms["BM_BareLogPass/min_time:2.000"];
    const double mcp = recorder.ms["BM_CodeModeMcpCalls/min_time:2.000"];
    // Shared by both ways out of main, so the two modes print the same line.
    const auto print_mcp = [&] {
        std::printf(
            "bare pass over event logs: %.1f ms; code_mode_mcp_calls: %.1f ms (%.2fx; target <= "
            "1.5x)\n",
            bare_log, mcp, bare_log > 0 ? mcp / bare_log : 0.0);
    };
    // Returns before the root is switched back, as the trace measured below does not exist in this
    // mode.
    if (mcp_only) {
        print_mcp();
        std::printf("peak memory growth: code_mode_mcp_calls %.1f MB (%lld threads)\n",
                    static_cast<double>(mcp_peak.peak_growth) / 1e6, mcp_peak.reported);
        return 0;
    }
    ::setenv("CODEX_ROLLOUT_TRACE_ROOT", traces.c_str(), 1);
    // Needs the bundle's root, which was restored just above. The number returned comes back as
    // `reported` and is printed as the count of calls, 0 if the read failed.
    auto read_peak = bench_support::peak_memory_of([] {
        auto trace = llm_trace::read_mode("codex", g_rollout.string(), false);
        return static_cast<long long>(trace ? trace->calls.size() : 0);
    });
    const double bare = recorder.ms["BM_ZstdAndBarePass/min_time:2.000"];
    const double read = recorder.ms["BM_ReadLlmTrace/min_time:2.000"];
    std::printf(
        "\nzstd -dc + bare pass: %.1f ms; read_llm_trace + answer JSON: %.1f ms (%.2fx; target <= "
        "4x)\n",
        bare, read, bare > 0 ? read / bare : 0.0);
    print_mcp();
    std::printf(
        "peak memory growth: read_llm_trace %.1f MB (%lld calls); code_mode_mcp_calls %.1f MB "
        "(%lld threads)\n",
        static_cast<double>(read_peak.peak_growth) / 1e6, read_peak.reported,
        static_cast<double>(mcp_peak.peak_growth) / 1e6, mcp_peak.reported);
    return 0;
}
