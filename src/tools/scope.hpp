#pragma once

// The guard every path from the page passes before a tool command reads, hashes or
// writes it. It keeps no list of roots: a workspace must be a project one of the session
// sources discovered, a skill path a store of the workspace's agents or a direct entry of
// one, and every path absolute, without "..", and free of symbolic links on the way.
// The bounded reads of all tool code live here too. Plain functions, no state.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::scope {

using Path = std::filesystem::path;

std::expected<void, std::string> path(const Path& p, bool allow_final_link);

// Absent or empty text: no workspace.
std::expected<std::optional<Path>, std::string> project(const std::optional<std::string>& cwd);

std::vector<Path> stores(const std::optional<Path>& project);
std::expected<void, std::string> store(const Path& p, const std::vector<Path>& stores);
std::expected<void, std::string> entry(const Path& p, const std::vector<Path>& stores,
                                       bool allow_final_link);
std::expected<void, std::string> name(std::string_view text);
std::expected<void, std::string> body(const Path& p, const std::vector<Path>& stores);
std::optional<Path> link_target(const Path& link, const std::vector<Path>& stores);

// No value: the file does not exist.
std::expected<std::optional<std::string>, std::string> read(const Path& p, std::size_t limit);

inline constexpr std::size_t config_limit = 16u * 1024 * 1024;
std::expected<std::optional<std::string>, std::string> read_config(const Path& p);

}  // namespace tools::scope
