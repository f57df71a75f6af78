#pragma once

// A child thread that a Codex thread spawned, read on its own: the parent named as the UI
// has it (a rollout path or a "codex://" identity), the child only when it is a verified,
// readable child of that parent, and without the parent's spawn calls that the child's
// rollout copied in before its own first turn.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex::reader {

// The transcript of child `child_id` of the session `parent_path`.
std::expected<types::SessionTranscript, std::string> read_child_in(
    const std::filesystem::path& home, std::string_view parent_path, std::string_view child_id);

// The call id of a "spawn_agent" call record, or nothing.
std::optional<std::string> raw_spawn_id(const Json& record);

// The parent thread id a parent path names.
std::expected<std::string, std::string> requested_id_for_path(const std::filesystem::path& home,
                                                              std::string_view parent_path);

// Line numbers (as the transcript reader numbers them) of the spawn calls and their outputs
// that the child's rollout copied from the parent before its own first turn.
std::set<std::uint64_t> copied_parent_spawn_lines(const std::filesystem::path& home,
                                                  std::string_view parent_path,
                                                  std::string_view child_path);

}  // namespace agents::codex::reader
