#pragma once

// What a file looked like on disk, for the review caches that keep what was read from a
// session across calls: a write changes the size or the modification time (to the
// nanosecond), a replaced file changes the inode. A cache keeps a result only when the
// stamps taken before and after the read agree, so a write during the read is never kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace review_references {

struct FileStamp {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of a path (following links); absent when it cannot be stat'ed.
FileStamp file_stamp(std::string_view path);

// The stamps of several files, in order.
using FileStamps = std::vector<std::pair<std::string, FileStamp>>;
FileStamps file_stamps(const std::vector<std::string>& paths);

// Whether every file is present and was last changed a while before now. A file system keeps
// its times in coarse ticks, so a file changed in the tick of the stamp could change again
// without a new stamp; a result read from files changed that recently is not kept.
bool settled(const FileStamps& files);

}  // namespace review_references
