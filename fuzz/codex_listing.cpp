// Bytes as a rollout file, its compressed twin's neighbour and the state and history
// databases of a Codex home: discovery, activity times, body scans and a page of the
// listing answer or fail with a message, never crash or hang; the body scan counts what
// parsing every line would. The same bytes written in three appends (plain, and as three
// zstd frames) are scanned after each one going on from the scan before, and count as a scan
// from the start.

#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agents/codex/activity.hpp"
#include "agents/codex/discovery.hpp"
#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/summaries.hpp"

namespace fs = std::filesystem;
using namespace agents::codex;

namespace {

const fs::path& home() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("fw-fuzz-codex-listing-" + std::to_string(::getpid()));
        fs::create_directories(d / "sessions" / "2025" / "03" / "01");
        fs::create_directories(d / "archived_sessions");
        return d;
    }();
    return dir;
}

void put(const fs::path& path, std::string_view bytes, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path, std::ios::binary | mode);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string frame(std::string_view text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// The bytes appended in three parts, each scan going on from the one before.
void grow(std::string_view bytes, bool compressed) {
    const fs::path path = home() / (compressed ? "grown-zst.jsonl.zst" : "grown-plain.jsonl");
    fs::remove(path);
    ScanEntry entry;
    const std::size_t cuts[] = {0, bytes.size() / 3, bytes.size() * 2 / 3, bytes.size()};
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        const std::string_view part = bytes.substr(cuts[i], cuts[i + 1] - cuts[i]);
        put(path, compressed ? frame(part) : std::string(part), std::ios::app);
        entry = scan_body_after(path, fs::file_size(path), entry.resume.get());
        if (entry.body != scan_body_uncached(path)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fs::path rollout = home() / "sessions" / "2025" / "03" / "01" / "a.jsonl";
    put(rollout, bytes);
    put(home() / "archived_sessions" / "b.jsonl", bytes);
    // Database files only for inputs that look like one; others keep the home plain.
    const bool database = bytes.starts_with("SQLite format 3");
    for (const char* name : {"state_1.sqlite", "thread_history_1.sqlite"}) {
        if (database) {
            put(home() / name, bytes);
        } else {
            fs::remove(home() / name);
        }
    }

    // The caches are keyed by path and stamp, which repeat between inputs: scan directly too.
    (void)scan_activity(rollout);
    // The quick count rules lines out from their bytes and reads short ones with a validating
    // parser: it must give exactly what parsing every named line gives.
    if (scan_body_uncached(rollout) != scan_body_parsing_every_line(rollout)) __builtin_trap();
    grow(bytes, false);
    grow(bytes, true);
    std::size_t start = 0;
    while (start <= bytes.size()) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        (void)conversation_line_timestamp(bytes.substr(start, end - start));
        start = end + 1;
    }

    forget_home_snapshots();
    if (auto found = discover_sessions_in(home(), true, true)) {
        const TitleIndex index;
        for (SessionCandidate& candidate : *found) {
            (void)summarize_candidate(std::move(candidate), index, nullptr);
        }
    }
    (void)session_page_in(home(), "/w", 0, 50, true, true);
    return 0;
}
