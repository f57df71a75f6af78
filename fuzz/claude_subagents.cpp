// The sub-agent link check: a parent session and a sub-agent transcript
// (the input split at its first NUL byte) laid out as Claude Code keeps
// them, and the child asked for through the parent.

#include <cstring>

#include "agents/claude/subagents.hpp"
#include "agents/source.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::size_t split = text.find('\0');
    const std::string_view parent = text.substr(0, split);
    const std::string_view child =
        split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    const auto parent_path = fuzz::write_file("claude/projects/-p/s.jsonl", parent);
    fuzz::write_file("claude/projects/-p/s/subagents/agent-abc123.jsonl", child);
    static const auto source = std::move(*agents::source("claude"));
    (void)agents::claude::read_child_session(*source, parent_path.string(), "abc123");
    return 0;
}
