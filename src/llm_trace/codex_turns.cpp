/*
 * Tracks the newest background, user text and tool result of each live turn and links them to the
 * calls made in it. Turns::handle files a record's texts under named keys in Turn::pending, where
 * a newer text replaces the older one. Turn::attach moves what precedes a call into the trace's
 * evidence and remembers the indices in links, so later calls of the turn share the same entries.
 * Background no call picked up is kept when a turn ends or is evicted, and Turns::finish, which
 * must run last, adds it to the trace.
 */
#include "llm_trace/codex_turns.hpp"

#include <algorithm>

#include "llm_trace/read.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace llm_trace::codex {

namespace {

namespace dom = simdjson::dom;
using util::json::as_text;
using util::json::member;

// `key` names the slot that a newer text overwrites. Slots may share a kind: "environment" and
// "settings" are replaced independently although both have kind "environment".
struct KeyRow {
    std::string_view key;
    std::string_view kind;
    std::string_view label;
};
constexpr KeyRow kKeys[] = {
    {"environment", "environment", "本轮环境上下文"},
    {"instruction", "instruction", "本轮记录的指令"},
    {"settings", "environment", "本轮运行设置"},
    {"skillCatalog", "skillCatalog", "本轮可发现的 Skill 目录"},
    {"toolResult", "toolResult", "本轮最近的工具返回（入模未知）"},
    {"user", "input", "本轮最近的用户角色消息"},
};

// An unknown key falls back to the first row, so a new slot needs its own row here or its text is
// labelled as environment.
const KeyRow& row(std::string_view key) {
    for (const KeyRow& r : kKeys)
        if (r.key == key) return r;
    return kKeys[0];
}

Evidence item(std::string_view key, std::string text, std::uint64_t line) {
    const KeyRow& r = row(key);
    return Evidence{line, "turn", std::string(r.kind), std::string(r.label), std::move(text)};
}

bool is_list(const std::optional<Json>& v) {
    return v && v->type() == dom::element_type::ARRAY;
}

}  // namespace

// The text comes back untrimmed; blankness only decides whether there is a result.
std::optional<std::string_view> non_blank(std::optional<Json> value) {
    if (!value) return std::nullopt;
    auto text = as_text(*value);
    if (!text || util::is_blank(*text)) return std::nullopt;
    return text;
}

// Follows the keys inward and gives nothing at the first missing step; an empty key list returns
// the value itself.
std::optional<Json> at(std::optional<Json> value, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (!value) return std::nullopt;
        value = member(*value, key);
    }
    return value;
}

// Joins the pieces with newlines within a budget of kPreviewBytes; the cut marker is added on top
// of that budget.
std::string preview(const std::vector<std::string_view>& pieces) {
    std::string out;
    bool first = true;
    for (std::string_view piece : pieces) {
        if (!first && out.size() < kPreviewBytes) out += '\n';
        first = false;
        // A separator can fill the last free byte, leaving room 0; the next non-empty piece then
        // adds only the cut marker.
        const std::size_t room = kPreviewBytes - std::min(out.size(), kPreviewBytes);
        if (piece.size() > room) {
            // piece[cut] is the first byte left out. If a three-byte UTF-8 character starts at
            // room - 1, that byte is a continuation byte, so the cut steps back to room - 1 and
            // drops the character whole.
            std::size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
            out.append(piece.substr(0, cut));
            out += kPreviewCut;
            return out;
        }
        out.append(piece);
    }
    return out;
}

// A string is returned even when empty, whereas an array without usable text gives nothing. Array
// elements may be strings or objects with a non-blank "text"; others are skipped.
std::optional<std::string> rendered_text(Json value) {
    if (auto text = as_text(value)) return preview(*text);
    if (value.type() != dom::element_type::ARRAY) return std::nullopt;
    std::vector<std::string_view> pieces;
    for (Json element : dom::array(value)) {
        if (auto text = as_text(element)) {
            pieces.push_back(*text);
        } else if (auto text = non_blank(member(element, "text"))) {
            pieces.push_back(*text);
        }
    }
    std::string out = preview(pieces);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string_view> field(Json payload) {
    return non_blank(member(payload, "role"));
}

// Returns nothing when none of the settings is present, so that an empty object does not replace
// settings recorded earlier in the turn.
std::optional<std::string> record_background(Json payload) {
    // Written in ascending key order, as every parsed object is written again.
    constexpr std::string_view kSettings[] = {"approval_policy", "cwd", "model",
                                              "permission_profile", "sandbox_policy"};
    std::string out;
    bool any = false;
    {
        util::json::Writer w(out);
        w.begin_object();
        for (std::string_view key : kSettings) {
            auto value = member(payload, key);
            if (!value) continue;
            any = true;
            w.key(key);
            util::json::write_value(w, *value);
        }
        w.end_object();
    }
    if (!any) return std::nullopt;
    return out;
}

// Evidence is stored once per trace and shared by index. Items recorded after the call's line stay
// pending for a later call. Taking front() relies on replace_pending never storing an empty list.
void Turn::attach(Call& call, Trace& trace) {
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.front().line > call.line) {
            ++it;
            continue;
        }
        std::vector<std::uint64_t> indices;
        for (Evidence& e : it->second) {
            trace.evidence.push_back(std::move(e));
            indices.push_back(trace.evidence.size() - 1);
        }
        links[it->first] = std::move(indices);
        it = pending.erase(it);
    }
    // Links made for one call may lie past the line of another call attached afterwards, hence the
    // second line check.
    for (const auto& [key, indices] : links)
        for (std::uint64_t index : indices)
            if (trace.evidence[index].line <= call.line) call.evidence.push_back(index);
    // Links are grouped by key, so sorting restores record order. Indices already in the call are
    // sorted too and must be valid in this trace.
    std::stable_sort(call.evidence.begin(), call.evidence.end(),
                     [&](std::uint64_t a, std::uint64_t b) {
                         return trace.evidence[a].line < trace.evidence[b].line;
                     });
}

