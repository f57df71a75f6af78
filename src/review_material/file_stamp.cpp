/*
 * Takes stat stamps of files and judges by the system clock whether their last changes lie far
 * enough back.
 */
#include "review_material/file_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace review_references {

FileStamp file_stamp(std::string_view path) {
    FileStamp out;
    // c_str() would end at the embedded null and stat a different, shorter path, so such a path
    // counts as absent.
    if (path.find('\0') != std::string_view::npos) return out;
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return out;
    out.present = true;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_sec = st.st_mtim.tv_sec;
    out.mtime_nsec = st.st_mtim.tv_nsec;
    out.ctime_sec = st.st_ctim.tv_sec;
    out.ctime_nsec = st.st_ctim.tv_nsec;
    return out;
}

namespace {

// Well beyond a file system's tick.
constexpr std::int64_t kSettleSeconds = 1;

}  // namespace

FileStamps file_stamps(const std::vector<std::string>& paths) {
    FileStamps out;
    out.reserve(paths.size());
    for (const std::string& path : paths) out.emplace_back(path, file_stamp(path));
    return out;
}

bool settled(const FileStamps& files) {
    timespec now{};
    // File times are wall-clock times, hence the realtime clock. If it cannot be read, nothing
    // counts as settled.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const auto before = [&](std::int64_t sec, std::int64_t nsec) {
        // With now at 100.5 s, a change at 99.4 s passes and one at 99.5 s does not.
        const std::int64_t limit = now.tv_sec - kSettleSeconds;
        return sec < limit || (sec == limit && nsec < now.tv_nsec);
    };
    // An empty list is settled.
    return std::all_of(files.begin(), files.end(), [&](const auto& f) {
        const FileStamp& s = f.second;
        return s.present && before(s.mtime_sec, s.mtime_nsec) && before(s.ctime_sec, s.ctime_nsec);
    });
}

}  // namespace review_references
