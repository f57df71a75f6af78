#include "agents/codex/usage.hpp"

namespace agents::codex::usage {

std::optional<std::string_view> parent_thread(const Json& payload) {
    auto forked = text_member(payload, "forked_from_id");
    if (forked && forked->empty()) forked.reset();
    auto spawned = text_at(payload, {"source", "subagent", "thread_spawn", "parent_thread_id"});
    if (spawned && spawned->empty()) spawned.reset();
    if (forked && spawned) return *forked == *spawned ? forked : std::nullopt;
    return forked ? forked : spawned;
}

}  // namespace agents::codex::usage
