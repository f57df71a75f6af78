#include "history/append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "history/sandbox.hpp"
#include "util/fail_point.hpp"
#include "util/io.hpp"

namespace history {

std::expected<Appended, std::string> append_lines(const std::filesystem::path& approved,
                                                  std::string_view lines) {
    const auto open_failed = [](int err) {
        return std::unexpected("Failed to open session file: " + util::os_error_text(err));
    };
    auto fd = open_approved_with(approved, O_RDWR | O_APPEND);
    if (!fd) return open_failed(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return open_failed(errno);

    Appended out;
    out.offset = static_cast<std::uint64_t>(st.st_size);
    if (st.st_size > 0) {
        char last = '\n';
        // A last byte that cannot be read counts as a line feed.
        if (util::pread_some(fd->get(), &last, 1, out.offset - 1) == 1 && last != '\n') {
            out.bytes.push_back('\n');
        }
    }
    out.bytes.append(lines);
    out.bytes.push_back('\n');

    // With O_APPEND each write lands at the end of the file as it is then, which another
    // writer (the agent) may have moved since the size above was taken. Where this call's
    // bytes went is read back after each write, so a failure cuts off only them.
    const bool injected = util::test_seam::fail_at("append");
    // Half the bytes, then a failure: what a full disk does to a write.
    const std::size_t want = injected ? out.bytes.size() / 2 : out.bytes.size();
    std::size_t done = 0;
    std::optional<std::uint64_t> first;  // where the first piece went
    std::uint64_t end = 0;               // where the last piece ended
    bool contiguous = true;
    bool known = true;  // every piece's place was read back
    int err = 0;
    while (done < want) {
        const ssize_t n = ::write(fd->get(), out.bytes.data() + done, want - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
        const off_t after = ::lseek(fd->get(), 0, SEEK_CUR);
        if (after < n) {
            known = false;
            continue;
        }
        const auto start = static_cast<std::uint64_t>(after - n);
        if (first && start != end) contiguous = false;
        if (!first) first = start;
        end = static_cast<std::uint64_t>(after);
    }
    if (err == 0 && injected) err = ENOSPC;
    if (err != 0) {
        // Nothing of a failed append stays behind, while it is still the file's end;
        // bytes another writer put behind or between its pieces are never cut.
        struct stat now {};
        if (first && known && contiguous && ::fstat(fd->get(), &now) == 0 &&
            static_cast<std::uint64_t>(now.st_size) == end) {
            (void)::ftruncate(fd->get(), static_cast<off_t>(*first));
        }
        return std::unexpected("Failed to write rename entry: " + util::os_error_text(err));
    }
    if (first && known) out.offset = *first;
    return out;
}

bool undo_append(const std::filesystem::path& approved, const Appended& appended) {
    auto fd = open_approved_with(approved, O_RDWR);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return false;
    if (static_cast<std::uint64_t>(st.st_size) != appended.offset + appended.bytes.size()) {
        return false;
    }
    std::string tail(appended.bytes.size(), '\0');
    if (util::pread_full(fd->get(), tail.data(), tail.size(), appended.offset) !=
            static_cast<ssize_t>(tail.size()) ||
        tail != appended.bytes) {
        return false;
    }
    return ::ftruncate(fd->get(), static_cast<off_t>(appended.offset)) == 0;
}

}  // namespace history
