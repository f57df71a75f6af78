#pragma once

// Sub-agent transcripts of Claude Code sessions.
//
// A sub-agent's conversation lives beside its session, as
//   <root>/<project>/<session id>/subagents/agent-<agent id>.jsonl
// and a sub-agent's own sub-agents sit in that same "subagents" directory.
// A child is handed out only when the parent's transcript links it (a tool
// result carries the agent identity) and the file on disk proves to be that
// agent's transcript of that session: no link on its path, and a first
// conversational record naming the session and the agent as a sidechain.

#include <string_view>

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

}  // namespace agents::claude
