// Compressed rollout bytes through the zstd byte source and the line reader: any input
// ends in lines, a clean end or an error, never a crash, a hang or unbounded memory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "util/line_reader.hpp"
#include "util/zstd_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("codex-zstd", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    // Small bounds keep a decompression bomb cheap here, and a low threshold lets a stream
    // of a few kilobytes be counted through as a large one is.
    const util::ZstdSource::Limits limits{
        .bytes = std::uint64_t{64} << 20, .lines = std::uint64_t{1} << 20, .count_after = 4096};
    if (auto source = util::ZstdSource::open(fd, limits)) {
        util::LineReader reader(**source, 0, 1 << 20);
        std::size_t total = 0;
        while (auto line = reader.next()) total += line->size();
        (void)total;
    }
    ::close(fd);
    return 0;
}
