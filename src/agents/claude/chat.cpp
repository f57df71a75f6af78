/*
 * Builds the argument list for a chat turn and turns the JSON lines that come back into chat
 * events. A line is first parsed as plain JSON, and its "type" picks the branch: messages go on to
 * the record parser, stream pieces and control requests to their own helpers. The small lookup
 * helpers accept missing or mistyped values, so the branches can chain them. Separately, a saved
 * session file is scanned for its latest context counts, with the same usage parser as the live
 * lines.
 */
#include "agents/claude/chat.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "agents/claude/record.hpp"
#include "history/sandbox.hpp"
#include "util/json_value.hpp"
#include "util/line_reader.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace {

using Json = nlohmann::json;

// Null for a missing key and for a value that is no object. The pointer leads into `value` and is
// valid only as long as that lives; a key holding JSON null gives a pointer to that null, not a
// null pointer.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool text_is(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() &&
           value->get_ref<const std::string&>() == expected;
}

// Unsigned comes first because is_number_integer is true for it too, and a count above the signed
// 64-bit range could then be read as negative and become 0. Floating-point numbers count as 0,
// even 3.0.
std::uint64_t count_of(const Json* value) {
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const std::int64_t n = value->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

ChatEvent stream_event(const Json& record) {
    const Json* event = member(record, "event");
    if (event == nullptr || !event->is_object()) return ChatIgnored{};
    ChatStream stream;
    stream.index = count_of(member(*event, "index"));
    const Json* type = member(*event, "type");
    if (text_is(type, "content_block_stop")) {
        stream.kind = "stop";
        return stream;
    }
    if (text_is(type, "content_block_start")) {
        stream.kind = "start";
        if (const Json* block = member(*event, "content_block")) {
            // For a start the name is the block's own type; for a delta it is the fixed "text" or
            // "thinking".
            stream.name = text_of(member(*block, "type"));
        }
        return stream;
    }
    if (text_is(type, "content_block_delta")) {
        const Json* delta = member(*event, "delta");
        if (delta == nullptr || !delta->is_object()) return ChatIgnored{};
        const Json* delta_type = member(*delta, "type");
        if (text_is(delta_type, "text_delta")) {
            auto text = text_of(member(*delta, "text"));
            if (!text) return ChatIgnored{};
            stream.kind = "delta";
            stream.name = "text";
            stream.text = std::move(text);
            return stream;
        }
        if (text_is(delta_type, "thinking_delta")) {
            auto text = text_of(member(*delta, "thinking"));
            if (!text) return ChatIgnored{};
            stream.kind = "delta";
            stream.name = "thinking";
            stream.text = std::move(text);
            return stream;
        }
    }
    return ChatIgnored{};
}

// The id stands on the record itself, the tool and its input inside "request"; a request lacking
// the id or the tool name is ignored.
ChatEvent control_request(const Json& record) {
    const Json* request = member(record, "request");
    if (request == nullptr || !request->is_object()) return ChatIgnored{};
    if (!text_is(member(*request, "subtype"), "can_use_tool")) return ChatIgnored{};
    auto request_id = text_of(member(record, "request_id"));
    auto tool = text_of(member(*request, "tool_name"));
    if (!request_id || !tool) return ChatIgnored{};
    const Json* input = member(*request, "input");
    // A question to the user arrives as a permission request for this tool and is told apart by
    // the name alone; its questions stay JSON null when the input has none.
    if (*tool == "AskUserQuestion") {
        ChatQuestionRequest question;
        question.request_id = std::move(*request_id);
        if (input != nullptr) {
            if (const Json* questions = member(*input, "questions"))
                question.questions = *questions;
        }
        return question;
    }
    ChatPermissionRequest permission;
    permission.request_id = std::move(*request_id);
    permission.tool_name = std::move(*tool);
    if (input != nullptr) permission.input = *input;
    permission.description = text_of(member(*request, "description"));
    if (const Json* suggestions = member(*request, "permission_suggestions")) {
        permission.permission_suggestions = *suggestions;
    }
    return permission;
}

}  // namespace

