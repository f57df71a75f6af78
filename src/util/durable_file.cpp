#include "util/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

#include "util/io.hpp"

namespace util {

namespace {

std::string random_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Makes the rename itself durable. Some file systems refuse fsync on a directory; the
// file's contents are already on disk by then, so this step is best effort.
void flush_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path durable_temp_path(const std::filesystem::path& target) {
    std::filesystem::path temp = target;
    temp.replace_extension("." + random_uuid() + ".tmp");
    return temp;
}

std::expected<void, std::string> write_file_durably(const std::filesystem::path& target,
                                                    std::string_view bytes,
                                                    const DurableWriteOptions& options) {
    if (target.filename().empty()) {
        return std::unexpected(fmt::format("Cannot write {}: not a file path", target.string()));
    }
    const std::filesystem::path temp = durable_temp_path(target);

    // O_EXCL + O_NOFOLLOW: never reuse or write through anything already at that name.
    int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) {
        return std::unexpected(
            fmt::format("Cannot create temporary file {}: {}", temp.string(), errno_text(errno)));
    }

    std::string failure;
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
        failure = fmt::format("Cannot set the mode of {}: {}", temp.string(), errno_text(errno));
    } else if (const int err = write_all(fd, bytes)) {
        failure = fmt::format("Cannot write {}: {}", temp.string(), errno_text(err));
    } else if (::fsync(fd) != 0) {
        failure = fmt::format("Cannot flush {}: {}", temp.string(), errno_text(errno));
    }
    if (::close(fd) != 0 && failure.empty()) {
        failure = fmt::format("Cannot close {}: {}", temp.string(), errno_text(errno));
    }
    if (failure.empty() && options.proceed && !options.proceed()) {
        failure = fmt::format("Replacing {} was abandoned", target.string());
    }
    if (failure.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
        failure = fmt::format("Cannot replace {}: {}", target.string(), errno_text(errno));
    }
    if (!failure.empty()) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(failure));
    }

    std::filesystem::path dir = target.parent_path();
    flush_directory(dir.empty() ? std::filesystem::path(".") : dir);
    return {};
}

}  // namespace util
