// The sub-agent link check: a parent session and a sub-agent transcript
// (the input split at its first NUL byte) laid out as Claude Code keeps
// them, in a "subagents" directory, in the run "wf_1" of its workflows for
// an input of a length of 2 modulo 4, or, for an input of odd length, beside
// the session as Claude Code 2.0.x kept them; the child asked for through
// the parent, and the project listed, counted and its session's companions
// found with the child beside it or not.

#include <cstring>
#include <filesystem>

#include "agents/claude/layout.hpp"
#include "agents/claude/scan.hpp"
#include "agents/claude/stats_discovery.hpp"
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
    const std::filesystem::path nested = "claude/projects/-p/s/subagents/agent-abc123.jsonl";
    const std::filesystem::path flat = "claude/projects/-p/agent-abc123.jsonl";
    const std::filesystem::path run =
        "claude/projects/-p/s/subagents/workflows/wf_1/agent-abc123.jsonl";
    const std::filesystem::path& place = size % 2 == 1 ? flat : size % 4 == 2 ? run : nested;
    fuzz::write_file(place, child);
    for (const std::filesystem::path* other : {&nested, &flat, &run}) {
        std::error_code ec;
        if (*other != place) std::filesystem::remove(fuzz::scratch() / *other, ec);
    }
    // Cached rows would hide the files' new content.
    agents::claude::clear_scan_cache();
    agents::claude::clear_beside_cache();
    static const auto source = std::move(*agents::source("claude"));
    (void)agents::claude::read_child_session(*source, parent_path.string(), "abc123");
    const auto root = fuzz::scratch() / "claude" / "projects";
    (void)agents::claude::list_sessions_in(root, "-p", 0, 10);
    (void)agents::claude::list_projects_in(root);
    (void)agents::claude::discover_session_companions(parent_path.string());
    return 0;
}