// Dropping the links keeps later calls from citing the superseded text; calls already attached
// keep their indices.
void Turn::replace_pending(const std::string& key, std::vector<Evidence> items) {
    links.erase(key);
    if (items.empty()) {
        pending.erase(key);
        return;
    }
    pending[key] = std::move(items);
}

// Consumes the turn, so callers discard it afterwards. User input and tool results are dropped, as
// only background is worth keeping without a call. Beyond kUnlinkedLines, entries go from the
// front of the store.
void Turn::preserve_unlinked(Unlinked& store) && {
    for (auto& [key, items] : pending)
        for (Evidence& e : items) {
            if (e.kind == "input" || e.kind == "toolResult") continue;
            store[e.line].push_back(std::move(e));
        }
    while (store.size() > kUnlinkedLines) store.erase(store.begin());
}

Turn* Turns::find(const TurnKey& key) {
    auto it = live_.find(key);
    return it == live_.end() ? nullptr : &it->second;
}

// Returns true only for an event that ends the turn, even if that turn was not live; such an event
// never creates one.
bool Turns::handle(const TurnKey& key, std::string_view record_type, std::optional<Json> payload,
                   std::uint64_t line) {
    const auto item_type = payload ? util::json::text_member(*payload, "type") : std::nullopt;
    if (record_type == "event_msg" &&
        (item_type == "turn_aborted" || item_type == "task_complete" ||
         item_type == "turn_complete")) {
        if (auto it = live_.find(key); it != live_.end()) {
            std::move(it->second).preserve_unlinked(unlinked_);
            live_.erase(it);
        }
        return true;
    }
    // Room is made only for a new key. The turn whose last record lies furthest back gives way,
    // and its unlinked background is saved before the erase.
    if (live_.size() >= kLiveTurns && !live_.contains(key)) {
        auto oldest = live_.begin();
        for (auto it = live_.begin(); it != live_.end(); ++it)
            if (it->second.last_line < oldest->second.last_line) oldest = it;
        std::move(oldest->second).preserve_unlinked(unlinked_);
        live_.erase(oldest);
        evicted_ = true;
    }
    Turn& turn = live_[key];
    turn.last_line = line;
    if (!payload) return false;

    if (record_type == "response_item" &&
        (item_type == "function_call_output" || item_type == "custom_tool_call_output")) {
        if (auto output = member(*payload, "output"))
            if (auto text = rendered_text(*output))
                turn.replace_pending("toolResult", {item("toolResult", std::move(*text), line)});
    } else if (record_type == "response_item" && item_type == "message") {
        const auto role = field(*payload);
        const auto content = member(*payload, "content");
        if (role && (*role == "user" || *role == "system" || *role == "developer") &&
            is_list(content)) {
            const bool developer = *role != "user";
            const auto kinds =
                at(*payload, {"internal_chat_message_metadata_passthrough", "content_item_kinds"});
            // Walked side by side: positional lookups would cost a pass each.
            std::optional<dom::array> kind_list;
            if (is_list(kinds)) kind_list = dom::array(*kinds);
            auto kind_it = kind_list ? kind_list->begin() : dom::array::iterator();
            const auto kind_end = kind_list ? kind_list->end() : dom::array::iterator();
            // Parts of one message that share a slot are joined into a single item. Filing them
            // one by one would let each part replace the one before.
            std::map<std::string_view, std::vector<std::string_view>> groups;
            for (Json element : dom::array(*content)) {
                std::optional<std::string_view> kind;
                // The kind iterator must advance before blank text is skipped, or later parts
                // would be paired with the wrong kinds. Parts past the end of the kinds have none
                // and fall to "instruction" or "user".
                if (kind_list && kind_it != kind_end) {
                    kind = as_text(*kind_it);
                    ++kind_it;
                }
                const auto text = non_blank(member(element, "text"));
                if (!text) continue;
                std::string_view key_name;
                if (developer)
                    key_name = kind == "host_skills.instructions" ? "skillCatalog" : "instruction";
                else
                    key_name = kind == "environments.environment_context" ? "environment" : "user";
                groups[key_name].push_back(*text);
            }
            for (const auto& [key_name, texts] : groups)
                turn.replace_pending(std::string(key_name), {item(key_name, preview(texts), line)});
        }
    } else if (record_type == "turn_context") {
        if (auto model = non_blank(member(*payload, "model"))) {
            turn.model = std::string(*model);
            turn.model_line = line;
        }
        if (auto settings = record_background(*payload))
            turn.replace_pending("settings", {item("settings", preview(*settings), line)});
    }
    return false;
}

void Turns::finish(Trace& trace) {
    // Live turns are drained first so that their leftovers join the store before it is written
    // out.
    for (auto& [key, turn] : live_) std::move(turn).preserve_unlinked(unlinked_);
    live_.clear();
    for (auto& [line, items] : unlinked_)
        for (Evidence& e : items) {
            // These items belong to no call, so their scope changes from "turn" to "session".
            e.scope = "session";
            trace.evidence.push_back(std::move(e));
        }
    unlinked_.clear();
}

}  // namespace llm_trace::codex
