#pragma once

// Opening files by walking from "/" one component at a time with openat and O_NOFOLLOW, so
// no symbolic link anywhere on the way (one swapped in after a check included) can
// redirect an open, a create or a rename. The writers of the agents' own files use these
// instead of plain paths.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "util/io.hpp"

namespace util {

// The directory that holds the last component of an absolute path, opened O_PATH, and that
// component's name. The error is an errno value: ENOENT when a directory on the way is
// missing (and `create` is false), ELOOP or ENOTDIR when a component is a link or no
// directory, EINVAL for a relative path or one with "..", "." only or a NUL byte.
struct ParentDir {
    UniqueFd dir;
    std::string name;
};
// With `create`, missing directories on the way are made with `mode` (before the umask).
std::expected<ParentDir, int> open_parent(std::string_view path, bool create = false,
                                          mode_t mode = 0777);

// A regular file opened for reading, never through a link, a FIFO or a device: the open
// does not block on a FIFO planted at the path, and anything but a regular file fails
// with EINVAL (a directory with EISDIR).
std::expected<UniqueFd, int> open_regular_at(int dir, const std::string& name);

// "No such file or directory (os error 2)": how the tool commands show a system error.
std::string io_error_text(int err);

}  // namespace util
