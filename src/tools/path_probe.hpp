#pragma once

// One-call questions about a path that the skill and MCP writers ask before they act. Each
// is a single stat or lstat, so an answer says how the path stood at that moment only; the
// writers that act on it re-check under their own descriptors.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "util/text.hpp"

namespace tools {

// The path as UTF-8 for messages and records; bytes that are not UTF-8 read as U+FFFD.
inline std::string path_text(const std::filesystem::path& p) {
    return util::utf8_lossy(p.native());
}

// Something is there, a link counting as itself.
inline bool exists_nofollow(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Something is there once links are followed: a dangling link counts as nothing.
inline bool exists_following(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

inline bool is_link(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline bool is_dir_following(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tools
