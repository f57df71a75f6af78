// The last genuine user prompt of a Claude Code session file, found by
// reading it backwards, and the line test of that scan on the whole input.

#include "agents/claude/usage.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto path = fuzz::write_file("last/s.jsonl", text);
    (void)agents::claude::last_prompt_of(path);
    (void)agents::claude::last_user_text(text);
    return 0;
}
