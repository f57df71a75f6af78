#pragma once

// The slash commands and skills a chat with Claude Code offers in a workspace: markdown
// command files below "commands" directories (nesting gives "a:b" names) and skill
// directories holding a "SKILL.md", found in the workspace, in the user's home and in the
// installed plugins, named and described by the files' frontmatter (agents/skill_files).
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

}  // namespace agents::claude
