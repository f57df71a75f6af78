#pragma once

// Where Claude Code keeps its history and how its project directories are
// named: one directory per working directory under "projects", each holding
// "<session>.jsonl" files; "--claude-worktrees-" in a name marks a worktree
// of the project named before it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "types/listing.hpp"

namespace agents::claude {

// The Claude Code history root: history::source_root("claude").
std::filesystem::path projects_dir();

// The project directory name of a working directory: leading "/" removed,
// "/", ":" and "\" mapped to "-", and "-" put in front unless it is a
// drive-letter path (/Users/ann/proj -> -Users-ann-proj, C:\work\x -> C--work-x).
std::string encode_project_path(std::string_view path);

// The projects under `root`, newest session first (stable for equal times).
// A missing root lists nothing; another failure to list it is
// "Failed to read project directory: {}".
std::expected<std::vector<types::ProjectInfo>, std::string> list_projects_in(
    const std::filesystem::path& root);

// The text of a path (ill-formed UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

namespace detail {
// The display path of a project: the nearest of `candidate` and its
// ancestors whose encoding is `dir_name`, else `candidate` itself.
std::string resolve_display_path(const std::string& candidate, std::string_view dir_name);
}  // namespace detail

}  // namespace agents::claude
