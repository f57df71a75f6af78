/*
 * Generates synthetic trace directories, each a small manifest beside a log of one JSON event per
 * line. The whole log is built in memory and written once it reaches the requested size. A single
 * fixed-seed generator feeds the filler text across all bundles, so the same arguments give the
 * same bytes on each run.
 */
#pragma once

// Trace bundles of Codex code-mode recordings for the benchmarks: event logs of code cells
// whose tool calls go to MCP servers.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

namespace bench_gen::codex_trace {

namespace fs = std::filesystem;
using nlohmann::json;

inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Appends whole words until `n` is reached, so the result can run up to 7 bytes over: `n` = 40
// gives 40 to 47 bytes.
inline std::string filler(std::mt19937& rng, std::size_t n) {
    static const char* words[] = {"alpha ", "build ", "check ", "delta ",
                                  "error ", "file ",  "git ",   "handler "};
    std::string s;
    while (s.size() < n) s += words[rng() % 8];
    return s;
}

// `bundles` trace bundles of code-cell events, about `bytes_each` of event log each: cells
// whose tool calls go to an MCP backend, as the code-mode scan of the statistics reads them.
inline void write_mcp_bundles(const fs::path& root, int bundles, std::size_t bytes_each) {
    std::mt19937 rng(17);
    for (int b = 0; b < bundles; ++b) {
        // Thread ids repeat every 7 bundles: 0 and 7 both use T0, and only the leading bundle
        // number keeps their directories apart.
        const fs::path dir = root / ("trace-" + std::to_string(b) + "-T" + std::to_string(b % 7));
        write_file(dir / "manifest.json", R"({"schema_version":3,"rollout_id":"R"})");
        std::string log;
        // Size is tested only between rounds, so a log ends with a complete tool call and may
        // exceed `bytes_each`; zero gives an empty log.
        for (int k = 0; log.size() < bytes_each; ++k) {
            const std::string thread = "T" + std::to_string(b % 7);
            const std::string cell = "cell-" + std::to_string(k / 4);
            const std::string tool = "tc-" + std::to_string(k);
            // Events of one round share a timestamp, leaving line order to tell them apart.
            const auto ev = [&](json payload) {
                log += json({{"thread_id", thread},
                             {"rollout_id", "R"},
                             {"wall_time_unix_ms", 1000 + k},
                             {"payload", std::move(payload)}})
                           .dump() +
                       "\n";
            };
            // Four calls share a cell: k = 0 to 3 belong to cell-0, and k = 4 opens cell-1.
            if (k % 4 == 0)
                ev({{"type", "code_cell_started"},
                    {"runtime_cell_id", cell},
                    {"model_visible_call_id", "v-" + cell},
                    {"source_js", filler(rng, 300)}});
            ev({{"type", "tool_call_started"},
                {"tool_call_id", tool},
                {"requester", {{"type", "code_cell"}, {"runtime_cell_id", cell}}},
                {"kind", {{"type", "mcp"}, {"server", "fs"}, {"tool", "read"}}},
                {"summary", {{"label", filler(rng, 40)}}}});
            ev({{"type", "tool_call_runtime_started"}, {"tool_call_id", tool}});
            ev({{"type", "mcp_tool_call_correlation_assigned"},
                {"tool_call_id", tool},
                {"mcp_call_id", "m-" + tool}});
            ev({{"type", "tool_call_ended"},
                {"tool_call_id", tool},
                {"status", "completed"},
                {"output", filler(rng, 200)}});
        }
        write_file(dir / "trace.jsonl", log);
    }
}

}  // namespace bench_gen::codex_trace
