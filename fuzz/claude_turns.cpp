// The turns and calls of a Claude Code session file (the statistics reader).

#include "agents/claude/turns.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_file("turns/s.jsonl", fuzz::as_text(data, size));
    (void)agents::claude::read_turns_with_duration(path);
    return 0;
}
