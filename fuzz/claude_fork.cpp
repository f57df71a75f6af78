// A Claude Code session file copied into a fork: every line re-identified or kept as it
// is.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/claude/manage.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    (void)agents::claude::fork_jsonl(text, "00000000-0000-4000-8000-000000000000", text);
    return 0;
}
