// A rollout file through the statistics reader, stored plain, compressed with zstd, and
// taken as compressed bytes as it is, read alone and as the second segment of a thread
// (replayed history): every input ends in turns or an error, never a crash, a hang or
// unbounded memory, and the same answer whether the lines are read one at a time or in
// batches on the pool. The same bytes are tried as a code-mode script against the
// direct-call pattern.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/codex/tool_stats.hpp"
#include "agents/codex/turns.hpp"
#include "support.hpp"

namespace {

// What a read answered, in brief: every call's identity, model, line, tools and counts.
std::string brief(const std::expected<usage::types::HistoryStatistics, std::string>& read) {
    if (!read) return "error " + read.error();
    std::string out = std::to_string(read->duration_ms.value_or(0));
    for (const auto& turn : read->turns) {
        out += "|" + turn.prompt + "@" + std::to_string(turn.timestamp_ms);
        for (const auto& call : turn.calls) {
            out += ";" + call.id.value_or("-") + "," + call.model + "," +
                   std::to_string(call.source_line ? call.source_line->line : 0) + "," +
                   std::to_string(call.usage.total) + "," + std::to_string(call.count);
            for (const auto& tool : call.tools) out += "," + tool;
            for (const auto& command : call.shell_commands) out += "," + command;
        }
    }
    for (const auto& mcp : read->mcp_calls) out += "|" + mcp.call_id + "," + mcp.origin;
    return out;
}

void read(const std::vector<std::filesystem::path>& paths) {
    agents::codex::detail::read_turns_line_by_line(true);
    const std::string one = brief(agents::codex::read_thread_stats(paths, false, std::nullopt));
    agents::codex::detail::read_turns_line_by_line(false);
    auto stats = agents::codex::read_thread_stats(paths, false, std::nullopt);
    if (brief(stats) != one) std::abort();
    if (stats) (void)agents::codex::sum_usage(stats->turns);
    (void)agents::codex::read_thread_stats(paths, false, std::string_view("root"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto plain = fuzz::write_file("codex/turns.jsonl", text);
    read({plain});
    read({plain, plain});

    std::string packed(ZSTD_compressBound(size), '\0');
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), data, size, 1);
    if (!ZSTD_isError(n)) {
        packed.resize(n);
        read({fuzz::write_file("codex/packed.jsonl.zst", packed)});
    }
    read({fuzz::write_file("codex/raw.jsonl.zst", text)});
    (void)agents::codex::mcp::legacy_direct_call().search(text);
    return 0;
}
