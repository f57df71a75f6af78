#pragma once

// Markdown command and skill files as every agent's chat lists them: the frontmatter at
// the head of a file, a file's description, the names shown for a skill, and the skill
// directories below a folder ("{name}/SKILL.md"). Claude Code and Codex keep their skills
// in the same shape in different places.
//
// Nothing here fails: a directory or file that cannot be read contributes nothing (or no
// description). Files over 4 MiB or not UTF-8 are not read.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/slash_command.hpp"

namespace agents::skill_files {

using Frontmatter = std::map<std::string, std::string, std::less<>>;

// Appends each sub-directory of `dir` that holds a regular "SKILL.md" as a skill, named by
// the frontmatter's "name" or else the directory's name, prefixed "{plugin}:" for a
// plugin. A name already in `seen` is skipped; a new one is added to it.
void scan_skills_dir(const std::filesystem::path& dir, std::string_view source,
                     const std::optional<std::string>& group,
                     const std::optional<std::string>& plugin,
                     std::vector<types::SlashCommand>& out, std::set<std::string>& seen);

// The frontmatter block at the start of a markdown text: "key: value" lines between a
// "---" line and the next "---" line; "|" and ">" values fold their indented lines into
// one; quotes around other values are dropped. A later key replaces an earlier one.
Frontmatter parse_frontmatter(std::string_view text);
// Empty when the file cannot be read as UTF-8 text or has no frontmatter.
Frontmatter read_frontmatter(const std::filesystem::path& file);

// The frontmatter "description", else the first body line that is neither blank nor a
// heading; cut by cap_desc.
std::optional<std::string> md_description(const std::filesystem::path& file);

// Trimmed, and cut to 200 characters followed by "…" when longer.
std::string cap_desc(std::string_view text);

// "code-review_tool x" -> "Code Review Tool X".
std::string prettify_name(std::string_view text);

// The last component of a path (ill-formed UTF-8 replaced); absent when there is none.
std::optional<std::string> project_basename(std::string_view path);

// One entry of a directory.
struct DirEntry {
    std::string name;
    std::filesystem::path path;
};

// The entries of a directory in name order (so that which of two equal names wins does not
// depend on the file system's order); nothing when it cannot be listed.
std::vector<DirEntry> list_dir(const std::filesystem::path& dir);

// stat(2), links followed.
std::optional<struct stat> stat_followed(const std::filesystem::path& path);

}  // namespace agents::skill_files
