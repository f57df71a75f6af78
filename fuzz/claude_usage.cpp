// The token totals of a Claude Code session file (the usage scan).

#include "agents/claude/usage.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_file("usage/s.jsonl", fuzz::as_text(data, size));
    (void)agents::claude::usage_summary_of(path);
    return 0;
}
