#pragma once

// The meaning of one output line of an agent's command-line program in its streaming
// JSON mode.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "types/listing.hpp"
#include "types/transcript.hpp"

namespace agents {

// A line that carries nothing the chat shows.
struct ChatIgnored {
    bool operator==(const ChatIgnored&) const = default;
};

struct ChatSessionStart {
    std::optional<std::string> session_id;
    std::optional<std::string> key_source;

    bool operator==(const ChatSessionStart&) const = default;
};

struct ChatTurnResult {
    std::optional<types::UsageSummary> usage;
    bool success = false;

    bool operator==(const ChatTurnResult&) const = default;
};

// A piece of a streamed content block.
struct ChatStream {
    std::string kind;  // "start", "stop" or "delta"
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::uint64_t index = 0;

    bool operator==(const ChatStream&) const = default;
};

struct ChatPermissionRequest {
    std::string request_id;
    std::string tool_name;
    nlohmann::json input;  // null when absent
    std::optional<std::string> description;
    std::optional<nlohmann::json> permission_suggestions;

    bool operator==(const ChatPermissionRequest&) const = default;
};

struct ChatQuestionRequest {
    std::string request_id;
    nlohmann::json questions;  // null when absent

    bool operator==(const ChatQuestionRequest&) const = default;
};

using ChatEvent = std::variant<ChatIgnored, types::Msg, ChatSessionStart, ChatTurnResult,
                               ChatStream, ChatPermissionRequest, ChatQuestionRequest>;

}  // namespace agents
