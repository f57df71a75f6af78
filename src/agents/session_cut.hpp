#pragma once

// The message that ends a transcript cut short by engine::SessionBudget: an assistant's text
// of json::kCutMarker alone, the word every cut list of parts already ends with, so that the
// transcript says where it stops in the words it uses elsewhere.

#include <optional>
#include <string_view>

#include "agents/json_fields.hpp"
#include "transcript/msg_builders.hpp"
#include "types/transcript.hpp"

namespace agents {

// Its identity where the reader gives it none of its own: no message of an agent's file is
// named so.
inline constexpr std::string_view kCutMessageId = "session-cut";

inline types::Msg session_cut_message() {
    types::Msg msg = transcript::simple_msg("assistant", std::nullopt,
                                            transcript::text_block("text", json::kCutMarker));
    msg.msg_id = kCutMessageId;
    return msg;
}

}  // namespace agents
