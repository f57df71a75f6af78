#pragma once

// Token usage of Codex threads. So far: the thread a thread was forked or spawned from.

#include <optional>
#include <string_view>

#include "agents/codex/format.hpp"

namespace agents::codex::usage {

// The parent of a thread, from its "session_meta" payload: "forked_from_id" and
// "/source/subagent/thread_spawn/parent_thread_id" (each only when a non-empty text); two
// different parents give none. A view into the payload.
std::optional<std::string_view> parent_thread(const Json& payload);

}  // namespace agents::codex::usage