std::optional<AgentCommand> chat_command(std::optional<std::string_view> session_id,
                                         std::string_view permission_mode,
                                         std::optional<std::string_view> model,
                                         std::optional<std::string_view> effort, bool fork) {
    if (session_id && (session_id->empty() || session_id->starts_with('-'))) return std::nullopt;
    AgentCommand command{"claude", {}, {}};
    command.arg("--print")
        .arg("--input-format")
        .arg("stream-json")
        .arg("--output-format")
        .arg("stream-json")
        .arg("--verbose")
        .arg("--include-partial-messages")
        .arg("--permission-prompt-tool")
        .arg("stdio")
        .arg("--permission-mode")
        .arg(permission_mode);
    if (model) command.arg("--model").arg(*model);
    if (effort) command.arg("--effort").arg(*effort);
    // Forking needs a session to fork from, so `fork` without a session id has no effect.
    if (session_id) {
        command.arg("--resume").arg(*session_id);
        if (fork) command.arg("--fork-session");
    }
    return command;
}

// A usage that is no object gives zeros throughout, as each lookup then finds nothing.
types::UsageSummary parse_stream_usage(const Json& usage) {
    types::UsageSummary out;
    out.input_tokens = count_of(member(usage, "input_tokens"));
    out.output_tokens = count_of(member(usage, "output_tokens"));
    out.cache_creation_input_tokens = count_of(member(usage, "cache_creation_input_tokens"));
    out.cache_read_input_tokens = count_of(member(usage, "cache_read_input_tokens"));
    // Counts come from outside; a sum past 64 bits saturates instead of wrapping.
    using util::saturating_add;
    out.total = saturating_add(saturating_add(saturating_add(out.input_tokens, out.output_tokens),
                                              out.cache_creation_input_tokens),
                               out.cache_read_input_tokens);
    return out;
}

ChatEvent parse_chat_line(std::string_view line) {
    const std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) return ChatIgnored{};
    const auto parsed = util::json::parse_value(trimmed);
    if (!parsed || !parsed->is_object()) return ChatIgnored{};
    const Json& record = *parsed;
    const Json* type = member(record, "type");
    if (type == nullptr || !type->is_string()) return ChatIgnored{};
    const std::string& kind = type->get_ref<const std::string&>();

    if (kind == "user" || kind == "assistant") {
        // Messages are parsed a second time, from the text, because record_to_msg takes a Record
        // and not this JSON value.
        RecordParser parser;
        Record* rec = parser.parse(trimmed);
        if (rec == nullptr) return ChatIgnored{};
        if (auto msg = record_to_msg(*rec)) return std::move(*msg);
        return ChatIgnored{};
    }
    if (kind == "system") {
        if (!text_is(member(record, "subtype"), "init")) return ChatIgnored{};
        return ChatSessionStart{text_of(member(record, "session_id")),
                                text_of(member(record, "apiKeySource"))};
    }
    if (kind == "result") {
        ChatTurnResult result;
        // A "usage" that is present but null still yields a usage of zeros; only a missing key
        // leaves it unset.
        if (const Json* usage = member(record, "usage")) result.usage = parse_stream_usage(*usage);
        const Json* is_error = member(record, "is_error");
        // A missing or non-boolean is_error counts as no error, but success also needs the
        // matching subtype: is_error true beside "success" is a failure.
        const bool error = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
        result.success = !error && text_is(member(record, "subtype"), "success");
        return result;
    }
    if (kind == "stream_event") return stream_event(record);
    if (kind == "control_request") return control_request(record);
    return ChatIgnored{};
}

types::UsageSummary context_usage(std::string_view path) {
    types::UsageSummary latest;
    const auto approved = history::validate_history_path("claude", path);
    if (!approved) return latest;
    const auto fd = history::open_approved(*approved);
    if (!fd) return latest;
    util::LineReader reader(fd->get());
    while (const auto line = reader.next()) {
        // Reading ends at the first line that is not valid UTF-8; counts found before it are still
        // returned.
        if (!util::is_valid_utf8(*line)) break;
        // Only a line that names a usage can change the answer; the rest need no parse.
        if (line->find("usage") == std::string_view::npos &&
            line->find("\\u") == std::string_view::npos) {
            continue;
        }
        const auto record = util::json::parse_value(*line);
        if (!record) continue;
        const Json* usage = nullptr;
        // The message's own usage wins; the record's is looked at only when the message has no
        // such key.
        if (const Json* message = member(*record, "message")) usage = member(*message, "usage");
        if (usage == nullptr) usage = member(*record, "usage");
        if (usage == nullptr) continue;
        const types::UsageSummary counts = parse_stream_usage(*usage);
        // The bitwise or is 0 only when all three counts are 0, and unlike a sum it cannot
        // overflow. Output is left out: a record with 12 output tokens and no input does not
        // replace the latest.
        if ((counts.input_tokens | counts.cache_creation_input_tokens |
             counts.cache_read_input_tokens) == 0) {
            continue;
        }
        latest = counts;
    }
    return latest;
}

}  // namespace agents::claude
