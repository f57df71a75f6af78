#pragma once

// The sandbox every path from the page passes before anything opens it: a session path
// must lie inside its agent's canonical history root (history/roots.hpp), and is then
// opened without following any link. Nothing here caches: the environment and the file
// system are read on every call.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/io.hpp"

namespace history {

// The sandbox of a session path named by the page (or found on disk). On success the
// result is the approved path: the canonical file (for Codex possibly its ".zst" or plain
// sibling), or, for a "codex://" thread identity, the identity text unchanged.
//
// Callers must open exactly the approved path, never resolve the text they were given a
// second time (a link swapped in between would redirect the read); `open_approved` does
// that without following any link. The path reported back to the page stays the text the
// page sent.
std::expected<std::filesystem::path, std::string> validate_history_path(std::string_view agent,
                                                                        std::string_view path);

// Checks a project key before a listing: for "claude" exactly one plain name whose
// directory lies inside the canonical history root; "codex" keys are working directories
// and are not checked. On success the result is the canonical project directory (empty for
// "codex"); open that, not the key joined again.
std::expected<std::filesystem::path, std::string> validate_project(std::string_view agent,
                                                                   std::string_view project);

// Opens an approved absolute path for reading, walking it from "/" one component at a time
// without following any symbolic link, and only if it ends in a regular file. A component
// that was replaced by a link after validation makes the open fail instead of redirecting
// it. The error is "Cannot read session: {}" with the system's description.
std::expected<util::UniqueFd, std::string> open_approved(const std::filesystem::path& approved);

// The same walk for the writers of the agents' files: `flags` are the open(2) flags of the
// last component (O_NOFOLLOW and O_CLOEXEC are added; O_CREAT is refused). Only a regular
// file is handed out. The error is the errno value, for the caller's own message.
std::expected<util::UniqueFd, int> open_approved_with(const std::filesystem::path& approved,
                                                      int flags);

// The directory an approved path names, walked the same way, as an O_PATH descriptor for
// openat(2), renameat(2) and friends. The error is the errno value.
std::expected<util::UniqueFd, int> open_approved_dir(const std::filesystem::path& approved);

}  // namespace history
