#pragma once

// File descriptors and the system calls that read and write through them. A signal that
// interrupts a call (EINTR) is handled here once: every function below retries it, so no
// caller has to.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// An open file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; an invalid descriptor (errno set) on failure.
UniqueFd open_fd(const char* path, int flags, mode_t mode = 0);

// Opens a file for reading only if it is a regular file: a FIFO or a device planted where
// a file is expected neither blocks the open nor is read. A path holding a NUL byte fails.
// With LastLink::refuse, a link in the path's last place is refused too.
enum class LastLink { follow, refuse };
UniqueFd open_regular(std::string_view path, LastLink last = LastLink::follow);

// One read(2): the bytes read, 0 at the end of the file, -1 (errno set) on failure.
ssize_t read_some(int fd, void* buf, std::size_t size);

// One pread(2) at `offset`, as read_some.
ssize_t pread_some(int fd, void* buf, std::size_t size, std::uint64_t offset);

// Reads at `offset` until `size` bytes or the end of the file: the bytes read, -1 (errno
// set) on failure.
ssize_t pread_full(int fd, void* buf, std::size_t size, std::uint64_t offset);

// write(2) until every byte is written: 0, or the errno of the failure (EIO when the
// system wrote nothing without saying why).
int write_all(int fd, std::string_view bytes);

// renameat(2) that never replaces what is at the target (RENAME_NOREPLACE): 0, or the errno
// of the failure, EEXIST when something is there. A file system without the flag answers
// EINVAL or ENOSYS; each caller has its own way around that (a check first, a hard link).
int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

// The names in the directory open at `dir_fd` ("." and ".." left out), in the order the
// system lists them, at most `limit` of them; or the errno of the failure. The descriptor
// stays open and the caller's.
std::expected<std::vector<std::string>, int> entry_names(
    int dir_fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The system's description of an errno value ("No such file or directory").
std::string os_error_text(int err);

}  // namespace util
