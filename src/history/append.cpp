#include "history/append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

    int err = 0;
    if (util::test_seam::fail_at("append")) {
        // Half the bytes, then a failure: what a full disk does to a write.
        err =
            util::write_all(fd->get(), std::string_view(out.bytes).substr(0, out.bytes.size() / 2));
        if (err == 0) err = ENOSPC;
    } else {
        err = util::write_all(fd->get(), out.bytes);
    }
    if (err != 0) {
        // Nothing of a failed append stays behind.
        (void)::ftruncate(fd->get(), static_cast<off_t>(out.offset));
        return std::unexpected("Failed to write rename entry: " + util::os_error_text(err));
    }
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
