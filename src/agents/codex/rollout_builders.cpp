#include "agents/codex/rollout_builders.hpp"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/codex/apply_patch.hpp"
#include "agents/codex/attachments.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_direct.hpp"
#include "agents/codex/rollout_line.hpp"
#include "agents/codex/rollout_state.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/json_fields.hpp"
#include "engine/memory.hpp"
#include "engine/ordered_lines.hpp"
#include "history/sandbox.hpp"
#include "transcript/msg_builders.hpp"
#include "util/flat_string_map.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex::rollout {

types::Msg message(std::string_view role, std::vector<types::Block> blocks) {
    types::Msg msg;
    msg.role = std::string(role);
    msg.blocks = std::move(blocks);
    return msg;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

types::Msg build_reasoning(const Json* summary, std::optional<std::string_view> id) {
    types::Msg msg = message("assistant", {reader::reasoning_of_summary(summary)});
    msg.uuid = owned(id);
    return msg;
}

// The same from the summary's texts already joined, built in `msg`.
void build_reasoning(std::optional<std::string> summary, std::optional<std::string_view> id,
                     types::Msg& msg) {
    msg.role = "assistant";
    types::Block& block = msg.blocks.emplace_back();
    block.kind = "thinking";
    if (summary) {
        block.text = std::move(summary);
    } else {
        block.thinking_unavailable = true;
    }
    msg.uuid = owned(id);
}

types::Msg build_reasoning(const Json& payload) {
    return build_reasoning(member(payload, "summary"), text_member(payload, "id"));
}

std::optional<types::Msg> build_feedback(const Json& payload) {
    auto block = reader::feedback(payload);
    if (!block) return std::nullopt;
    types::Msg msg = message("assistant", {std::move(*block)});
    msg.uuid = owned(text_member(payload, "id"));
    return msg;
}

types::Msg build_web_search(const Json& payload) {
    types::Block block;
    block.kind = "tool_use";
    block.tool_name = "web_search";
    block.tool_input = std::string(text_at(payload, {"action", "query"}).value_or(""));
    types::Msg msg = message("assistant", {});
    msg.blocks.push_back(std::move(block));
    return msg;
}

// Into `out`, left empty when the reply shows nothing.
void build_reply(std::optional<std::string_view> text, std::optional<std::string_view> phase,
                 std::optional<types::Msg>& out) {
    if (!text || !non_blank(*text)) return;
    std::vector<types::Block> blocks = split_thinking_blocks(*text);
    if (blocks.empty()) return;
    types::Msg& msg = out.emplace();
    msg.role = "assistant";
    msg.blocks = std::move(blocks);
    msg.phase = reader::normalized_phase(phase);
}

std::optional<types::Msg> build_reply(std::optional<std::string_view> text,
                                      std::optional<std::string_view> phase) {
    std::optional<types::Msg> msg;
    build_reply(text, phase, msg);
    return msg;
}

std::optional<types::Msg> build_reply(const Json& payload) {
    return build_reply(text_member(payload, "message"), text_member(payload, "phase"));
}

namespace {

void hash_said(std::string_view text, Prebuilt& pre) {
    pre.said_hash = util::string_hash(text);
    pre.said_size = text.size();
}

}  // namespace

// A reply event's message, with the hash of its text.
void prebuild_reply(std::optional<std::string_view> text, std::optional<std::string_view> phase,
                    Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::message;
    build_reply(text, phase, pre.msg);
    if (pre.msg) hash_said(*text, pre);
}

// An assistant's message in the response items: its phase, which the reply event that
// repeats its text may lack. Nothing when it has no phase or no text.
void prebuild_answer(std::optional<std::string> text, std::optional<std::string_view> phase,
                     Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::answer;
    if (!text) return;
    pre.id = reader::normalized_phase(phase);
    if (pre.id) hash_said(*text, pre);
}

namespace {

// A completed item of these types is a message of its own, built from the item alone.
bool is_item_message(std::string_view type) {
    return type == kItemSubAgentActivity || type == kItemReasoning || type == kItemAgentMessage ||
           type == "Plan" || type == "plan";
}

}  // namespace

// The message of such an item, without timestamp, model, turn and locator.
std::optional<types::Msg> build_item(const Json& item, std::string_view type) {
    const auto single = [&](types::Block block) {
        types::Msg msg = message("assistant", {});
        msg.blocks.push_back(std::move(block));
        msg.uuid = owned(text_member(item, "id"));
        return msg;
    };
    if (type == kItemSubAgentActivity) {
        if (auto block = reader::activity(item)) return single(std::move(*block));
        return std::nullopt;
    }
    if (type == kItemReasoning) return single(reader::reasoning(item));
    if (type == kItemAgentMessage) {
        const auto text = content_text(member(item, "content"));
        if (!text) return std::nullopt;
        std::vector<types::Block> blocks = split_thinking_blocks(*text);
        if (blocks.empty()) return std::nullopt;
        types::Msg msg = message("assistant", std::move(blocks));
        msg.uuid = owned(text_member(item, "id"));
        msg.phase = reader::normalized_phase(text_member(item, "phase"));
        return msg;
    }
    const auto text = text_member(item, "text");
    if (!text || !non_blank(*text)) return std::nullopt;
    return message("assistant", {transcript::text_block("text", *text)});
}

// `input` is the call's formatted "arguments" (else "input").
void build_model_call(std::string input, std::optional<std::string_view> call_id,
                      std::optional<std::string_view> name_text, std::optional<std::string_view> ns,
                      Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::model_call;
    pre.call_id = owned(call_id);
    if (pre.call_id) pre.input_path = tool_input_path(input);
    std::string name(name_text.value_or("tool"));
    std::optional<std::string> service;
    if (auto identity = tool_records::mcp_identity(name, ns)) {
        name = tool_records::mcp_tool_name(identity->first, identity->second);
        service = std::move(identity->first);
    }
    pre.open_name = name;
    if (name == "exec") {
        if (auto patch = extract_exec_apply_patch(input)) {
            name = "apply_patch";
            input = std::move(*patch);
            pre.converted = true;
        }
    }
    // Built where it stays until the state takes it: a message is a large value.
    types::Msg& msg = pre.msg.emplace();
    msg.role = "assistant";
    types::Block& block = msg.blocks.emplace_back();
    block.kind = "tool_use";
    block.tool_name = std::move(name);
    block.tool_input = std::move(input);
    block.tool_id = pre.call_id;
    block.mcp_service = std::move(service);
}

void build_model_call(const Json& payload, Prebuilt& pre) {
    const Json* args = member(payload, "arguments");
    if (args == nullptr || args->is_null()) args = member(payload, "input");
    build_model_call(format_args(args), text_member(payload, "call_id"),
                     text_member(payload, "name"), text_member(payload, "namespace"), pre);
}

// A call output's blocks as if its result had not been given yet. `text` is the output when
// it is a text (then `output` is unused), else `output` is the member (nullptr: missing).
void build_call_output(std::optional<std::string_view> call_id, const Json* output,
                       std::optional<std::string> text, Prebuilt& pre, bool cut) {
    pre.kind = Prebuilt::Kind::call_output;
    pre.call_id = owned(call_id);
    if (text) output = nullptr;
    const bool parts = output != nullptr && output->is_array();
    const std::size_t kept = parts ? std::min(output->size(), json::kMaxParts) : 0;
    cut = parts && (cut || output->size() > kept);
    bool flag = false;
    if (text) {
        flag = text_indicates_tool_error(*text);
    } else if (parts) {
        for (std::size_t i = 0; i < kept; ++i) {
            const Json& element = (*output)[i];
            std::optional<std::string_view> text =
                element.is_string() ? as_text(&element) : text_member(element, "text");
            if (text && text_indicates_tool_error(*text)) {
                flag = true;
                break;
            }
        }
    }
    pre.flag = flag;
    const auto result = [&](std::string text, bool error) {
        types::Block& block = pre.blocks.emplace_back();
        block.kind = "tool_result";
        block.text = std::move(text);
        block.tool_id = pre.call_id;
        block.is_error = error;
        pre.text_result.push_back(true);
    };
    if (parts) {
        for (std::size_t i = 0; i < kept; ++i) {
            const Json& element = (*output)[i];
            if (auto src = image_src(element)) {
                types::Block& image = pre.blocks.emplace_back();
                image.kind = "image";
                image.image_src = std::move(src);
                image.tool_id = pre.call_id;
                pre.text_result.push_back(false);
                continue;
            }
            std::string text;
            if (element.is_string()) {
                text = element.get<std::string>();
            } else if (auto inner = text_member(element, "text")) {
                text = std::string(*inner);
            } else {
                text = compact_json(element);
            }
            if (!non_blank(text)) continue;
            const bool error = text_indicates_tool_error(text);
            result(std::move(text), error);
        }
        if (cut) result(std::string(json::kCutMarker), false);
    } else {
        std::string shown = text ? std::move(*text) : output_text(output);
        if (non_blank(shown)) result(std::move(shown), flag);
    }
}

// The large output text is moved out of the payload, not copied.
void build_call_output(Json& payload, Prebuilt& pre) {
    const auto call_id = text_member(payload, "call_id");
    Json* output = nullptr;
    if (payload.is_object()) {
        if (auto it = payload.find("output"); it != payload.end()) output = &*it;
    }
    std::optional<std::string> text;
    if (output != nullptr && output->is_string()) {
        text = std::move(output->get_ref<std::string&>());
    }
    build_call_output(call_id, output, std::move(text), pre);
}

void build_completed_tool(const Json& payload, Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::completed_tool;
    const Json* found = member(payload, "item");
    const Json null;
    const Json& item = found != nullptr ? *found : null;
    pre.tool = tool_records::CompletedTool::read(item);
    if (pre.tool) {
        pre.msg = pre.tool->message(item, std::nullopt);
        pre.wrapper_ids = tool_records::wrapper_candidates(item);
    }
}

bool is_completed_tool(std::string_view type) {
    return tool_records::is_mcp_type(type) || tool_records::is_command_type(type);
}

ItemKind item_kind(const Json& payload) {
    const Json* item = member(payload, "item");
    const auto type = text_at(payload, {"item", "type"});
    if (item == nullptr || !type) return ItemKind::ignored;
    if (is_completed_tool(*type)) return ItemKind::tool;
    if (is_item_message(*type)) {
        return *type == "Plan" || *type == "plan" ? ItemKind::plan : ItemKind::message;
    }
    if (*type == kItemUserMessage) return ItemKind::user;
    return ItemKind::ignored;
}

// The files a prompt lists, and its request without them.
std::pair<std::vector<types::Block>, std::string> prompt_files(std::string_view source) {
    return extract_codex_files(util::visible_deferred_follow_up(source));
}

// A prompt's blocks: the pending images, its attachments (pasted-file placeholders bound
// when no images are pending), then its text unless blank.
std::vector<types::Block> prompt_blocks(std::vector<types::Block> images,
                                        std::vector<types::Block> attachments,
                                        std::string request) {
    if (images.empty()) bind_codex_pasted_file_placeholders(request, attachments);
    std::vector<types::Block> blocks =
        order_codex_attachments(std::move(images), std::move(attachments));
    if (non_blank(request)) {
        types::Block text;
        text.kind = "text";
        text.text = std::move(request);
        blocks.push_back(std::move(text));
    }
    return blocks;
}

// The message of a prompt when no images are pending, the common case. The files are kept
// as they were for the state, which builds the message itself when images are pending.
void prebuild_prompt(Prebuilt& pre) {
    std::vector<types::Block> blocks = prompt_blocks({}, pre.files.first, pre.files.second);
    if (blocks.empty()) return;
    pre.msg = message("user", std::move(blocks));
    pre.msg->uuid = pre.id;
}

namespace {

// The line's head from its JSON.
void json_head(ParsedLine& line) {
    Json& record = line.json;
    const auto found = record.find("payload");
    if (found == record.end()) return;
    Json& payload = *found;
    Head& head = line.head.emplace();
    head.type = text_member(record, "type");
    head.ptype = text_member(payload, "type");
    head.route = route_of(head.type, head.ptype);
    if (head.route == Route::item_completed) head.item = item_kind(payload);
    head.payload = &payload;
    head.timestamp = owned(text_member(record, "timestamp"));
    head.explicit_turn = reader::explicit_turn_id(record, payload);
    const Json* id = member_at(payload, {"item", "id"});
    if (id == nullptr) id = member(payload, "id");
    head.uuid = owned(as_text(id));
}

}  // namespace

// An applied patch: the call id and the payload's changes.
void prebuild_patch(std::optional<std::string_view> call_id, const Json& payload, Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::patch;
    pre.call_id = owned(call_id);
    pre.changes = member(payload, "changes");
    if (pre.call_id && pre.changes != nullptr) {
        pre.patch_sections = PatchSections::build(*pre.changes);
    }
}

// A completed item, from the payload's "item".
void prebuild_item(const Json& payload, Prebuilt& pre) {
    const Json* item = member(payload, "item");
    const auto item_type = text_at(payload, {"item", "type"});
    if (item == nullptr || !item_type) return;
    if (is_completed_tool(*item_type)) {
        build_completed_tool(payload, pre);
    } else if (is_item_message(*item_type)) {
        pre.kind = Prebuilt::Kind::message;
        pre.msg = build_item(*item, *item_type);
    } else if (*item_type == kItemUserMessage) {
        pre.kind = Prebuilt::Kind::prompt;
        const auto text = content_text(member(*item, "content"));
        pre.files = prompt_files(text ? std::string_view(*text) : std::string_view());
        pre.id = owned(text_member(*item, "id"));
        prebuild_prompt(pre);
    }
}

// Builds what the line's handler would build from the line alone; the dispatch below takes
// the same branches.
void prebuild(ParsedLine& line) {
    json_head(line);
    Json& record = line.json;
    const auto found = record.find("payload");
    if (found == record.end()) return;
    Json& payload = *found;
    const auto type = text_member(record, "type");
    const auto ptype = text_member(payload, "type");
    Prebuilt& pre = line.pre;
    if (type == kTurnContext) {
        pre.kind = Prebuilt::Kind::model;
        if (auto model = text_member(payload, "model"); model && !model->empty()) {
            pre.id = std::string(*model);
        }
        return;
    }
    if (!type || !ptype) return;
    if (*type == kResponseItem) {
        if (*ptype == kMessage) {
            const auto role = text_member(payload, "role");
            if (role == std::string_view("assistant")) {
                if (const auto phase = text_member(payload, "phase")) {
                    prebuild_answer(content_text(member(payload, "content")), phase, pre);
                }
                return;
            }
            if (role != std::string_view("user")) return;
            const Json* content = member(payload, "content");
            const Json null;
            pre.kind = Prebuilt::Kind::images;
            pre.blocks = codex_input_images(content != nullptr ? content : &null);
            pre.id = owned(text_member(payload, "id"));
        } else if (*ptype == kReasoning) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_reasoning(payload);
        } else if (*ptype == kAgentMessage) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_feedback(payload);
        } else if (*ptype == kFunctionCall || *ptype == kCustomToolCall) {
            build_model_call(payload, pre);
        } else if (*ptype == kWebSearchCall) {
            pre.kind = Prebuilt::Kind::message;
            pre.msg = build_web_search(payload);
        } else if (*ptype == kFunctionCallOutput || *ptype == kCustomToolCallOutput) {
            build_call_output(payload, pre);
        }
    } else if (*type == kEventMsg) {
        if (*ptype == kAgentMessage) {
            prebuild_reply(text_member(payload, "message"), text_member(payload, "phase"), pre);
        } else if (*ptype == kUserMessage) {
            pre.kind = Prebuilt::Kind::prompt;
            pre.files = prompt_files(text_member(payload, "message").value_or(std::string_view()));
            pre.id = owned(text_member(payload, "id"));
            prebuild_prompt(pre);
        } else if (*ptype == kPatchApplyEnd) {
            prebuild_patch(text_member(payload, "call_id"), payload, pre);
        } else if (*ptype == kItemCompleted) {
            prebuild_item(payload, pre);
        }
    }
}

}  // namespace agents::codex::rollout
