#pragma once

// The search commands and the two per-row session commands of the session list: a
// session's token usage and the subtitle of its last prompt.

#include <atomic>
#include <cstdint>

#include "commands/table.hpp"

namespace commands::search {

// The search generation counter: the request identity of the one search allowed to run
// to completion. search_sessions stores its identity when its work starts; cancel_search
// adds 1.
std::atomic<std::uint64_t>& search_generation();

// The checks made before any search work: the agent's history root, the project key and
// the length of the query. A refused search leaves a running one alone.
Result search_sessions_check(const Args& args, const Context& ctx);
// The search itself, on the blocking pool.
Result search_sessions(const Args& args, const Context& ctx);
// Makes a running search give up; answers null at once.
Result cancel_search(const Args& args, const Context& ctx);

Result session_usage(const Args& args, const Context& ctx);
Result session_last_prompt(const Args& args, const Context& ctx);

}  // namespace commands::search
