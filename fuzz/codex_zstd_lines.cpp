// Compressed rollout bytes through the zstd byte source and the line reader: any input
// ends in lines, a clean end or an error, never a crash, a hang or unbounded memory. A
// stream resumed at the last place the whole stream passed hands out exactly the lines the
// whole stream handed out after it.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/line_reader.hpp"
#include "util/zstd_source.hpp"

namespace {

// Small bounds keep a decompression bomb cheap here, and a low threshold lets a stream of a
// few kilobytes be counted through as a large one is.
constexpr util::ZstdSource::Limits kLimits{
    .bytes = std::uint64_t{64} << 20, .lines = std::uint64_t{1} << 20, .count_after = 4096};
constexpr std::size_t kMaxLine = 1 << 20;
// What is kept of the lines to compare: enough for the small inputs that reach places.
constexpr std::size_t kKept = std::size_t{4} << 20;

struct Read {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    bool whole = true;  // every line kept
    bool failed = true;
    std::optional<util::ZstdSource::Place> place;
};

Read read(int fd, const std::optional<util::ZstdSource::Place>& at) {
    Read out;
    auto source =
        at ? util::ZstdSource::resume(fd, *at, kLimits) : util::ZstdSource::open(fd, kLimits);
    if (!source) return out;
    util::LineReader reader(**source, 0, kMaxLine);
    while (auto line = reader.next()) {
        out.bytes += line->size();
        if (out.bytes > kKept) out.whole = false;
        if (out.whole) out.lines.emplace_back(*line);
    }
    out.failed = reader.failed();
    out.place = (*source)->place();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("codex-zstd", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    const Read whole = read(fd, std::nullopt);
    if (!whole.failed && whole.whole && whole.place) {
        const Read tail = read(fd, whole.place);
        // The lines before the place, and the tail's, make the whole stream's lines. A line
        // over the bound is handed out empty by both.
        const auto before = static_cast<std::ptrdiff_t>(
            std::min<std::uint64_t>(whole.place->lines, whole.lines.size()));
        const std::vector<std::string> expected(whole.lines.begin() + before, whole.lines.end());
        if (tail.failed || tail.lines != expected || tail.place != whole.place) __builtin_trap();
    }
    ::close(fd);
    return 0;
}
