/*
 * Wraps POSIX file calls so that an open, read or write interrupted by a signal is repeated here
 * rather than by callers. The read functions answer -1 and leave the cause in errno, while
 * write_all and rename_noreplace_at return the errno itself, 0 meaning success.
 */
#include "util/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd open_fd(const char* path, int flags, mode_t mode) {
    while (true) {
        const int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
    }
}

UniqueFd open_regular(std::string_view path, LastLink last) {
    // c_str() would end at an embedded NUL and name a different file, so such a path is refused.
    if (path.find('\0') != std::string_view::npos) return {};
    const std::string text(path);
    // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared again once the file is
    // known to be a regular one.
    UniqueFd fd = open_fd(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY |
                                            (last == LastLink::refuse ? O_NOFOLLOW : 0));
    if (!fd) return {};
    struct stat st {};
    // Checked on the open descriptor, so the answer concerns the very file that will be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
    return fd;
}

ssize_t read_some(int fd, void* buf, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t pread_some(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    while (true) {
        const ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Repeats short reads: if 4 of 10 bytes arrive from offset 100, the next call asks for 6 at offset
// 104. A result below `size` means the file ended; an error gives -1 even after some bytes
// arrived.
ssize_t pread_full(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread_some(fd, out + done, size - done, offset + done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing yet reports no error would otherwise repeat forever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::string os_error_text(int err) {
    return std::system_category().message(err);
}

// The duplicate shares its read position with `dir_fd`, so the stream is rewound before reading;
// otherwise a second listing would start where the first stopped. Reaching `limit` ends the
// listing without an error.
std::expected<std::vector<std::string>, int> entry_names(int dir_fd, std::size_t limit) {
    // The listing reads through a descriptor of its own, which closedir closes.
    const int listing = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return std::unexpected(errno);
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        const int err = errno;
        ::close(listing);
        return std::unexpected(err);
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    while (names.size() < limit) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return std::unexpected(err);
            return names;
        }
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

}  // namespace util
