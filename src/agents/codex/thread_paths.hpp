#pragma once

// All rollout files of the thread a session path belongs to, in reading order, never a file
// outside the Codex home. The whole-thread reader, the watch targets, the child reader and
// the statistics start here.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents::codex {

inline constexpr std::string_view kRolloutOutsideRoot = "Codex rollout is outside the history root";

// Whether `path` is `root` or lies below it, compared component by component (both already
// canonical).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The existing rollout a path stands for (the plain twin first) when its canonical form lies
// inside `canonical_root`: the file as resolved, not canonicalised.
std::optional<std::filesystem::path> checked_rollout(const std::filesystem::path& canonical_root,
                                                     std::string_view path);

// The segment paths of the session's thread in sort_segments order, formed from `home` as
// passed. A valid "codex://" identity has none; a file whose thread cannot be told is listed
// alone; a file the state database links to a thread lists that thread's segments.
std::expected<std::vector<std::filesystem::path>, std::string> thread_rollout_paths(
    const std::filesystem::path& home, std::string_view path);

}  // namespace agents::codex
