// Bytes as the Codex title index and as the first line of a rollout: the index reader and
// the first-line facts answer entries or nothing, never crash. The first-line cache is
// bypassed (meta, not meta_cached) so that every input is read.

#include <cstddef>
#include <cstdint>

#include "agents/codex/segments.hpp"
#include "agents/codex/title_index.hpp"
#include "support.hpp"

using namespace agents::codex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto home = fuzz::scratch() / "codex";
    fuzz::write_file("codex/session_index.jsonl", text);
    (void)load_title_index_in(home);
    const auto rollout =
        fuzz::write_file("codex/sessions/rollout-2025-01-02T03-04-05-a.jsonl", text);
    if (auto m = meta(rollout)) {
        RolloutSegment segment{rollout, *m, 0, 0};
        (void)segment_start(segment);
    }
    return 0;
}
