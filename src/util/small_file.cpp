/*
 * Two bounded read loops over read_some: one opens a path itself and reports failures as text, the
 * other works on the caller's open descriptor and reports errno.
 */
#include "util/small_file.hpp"

#include <algorithm>
#include <cerrno>

#include "util/io.hpp"

namespace util {

std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
    // Cleared first, because a zero errno after a failed open selects the fixed text below; a
    // stale value would be reported instead.
    errno = 0;
    const UniqueFd fd = open_regular(path.native());
    if (!fd) {
        return std::unexpected(errno != 0 ? os_error_text(errno)
                                          : std::string("not a regular file"));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read_some(fd.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            return std::unexpected(std::string("file too large"));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, int> read_bounded(int fd, std::size_t limit, std::size_t size_hint) {
    // The spare byte lets the end be seen without growing: with a hint and a file of 10, the
    // 11-byte buffer takes 10, then a read returns 0.
    std::string bytes(std::min(size_hint, limit) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > limit) break;
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = read_some(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace util
