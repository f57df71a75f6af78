#pragma once

// The Claude Code session files that the usage statistics read: every transcript of a
// project, the sub-agent transcripts beside its sessions included, and the sub-agent
// transcripts of one session. Unlike the session list nothing is paged, sorted or left
// out except what fails the history sandbox; results keep the directory listing's order.
//
// A session x.jsonl keeps its sub-agents' transcripts in x/subagents/*.jsonl, and those of
// its workflows' agents in x/subagents/workflows/<run id>/agent-<id>.jsonl; Claude Code 2.0.x
// kept them beside it, as agent-<id>.jsonl files naming the session x. Each file counts once:
// with the project's transcripts, and with its session's companions.

#include <string_view>
#include <vector>

#include "agents/source.hpp"
#include "types/listing.hpp"

namespace agents::claude {

// The transcripts of the project directory `project_key` under the history root and of
// the "subagents" directories of its session directories, each with its listing data.
// The only error is "Failed to read session directory: {}" when the project directory
// cannot be listed.
Result<std::vector<types::SessionMeta>> discover_stats_sessions(std::string_view project_key);

// The sub-agent transcripts of the session file at `session_path`, those of its "subagents"
// directory first, then its workflows' agents, then those beside it; problems only shorten
// the list.
std::vector<types::SessionMeta> discover_session_companions(std::string_view session_path);

}  // namespace agents::claude
