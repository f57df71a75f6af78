/*
 * Resolves absolute paths through directory descriptors instead of handing the whole text to the
 * kernel. open_parent() checks the full path first, then walks to the directory holding the last
 * name. That descriptor and name are what open_regular_at() takes to open the file itself.
 * Failures come back as errno values, which io_error_text() turns into a message.
 */
#include "util/path_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/path_text.hpp"

namespace util {

std::expected<ParentDir, int> open_parent(std::string_view path, bool create, mode_t mode) {
    // The names go to system calls as C strings, which would end early at a NUL byte.
    if (!is_absolute_path(path) || path.find('\0') != std::string_view::npos)
        return std::unexpected(EINVAL);
    std::vector<std::string> names;
    for (const PathComponent& c : path_components(path)) {
        if (c.kind == ComponentKind::root) continue;
        if (c.kind != ComponentKind::normal) return std::unexpected(EINVAL);
        names.emplace_back(c.text);
    }
    if (names.empty()) return std::unexpected(EINVAL);

    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    // Stops before the last name, which is returned without being looked up, so it need not exist.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const char* name = names[i].c_str();
        UniqueFd next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && create) {
            // EEXIST means another process or thread made the entry first; the second open and the
            // checks below then decide whether it is usable.
            if (::mkdirat(dir.get(), name, mode) != 0 && errno != EEXIST)
                return std::unexpected(errno);
            next =
                UniqueFd(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        dir = std::move(next);
    }
    return ParentDir{std::move(dir), std::move(names.back())};
}

std::expected<UniqueFd, int> open_regular_at(int dir, const std::string& name) {
    UniqueFd file(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // O_NONBLOCK was only needed to keep the open from waiting; it is cleared here and the other
    // status flags are kept.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(errno);
    return file;
}

std::string io_error_text(int err) {
    return fmt::format("{} (os error {})", os_error_text(err), err);
}

}  // namespace util
