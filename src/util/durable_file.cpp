/*
 * Replaces files by writing the new content to a temporary file, syncing it and renaming it over
 * the target, so that the target's name leads to the old content or the complete new one.
 * write_file_durably works on paths, picks a random temporary name and afterwards flushes the
 * directory. replace_file_at wraps its bytes in a producer for replace_file_at_streamed, which
 * works relative to an open parent directory, reports each finished step and names the step that
 * failed. Once the temporary file exists, a failure in either removes it.
 */
#include "util/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

#include "util/io.hpp"
#include "util/path_walk.hpp"

namespace util {

namespace {

std::string random_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    // 36 characters of text and the terminating NUL that uuid_unparse_lower writes.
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
    // Only the extension changes, so a/config.json gives a/config.<uuid>.tmp: the same directory,
    // which keeps the rename within one file system.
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
    // The umask may have removed bits from the mode given to open; fchmod is not subject to it.
    // The chain stops at the first failure, so nothing later runs on a broken file.
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
        failure = fmt::format("Cannot set the mode of {}: {}", temp.string(), errno_text(errno));
    } else if (const int err = write_all(fd, bytes)) {
        failure = fmt::format("Cannot write {}: {}", temp.string(), errno_text(err));
    } else if (::fsync(fd) != 0) {
        failure = fmt::format("Cannot flush {}: {}", temp.string(), errno_text(errno));
    }
    // The descriptor is closed on every path, but an earlier failure keeps its message.
    if (::close(fd) != 0 && failure.empty()) {
        failure = fmt::format("Cannot close {}: {}", temp.string(), errno_text(errno));
    }
    // Asked as late as possible, with the new content on disk and the target still untouched.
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

std::expected<void, ReplaceFailure> replace_file_at(std::string_view target, std::string_view bytes,
                                                    const ReplaceOptions& options) {
    return replace_file_at_streamed(
        target, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

std::expected<void, ReplaceFailure> replace_file_at_streamed(
    std::string_view target, const std::function<int(int fd)>& produce,
    const ReplaceOptions& options) {
    const auto done = [&](ReplaceStep step) {
        if (options.after_step) options.after_step(step);
    };
    auto parent = open_parent(target, options.make_parents);
    if (!parent) return std::unexpected(ReplaceFailure{ReplaceStep::make_dirs, parent.error(), {}});
    done(ReplaceStep::make_dirs);
    const int dir = parent->dir.get();
    const char* temp = options.temp_name.c_str();
    UniqueFd fd(::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Returns without unlinking: when O_EXCL finds the name taken, that file belongs to someone
    // else.
    if (!fd) return std::unexpected(ReplaceFailure{ReplaceStep::create, errno, {}});
    done(ReplaceStep::create);

    ReplaceFailure failure{ReplaceStep::inspect, 0, {}};
    bool failed = true;
    // `produce` returns 0 or an errno value and must leave the descriptor open for the steps
    // below. The comma expressions report a step as done just before the next one is tried; a
    // chmod that was not asked for is reported too.
    if (const int err = produce(fd.get())) {
        failure = {ReplaceStep::write, err, {}};
    } else if (done(ReplaceStep::write), options.mode && ::fchmod(fd.get(), *options.mode) != 0) {
        failure = {ReplaceStep::chmod, errno, {}};
    } else if (done(ReplaceStep::chmod), ::fsync(fd.get()) != 0) {
        failure = {ReplaceStep::sync, errno, {}};
    } else {
        done(ReplaceStep::sync);
        // Released first, so that UniqueFd does not close the same number again. EINTR is
        // tolerated because the data has already been synced.
        const int closed = ::close(fd.release());
        if (closed != 0 && errno != EINTR) {
            failure = {ReplaceStep::sync, errno, {}};
        } else if (auto ok = options.guard ? options.guard() : std::expected<void, std::string>();
                   !ok) {
            failure = {ReplaceStep::guard, 0, std::move(ok.error())};
        } else if (done(ReplaceStep::guard),
                   ::renameat(dir, temp, dir, parent->name.c_str()) != 0) {
            failure = {ReplaceStep::rename, errno, {}};
        } else {
            failed = false;
        }
    }
    if (failed) {
        ::unlinkat(dir, temp, 0);
        // Each branch that leaves `failed` set has filled in its own step; a guard's refusal
        // carries text and the error number 0.
        return std::unexpected(std::move(failure));
    }
    done(ReplaceStep::rename);
    return {};
}

}  // namespace util
