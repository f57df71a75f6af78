#pragma once

// The slash commands and skills a chat with Claude Code offers in a workspace: markdown
// command files below "commands" directories (nesting gives "a:b" names) and skill
// directories holding a "SKILL.md", found in the workspace, in the user's home and in the
// installed plugins, named and described by the files' frontmatter. The Codex source lists
// its skills with scan_skills_dir and project_basename too.
//
// Nothing here fails: a directory or file that cannot be read contributes nothing (or no
// description). Directory links are followed, but each directory is scanned once per
// scan, so a link cycle ends.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/slash_command.hpp"

namespace agents::claude {

using Frontmatter = std::map<std::string, std::string, std::less<>>;

// The slash commands and skills of a workspace, sorted: commands before skills; project,
// then user, then plugin entries; entries without a group first, then by group; then by
// the lower-cased label.
std::vector<types::SlashCommand> chat_slash_commands(std::string_view workspace);

// Appends the "*.md" files below `dir` (nested to any depth) as commands named by their
// path relative to `root` ("git/commit.md" -> "git:commit"), prefixed "{plugin}:" for a
// plugin. A name already in `seen` is skipped; a new one is added to it.
void scan_commands_dir(const std::filesystem::path& dir, const std::filesystem::path& root,
                       std::string_view source, const std::optional<std::string>& group,
                       const std::optional<std::string>& plugin,
                       std::vector<types::SlashCommand>& out, std::set<std::string>& seen);

// Appends each sub-directory of `dir` that holds a regular "SKILL.md" as a skill, named by
// the frontmatter's "name" or else the directory's name.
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

}  // namespace agents::claude
