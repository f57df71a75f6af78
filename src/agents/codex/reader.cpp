/*
 * Turns Codex JSON items into transcript blocks and picks thread ids, turn ids and phases out of
 * them. A missing or unsuitable value leads to a fallback, an empty result or a block that says
 * so, and no state is kept between calls, so their order is free. Messages between agents and
 * sub-agent activity share one block kind and put the agent in the same field, which lets the
 * thread-wide passes match a message to its author's child. Child ids are checked here for form
 * alone.
 */
#include "agents/codex/reader.hpp"

#include <array>

#include "transcript/msg_builders.hpp"

namespace agents::codex::reader {

namespace {

types::Block agent_event() {
    types::Block block;
    block.kind = "agent_event";
    return block;
}

// Blank text counts as missing, so callers can fall back to another member; text that passes is
// returned untrimmed.
std::optional<std::string_view> non_blank_text(const Json& value, std::string_view key) {
    auto text = text_member(value, key);
    if (!text || !non_blank(*text)) return std::nullopt;
    return text;
}

std::string_view without_trailing_cr(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The payload of the inter-agent envelope when the text is one from `author`.
std::optional<std::string_view> envelope_payload(std::string_view text, std::string_view author) {
    constexpr std::array<std::string_view, 3> kTypes = {
        "Message Type: NEW_TASK", "Message Type: MESSAGE", "Message Type: FINAL_ANSWER"};
    std::array<std::optional<std::string_view>, 4> lines;
    std::optional<std::string_view> rest;
    std::string_view remaining = text;
    // Splits off at most four header lines. Slots not reached stay empty, so a text with too few
    // lines fails a check below.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t lf = remaining.find('\n');
        if (lf == std::string_view::npos) {
            lines[i] = without_trailing_cr(remaining);
            remaining = {};
            break;
        }
        lines[i] = without_trailing_cr(remaining.substr(0, lf));
        remaining = remaining.substr(lf + 1);
        // Set only when the fourth line ends in a line feed. What follows is kept byte for byte,
        // including any carriage returns, which are stripped from header lines only.
        if (i + 1 == lines.size()) rest = remaining;
    }
    if (text.find('\n') == std::string_view::npos) return std::nullopt;
    const auto& type = lines[0];
    if (!type || std::find(kTypes.begin(), kTypes.end(), *type) == kTypes.end()) {
        return std::nullopt;
    }
    constexpr std::string_view kTask = "Task name: ";
    if (!lines[1] || !lines[1]->starts_with(kTask)) return std::nullopt;
    const std::string_view task = lines[1]->substr(kTask.size());
    if (task.empty() || task.front() != '/') return std::nullopt;
    if (!lines[2] || !lines[2]->starts_with("Sender: ") || lines[2]->substr(8) != author) {
        return std::nullopt;
    }
    if (!lines[3] || *lines[3] != "Payload:") return std::nullopt;
    // A new task must lie below its sender: from "/root", "/root/a" passes, but "/root" and
    // "/rootx" do not. The size test must come before the index.
    if (*type == kTypes[0] &&
        !(task.starts_with(author) && task.size() > author.size() && task[author.size()] == '/')) {
        return std::nullopt;
    }
    // An envelope that ends right at "Payload:" is still valid and gives an empty payload, which
    // differs from nothing, the answer for a text that is no envelope.
    return rest.value_or(std::string_view());
}

}  // namespace

bool valid_thread_id(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

types::Block reasoning(const Json& item) {
    return reasoning_of_summary(member(item, "summary"));
}

types::Block reasoning_of_summary(const Json* summary) {
    std::optional<std::string> text;
    if (summary != nullptr) {
        if (summary->is_string()) {
            const auto& s = summary->get_ref<const std::string&>();
            if (non_blank(s)) text = s;
        } else if (summary->is_array()) {
            for (const Json& part : *summary) {
                std::optional<std::string_view> taken;
                if (part.is_string()) {
                    taken = part.get_ref<const std::string&>();
                } else if (part.is_object()) {
                    const Json* type = member(part, "type");
                    // Only a type that is a string and names something else excludes a part; a
                    // missing or non-string type is accepted.
                    const bool type_ok = type == nullptr || !type->is_string() || *type == "text" ||
                                         *type == "summary_text";
                    if (type_ok) taken = text_member(part, "text");
                }
                // Skipping blank parts before joining avoids stray separators: "a", " ", "b"
                // become "a", an empty line, "b".
                if (!taken || !non_blank(*taken)) continue;
                if (text) {
                    *text += "\n\n";
                    text->append(*taken);
                } else {
                    text.emplace(*taken);
                }
            }
        }
    }
    types::Block block;
    block.kind = "thinking";
    if (text) {
        block.text = std::move(text);
    } else {
        // The block carries either text or this mark, never both; a blank summary ends here too.
        block.thinking_unavailable = true;
    }
    return block;
}

std::optional<types::Block> feedback(const Json& item) {
    const auto author = non_blank_text(item, "author");
    std::optional<std::string> text = content_text(member(item, "content"));
    if (!text) {
        if (auto content = non_blank_text(item, "content")) {
            text.emplace(*content);
        } else if (auto plain = non_blank_text(item, "text")) {
            text.emplace(*plain);
        }
    }
    // Without an author no envelope can be matched, so the text stays as it came and must itself
    // be non-blank.
    if (!author) {
        if (!text || !non_blank(*text)) return std::nullopt;
    } else if (text) {
        // The payload is a view into this same text, so it is copied out before the text is
        // replaced.
        if (auto payload = envelope_payload(*text, *author)) text = std::string(*payload);
        // An empty payload drops the text, but the author alone still makes a block.
        if (!non_blank(*text)) text.reset();
    }
    types::Block block = agent_event();
    block.text = std::move(text);
    if (author) block.agent_author = std::string(*author);
    block.child_thread_ids = explicit_child_id(item);
    return block;
}

std::optional<types::Block> activity(const Json& item) {
    const auto kind = text_member(item, "kind");
    if (!kind || (*kind != "started" && *kind != "completed")) return std::nullopt;
    types::Block block = agent_event();
    if (auto path = non_blank_text(item, "agent_path")) block.agent_author = std::string(*path);
    block.agent_activity = std::string(*kind);
    block.child_thread_ids = explicit_child_id(item);
    return block;
}

std::vector<std::string> explicit_child_id(const Json& item) {
    for (std::string_view key : {"agent_thread_id", "child_thread_id", "author_thread_id"}) {
        const auto id = text_member(item, key);
        // An invalid id does not end the search: a malformed "agent_thread_id" still lets a valid
        // "child_thread_id" be taken.
        if (id && valid_thread_id(*id)) return {std::string(*id)};
    }
    return {};
}

std::optional<std::string> explicit_turn_id(const Json& record, const Json& payload) {
    // The order here is the precedence. Empty texts are passed over, so an empty payload "turn_id"
    // does not hide one further down.
    const std::optional<std::string_view> candidates[] = {
        text_member(payload, keys::turn_id),
        text_at(payload, {keys::turn_attribution, keys::turn_id}),
        text_at(record, {keys::turn_attribution, keys::turn_id}),
        text_at(payload, {keys::metadata_passthrough, keys::turn_id}),
        text_at(payload, {"item", keys::turn_id}),
        text_member(record, keys::turn_id),
    };
    for (const auto& candidate : candidates) {
        if (candidate && !candidate->empty()) return std::string(*candidate);
    }
    return std::nullopt;
}

std::optional<std::string> normalized_phase(std::optional<std::string_view> phase) {
    if (!phase) return std::nullopt;
    if (*phase == "commentary") return std::string("commentary");
    if (*phase == "final_answer" || *phase == "final") return std::string("final");
    return std::nullopt;
}

}  // namespace agents::codex::reader
