// A rollout file through the whole transcript reader, stored plain, compressed with zstd,
// and taken as compressed bytes as it is: every input ends in a transcript or an error,
// never a crash, a hang or unbounded memory.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/codex/rollout_transcript.hpp"
#include "support.hpp"

namespace {

void read(const std::filesystem::path& path) {
    auto parsed = agents::codex::parse_rollout(path);
    if (parsed) parsed->flush_pending_images();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    read(fuzz::write_file("codex/rollout.jsonl", text));

    std::string packed(ZSTD_compressBound(size), '\0');
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), data, size, 1);
    if (!ZSTD_isError(n)) {
        packed.resize(n);
        read(fuzz::write_file("codex/packed.jsonl.zst", packed));
    }
    read(fuzz::write_file("codex/raw.jsonl.zst", text));
    return 0;
}
