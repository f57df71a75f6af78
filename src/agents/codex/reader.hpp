#pragma once

// Item converters shared by the two Codex stores (rollout records and paginated-history
// items), so that a reasoning item, a message between agents or a sub-agent's start and
// end look the same whichever store they come from. Pure functions; none fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex::reader {

// 1 to 128 bytes, each an ASCII letter or digit, "_" or "-".
bool valid_thread_id(std::string_view text);

// A "thinking" block of the item's summary (a text, or the texts of an array, joined by an
// empty line); without any, the block says the thinking is unavailable.
types::Block reasoning(const Json& item);
// The same block from the item's "summary" member alone (nullptr when it has none).
types::Block reasoning_of_summary(const Json* summary);

// An "agent_event" block of a message between agents: its author and its text, unwrapped
// from the inter-agent envelope when the envelope names that author. Nothing when there is
// neither an author nor a non-blank text.
std::optional<types::Block> feedback(const Json& item);

// An "agent_event" block of a sub-agent's start ("started") or end ("completed").
std::optional<types::Block> activity(const Json& item);

// The child thread an item names ("agent_thread_id", "child_thread_id", "author_thread_id":
// the first valid thread id), as a list of none or one.
std::vector<std::string> explicit_child_id(const Json& item);

// The turn a rollout record belongs to: the first non-empty of the payload's "turn_id",
// "/turn_attribution/turn_id" of payload and record, the payload's
// "/internal_chat_message_metadata_passthrough/turn_id" and "/item/turn_id", the record's
// "turn_id".
std::optional<std::string> explicit_turn_id(const Json& record, const Json& payload);

// "commentary" stays, "final_answer" and "final" become "final", anything else is nothing.
std::optional<std::string> normalized_phase(std::optional<std::string_view> phase);

}  // namespace agents::codex::reader
