#include "review_material/file_stamp.hpp"

#include <sys/stat.h>

namespace review_references {

FileStamp file_stamp(std::string_view path) {
    FileStamp out;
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

FileStamps file_stamps(const std::vector<std::string>& paths) {
    FileStamps out;
    out.reserve(paths.size());
    for (const std::string& path : paths) out.emplace_back(path, file_stamp(path));
    return out;
}

}  // namespace review_references
