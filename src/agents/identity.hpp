#pragma once

#include <span>
#include <string_view>

#include "types/transcript.hpp"

namespace agents {

// Gives every message a `msgId` that survives re-reading the session and
// appends to it: "m" + SHA-256 (lowercase hex) of the JSON array
// [agent, session key, identity], where the identity is the message's own
// uuid when it has one, else what it offers of role, time and first block
// (no locator), its file line (plain or compressed copy alike), or its Codex
// history item. A repeated identity is told apart by hashing the first
// digest followed by the repeat count. Nothing else of the messages changes.
void identify_messages(std::string_view agent, std::string_view session_key,
                       std::span<types::Msg> messages);

}  // namespace agents
