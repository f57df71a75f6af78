/*
 * Builds transcript messages from app-server items by picking a builder from the item's type. Web
 * searches and generated images are first reshaped into the payload that the rollout builders
 * read; image views, multi-agent calls and function outputs are assembled here, block by block.
 * Within a message the call's block comes first, and the blocks that answer it follow with the
 * same id. The functions keep no state between calls and leave the item unchanged. Members are
 * looked up leniently, so one that is absent or null mostly means a missing part rather than a
 * failure.
 */
#include "agents/codex/app_items.hpp"

#include <unordered_set>
#include <utility>

#include "agents/codex/agent_chat.hpp"
#include "agents/codex/rollout_builders.hpp"
#include "transcript/msg_builders.hpp"

namespace agents::codex::app_items {

namespace {

// Copies the text out of the item, so that a block holding it does not depend on how long the JSON
// lives.
std::optional<std::string> owned_text(const Json& item, std::string_view key) {
    auto text = text_member(item, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

types::Msg assistant_of(std::vector<types::Block> blocks) {
    return rollout::message("assistant", std::move(blocks));
}

// The rollout's spelling of an action type the app server writes in lower camel case.
std::string snake_case(std::string_view name) {
    std::string out;
    // Four spare bytes leave room for four underscores; a name with more capitals only makes the
    // string grow.
    out.reserve(name.size() + 4);
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            // A leading capital gets no underscore: "findInPage" and "FindInPage" both give
            // "find_in_page". A name already in snake case passes through unchanged, and adjacent
            // capitals are split one by one.
            if (!out.empty()) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// One message with two blocks, the call and then the picture. Without a usable path there is
// nothing to show, so the item gives no message at all.
std::optional<types::Msg> image_view_msg(const Json& item) {
    const auto path = text_member(item, "path");
    if (!path || !non_blank(*path)) return std::nullopt;
    const auto id = owned_text(item, "id");
    std::vector<types::Block> blocks;
    blocks.push_back(rollout::tool_use(
        "view_image", agent_chat::json_value_to_display_string(Json{{"path", *path}}), id));
    // A path on the user's disk: the page names it rather than drawing it.
    types::Block image;
    image.kind = "image";
    image.image_src = std::string(*path);
    // The same id as the call above ties the picture to it.
    image.tool_id = id;
    blocks.push_back(std::move(image));
    return assistant_of(std::move(blocks));
}

// The member of an item under the app's name, else under the rollout's.
const Json* app_or_rollout_member(const Json& item, std::string_view camel,
                                  std::string_view snake) {
    // A null under the app's name counts as absent and falls through to the other spelling. That
    // second lookup is not filtered, so callers must test the result for both nullptr and a JSON
    // null.
    const Json* value = member(item, camel);
    return value != nullptr && !value->is_null() ? value : member(item, snake);
}

}  // namespace

// Every path returns a message: the call block is made even when the id, prompt and receivers are
// all missing. A result block follows only if there is an agent to link or a state to tell.
std::optional<types::Msg> collab_msg(const Json& item) {
    const auto id = owned_text(item, "id");
    const std::string name =
        collab_tool_name(text_member(item, "tool").value_or(std::string_view("collab_agent")));
    Json asked = Json::object();
    // The effort is stored under the app's spelling whichever spelling it was found in, so both
    // sources display alike.
    for (std::string_view key : {"prompt", "model", "reasoningEffort"}) {
        const Json* value = key == "reasoningEffort"
                                ? app_or_rollout_member(item, key, "reasoning_effort")
                                : member(item, key);
        if (value != nullptr && !value->is_null()) asked[std::string(key)] = *value;
    }
    std::string input;
    // A prompt on its own is shown as plain text. Once a model or an effort stands beside it, the
    // whole object is displayed, so that no setting is lost.
    if (asked.size() == 1 && asked.contains("prompt") && asked["prompt"].is_string()) {
        input = asked["prompt"].get<std::string>();
    } else if (!asked.empty()) {
        input = agent_chat::json_value_to_display_string(asked);
    }
    const std::string_view status = text_member(item, "status").value_or("");
    std::vector<types::Block> blocks;
    blocks.push_back(rollout::tool_use(
        name, agent_chat::truncate_for_chat_block(input, agent_chat::kToolInputLimit), id));

    std::vector<std::string> children;
    // Holds views into the item's own strings, which stay valid because the item is not changed
    // during the call.
    std::unordered_set<std::string_view> named;
    std::string states;
    const Json* receivers = app_or_rollout_member(item, "receiverThreadIds", "receiver_thread_ids");
    const Json* agents = app_or_rollout_member(item, "agentsStates", "agents_states");
    // Appends one agent's entry to the states, such as "t1: running" with its message on the next
    // line, and a blank line between entries. An agent without a recorded state adds nothing.
    const auto state_line = [&](std::string_view thread) {
        const Json* state = agents != nullptr ? member(*agents, thread) : nullptr;
        if (state == nullptr) return;
        std::string line(thread);
        if (auto word = text_member(*state, "status")) {
            line += ": ";
            line.append(*word);
        }
        if (auto said = text_member(*state, "message"); said && non_blank(*said)) {
            line += "\n";
            line.append(*said);
        }
        if (!states.empty()) states += "\n\n";
        states += line;
    };
    if (receivers != nullptr && receivers->is_array()) {
        for (const Json& receiver : *receivers) {
            const auto thread = as_text(&receiver);
            if (!thread) continue;
            // The set lets a thread become a child link once, however often it is listed. An id
            // that fails the check gets no link, but its state is still told below.
            if (reader::valid_thread_id(*thread) && named.insert(*thread).second) {
                children.emplace_back(*thread);
            }
            state_line(*thread);
        }
    }
    if (children.empty() && states.empty()) return assistant_of(std::move(blocks));
    types::Block result;
    result.kind = "tool_result";
    result.tool_id = id;
    if (!states.empty()) {
        // The limit cuts the joined text only; the child links are kept in a separate member and
        // stay complete.
        result.text = agent_chat::truncate_for_chat_block(states, agent_chat::kToolResultLimit);
    }
    result.child_thread_ids = std::move(children);
    // The status of the call itself decides this, not the states of the single agents.
    result.is_error = status == "failed" || status == "interrupted";
    blocks.push_back(std::move(result));
    return assistant_of(std::move(blocks));
}

namespace {

// A function's output without its call, which the app server does not keep: the call is
// named after the function and carries the output as the rollout's call output would.
std::optional<types::Msg> function_output_msg(const Json& item) {
    const auto id = text_member(item, "id");
    rollout::Prebuilt call;
    rollout::build_model_call(std::string(), id, text_member(item, "name"),
                              text_member(item, "namespace"), call);
    // Without a call block the output would have nothing to belong to, so it is dropped too.
    if (!call.msg) return std::nullopt;
    rollout::Prebuilt output;
    const Json* body = member(item, "output");
    std::optional<std::string> text;
    // Only an output that is a string is passed on as ready text; the builder gets the raw JSON
    // either way.
    if (body != nullptr && body->is_string()) text = body->get<std::string>();
    rollout::build_call_output(id, body, std::move(text), output);
    types::Msg msg = std::move(*call.msg);
    for (types::Block& block : output.blocks) {
        // The builder's flag covers the output as a whole, so it is merged into the result block,
        // without clearing an error the block already carries.
        if (block.kind == "tool_result") block.is_error = block.is_error || output.flag;
        msg.blocks.push_back(std::move(block));
    }
    return msg;
}

}  // namespace

// Keep this list in step with the branches of item_msgs: a type named here without a branch there
// would yield no messages.
bool handles(std::string_view type) {
    for (std::string_view known :
         {"webSearch", "imageView", "imageGeneration", "collabAgentToolCall", "functionCallOutput",
          "hookPrompt", "enteredReviewMode", "exitedReviewMode"}) {
        if (type == known) return true;
    }
    return false;
}

std::vector<types::Msg> item_msgs(const Json& item, std::string_view type) {
    // Returns early because this builder can give several messages, while the other branches give
    // at most one.
    if (type == "imageGeneration") {
        return rollout::build_image_generation(image_generation_payload(item));
    }
    std::optional<types::Msg> msg;
    if (type == "webSearch") {
        msg = rollout::build_web_search(web_search_payload(item));
    } else if (type == "imageView") {
        msg = image_view_msg(item);
    } else if (type == "collabAgentToolCall") {
        msg = collab_msg(item);
    } else if (type == "functionCallOutput") {
        msg = function_output_msg(item);
    } else if (type == "hookPrompt") {
        msg = rollout::build_hook_prompt(item);
    } else if (type == "enteredReviewMode") {
        // What is reviewed is the app's "review" text.
        msg = rollout::build_review_started(item);
    } else if (type == "exitedReviewMode") {
        msg = rollout::build_review_finished(item);
    }
    std::vector<types::Msg> out;
    if (msg) out.push_back(std::move(*msg));
    return out;
}

Json web_search_payload(const Json& item) {
    Json action = Json::object();
    if (const Json* given = member(item, "action"); given != nullptr && given->is_object()) {
        // Works on a copy, since the item is const and the type has to be respelled; the action's
        // other members pass through as they are.
        action = *given;
        if (auto type = text_member(*given, "type")) action["type"] = snake_case(*type);
    }
    if (!action.contains("type")) action["type"] = "search";
    // Only a search without a query text of its own borrows the item's: {"query": "cats"} without
    // an action becomes {"type": "search", "query": "cats"}. A page action is left alone.
    if (action["type"] == "search" && !text_member(action, "query")) {
        if (auto query = text_member(item, "query")) action["query"] = std::string(*query);
    }
    Json payload = {{"type", std::string(kWebSearchCall)}, {"action", std::move(action)}};
    if (auto id = text_member(item, "id")) payload["id"] = std::string(*id);
    return payload;
}

Json image_generation_payload(const Json& item) {
    Json payload = {{"type", "image_generation_call"}};
    // Pairs of the app's name and the rollout's. Members outside this table do not reach the
    // payload, so a new one has to be added here.
    const std::pair<std::string_view, std::string_view> renames[] = {
        {"id", "id"},
        {"status", "status"},
        {"revisedPrompt", "revised_prompt"},
        {"result", "result"},
        {"savedPath", "saved_path"}};
    for (const auto& [from, to] : renames) {
        if (const Json* value = member(item, from); value != nullptr && !value->is_null()) {
            payload[std::string(to)] = *value;
        }
    }
    return payload;
}

std::string collab_tool_name(std::string_view tool) {
    return snake_case(tool);
}

}  // namespace agents::codex::app_items
