// One output line of each agent's command-line program in its streaming JSON mode, read
// as the chat would read it; and, as a session file, the Claude context-usage scan.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/claude/chat.hpp"
#include "agents/codex/chat.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    (void)agents::claude::parse_chat_line(text);
    (void)agents::codex::parse_chat_line(text);
    const auto path = fuzz::write_file("claude/projects/p/chat.jsonl", text);
    (void)agents::claude::context_usage(path.string());
    return 0;
}
