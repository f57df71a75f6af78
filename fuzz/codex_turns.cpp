// A rollout file through the statistics reader, stored plain, compressed with zstd, and
// taken as compressed bytes as it is, read alone and as the second segment of a thread
// (replayed history): every input ends in turns or an error, never a crash, a hang or
// unbounded memory. The same bytes are tried as a code-mode script against the
// direct-call pattern.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/codex/tool_stats.hpp"
#include "agents/codex/turns.hpp"
#include "support.hpp"

namespace {

void read(const std::vector<std::filesystem::path>& paths) {
    auto stats = agents::codex::read_thread_stats(paths, false, std::nullopt);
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
