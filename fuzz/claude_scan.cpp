// The metadata scan of a Claude Code session file (title, working
// directory, first time, message count) and its latest-title probe, and the
// listing of its directory with the same text beside it as a sub-agent's
// transcript (agent-a1.jsonl, which the listing leaves out when it proves to
// be a sub-agent of the session s).

#include "agents/claude/scan.hpp"
#include "agents/claude/subagents.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_file("scan/s.jsonl", fuzz::as_text(data, size));
    fuzz::write_file("scan/agent-a1.jsonl", fuzz::as_text(data, size));
    // A cached row would hide the file's new content.
    agents::claude::clear_scan_cache();
    agents::claude::clear_beside_cache();
    (void)agents::claude::scan(path);
    (void)agents::claude::metadata_fingerprint(path);
    (void)agents::claude::list_sessions_in(fuzz::scratch(), "scan", 0, 10);
    return 0;
}
