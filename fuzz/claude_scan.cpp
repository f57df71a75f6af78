// The metadata scan of a Claude Code session file (title, working
// directory, first time, message count) and its latest-title probe.

#include "agents/claude/scan.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_file("scan/s.jsonl", fuzz::as_text(data, size));
    // A cached row would hide the file's new content.
    agents::claude::clear_scan_cache();
    (void)agents::claude::scan(path);
    (void)agents::claude::metadata_fingerprint(path);
    return 0;
}
