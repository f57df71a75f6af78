/*
 * Appends timestamped event codes to a log file of limited size, with one older file kept beside
 * it. desktop_event builds the line and holds the lock while append_line opens, rotates if needed
 * and writes. If that fails, the code goes to stderr.
 */
#include "review_runtime/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "util/time.hpp"

namespace review_runtime {

namespace {

// One lock spans the size check, the rename and the write, so threads of this process cannot
// rotate at the same time.
std::mutex& desktop_log_gate() {
    static std::mutex gate;
    return gate;
}

std::string timestamp_now() {
    using namespace std::chrono;
    // Split into seconds and a remainder: 1700000000123 ms becomes 1700000000 and 123.
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return util::format_iso8601_utc(now / 1000, static_cast<std::uint32_t>(now % 1000));
}

bool append_line(const std::filesystem::path& log, const std::filesystem::path& rotated,
                 std::string_view line) {
    auto file = open_desktop_log(log);
    if (!file) return false;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return false;
    // Rotates before a line that would pass the limit: with a limit of 100, a size of 95 and a
    // line of 10, the line starts a new file.
    if (static_cast<std::uint64_t>(st.st_size) + line.size() > desktop_log_limit) {
        *file = util::UniqueFd();
        if (::rename(log.c_str(), rotated.c_str()) != 0) return false;
        file = open_desktop_log(log);
        if (!file) return false;
    }
    return util::write_all(file->get(), line) == 0;
}

}  // namespace

std::expected<util::UniqueFd, std::string> open_desktop_log(const std::filesystem::path& path) {
    util::UniqueFd fd =
        util::open_fd(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) return std::unexpected(util::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("invalid diagnostic file"));
    // The mode given to open applies only to a file it creates, so an existing file is set to 0600
    // here.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(util::os_error_text(errno));
    return fd;
}

void desktop_event(const std::filesystem::path& evidence_dir, std::string_view code) {
    std::lock_guard gate(desktop_log_gate());
    std::string line = timestamp_now();
    line += ' ';
    line += code;
    line += '\n';
    if (!append_line(evidence_dir / desktop_log_name, evidence_dir / desktop_log_rotated_name,
                     line)) {
        std::string fallback(code);
        fallback += '\n';
        std::fwrite(fallback.data(), 1, fallback.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace review_runtime
