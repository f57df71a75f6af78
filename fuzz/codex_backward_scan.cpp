// A rollout read backwards in tiny windows: every line is offered once, whole, and the scan
// ends; the line test of the last prompt runs on each.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "agents/codex/user_text.hpp"
#include "util/backward_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("codex-scan", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    const std::size_t window = size > 0 ? (data[0] % 16) + 1 : 1;
    (void)util::scan_lines_backwards(
        fd, [](std::string_view line) { return agents::codex::last_user_text_line(line); }, window);
    ::close(fd);
    return 0;
}
