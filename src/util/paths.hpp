#pragma once

// Where the agents' histories and our own data live, and the sandbox every path from the
// page passes before anything opens it. Nothing here caches: the environment and the file
// system are read on every call, so a changed variable counts from the next call on.
//
// Environment (an empty value counts as unset; a set value is used verbatim as a path):
//   FENNELWICK_TEST_HOME  replaces the home directory for every default location
//   CLAUDE_CONFIG_DIR     Claude Code's configuration directory (default ~/.claude)
//   CODEX_HOME            the Codex CLI's home (default ~/.codex)
//   FENNELWICK_DATA_DIR   our data directory (default: per-user configuration directory
//                         joined with "dev.fennelwick.desktop")

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/io.hpp"

namespace util {

// FENNELWICK_TEST_HOME when set, else the operating system's home directory. Without
// either the program cannot go on: it prints "无法定位用户主目录" and exits.
std::filesystem::path home_dir();

// The history root of an agent: "claude" -> $CLAUDE_CONFIG_DIR/projects (or
// ~/.claude/projects), "codex" -> $CODEX_HOME (or ~/.codex). Other agents fail with
// "R7 supports Codex and Claude Code history only".
std::expected<std::filesystem::path, std::string> source_root(std::string_view agent);

// FENNELWICK_DATA_DIR when set, else the per-user configuration directory
// ($XDG_CONFIG_HOME when absolute, else ~/.config) joined with "dev.fennelwick.desktop";
// without a configuration directory, the home directory's ".local/share" instead. Nothing
// is created.
std::filesystem::path app_data_dir();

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
std::expected<UniqueFd, std::string> open_approved(const std::filesystem::path& approved);

}  // namespace util
