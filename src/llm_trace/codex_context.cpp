/*
 * Turns each rollout record into observations, compares them with the last known value per kind
 * and label, and emits only the differences. Context::read drives this in a fixed order: it closes
 * the opening background if the record starts the model exchange, handles compaction, collects
 * observations, then derives changes from last_. Until flushed_ is set, changes gather in
 * pending_; afterwards each record's changes go straight to push. Records must arrive in file
 * order, and finish must follow the last one, or a session without any exchange would lose its
 * opening background.
 */
#include "llm_trace/codex_context.hpp"

#include <algorithm>

#include "llm_trace/read.hpp"
#include "util/text.hpp"

namespace llm_trace::codex_context {

namespace {

namespace dom = simdjson::dom;
using util::json::as_text;
using util::json::member;
using util::json::text_member;

bool is_list(const std::optional<Json>& v) {
    return v && v->type() == dom::element_type::ARRAY;
}

// A missing or non-array list counts as not containing the text, so a user message without content
// kinds still ends the opening background.
bool list_has(const std::optional<Json>& list, std::string_view text) {
    if (!is_list(list)) return false;
    for (Json item : dom::array(*list))
        if (as_text(item) == text) return true;
    return false;
}

// Consumes `rest` up to and including the line it returns, so repeated calls walk down the text. A
// last line without a newline is still returned, and the result is trimmed.
std::optional<std::string_view> non_empty_line(std::string_view& rest) {
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const std::string_view trimmed = util::trim(line);
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

// Recognises a partial skill announcement by its first two non-blank lines.
// "<skills_instructions>", a blank line and "## Host skills update" match, at any heading depth;
// any other heading means a full catalog.
bool is_skill_update(std::string_view text) {
    std::string_view rest = text;
    if (non_empty_line(rest) != std::string_view("<skills_instructions>")) return false;
    const auto next = non_empty_line(rest);
    if (!next || !next->starts_with('#')) return false;
    std::string_view heading = *next;
    while (heading.starts_with('#')) heading.remove_prefix(1);
    return util::trim(heading) == "Host skills update";
}

// Maps a content item's kind to the label and kind of its observation, but only when the message
// role fits as well.
struct Row {
    std::string_view item_kind;
    bool developer;  // developer or system role, else user
    std::string_view label;
    std::string_view kind;
};
constexpr Row kRows[] = {
    {"model.base_instructions", true, "baseInstructions", "instruction"},
    {"generic.developer_instructions", true, "developerInstructions", "instruction"},
    {"host_skills.instructions", true, "skills", "skillCatalog"},
    {"agents_md.instructions", false, "projectInstructions", "instruction"},
    {"environments.environment_context", false, "environmentContext", "environment"},
};

}  // namespace

// Recursion carries the joined label down: tool "c" in namespace "b" inside "a" becomes "a.b.c". A
// namespace adds no observation of its own, and a nameless one is skipped with everything in it.
// The whole definition is the value, so an edited parameter also shows up as a change.
void tool_fields(Json tools, std::string_view prefix, std::vector<Observation>& out) {
    if (tools.type() != dom::element_type::ARRAY) return;
    for (Json tool : dom::array(tools)) {
        const auto name = text_member(tool, "name");
        if (!name) continue;
        std::string label =
            prefix.empty() ? std::string(*name) : std::string(prefix) + "." + std::string(*name);
        if (text_member(tool, "type") == "namespace") {
            if (auto inner = member(tool, "tools"); is_list(inner)) tool_fields(*inner, label, out);
            continue;
        }
        out.push_back(Observation{std::move(label), "tools", tool});
    }
}

std::string Context::text(bool review, Json value) {
    if (!review) return context_preview(value);
    if (auto s = as_text(value)) return std::string(*s);
    return util::json::value_text(value, util::json::Writer::Indent::two_spaces);
}

// The event's third field is true only while no full change has been pushed and this event holds
// no delta. A removal carries no delta, so it counts as full here and sets baseline_ too.
void Context::push(std::vector<HistoryEvent>& events, std::uint64_t line,
                   const std::optional<std::string>& turn_id,
                   std::vector<BackgroundChange> changes) {
    if (changes.empty()) return;
    bool any_delta = false;
    bool any_full = false;
    for (const BackgroundChange& c : changes) {
        any_delta = any_delta || c.delta.has_value();
        any_full = any_full || !c.delta.has_value();
    }
    BackgroundEvent event{line, turn_id, !baseline_ && !any_delta, std::move(changes)};
    if (any_full) baseline_ = true;
    events.emplace_back(std::move(event));
}

// Sets flushed_ even with nothing pending, so that changes from here on become events of their own
// instead of joining the opening.
void Context::flush(std::vector<HistoryEvent>& events) {
    flushed_ = true;
    if (pending_.empty()) return;
    std::uint64_t line = pending_.front().line;
    for (const BackgroundChange& c : pending_) line = std::min(line, c.line);
    push(events, line, std::nullopt, std::move(pending_));
    pending_.clear();
}

void Context::finish(std::vector<HistoryEvent>& events) {
    flush(events);
}

void Context::read(std::vector<HistoryEvent>& events, std::uint64_t line,
                   const std::optional<std::string>& turn_id, std::string_view record_type,
                   Json record) {
    const auto payload = member(record, "payload");
    const auto role = payload ? text_member(*payload, "role") : std::nullopt;
    const auto ptype = payload ? text_member(*payload, "type") : std::nullopt;
    std::optional<Json> kinds;
    if (payload)
        if (auto meta = member(*payload, "internal_chat_message_metadata_passthrough"))
            kinds = member(*meta, "content_item_kinds");

    // 1. The first model exchange ends the opening background.
    bool trigger = record_type == "compacted" || record_type == "token_usage_record";
    // Developer messages do not end the opening, nor do user messages whose kinds mark environment
    // context or project instructions. The flush comes before this record is observed, so
    // background in the triggering record lands in a later event.
    if (record_type == "response_item") {
        trigger = trigger || role == "assistant" || ptype == "function_call" ||
                  ptype == "custom_tool_call" ||
                  (role == "user" && !list_has(kinds, "environments.environment_context") &&
                   !list_has(kinds, "agents_md.instructions"));
    }
    if (trigger) flush(events);

    // 2. Compaction.
    if (record_type == "compacted") {
        // last_ is left untouched by a compaction, so background that is repeated unchanged
        // afterwards produces no new event. A blank message leaves the summary empty.
        CompactionEvent event{line, turn_id, std::nullopt};
        if (payload)
            if (auto message = text_member(*payload, "message");
                message && !util::is_blank(*message))
                event.summary = Summary{line, context_preview_text(*message)};
        events.emplace_back(std::move(event));
        return;
    }

    // 3. Observations.
    std::vector<Observation> seen;
    if (payload) {
        if (record_type == "world_state") {
            const auto state = member(*payload, "state");
            const auto envs = state ? member(*state, "environments") : std::nullopt;
            const auto full = member(*payload, "full");
            // Only a full snapshot with a state object can prove an item gone. In a partial one, a
            // missing label means unchanged and gives no observation.
            const bool is_full = full && full->type() == dom::element_type::BOOL && bool(*full) &&
                                 state && state->type() == dom::element_type::OBJECT;
            for (std::string_view label : {"current_date", "timezone", "subagents"}) {
                if (auto v = envs ? member(*envs, label) : std::nullopt) {
                    seen.push_back(Observation{std::string(label), "environment", *v});
                } else if (is_full) {
                    seen.push_back(Observation{std::string(label), "environment", std::nullopt});
                }
            }
        } else if (record_type == "session_meta") {
            auto base = member(*payload, "base_instructions");
            // The instructions may be a plain string or an object holding them under "text"; any
            // other shape is ignored.
            if (base && base->type() != dom::element_type::STRING) base = member(*base, "text");
            if (base && base->type() == dom::element_type::STRING)
                seen.push_back(Observation{"baseInstructions", "instruction", *base});
        } else if (record_type == "turn_context") {
            for (std::string_view key : {"cwd", "model", "approval_policy", "sandbox_policy"})
                if (auto v = member(*payload, key)) {
                    // An explicit null becomes an empty value, which reads as a removal, while an
                    // absent key says nothing about the setting.
                    std::optional<Json> value;
                    if (v->type() != dom::element_type::NULL_VALUE) value = *v;
                    seen.push_back(Observation{std::string(key), "environment", value});
                }
        } else if (record_type == "response_item" && ptype == "message" && role) {
            const auto content = member(*payload, "content");
            if (is_list(content) && is_list(kinds)) {
                const dom::array items(*content);
                const dom::array item_kinds(*kinds);
                auto it = items.begin();
                auto kt = item_kinds.begin();
                // Items and kinds pair up by position, and the walk stops at the shorter list, so
                // an item without a kind is not observed.
                for (; it != items.end() && kt != item_kinds.end(); ++it, ++kt) {
                    const auto kind = as_text(*kt);
                    const auto text = text_member(*it, "text");
                    if (!kind || !text) continue;
                    // An assistant message also yields false here, which is why the row match
                    // below checks for the user role separately.
                    const bool dev = *role == "developer" || *role == "system";
                    for (const Row& row : kRows)
                        if (row.item_kind == *kind && row.developer == dev &&
                            (dev || *role == "user"))
                            seen.push_back(Observation{std::string(row.label),
                                                       std::string(row.kind),
                                                       *member(*it, "text")});
                }
            }
        } else if (record_type == "response_item" && ptype == "additional_tools") {
            if (auto tools = member(*payload, "tools"); is_list(tools))
                tool_fields(*tools, "", seen);
        }
    }

    // 4. Changes.
    std::vector<BackgroundChange> changes;
    bool any_delta = false;
    for (const Observation& o : seen) {
        const auto key = std::make_pair(o.kind, o.label);
        if (o.kind == "skillCatalog" && o.value && as_text(*o.value) &&
            is_skill_update(*as_text(*o.value))) {
            // A delta makes the stored catalog stale. Forgetting it means the next full catalog is
            // reported even if it equals the one seen before.
            last_.erase(key);
            changes.push_back(
                BackgroundChange{line, o.kind, o.label, std::nullopt, text(review_, *o.value)});
            any_delta = true;
            continue;
        }
        const std::string now = o.value ? util::json::value_text(*o.value) : "null";
        const auto it = last_.find(key);
        if (it != last_.end() && it->second == now) continue;
        // Removing something never seen is no change. After a real removal "null" is stored, so a
        // repeated null is skipped by the check above, and a returning value counts as new.
        if (it == last_.end() && now == "null") continue;
        if (now == "null") {
            changes.push_back(BackgroundChange{line, o.kind, o.label, std::nullopt, std::nullopt});
        } else {
            changes.push_back(
                BackgroundChange{line, o.kind, o.label, text(review_, *o.value), std::nullopt});
        }
        last_[key] = now;
    }

    // 5. Emission.
    if (any_delta) flush(events);
    // Before the flush, a later value replaces the pending one of the same kind and label, so the
    // opening shows only the final state. Deltas never get here, since they force a flush first.
    if (!flushed_) {
        for (BackgroundChange& c : changes) {
            auto same = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) {
                return p.kind == c.kind && p.label == c.label;
            });
            if (same != pending_.end())
                *same = std::move(c);
            else
                pending_.push_back(std::move(c));
        }
    } else {
        push(events, line, turn_id, std::move(changes));
    }
}

}  // namespace llm_trace::codex_context
