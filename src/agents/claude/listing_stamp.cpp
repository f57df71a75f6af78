#include "agents/claude/listing_stamp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/claude/layout.hpp"
#include "util/io.hpp"

namespace agents::claude {

namespace {

// Calls `each(name, d_type)` for every entry of the open directory `fd` but "." and ".."
// (the name is a view of a NUL-terminated text); false when the directory cannot be read
// to its end.
template <class Each>
bool for_each_entry(int fd, const Each& each) {
    const int own = ::dup(fd);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return false;
    }
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") each(name, e->d_type);
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

template <class T>
void append_raw(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The ".jsonl" entries of one project directory with their link-level metadata. A
// failure is printed too: the listing saw the same failure or an earlier state, and
// either way the next print tells whether it still holds.
std::string print_dir(int root_fd, const std::string& name) {
    std::string out;
    const util::UniqueFd fd(
        ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        out.push_back('\x01');
        append_raw(out, errno);
        return out;
    }
    const bool complete = for_each_entry(fd.get(), [&](std::string_view entry, unsigned char) {
        if (!entry.ends_with(".jsonl")) return;
        out.append(entry);
        out.push_back('\0');
        struct stat st {};
        if (::fstatat(fd.get(), entry.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            append_raw(out, std::array<std::uint64_t, 2>{~0ull, static_cast<std::uint64_t>(errno)});
            return;
        }
        append_raw(out, std::array<std::uint64_t, 8>{
                            static_cast<std::uint64_t>(st.st_mode),
                            static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                            static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                            static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                            static_cast<std::uint64_t>(st.st_ctim.tv_nsec),
                            static_cast<std::uint64_t>(st.st_dev),
                        });
    });
    if (!complete) out.push_back('\x02');
    return out;
}

}  // namespace

std::optional<ListingStamp> take_listing_stamp(const std::filesystem::path& root) {
    const util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    ListingStamp stamp;
    stamp.home = path_text(root);
    const bool complete = for_each_entry(fd.get(), [&](std::string_view name, unsigned char type) {
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd.get(), name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode)) type = DT_DIR;
                if (S_ISLNK(st.st_mode)) type = DT_LNK;
            }
        }
        stamp.projects.append(name);
        stamp.projects.push_back('\0');
        stamp.projects.push_back(static_cast<char>(type));
        if (type == DT_DIR) stamp.pages.emplace_back(std::string(name), std::string());
    });
    if (!complete) return std::nullopt;
    // Project directories are printed side by side: most of the time goes into the
    // metadata calls, which run in parallel well.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stamp.pages.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              stamp.pages[i].second = print_dir(fd.get(), stamp.pages[i].first);
                          }
                      });
    return stamp;
}

}  // namespace agents::claude
