#pragma once

// Sub-agent transcripts of Claude Code sessions.
//
// A sub-agent's conversation lives beside its session, as
//   <root>/<project>/<session id>/subagents/agent-<agent id>.jsonl
// and a sub-agent's own sub-agents sit in that same "subagents" directory. The agents of a
// workflow the session ran (its "Workflow" call's result names the run) sit one run
// directory deeper, as
//   <root>/<project>/<session id>/subagents/workflows/<run id>/agent-<agent id>.jsonl
// and are linked to that call's result, each by its agent identity, and checked alike.
// Claude Code 2.0.x kept it in the project directory itself, beside its
// session file, as
//   <root>/<project>/agent-<agent id>.jsonl
// A child is handed out only when the parent's transcript links it (a tool
// result carries the agent identity) and the file on disk proves to be that
// agent's transcript of that session: no link on its path, and a first
// conversational record naming the session and the agent as a sidechain.
//
// A file beside its session that proves so is the session's sub-agent, not a
// session of its own: the listings leave it out (children_beside) while the
// statistics count it once, with its session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/source.hpp"
#include "types/transcript.hpp"

namespace agents::claude {

inline constexpr std::string_view kChildNotLinked =
    "No linked Claude Code child transcript for this parent";
inline constexpr std::string_view kChildNotVerified =
    "No verified Claude Code child transcript for this parent";
inline constexpr std::string_view kChildPathInvalid = "Invalid Claude Code child history path";

// Reads the sub-agent `agent_id` of the session at `parent_path` through
// `source` (whose read_session reads both the parent and the child). The
// transcript's path is the child's path under the canonical history root; it
// carries no digest.
Result<types::SessionTranscript> read_child_session(const SessionSource& source,
                                                    std::string_view parent_path,
                                                    std::string_view agent_id);

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool is_agent_identity(std::string_view id);

// The agent identity in a transcript's file name "agent-<id>.jsonl", or nothing.
std::optional<std::string_view> agent_of_file_name(std::string_view name);

// The run directories <subagents>/workflows/<run id> of a session's "subagents" directory
// `subagents`, in listing order: each a real directory, as "workflows" is (no link is
// followed), named as a run (an agent identity's form). None when there are none.
std::vector<std::filesystem::path> workflow_run_dirs(const std::filesystem::path& subagents);

// The agents of the workflow run `run_id` of the session whose file (or whose sub-agent's
// file) is `session_path`, by their transcripts' names, in byte order; at most
// json::kMaxParts of them. None when the run's directory is missing, reached through a
// link, or `run_id` has not a run's form.
std::vector<std::string> workflow_run_agents(std::string_view session_path,
                                             std::string_view run_id);

// One ".jsonl" entry of a project directory (not a link), with its link-level metadata.
struct ListedFile {
    std::string_view name;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
};

// Which of the entries of the project directory `dir` are sub-agent transcripts kept
// beside their session: named "agent-<agent id>.jsonl", opening with a sidechain record of
// that agent that names a session whose own file is among `files` and is no such
// transcript itself. A file whose session is gone stays a session of its own, so that
// nothing becomes unreachable. The answers are cached by the files' metadata.
std::vector<bool> children_beside(const std::filesystem::path& dir,
                                  std::span<const ListedFile> files);

// The session that the entry `file` of `dir` is a sub-agent transcript of, read from its
// first conversational record as children_beside reads it; nothing when the file is no
// such transcript (by its name, its record or its kind).
std::optional<std::string> beside_session_of(const std::filesystem::path& dir,
                                             const ListedFile& file);

// For tests and fuzz targets, whose files change faster than their metadata tells.
void clear_beside_cache();

}  // namespace agents::claude
