#pragma once

// The search commands and the two per-row session commands of the session list: a
// session's token usage and the subtitle of its last prompt.

#include <atomic>
#include <cstdint>
#include <span>

#include "commands/command.hpp"

namespace sessions::search {

// The search generation counter: the request identity of the one search allowed to run
// to completion. search_sessions stores its identity when its work starts; cancel_search
// adds 1.
std::atomic<std::uint64_t>& search_generation();

// session_usage, session_last_prompt, search_sessions, cancel_search.
std::span<const commands::CommandSpec> command_rows();

}  // namespace sessions::search
