#pragma once

// Where the agents' histories and our own data live. Nothing here caches: the environment
// is read on every call, so a changed variable counts from the next call on.
//
// Environment (an empty value counts as unset; a set value is used verbatim as a path):
//   FENNELWICK_TEST_HOME  replaces the home directory for every default location
//   CLAUDE_CONFIG_DIR     Claude Code's configuration directory (default ~/.claude)
//   CODEX_HOME            the Codex CLI's home (default ~/.codex)
//   FENNELWICK_DATA_DIR   our data directory (default: per-user configuration directory
//                         joined with "dev.fennelwick.desktop")

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace history {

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

}  // namespace history
