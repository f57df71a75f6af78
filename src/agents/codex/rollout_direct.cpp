#include "agents/codex/rollout_transcript.hpp"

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
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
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

namespace agents::codex {

namespace {

namespace od = simdjson::ondemand;

// --- Parsing a line ahead of the state ---------------------------------------------------

// Nesting deeper than any agent writes; the lossy parser refuses the same lines.
constexpr int kMaxDepth = 512;

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Whether a line with these types can add a message or move the turn. Types are taken the
// way the full parse takes them (escapes decoded, the last of repeated members), so a
// line skipped here is one the reader would have ignored.
// An assistant's message matters only when it carries the phase that its reply event may
// lack.
bool line_matters(std::optional<std::string_view> type, std::optional<std::string_view> ptype,
                  std::optional<std::string_view> role, bool phased) {
    if (!type) return false;
    if (*type == "session_meta" || *type == "turn_context") return true;
    if (!ptype) return false;
    if (*type == "response_item") {
        if (*ptype == "message") {
            return role == std::string_view("user") ||
                   (phased && role == std::string_view("assistant"));
        }
        return one_of(*ptype,
                      {"reasoning", "agent_message", "function_call", "custom_tool_call",
                       "web_search_call", "function_call_output", "custom_tool_call_output"});
    }
    if (*type == "event_msg") {
        return one_of(*ptype, {"task_started", "turn_started", "task_complete", "turn_aborted",
                               "user_message", "agent_message", "item_completed", "patch_apply_end",
                               "thread_name_updated"});
    }
    return false;
}

// The text of a string value, none for any other value; an error only when the line is
// not well-formed.
simdjson::error_code string_or_none(od::value value, std::optional<std::string_view>& out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::string) {
        out.reset();
        return simdjson::SUCCESS;
    }
    std::string_view text;
    if (auto err = value.get_string().get(text)) return err;
    out = text;
    return simdjson::SUCCESS;
}

// Reads the record type, the payload type and the role of a message, as the full parse
// would see them. Any error means: let the full parse decide.
// What the line's record and payload types make of its members when it is converted: the
// reader reads only a few members of some lines, and the large ones it never reads
// (encrypted reasoning, instructions) are not copied into the JSON value. Lines of the other
// shapes than the first two are not converted at all: their few members are read straight
// from the parser (see read_direct), and only the members their builders take as JSON (a
// completed item, an applied patch's changes) become JSON values.
enum class Shape : std::uint8_t {
    whole,
    session_meta,
    turn_context,
    // Events of which only the text (a prompt), the call and its changes (an applied patch),
    // or nothing beyond the turn (a turn's start or end) is read:
    prompt_event,
    patch_applied,
    turn_marker,
    // A completed item, of which only the item is read.
    item,
    // A message in the response items, of which only a user's images are read, or only the
    // text and phase of an assistant's answer.
    images,
    answer,
    reasoning,
    call,
    output,
    reply
};

Shape shape_of(std::optional<std::string_view> type, std::optional<std::string_view> ptype,
               std::optional<std::string_view> role) {
    if (type == kSessionMeta) return Shape::session_meta;
    if (type == kTurnContext) return Shape::turn_context;
    if (type == kResponseItem) {
        if (ptype == kMessage) {
            return role == std::string_view("assistant") ? Shape::answer : Shape::images;
        }
        if (ptype == kReasoning) return Shape::reasoning;
        if (ptype == kFunctionCall || ptype == kCustomToolCall) return Shape::call;
        if (ptype == kFunctionCallOutput || ptype == kCustomToolCallOutput) return Shape::output;
    }
    if (type == kEventMsg) {
        if (ptype == kAgentMessage) return Shape::reply;
        if (ptype == kUserMessage) return Shape::prompt_event;
        if (ptype == kPatchApplyEnd) return Shape::patch_applied;
        if (ptype == kItemCompleted) return Shape::item;
        if (ptype == kTaskStarted || ptype == kTurnStarted || ptype == kTaskComplete ||
            ptype == kTurnAborted) {
            return Shape::turn_marker;
        }
    }
    return Shape::whole;
}

std::atomic<bool> g_read_directly{true};
std::atomic<bool> g_publish_every_line{false};

// How much text the reader may read past the messages the taker has handed on.
constexpr std::uint64_t kTextAheadOfTaker = std::uint64_t{16} << 20;
std::atomic<std::uint64_t> g_text_ahead_of_taker{kTextAheadOfTaker};

bool read_directly(Shape shape) {
    if (!g_read_directly.load(std::memory_order_relaxed)) return false;
    return shape != Shape::whole && shape != Shape::session_meta;
}

// The payload type of a line read directly, as one of the constants (the line's own text
// does not outlive the next pass over it).
std::string_view direct_ptype(std::string_view ptype) {
    for (std::string_view known :
         {kReasoning, kFunctionCall, kCustomToolCall, kFunctionCallOutput, kCustomToolCallOutput,
          kAgentMessage, kMessage, kUserMessage, kTaskStarted, kTurnStarted, kTaskComplete,
          kTurnAborted, kPatchApplyEnd, kItemCompleted}) {
        if (ptype == known) return known;
    }
    return {};
}

// A member's key. Nearly every key holds no escape and is taken as it stands in the line,
// without the copy into the parser's buffer; one that does is unescaped.
simdjson::error_code member_key(simdjson::simdjson_result<od::field>& field,
                                std::string_view& key) {
    od::raw_json_string raw;
    if (auto err = field.key().get(raw)) return err;
    const char* const start = raw.raw();
    const char* end = start;
    // The parser's first pass found every string's closing quote.
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') {
        key = std::string_view(start, static_cast<std::size_t>(end - start));
        return simdjson::SUCCESS;
    }
    return field.unescaped_key().get(key);
}

simdjson::error_code peek_types(od::document& doc, bool& matters, Shape& shape,
                                std::string_view& known_ptype) {
    od::object line;
    if (auto err = doc.get_object().get(line)) return err;
    std::optional<std::string_view> type, ptype, role, phase;
    bool has_payload = false;
    for (auto field : line) {
        std::string_view key;
        if (auto err = member_key(field, key)) return err;
        od::value value;
        if (auto err = field.value().get(value)) return err;
        if (key == "type") {
            if (auto err = string_or_none(value, type)) return err;
        } else if (key == "payload") {
            has_payload = true;
            ptype.reset();
            role.reset();
            phase.reset();
            od::json_type kind;
            if (auto err = value.type().get(kind)) return err;
            if (kind != od::json_type::object) continue;
            od::object payload;
            if (auto err = value.get_object().get(payload)) return err;
            for (auto inner : payload) {
                std::string_view name;
                if (auto err = member_key(inner, name)) return err;
                od::value member_value;
                if (auto err = inner.value().get(member_value)) return err;
                if (name == "type") {
                    if (auto err = string_or_none(member_value, ptype)) return err;
                } else if (name == "role") {
                    if (auto err = string_or_none(member_value, role)) return err;
                } else if (name == "phase") {
                    if (auto err = string_or_none(member_value, phase)) return err;
                }
            }
        }
    }
    matters = has_payload && line_matters(type, ptype, role, phase.has_value());
    shape = shape_of(type, ptype, role);
    if (ptype) known_ptype = direct_ptype(*ptype);
    return simdjson::SUCCESS;
}

// One value as nlohmann JSON, numbers typed the way nlohmann's own parser types them.
simdjson::error_code to_json(od::value value, Json& out, int depth) {
    return util::json::ondemand_to_nlohmann(value, out, depth, kMaxDepth);
}

// Walks a value the way the conversion would, without building anything: a member left out
// fails the line exactly where converting it would have failed it.
simdjson::error_code check_value(od::value value, int depth) {
    return util::json::check_ondemand(value, depth, kMaxDepth);
}

// Whether the reader reads a member of a record's envelope (the keys read by the line
// handler and the turn attribution).
bool read_record_member(std::string_view key) {
    return one_of(key, {"type", "timestamp", "payload", "turn_id", "turn_attribution"});
}

// Whether the reader reads a payload member of a line of `shape`. Every line's handler
// reads the type, the identity and the turn attribution; the defaults step reads the ids.
bool read_payload_member(Shape shape, std::string_view key) {
    if (one_of(key, {"type", "id", "item", "turn_id", "turn_attribution",
                     "internal_chat_message_metadata_passthrough"})) {
        return true;
    }
    switch (shape) {
        case Shape::session_meta:
            return key == "timestamp" || key == "model";
        case Shape::turn_context:
            return key == "model";
        case Shape::prompt_event:
            return key == "message";
        case Shape::patch_applied:
            return key == "call_id" || key == "changes";
        case Shape::turn_marker:
            return false;
        default:
            return true;
    }
}

// An object's members that `keep` accepts, converted with `convert_member`; the others
// checked but not built.
template <class Keep, class ConvertMember>
simdjson::error_code to_json_kept(od::value value, Json& out, int depth, Keep&& keep,
                                  ConvertMember&& convert_member) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::object) return to_json(value, out, depth);
    out = Json::object();
    od::object object;
    if (auto err = value.get_object().get(object)) return err;
    for (auto field : object) {
        std::string_view key;
        if (auto err = member_key(field, key)) return err;
        od::value child;
        if (auto err = field.value().get(child)) return err;
        if (!keep(key)) {
            if (auto err = check_value(child, depth + 1)) return err;
            continue;
        }
        Json converted;
        if (auto err = convert_member(key, child, converted, depth + 1)) return err;
        out[std::string(key)] = std::move(converted);
    }
    return simdjson::SUCCESS;
}

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The line's one value, read from its start, when nothing but white space is behind it.
simdjson::error_code whole_line_value(od::document& doc, std::string_view line, od::value& top) {
    doc.rewind();
    std::string_view raw;
    if (auto err = doc.raw_json().get(raw)) return err;
    const std::size_t end = static_cast<std::size_t>(raw.data() - line.data()) + raw.size();
    if (end > line.size() ||
        !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(end), line.end(), json_space)) {
        return simdjson::TRAILING_CONTENT;
    }
    doc.rewind();
    return doc.get_value().get(top);
}

// Whether the document's one value was walked to its end with nothing but white space
// behind it: any other byte there would be a token of its own.
bool walked_to_end(od::document& doc) {
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// The line's one value, read again from its start.
simdjson::error_code line_value(od::document& doc, od::value& top) {
    doc.rewind();
    return doc.get_value().get(top);
}

// The whole line as JSON; the line was walked to its end.
simdjson::error_code convert(od::document& doc, Shape shape, Json& out) {
    od::value top;
    if (auto err = line_value(doc, top)) return err;
    if (shape == Shape::whole) return to_json(top, out, 1);
    return to_json_kept(
        top, out, 1, read_record_member,
        [shape](std::string_view key, od::value child, Json& converted, int depth) {
            if (key != "payload") return to_json(child, converted, depth);
            return to_json_kept(
                child, converted, depth,
                [shape](std::string_view name) { return read_payload_member(shape, name); },
                [](std::string_view, od::value member, Json& into, int level) {
                    return to_json(member, into, level);
                });
        });
}

od::parser& thread_parser() {
    thread_local od::parser parser;
    return parser;
}

// A parser that grew for one huge line gives its memory back rather than keep it for the
// life of the pool's thread.
constexpr std::size_t kKeptParserCapacity = std::size_t{64} << 20;

// --- Small helpers ------------------------------------------------------------------------

bool has_kind(const std::vector<types::Block>& blocks, std::string_view kind) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const types::Block& b) { return b.kind == kind; });
}

// The position after the White_Space that starts at `pos`.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const util::Utf8Char c = util::decode_utf8(text, pos);
        if (!c.valid || !util::is_white_space(c.cp)) break;
        pos += c.len;
    }
    return pos;
}

// --- What a line builds on its own ----------------------------------------------------------

// The part of a line's messages that depends on the line alone. It is built on the pool right
// after the line is parsed, so that the reading state only stamps turn and model on it and
// links it to the tool tables, in line order. Every builder here is what the matching
// handler used to compute inline; the handlers fall back to calling it themselves.
struct Prebuilt {
    enum class Kind : std::uint8_t {
        none,
        message,
        model_call,
        call_output,
        completed_tool,
        prompt,
        images,
        answer,
        patch,
        model
    };
    Kind kind = Kind::none;
    // Kind::message, Kind::model_call: the message, none when the line adds nothing;
    // Kind::completed_tool: the item's message, without its code-mode parent;
    // Kind::call_output: the message its blocks go into, without them; Kind::prompt: the
    // message as it is when no images are pending (none when it would be empty).
    std::optional<types::Msg> msg;
    // `msg` has the timestamp, identity and origin the line gives it (see prestamp).
    bool stamped = false;
    // Kind::model_call and Kind::call_output.
    std::optional<std::string> call_id;
    // Kind::model_call: the path the formatted input names, the name the call is opened
    // under (before an "exec" becomes "apply_patch"), and whether it became one.
    std::optional<std::string> input_path;
    std::string open_name;
    bool converted = false;
    // Kind::model_call, Kind::call_output, Kind::patch: the hash of `call_id`;
    // Kind::completed_tool: of the tool's id (see prestamp).
    std::uint64_t key_hash = 0;
    bool hashed = false;
    // Kind::call_output: whether the output reports a failure, its blocks, and which of
    // them are the texts left out when the call's result was already given.
    bool flag = false;
    std::vector<types::Block> blocks;
    std::vector<bool> text_result;
    // Kind::completed_tool.
    std::optional<tool_records::CompletedTool> tool;
    // Kind::completed_tool: the ids that may name the exec call it ran inside.
    std::vector<std::string> wrapper_ids;
    // Kind::prompt: the files the prompt lists and the request without them.
    std::pair<std::vector<types::Block>, std::string> files;
    // Kind::prompt: the "id" of the event or item; Kind::images (a user message's images,
    // in `blocks`): of the message; Kind::model: the turn's model, when not empty.
    std::optional<std::string> id;
    // Kind::patch: the applied changes, in the line's JSON (the call id is in `call_id`),
    // and the sections they rebuild.
    const Json* changes = nullptr;
    PatchSections patch_sections;
    // Kind::answer (an assistant's message with its phase, normalized, in `id`) and the
    // message of a reply event: the hash and length of the text said, by which a reply
    // finds the answer it repeats.
    std::uint64_t said_hash = 0;
    std::size_t said_size = 0;
};

// What a completed item is to the reader (the line's "/payload/item/type").
enum class ItemKind : std::uint8_t {
    ignored,  // no item, no type, or a type the reader skips
    tool,
    message,
    plan,
    user
};

// Which handler a line goes to, from its record and payload types.
enum class Route : std::uint8_t {
    ignored,
    session_meta,
    turn_context,
    message,
    reasoning,
    feedback,
    model_call,
    web_search,
    call_output,
    turn_started,
    turn_ended,
    prompt,
    reply,
    item_completed,
    patch_applied,
    rename
};

Route route_of(std::optional<std::string_view> type, std::optional<std::string_view> ptype) {
    if (!type) return Route::ignored;
    if (*type == kSessionMeta) return Route::session_meta;
    if (*type == kTurnContext) return Route::turn_context;
    if (!ptype) return Route::ignored;
    const std::string_view p = *ptype;
    if (*type == kResponseItem) {
        if (p == kMessage) return Route::message;
        if (p == kReasoning) return Route::reasoning;
        if (p == kAgentMessage) return Route::feedback;
        if (p == kFunctionCall || p == kCustomToolCall) return Route::model_call;
        if (p == kWebSearchCall) return Route::web_search;
        if (p == kFunctionCallOutput || p == kCustomToolCallOutput) return Route::call_output;
        return Route::ignored;
    }
    if (*type == kEventMsg) {
        if (p == kTaskStarted || p == kTurnStarted) return Route::turn_started;
        if (p == kTaskComplete || p == kTurnAborted) return Route::turn_ended;
        if (p == kUserMessage) return Route::prompt;
        if (p == kAgentMessage) return Route::reply;
        if (p == kItemCompleted) return Route::item_completed;
        if (p == kPatchApplyEnd) return Route::patch_applied;
        if (p == kThreadNameUpdated) return Route::rename;
    }
    return Route::ignored;
}

// A line the reader handles: its JSON and what it builds on its own.
// What the reading state takes from a line read directly (see Shape), which has no JSON.
// What the reading state takes from every line that has a payload, worked out on the pool.
// The texts point into the line's JSON, or are type constants for a line read directly.
struct Head {
    std::optional<std::string_view> type;
    std::optional<std::string_view> ptype;
    Route route = Route::ignored;
    ItemKind item = ItemKind::ignored;  // Route::item_completed
    Json* payload = nullptr;            // none for a line read directly
    std::optional<std::string> timestamp;
    std::optional<std::string> explicit_turn;
    // The identity the defaults step gives: the text of "/payload/item/id" when the item
    // has an "id", else of "/payload/id".
    std::optional<std::string> uuid;
};

struct ParsedLine {
    Json json;  // null for a line read directly
    Prebuilt pre;
    std::optional<Head> head;  // none: the line has no payload and is ignored
};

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

void hash_said(std::string_view text, Prebuilt& pre) {
    pre.said_hash = util::string_hash(text);
    pre.said_size = text.size();
}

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

// A completed item of these types is a message of its own, built from the item alone.
bool is_item_message(std::string_view type) {
    return type == kItemSubAgentActivity || type == kItemReasoning || type == kItemAgentMessage ||
           type == "Plan" || type == "plan";
}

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
                       std::optional<std::string> text, Prebuilt& pre) {
    pre.kind = Prebuilt::Kind::call_output;
    pre.call_id = owned(call_id);
    if (text) output = nullptr;
    bool flag = false;
    if (text) {
        flag = text_indicates_tool_error(*text);
    } else if (output != nullptr && output->is_array()) {
        for (const Json& element : *output) {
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
    if (output != nullptr && output->is_array()) {
        for (const Json& element : *output) {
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

// The line parsed, with what it builds on its own, when it can add a message or move the
// turn; nothing for a blank, malformed or uninteresting line.
// --- Reading the frequent records directly ----------------------------------------------
//
// Each member is taken as the conversion would have taken it: the last of repeated members
// counts, a value of another type is absent, and every member the reader does not read is
// still checked, so that a line the conversion would have failed fails here too (and takes
// the lossy parser). Texts point into the parser's buffer until the next line.

using Text = std::optional<std::string_view>;

// A string value's text; any other value is absent, and checked.
simdjson::error_code read_text(od::value value, int depth, Text& out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    out.reset();
    if (type != od::json_type::string) return check_value(value, depth);
    std::string_view text;
    if (auto err = value.get_string().get(text)) return err;
    out = text;
    return simdjson::SUCCESS;
}

// Calls `on_member(key, value, depth)` for each member of an object value; a value of any
// other type has none, and is checked.
template <class F>
simdjson::error_code each_member(od::value value, int depth, F&& on_member) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::object) return check_value(value, depth);
    od::object object;
    if (auto err = value.get_object().get(object)) return err;
    for (auto field : object) {
        std::string_view key;
        if (auto err = member_key(field, key)) return err;
        od::value child;
        if (auto err = field.value().get(child)) return err;
        if (auto err = on_member(key, child, depth + 1)) return err;
    }
    return simdjson::SUCCESS;
}

// Calls `on_element(value, depth)` for each element of an array value; a value of any other
// type has none, and is checked.
template <class F>
simdjson::error_code each_element(od::value value, int depth, F&& on_element) {
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::array) return check_value(value, depth);
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    od::array elements;
    if (auto err = value.get_array().get(elements)) return err;
    for (auto element : elements) {
        od::value part;
        if (auto err = element.get(part)) return err;
        if (auto err = on_element(part, depth + 1)) return err;
    }
    return simdjson::SUCCESS;
}

// An object member that holds a turn id (and an id): "turn_attribution", "item", ...
struct Holder {
    Text turn_id;
    bool has_id = false;
    Text id;
};

simdjson::error_code read_holder(od::value value, int depth, Holder& out) {
    out = Holder{};
    return each_member(value, depth, [&](std::string_view key, od::value child, int level) {
        if (key == "turn_id") return read_text(child, level, out.turn_id);
        if (key == "id") {
            out.has_id = true;
            return read_text(child, level, out.id);
        }
        return check_value(child, level);
    });
}

// A member read as a text when it is one, else as JSON.
struct Value {
    bool present = false;
    Text text;
    Json json;
};

simdjson::error_code read_value(od::value value, int depth, Value& out) {
    out = Value{};
    out.present = true;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::string) return to_json(value, out.json, depth);
    std::string_view text;
    if (auto err = value.get_string().get(text)) return err;
    out.text = text;
    return simdjson::SUCCESS;
}

// --- Call arguments pretty-printed straight from the parser ----------------------------
//
// The arguments of most calls are a short compact JSON object in a text. They are printed
// here as format_args prints them (members in byte order, the last of repeated members, two
// spaces a level) without building a JSON value. Only texts whose reading cannot differ are
// taken: no control bytes, no "\u" escapes (the general reader refuses unpaired surrogates),
// integers only, written the way they are printed; everything else goes to format_args.

// Escapes a text the way the JSON values' printer does, which is the writer's way.
void append_escaped(std::string& out, std::string_view text) {
    util::json::Writer w(out);
    w.string(text);
}

// Deeper values are left to format_args.
constexpr int kMaxPrettyDepth = 16;
// So are objects with more members than this.
constexpr std::size_t kMaxPrettyMembers = 32;

void append_indent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Whether `raw` is an integer written as it prints: no sign before zero, no leading zeros.
bool canonical_integer(std::string_view raw) {
    std::string_view digits = raw;
    if (digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
    if (raw == "-0") return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// False when the value is one format_args must print.
bool append_pretty(od::value value, int depth, std::string& out) {
    if (depth > kMaxPrettyDepth) return false;
    od::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
        case od::json_type::object: {
            od::object object;
            if (value.get_object().get(object)) return false;
            // Each member is printed where it falls; members out of byte order, or repeated,
            // are put in order afterwards.
            struct Piece {
                std::string_view key;
                std::size_t begin;
                std::size_t end;
            };
            std::array<Piece, kMaxPrettyMembers> pieces;
            std::size_t count = 0;
            bool ordered = true;
            const std::size_t open = out.size();
            out.push_back('{');
            for (auto field : object) {
                std::string_view key;
                if (field.unescaped_key().get(key)) return false;
                od::value child;
                if (field.value().get(child)) return false;
                if (count == kMaxPrettyMembers) return false;
                if (count > 0) {
                    if (key <= pieces[count - 1].key) ordered = false;
                    out.push_back(',');
                }
                const std::size_t begin = out.size();
                out.push_back('\n');
                append_indent(out, depth + 1);
                append_escaped(out, key);
                out += ": ";
                if (!append_pretty(child, depth + 1, out)) return false;
                pieces[count++] = Piece{key, begin, out.size()};
            }
            if (count == 0) {
                out.push_back('}');
                return true;
            }
            if (!ordered) {
                const std::string printed = out.substr(open);
                std::stable_sort(pieces.begin(),
                                 pieces.begin() + static_cast<std::ptrdiff_t>(count),
                                 [](const Piece& a, const Piece& b) { return a.key < b.key; });
                out.resize(open + 1);
                for (std::size_t i = 0; i < count; ++i) {
                    // The last of repeated members counts.
                    if (i + 1 < count && pieces[i + 1].key == pieces[i].key) continue;
                    if (out.size() > open + 1) out.push_back(',');
                    out.append(printed, pieces[i].begin - open, pieces[i].end - pieces[i].begin);
                }
            }
            out.push_back('\n');
            append_indent(out, depth);
            out.push_back('}');
            return true;
        }
        case od::json_type::array: {
            od::array array;
            if (value.get_array().get(array)) return false;
            bool first = true;
            out.push_back('[');
            for (auto element : array) {
                od::value child;
                if (element.get(child)) return false;
                if (!first) out.push_back(',');
                first = false;
                out.push_back('\n');
                append_indent(out, depth + 1);
                if (!append_pretty(child, depth + 1, out)) return false;
            }
            if (!first) {
                out.push_back('\n');
                append_indent(out, depth);
            }
            out.push_back(']');
            return true;
        }
        case od::json_type::string: {
            std::string_view text;
            if (value.get_string().get(text)) return false;
            append_escaped(out, text);
            return true;
        }
        case od::json_type::number: {
            std::string_view raw = value.raw_json_token();
            while (!raw.empty() && json_space(raw.back())) raw.remove_suffix(1);
            od::number number;
            if (value.get_number().get(number)) return false;
            if (!number.is_int64() && !number.is_uint64()) return false;
            if (!canonical_integer(raw)) return false;
            out.append(raw);
            return true;
        }
        case od::json_type::boolean: {
            bool flag = false;
            if (value.get_bool().get(flag)) return false;
            out += flag ? "true" : "false";
            return true;
        }
        case od::json_type::null: {
            bool null = false;
            if (value.is_null().get(null) || !null) return false;
            out += "null";
            return true;
        }
    }
    return false;
}

// A call's "arguments" or "input" text for display, as format_args gives it.
std::string format_args_text(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && json_space(text[first])) ++first;
    const auto c = first < text.size() ? static_cast<unsigned char>(text[first]) : 0;
    // A text that cannot begin a JSON value is shown as it is (a byte-order mark could).
    if (first == text.size() ||
        (c < 0x80 && std::string_view("{[\"-0123456789tfn").find(static_cast<char>(c)) ==
                         std::string_view::npos)) {
        return std::string(text);
    }
    const bool simple = (c == '{' || c == '[') &&
                        std::none_of(text.begin(), text.end(),
                                     [](char b) { return static_cast<unsigned char>(b) < 0x20; }) &&
                        text.find("\\u") == std::string_view::npos;
    if (simple) {
        // The line's parser holds the texts of the line: the arguments take a parser and a
        // padded copy of their own.
        thread_local od::parser parser;
        thread_local std::string padded;
        padded.assign(text);
        padded.append(simdjson::SIMDJSON_PADDING, ' ');
        const std::string_view copy(padded.data(), text.size());
        std::string out;
        od::document doc;
        od::value top;
        bool printed = false;
        if (!parser.iterate(padded.data(), text.size(), padded.size()).get(doc) &&
            !whole_line_value(doc, copy, top)) {
            out.reserve(text.size() * 2);
            printed = append_pretty(top, 0, out);
        }
        if (parser.capacity() > kKeptParserCapacity) parser = od::parser();
        if (padded.capacity() > kKeptParserCapacity) std::string().swap(padded);
        if (printed) return out;
    }
    if (auto parsed = parse_json_lossy(text)) return pretty_json(*parsed);
    return std::string(text);
}

struct DirectFields {
    Text timestamp;
    Text record_turn;
    Holder record_attribution;
    // The payload's:
    Text id;
    Text turn_id;
    Holder attribution;
    Holder passthrough;
    Holder item;
    Text name, call_id, ns, message, phase, model, role;
    Value arguments, input, output;
    // A message's images, from its last "content".
    std::vector<types::Block> images;
    // The members kept as JSON (Shape::item, Shape::patch_applied): the item, the changes.
    Json kept;
    // Shape::item: the item as a completed tool read straight from the parser, when it is one
    // in its common form (see read_tool_item); `tool_item_read` says whether it was.
    bool items_directly = true;
    bool tool_item_read = false;
    // Whether a payload was read into these fields already.
    bool payload_read = false;
    std::optional<tool_records::CompletedTool> tool;
    std::optional<types::Msg> tool_msg;
    std::vector<std::string> wrapper_ids;
    // The reasoning's summary texts joined, as the reasoning block shows them.
    std::optional<std::string> summary;
    // An assistant's message: its text parts joined, as content_text joins them.
    std::optional<std::string> said;
};

// A reasoning summary read as reader::reasoning_of_summary reads it: a non-blank text, or
// the non-blank texts of an array's texts and text parts joined by blank lines.
simdjson::error_code read_summary(od::value value, int depth, std::optional<std::string>& out) {
    out.reset();
    const auto take = [&](Text taken) {
        if (!taken || !non_blank(*taken)) return;
        if (out) {
            *out += "\n\n";
            out->append(*taken);
        } else {
            out.emplace(*taken);
        }
    };
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type == od::json_type::string) {
        Text text;
        if (auto err = read_text(value, depth, text)) return err;
        take(text);
        return simdjson::SUCCESS;
    }
    return each_element(value, depth, [&](od::value part, int level) {
        od::json_type kind;
        if (auto err = part.type().get(kind)) return err;
        if (kind == od::json_type::string) {
            Text text;
            if (auto err = read_text(part, level, text)) return err;
            take(text);
            return simdjson::SUCCESS;
        }
        if (kind != od::json_type::object) return check_value(part, level);
        // A part without a type, or with one that is no text, counts as a text part.
        bool typed = false;
        Text part_type, text;
        auto err = each_member(part, level, [&](std::string_view key, od::value child, int inner) {
            if (key == "type") {
                typed = true;
                return read_text(child, inner, part_type);
            }
            if (key == "text") return read_text(child, inner, text);
            return check_value(child, inner);
        });
        if (err) return err;
        if (!typed || !part_type || *part_type == "text" || *part_type == "summary_text") {
            take(text);
        }
        return simdjson::SUCCESS;
    });
}

// The images of a message's "content" read as codex_input_images reads them: the elements
// of an array, the last of each element's repeated members counting.
simdjson::error_code read_images(od::value value, int depth, std::vector<types::Block>& out) {
    out.clear();
    InputImages images;
    auto err = each_element(value, depth, [&](od::value part, int element_depth) {
        Text part_type, text, url;
        auto err =
            each_member(part, element_depth, [&](std::string_view key, od::value child, int level) {
                if (key == "type") return read_text(child, level, part_type);
                if (key == "text") return read_text(child, level, text);
                if (key != "image_url") return check_value(child, level);
                // A location's text, or the "url" of its object.
                od::json_type kind;
                if (auto e = child.type().get(kind)) return e;
                url.reset();
                if (kind == od::json_type::string) return read_text(child, level, url);
                return each_member(child, level, [&](std::string_view name, od::value v, int l) {
                    if (name == "url") return read_text(v, l, url);
                    return check_value(v, l);
                });
            });
        if (err) return err;
        if (part_type == kInputImage) {
            images.image(url);
        } else if (part_type == kInputText) {
            images.text(text.value_or(""));
        }
        return simdjson::SUCCESS;
    });
    if (err) return err;
    out = images.take();
    return simdjson::SUCCESS;
}

// A message's "content" read as content_text reads it: the non-blank texts of its text
// parts, joined by line feeds; none for any other value or when there is none.
simdjson::error_code read_said(od::value value, int depth, std::optional<std::string>& out) {
    out.reset();
    return each_element(value, depth, [&](od::value part, int element_depth) {
        Text part_type, text;
        auto err =
            each_member(part, element_depth, [&](std::string_view key, od::value child, int level) {
                if (key == "type") return read_text(child, level, part_type);
                if (key == "text") return read_text(child, level, text);
                return check_value(child, level);
            });
        if (err) return err;
        if (!part_type || (*part_type != "text" && *part_type != "Text" &&
                           *part_type != kOutputText && *part_type != kInputText)) {
            return simdjson::SUCCESS;
        }
        if (!text || !non_blank(*text)) return simdjson::SUCCESS;
        if (out) {
            out->push_back('\n');
            out->append(*text);
        } else {
            out.emplace(*text);
        }
        return simdjson::SUCCESS;
    });
}

// --- Completed tool items read straight from the parser --------------------------------
//
// The items of finished MCP calls and shell commands are the most frequent completed items.
// Their common form is read here into the call and the message that CompletedTool::read and
// CompletedTool::message make of the item's JSON value. Any other form (another item type,
// an error, structured content, a result without texts, a command given as a list, a value
// that does not print straight from the parser, or a read error) is left to that value: the
// reading stops with kConvertItem and the line is read again with its item converted.

constexpr simdjson::error_code kConvertItem = simdjson::UNSUPPORTED_ARCHITECTURE;

// Where a tool call's input is read from: the first of these the item has.
constexpr std::array<std::string_view, 3> kToolInputNames = {"arguments", "input", "params"};

// A value shown as json_value_to_display_string shows it, into `out`: a text as it is,
// anything else as indented JSON; none when the value does not print straight from the
// parser. An error is the line's own. With `title`, the title of an object value.
simdjson::error_code displayed(od::value value, std::optional<std::string>& out,
                               Text* title = nullptr) {
    out.reset();
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type == od::json_type::string) {
        std::string_view text;
        if (auto err = value.get_string().get(text)) return err;
        out.emplace(text);
        return simdjson::SUCCESS;
    }
    if (type == od::json_type::null) {
        bool null = false;
        if (auto err = value.is_null().get(null)) return err;
        if (null) out.emplace("null");
        return simdjson::SUCCESS;
    }
    // An object or an array is printed from a parse of its own text, after the title is
    // read from it.
    std::string_view raw;
    if (type == od::json_type::object) {
        od::object object;
        if (auto err = value.get_object().get(object)) return err;
        if (auto err = object.raw_json().get(raw)) return err;
    } else if (type == od::json_type::array) {
        od::array array;
        if (auto err = value.get_array().get(array)) return err;
        if (auto err = array.raw_json().get(raw)) return err;
    } else {
        // A number or a flag: shown by the JSON value alone. Checked as the rest of the line.
        return check_value(value, 0);
    }
    thread_local od::parser parser;
    thread_local std::string padded;
    // The title outlives the walks over the value, which write over the parser's texts.
    thread_local std::string kept_title;
    padded.assign(raw);
    padded.append(simdjson::SIMDJSON_PADDING, ' ');
    od::document doc;
    od::value top;
    if (!parser.iterate(padded.data(), raw.size(), padded.size()).get(doc) &&
        !whole_line_value(doc, std::string_view(padded.data(), raw.size()), top)) {
        bool read = true;
        if (title != nullptr && type == od::json_type::object) {
            bool has = false;
            od::object object;
            read = !top.get_object().get(object);
            if (read) {
                for (auto field : object) {
                    std::string_view key;
                    od::value child;
                    od::json_type kind;
                    if (field.unescaped_key().get(key) || field.value().get(child) ||
                        child.type().get(kind)) {
                        read = false;
                        break;
                    }
                    if (key != "title") continue;
                    std::string_view found;
                    has = kind == od::json_type::string && !child.get_string().get(found);
                    if (has) kept_title.assign(found);
                }
            }
            if (has) *title = kept_title;
            read = read && !line_value(doc, top);
        }
        std::string printed;
        if (read && append_pretty(top, 0, printed)) out = std::move(printed);
    }
    if (parser.capacity() > kKeptParserCapacity) parser = od::parser();
    if (padded.capacity() > kKeptParserCapacity) std::string().swap(padded);
    return simdjson::SUCCESS;
}

// An integer as exit_code reads it from the JSON value: one that fits 64 bits signed.
simdjson::error_code read_exit_code(od::value value, int depth, std::optional<std::int64_t>& out) {
    out.reset();
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::number) return check_value(value, depth);
    // Taken before the number is consumed: "-0" is an integer zero to the JSON value.
    std::string_view raw = value.raw_json_token();
    while (!raw.empty() && json_space(raw.back())) raw.remove_suffix(1);
    od::number number;
    if (auto err = value.get_number().get(number)) return err;
    switch (number.get_number_type()) {
        case od::number_type::signed_integer:
            out = number.get_int64();
            break;
        case od::number_type::unsigned_integer:
            if (number.get_uint64() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out = static_cast<std::int64_t>(number.get_uint64());
            }
            break;
        default:
            if (raw == "-0") out = 0;
            break;
    }
    return simdjson::SUCCESS;
}

// The members of a completed tool item that its call and message are made of.
struct ToolItem {
    Text type, id, turn_id, server, tool, app_name, status;
    bool has_id = false;
    Text model_visible_call_id, parent_call_id, call_id;
    // An MCP call: its name texts, its input as displayed (by position in kInputNames:
    // "arguments", "input", "params"), the arguments' title, and its result.
    Text name, tool_name;
    std::array<std::optional<std::string>, 3> inputs;
    Text title;
    bool flagged = false;
    std::vector<std::string> parts;
    // A command: its text, its exit codes as "exit_code" and "exitCode" give them, its output
    // texts and its working directory (present; none when null).
    Text command;
    bool has_exit_code = false;
    std::optional<std::int64_t> exit_code, exit_code_camel;
    Text output, output_camel;
    bool has_cwd = false;
    Text cwd;
    // Something only the JSON value reads right.
    bool other = false;
};

// The result of an MCP call: the texts of its "content", its "isError" flag. Anything that
// would show otherwise ("structuredContent", a content element that is no text part, no
// content at all) is other.
simdjson::error_code read_tool_result(od::value value, int depth, ToolItem& t) {
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    t.flagged = false;
    t.parts.clear();
    if (type == od::json_type::null) return check_value(value, depth);
    if (type != od::json_type::object) {
        t.other = true;
        return check_value(value, depth);
    }
    auto err = each_member(value, depth, [&](std::string_view key, od::value child, int level) {
        if (key == "isError") {
            od::json_type kind;
            if (auto e = child.type().get(kind)) return e;
            t.flagged = false;
            if (kind != od::json_type::boolean) return check_value(child, level);
            return child.get_bool().get(t.flagged);
        }
        if (key == "structuredContent") {
            od::json_type kind;
            if (auto e = child.type().get(kind)) return e;
            if (kind != od::json_type::null) t.other = true;
            return check_value(child, level);
        }
        if (key != "content") return check_value(child, level);
        t.parts.clear();
        return each_element(child, level, [&](od::value part, int part_depth) {
            od::json_type kind;
            if (auto e = part.type().get(kind)) return e;
            // Another value than a text part shows as JSON; a null shows nothing.
            if (kind != od::json_type::object) {
                if (kind != od::json_type::null) t.other = true;
                return check_value(part, part_depth);
            }
            Text text;
            bool texted = false;
            auto e = each_member(part, part_depth, [&](std::string_view name, od::value v, int l) {
                if (name != "text") return check_value(v, l);
                texted = true;
                return read_text(v, l, text);
            });
            if (e) return e;
            if (!texted || !text) {
                t.other = true;
            } else if (non_blank(*text)) {
                t.parts.emplace_back(*text);
            }
            return simdjson::SUCCESS;
        });
    });
    if (err) return err;
    // No texts: the whole result is shown, which only its JSON value prints.
    if (t.parts.empty()) t.other = true;
    return simdjson::SUCCESS;
}

simdjson::error_code read_tool_item(od::value value, int depth, ToolItem& t) {
    t = ToolItem{};
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::object) {
        t.other = true;
        return check_value(value, depth);
    }
    return each_member(value, depth, [&](std::string_view key, od::value child, int level) {
        if (key == "type") {
            if (auto err = read_text(child, level, t.type)) return err;
            // Other items are read from their JSON value: no need to read on.
            if (!t.type || !is_completed_tool(*t.type)) return kConvertItem;
            return simdjson::SUCCESS;
        }
        if (key == "id") {
            t.has_id = true;
            return read_text(child, level, t.id);
        }
        if (key == "turn_id") return read_text(child, level, t.turn_id);
        if (key == "server") return read_text(child, level, t.server);
        if (key == "tool") return read_text(child, level, t.tool);
        if (key == "appName") return read_text(child, level, t.app_name);
        if (key == "status") return read_text(child, level, t.status);
        if (key == "model_visible_call_id") return read_text(child, level, t.model_visible_call_id);
        if (key == "parent_call_id") return read_text(child, level, t.parent_call_id);
        if (key == "call_id") return read_text(child, level, t.call_id);
        if (key == "name") return read_text(child, level, t.name);
        if (key == "toolName") return read_text(child, level, t.tool_name);
        for (std::size_t i = 0; i < kToolInputNames.size(); ++i) {
            if (key != kToolInputNames[i]) continue;
            if (level > kMaxDepth) return simdjson::DEPTH_ERROR;
            // The arguments' title counts only inside an object.
            if (i == 0) t.title.reset();
            if (auto err = displayed(child, t.inputs[i], i == 0 ? &t.title : nullptr)) return err;
            return t.inputs[i] ? simdjson::SUCCESS : kConvertItem;
        }
        if (key == "error") {
            od::json_type kind;
            if (auto e = child.type().get(kind)) return e;
            if (kind != od::json_type::null) t.other = true;
            return check_value(child, level);
        }
        if (key == "result") return read_tool_result(child, level, t);
        if (key == "command") {
            od::json_type kind;
            if (auto e = child.type().get(kind)) return e;
            t.command.reset();
            if (kind != od::json_type::string) t.other = true;
            return read_text(child, level, t.command);
        }
        if (key == "exit_code") {
            t.has_exit_code = true;
            return read_exit_code(child, level, t.exit_code);
        }
        if (key == "exitCode") return read_exit_code(child, level, t.exit_code_camel);
        if (key == "aggregated_output") return read_text(child, level, t.output);
        if (key == "aggregatedOutput") return read_text(child, level, t.output_camel);
        if (key == "cwd") {
            od::json_type kind;
            if (auto e = child.type().get(kind)) return e;
            t.has_cwd = true;
            if (kind != od::json_type::string && kind != od::json_type::null) t.other = true;
            return read_text(child, level, t.cwd);
        }
        return check_value(child, level);
    });
}

std::optional<std::string> non_blank_owned(Text text) {
    if (!text || !non_blank(*text)) return std::nullopt;
    return std::string(*text);
}

// The completed tool the item reads as, with its message and the ids of the exec call it
// may have run inside, into `f`; false when only the JSON value reads it right.
bool build_tool_item(ToolItem& t, DirectFields& f) {
    if (t.other || !t.type) return false;
    const bool mcp = tool_records::is_mcp_type(*t.type);
    const bool command = tool_records::is_command_type(*t.type);
    if (!mcp && !command) return false;
    // A message the item makes is built only for the tool it reads as.
    const auto id = non_blank_owned(t.id);
    if (id) {
        if (mcp) {
            auto server = non_blank_owned(t.server);
            auto tool = non_blank_owned(t.tool);
            if (server && tool) {
                tool_records::McpTool call{*id, std::move(*server), std::move(*tool),
                                           non_blank_owned(t.app_name)};
                f.tool.emplace(tool_records::CompletedTool{std::move(call)});
            }
        } else if (t.command && non_blank(*t.command)) {
            f.tool.emplace(tool_records::CompletedTool{
                tool_records::CommandTool{*id, std::string(*t.command)}});
        }
    }
    if (f.tool) {
        if (mcp) {
            agent_chat::ToolCallFacts facts;
            if (t.title) {
                facts.name = std::string(*t.title);
            } else if (const Text& named = t.name ? t.name : t.tool_name ? t.tool_name : t.tool) {
                facts.name = std::string(*named);
            }
            for (auto& input : t.inputs) {
                if (!input) continue;
                facts.input = std::move(*input);
                break;
            }
            if (t.id) facts.id = std::string(*t.id);
            facts.status = std::string(t.status.value_or(""));
            facts.flagged = t.flagged;
            facts.parts = std::move(t.parts);
            f.tool_msg = f.tool->message(std::move(facts));
        } else {
            tool_records::CommandFacts facts;
            facts.exit_code = t.has_exit_code ? t.exit_code : t.exit_code_camel;
            facts.failing_status = t.status && tool_records::is_failing_status(*t.status);
            facts.output = non_blank_owned(t.output);
            if (!facts.output) facts.output = non_blank_owned(t.output_camel);
            // {"command", "cwd"} indented, as the JSON value prints it.
            facts.input = "{\n  \"command\": ";
            append_escaped(facts.input, *t.command);
            facts.input += ",\n  \"cwd\": ";
            if (t.cwd) {
                append_escaped(facts.input, *t.cwd);
            } else {
                facts.input += "null";
            }
            facts.input += "\n}";
            f.tool_msg = f.tool->message(std::move(facts));
        }
        for (const Text& candidate : {t.model_visible_call_id, t.parent_call_id, t.call_id}) {
            if (auto text = non_blank_owned(candidate)) f.wrapper_ids.push_back(std::move(*text));
        }
    }
    // What read_holder would have read of the item.
    f.item = Holder{};
    f.item.turn_id = t.turn_id;
    f.item.has_id = t.has_id;
    f.item.id = t.id;
    f.tool_item_read = true;
    return true;
}

simdjson::error_code read_payload(od::value value, int depth, Shape shape, DirectFields& f) {
    return each_member(value, depth, [&](std::string_view key, od::value child, int level) {
        if (key == "type") {
            Text ignored;  // taken when the line was peeked at
            return read_text(child, level, ignored);
        }
        if (key == "id") return read_text(child, level, f.id);
        if (key == "turn_id") return read_text(child, level, f.turn_id);
        if (key == "turn_attribution") return read_holder(child, level, f.attribution);
        if (key == "internal_chat_message_metadata_passthrough") {
            return read_holder(child, level, f.passthrough);
        }
        if (key == "item") {
            if (shape != Shape::item) return read_holder(child, level, f.item);
            if (f.items_directly) {
                // A repeated item replaces the one before.
                f.tool_item_read = false;
                f.tool.reset();
                f.tool_msg.reset();
                f.wrapper_ids.clear();
                f.kept = Json();
                ToolItem t;
                if (auto err = read_tool_item(child, level, t)) return err;
                return build_tool_item(t, f) ? simdjson::SUCCESS : kConvertItem;
            }
            Json item;
            if (auto err = to_json(child, item, level)) return err;
            // What read_holder would have read.
            f.item = Holder{};
            if (item.is_object()) {
                f.item.turn_id = text_member(item, "turn_id");
                if (const Json* id = member(item, "id")) {
                    f.item.has_id = true;
                    f.item.id = as_text(id);
                }
            }
            f.kept["item"] = std::move(item);
            return simdjson::SUCCESS;
        }
        switch (shape) {
            case Shape::call:
                if (key == "name") return read_text(child, level, f.name);
                if (key == "call_id") return read_text(child, level, f.call_id);
                if (key == "namespace") return read_text(child, level, f.ns);
                if (key == "arguments") return read_value(child, level, f.arguments);
                if (key == "input") return read_value(child, level, f.input);
                break;
            case Shape::output:
                if (key == "call_id") return read_text(child, level, f.call_id);
                if (key == "output") return read_value(child, level, f.output);
                break;
            case Shape::reasoning:
                if (key == "summary") return read_summary(child, level, f.summary);
                break;
            case Shape::reply:
                if (key == "message") return read_text(child, level, f.message);
                if (key == "phase") return read_text(child, level, f.phase);
                break;
            case Shape::prompt_event:
                if (key == "message") return read_text(child, level, f.message);
                break;
            case Shape::turn_context:
                if (key == "model") return read_text(child, level, f.model);
                break;
            case Shape::patch_applied:
                if (key == "call_id") return read_text(child, level, f.call_id);
                if (key == "changes") return to_json(child, f.kept["changes"], level);
                break;
            case Shape::images:
                if (key == "role") return read_text(child, level, f.role);
                if (key == "content") return read_images(child, level, f.images);
                break;
            case Shape::answer:
                if (key == "phase") return read_text(child, level, f.phase);
                if (key == "content") return read_said(child, level, f.said);
                break;
            default:
                break;
        }
        return check_value(child, level);
    });
}

simdjson::error_code read_fields(od::value top, Shape shape, DirectFields& f) {
    return each_member(top, 1, [&](std::string_view key, od::value child, int level) {
        if (key == "type") {
            Text ignored;
            return read_text(child, level, ignored);
        }
        if (key == "timestamp") return read_text(child, level, f.timestamp);
        if (key == "turn_id") return read_text(child, level, f.record_turn);
        if (key == "turn_attribution") return read_holder(child, level, f.record_attribution);
        if (key == "payload") {
            // A repeated payload replaces the earlier one whole. Before the first one the
            // payload's fields are as yet untouched.
            if (f.payload_read) {
                DirectFields fresh;
                fresh.items_directly = f.items_directly;
                fresh.timestamp = f.timestamp;
                fresh.record_turn = f.record_turn;
                fresh.record_attribution = f.record_attribution;
                f = std::move(fresh);
            }
            f.payload_read = true;
            return read_payload(child, level, shape, f);
        }
        return check_value(child, level);
    });
}

std::optional<std::string> first_turn(const DirectFields& f) {
    for (const Text& candidate : {f.turn_id, f.attribution.turn_id, f.record_attribution.turn_id,
                                  f.passthrough.turn_id, f.item.turn_id, f.record_turn}) {
        if (candidate && !candidate->empty()) return std::string(*candidate);
    }
    return std::nullopt;
}

// Builds the line of `shape` (one of the shapes read directly) into `out`; an error when
// the conversion would have failed, kConvertItem when a completed item must be read as a
// JSON value (never so without `items_directly`). The line was walked to its end.
simdjson::error_code read_direct(od::document& doc, Shape shape, std::string_view ptype,
                                 ParsedLine& out, bool items_directly = true) {
    od::value top;
    if (auto err = line_value(doc, top)) return err;
    DirectFields f;
    f.items_directly = items_directly;
    if (auto err = read_fields(top, shape, f)) return err;
    Head& head = out.head.emplace();
    switch (shape) {
        case Shape::turn_context:
            head.type = kTurnContext;
            break;
        case Shape::reply:
        case Shape::prompt_event:
        case Shape::turn_marker:
        case Shape::patch_applied:
        case Shape::item:
            head.type = kEventMsg;
            break;
        default:
            head.type = kResponseItem;
            break;
    }
    if (!ptype.empty()) head.ptype = ptype;
    head.route = route_of(head.type, head.ptype);
    head.timestamp = owned(f.timestamp);
    head.explicit_turn = first_turn(f);
    head.uuid = owned(f.item.has_id ? f.item.id : f.id);
    Prebuilt& pre = out.pre;
    switch (shape) {
        case Shape::reasoning:
            pre.kind = Prebuilt::Kind::message;
            build_reasoning(std::move(f.summary), f.id, pre.msg.emplace());
            break;
        case Shape::call: {
            const Value* args = &f.arguments;
            if (!args->present || (!args->text && args->json.is_null())) args = &f.input;
            std::string input;
            if (args->text) {
                input = format_args_text(*args->text);
            } else if (args->present) {
                input = pretty_json(args->json);
            }
            build_model_call(std::move(input), f.call_id, f.name, f.ns, pre);
            break;
        }
        case Shape::output: {
            std::optional<std::string> text;
            if (f.output.text) text.emplace(*f.output.text);
            build_call_output(f.call_id, f.output.present ? &f.output.json : nullptr,
                              std::move(text), pre);
            break;
        }
        case Shape::reply:
            prebuild_reply(f.message, f.phase, pre);
            break;
        case Shape::answer:
            // The line was read as an assistant's message with a phase.
            prebuild_answer(std::move(f.said), f.phase, pre);
            break;
        case Shape::turn_context:
            pre.kind = Prebuilt::Kind::model;
            if (f.model && !f.model->empty()) pre.id = std::string(*f.model);
            break;
        case Shape::prompt_event:
            pre.kind = Prebuilt::Kind::prompt;
            pre.files = prompt_files(f.message.value_or(std::string_view()));
            pre.id = owned(f.id);
            prebuild_prompt(pre);
            break;
        case Shape::images:
            if (f.role != std::string_view("user")) break;
            pre.kind = Prebuilt::Kind::images;
            pre.blocks = std::move(f.images);
            pre.id = owned(f.id);
            break;
        case Shape::turn_marker:
            break;
        case Shape::item:
            if (f.tool_item_read) {
                // All the handlers take of a completed tool is built here.
                head.item = ItemKind::tool;
                pre.kind = Prebuilt::Kind::completed_tool;
                pre.tool = std::move(f.tool);
                pre.msg = std::move(f.tool_msg);
                pre.wrapper_ids = std::move(f.wrapper_ids);
                break;
            }
            [[fallthrough]];
        case Shape::patch_applied:
            // The kept members stand for the payload, which is all the handlers read.
            out.json = std::move(f.kept);
            head.payload = &out.json;
            if (shape == Shape::item) {
                head.item = item_kind(out.json);
                prebuild_item(out.json, pre);
            } else {
                prebuild_patch(f.call_id, out.json, pre);
            }
            break;
        default:
            return simdjson::UNEXPECTED_ERROR;
    }
    return simdjson::SUCCESS;
}

// The line parsed, with what it builds on its own, when it can add a message or move the
// turn; nothing for a blank, malformed or uninteresting line. `line` has simdjson's
// padding readable behind it.
// Built in the line's slot, which what it held before is dropped from first.
void parse_line(std::string_view line, std::optional<ParsedLine>& out) {
    out.reset();
    if (util::is_blank(line)) return;
    // Ill-formed UTF-8 anywhere sends the line to the lossy parser. The vector kernels'
    // first pass checks every byte of the line; the portable one misses bytes outside
    // strings, so it needs a pass of its own.
    static const bool checked_by_parser =
        simdjson::get_active_implementation()->name() != "fallback";
    if (checked_by_parser || simdjson::validate_utf8(line.data(), line.size())) {
        od::parser& parser = thread_parser();
        bool settled = false;
        {
            od::document doc;
            const simdjson::padded_string_view padded(line.data(), line.size(),
                                                      line.size() + simdjson::SIMDJSON_PADDING);
            bool matters = false;
            Shape shape = Shape::whole;
            std::string_view ptype;
            if (!parser.iterate(padded).get(doc) && !peek_types(doc, matters, shape, ptype)) {
                if (!matters) {
                    settled = true;
                } else if (!walked_to_end(doc)) {
                    // Content behind the value: the lossy parser decides.
                } else if (read_directly(shape)) {
                    auto err = read_direct(doc, shape, ptype, out.emplace());
                    if (err == kConvertItem) {
                        // Read afresh: the walk stopped where it stood.
                        out.reset();
                        err = parser.iterate(padded).get(doc);
                        if (!err) err = read_direct(doc, shape, ptype, out.emplace(), false);
                    }
                    if (!err) {
                        settled = true;
                    } else {
                        out.reset();
                    }
                } else {
                    Json value;
                    if (!convert(doc, shape, value)) {
                        out.emplace().json = std::move(value);
                        prebuild(*out);
                        settled = true;
                    }
                }
            }
        }
        if (parser.capacity() > kKeptParserCapacity) parser = od::parser();
        if (settled) return;
    }
    // Invalid UTF-8, unpaired surrogate escapes, numbers beyond 64 bits and malformed lines
    // take the lossy parser, which repairs what it can and refuses the rest.
    std::optional<Json> json = parse_json_lossy(line);
    if (!json) return;
    out.emplace().json = std::move(*json);
    prebuild(*out);
}

types::TranscriptLocator line_locator(const std::string& path, bool compressed,
                                      std::uint64_t number) {
    if (compressed) return types::ZstdJsonlLocator{path, number};
    return types::JsonlLocator{path, number};
}

// Gives a line's prebuilt message, on the pool, what the state would give it from the line
// alone: the line's timestamp, and the identity and origin of the defaults step (an item
// message other than a plan skips that step and always names its line). The state adds
// model and turn.
void prestamp(ParsedLine& line, const std::string& path, bool compressed, std::uint64_t number) {
    if (!line.head) return;
    Prebuilt& pre = line.pre;
    const Head& head = *line.head;
    // The state's call table looks keys up by these.
    if (pre.call_id) {
        pre.key_hash = util::string_hash(*pre.call_id);
        pre.hashed = true;
    } else if (pre.tool) {
        pre.key_hash = util::string_hash(pre.tool->id());
        pre.hashed = true;
    }
    switch (pre.kind) {
        case Prebuilt::Kind::call_output:
            pre.msg.emplace().role = "user";
            break;
        case Prebuilt::Kind::prompt:
            // Its identity is the prompt's own, and it always names its line.
            if (!pre.msg) return;
            pre.msg->timestamp = head.timestamp;
            pre.msg->source_locator = line_locator(path, compressed, number);
            pre.stamped = true;
            return;
        case Prebuilt::Kind::message:
        case Prebuilt::Kind::model_call:
        case Prebuilt::Kind::completed_tool:
            if (!pre.msg) return;
            break;
        default:
            return;
    }
    types::Msg& msg = *pre.msg;
    msg.timestamp = head.timestamp;
    const bool item_message = head.route == Route::item_completed && head.item == ItemKind::message;
    if (!item_message && !msg.uuid) msg.uuid = head.uuid;
    if (item_message || !msg.source_locator) {
        msg.source_locator = line_locator(path, compressed, number);
    }
    pre.stamped = true;
}

// --- The reading state -------------------------------------------------------------------

class RolloutState {
  public:
    RolloutState(std::string path_text, bool compressed)
        : path_text_(std::move(path_text)), compressed_(compressed) {}

    void handle(ParsedLine& line, std::uint64_t number);
    void reserve(std::size_t messages, std::size_t calls) {
        out_.messages.reserve(messages);
        calls_.reserve(calls);
    }
    const std::string& path_text() const { return path_text_; }
    const std::vector<types::Msg>& messages() const { return out_.messages; }
    ParsedRollout finish() { return std::move(out_); }

    // Messages are handed on through `handover` as they settle (see Handover).
    void hand_over(Handover* handover) {
        handover_ = handover;
        if (handover_ != nullptr) {
            std::scoped_lock lock(handover_->list_mutex, handover_->mutex);
            handover_->base = out_.messages.data();
        }
    }
    // After a batch of lines, `text_read` bytes of text into the file: how far the list is
    // settled. The caller settles the rest once the file is read.
    void publish(std::uint64_t text_read);
    bool handing_failed() const {
        return handover_ != nullptr && handover_->failed.load(std::memory_order_relaxed);
    }

  private:
    // The fields of the line being handled. Its texts stay in the line's head, so that they
    // are freed on the pool with the rest of the line, not here.
    struct Line {
        const Json* record = nullptr;
        Json* payload = nullptr;  // its large texts may be moved out
        std::optional<std::string_view> type;
        std::optional<std::string_view> ptype;
        const std::optional<std::string>& timestamp;
        const std::optional<std::string>& explicit_turn;
        // The line turn id: the explicit one, else the state's (which the line's handler
        // leaves as it is).
        const std::optional<std::string>* turn = nullptr;
        const Head* head = nullptr;
    };

    types::TranscriptLocator locator() const {
        return line_locator(path_text_, compressed_, number_);
    }

    // Timestamp, model and turn of the line.
    types::Msg line_message(const Line& l, std::string_view role,
                            std::vector<types::Block> blocks) const {
        types::Msg msg = message(role, std::move(blocks));
        stamp(l, msg);
        return msg;
    }
    // Appends a message. Model and turn are given to it in the list, so that moving it there
    // carries no texts of theirs.
    types::Msg& append(types::Msg& msg) {
        if (handover_ != nullptr && out_.messages.size() == out_.messages.capacity()) {
            return append_moving(std::move(msg));
        }
        return out_.messages.emplace_back(std::move(msg));
    }
    types::Msg& append(types::Msg&& msg) { return append(msg); }
    // The same when the list must move while its published part is being taken.
    types::Msg& append_moving(types::Msg&& msg);
    // Whether changing the message at `index` would touch one published already; then the
    // line that was about to change it fails the handing on instead.
    bool touches_published(std::size_t index) {
        if (index >= published_) return false;
        handover_->failed.store(true, std::memory_order_relaxed);
        return true;
    }
    // A prestamped message has the line's timestamp already; no builder gives one.
    void stamp(const Line& l, types::Msg& msg) const {
        if (!msg.timestamp) msg.timestamp = l.timestamp;
        msg.model = model_;
        msg.turn_id = *l.turn;
    }
    // The line's prebuilt product of `kind`; none when the line built none (then the
    // handler builds it itself).
    Prebuilt* prebuilt(Prebuilt::Kind kind) const {
        return pre_ != nullptr && pre_->kind == kind ? pre_ : nullptr;
    }
    // The line's prebuilt message, else what `build` gives; none when there is none. It is
    // moved from where it is into the list, once.
    template <class Build>
    types::Msg* prebuilt_message(Build&& build) {
        if (Prebuilt* pre = prebuilt(Prebuilt::Kind::message)) {
            return pre->msg ? &*pre->msg : nullptr;
        }
        built_ = build();
        return built_ ? &*built_ : nullptr;
    }

    void turn_start(const Line& l);
    void turn_end(const Line& l);
    // Whether the defaults step follows.
    bool dispatch(const Line& l);
    void defaults(const Line& l, std::size_t before);

    void metadata(const Line& l);
    void pending_images(const Line& l);
    void note_answer(const Line& l, const Prebuilt& pre);
    // Gives a reply without phase the phase of the answer of its turn that said the same.
    void pair_answer(const Line& l, types::Msg& reply);
    // `holder` is the event's payload or the item.
    void prompt(const Line& l, const Json* holder, bool event);
    void agent_reply(const Line& l);
    bool completed_item(const Line& l);
    void rename(const Line& l);

    // Each with the line's prebuilt product, else one built here: a Prebuilt is a large
    // value, made only when needed.
    void model_call(const Line& l);
    void model_call(const Line& l, Prebuilt& pre);
    void web_search(const Line& l);
    void call_output(const Line& l);
    void call_output(const Line& l, Prebuilt& pre);
    void completed_tool(const Line& l);
    void completed_tool(const Line& l, Prebuilt& pre);
    void applied_patch(const Line& l);
    // The paths an "apply_patch" message's input names, computed once per input.
    const std::unordered_set<std::string>& section_paths(std::size_t index);

    std::string path_text_;
    bool compressed_;
    std::uint64_t number_ = 0;
    Prebuilt* pre_ = nullptr;          // what the line being handled built on its own
    std::optional<types::Msg> built_;  // a message built here when the line built none
    std::optional<std::string> turn_;
    std::optional<std::string> model_;
    ParsedRollout out_;

    // Everything the state knows about one call id, whoever named it first (a call, its
    // output, a completed item). Records are kept for the whole file.
    struct CallRecord {
        static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        // The path the call's input names, until its output arrives.
        std::optional<std::string> input_path;
        std::size_t call_message = kNone;   // the call's message
        std::size_t patch_message = kNone;  // its "apply_patch" message
        bool completed = false;             // a completed item with this id was taken
        bool result = false;                // a result for this id was given
        // The open-call generation in which the call was started as an "exec" call (still
        // running / at all) or as another call (still running); 0: never.
        std::uint64_t open_exec = 0;
        std::uint64_t turn_exec = 0;
        std::uint64_t open_other = 0;
    };
    using Calls = util::FlatStringMap<CallRecord>;
    Calls::Entry& call(std::string_view id, const Prebuilt& pre) {
        return *calls_.try_emplace(id, pre.hashed ? pre.key_hash : util::string_hash(id)).first;
    }

    // The calls still running, and the "exec" calls of the turn. Clearing them starts a
    // new generation instead of visiting every record.
    void open_clear();
    void open_start(Calls::Entry& entry, std::string_view name);
    void open_finish(Calls::Entry& entry);
    // The "exec" call inside which a completed item ran: the first of `candidates` that is
    // an exec call of the turn, else the only running call when that is an exec call other
    // than `id`.
    std::optional<std::string> open_wrapper(const std::vector<std::string>& candidates,
                                            std::string_view id) const;

    Handover* handover_ = nullptr;
    std::size_t published_ = 0;  // how far the list was last published as settled
    std::size_t turn_mark_ = 0;  // the list's size at the last turn boundary
    // The publishes the taker may not have reached: how far each settled the list, and at
    // how much text read; `text_taken` is the text read at the last one it reached.
    std::deque<std::pair<std::size_t, std::uint64_t>> unreached_;
    std::uint64_t text_taken_ = 0;

    Calls calls_;
    std::uint64_t open_generation_ = 1;
    std::size_t open_exec_count_ = 0;
    std::size_t open_other_count_ = 0;
    // The positions of the running exec calls xor-ed together: the one position when a
    // single exec call runs.
    std::size_t open_exec_xor_ = 0;
    std::vector<std::size_t> exec_patches_;
    std::unordered_map<std::size_t, std::unordered_set<std::string>> section_cache_;

    // The answers of the turn with a phase that no reply has repeated yet, oldest first.
    struct Answer {
        std::optional<std::string> turn;
        std::uint64_t hash = 0;
        std::size_t size = 0;
        std::string phase;
    };
    std::vector<Answer> answers_;
    // Answers whose reply never came are dropped beyond this many.
    static constexpr std::size_t kKeptAnswers = 64;
};

void RolloutState::handle(ParsedLine& line, std::uint64_t number) {
    number_ = number;
    pre_ = &line.pre;
    if (!line.head) return;
    const Head& head = *line.head;
    Line l{.record = &line.json,
           // A line read directly has its product prebuilt: nothing reads its (null) JSON.
           .payload = head.payload != nullptr ? head.payload : &line.json,
           .type = head.type,
           .ptype = head.ptype,
           .timestamp = head.timestamp,
           .explicit_turn = head.explicit_turn,
           .head = &head};
    turn_start(l);
    l.turn = l.explicit_turn ? &l.explicit_turn : &turn_;
    const std::size_t before = out_.messages.size();
    if (dispatch(l)) defaults(l, before);
    turn_end(l);
}

void RolloutState::turn_start(const Line& l) {
    const auto& e = l.explicit_turn;
    const Route route = l.head->route;
    if (route == Route::turn_started) {
        if (!turn_ && !e) return;
        if (turn_ && e && *turn_ == *e) return;
        open_clear();
        answers_.clear();
        turn_ = e;
    } else if (route == Route::turn_context && e) {
        if (turn_ && *turn_ == *e) return;
        open_clear();
        answers_.clear();
        turn_ = e;
    }
}

void RolloutState::turn_end(const Line& l) {
    if (l.head->route != Route::turn_ended) return;
    if (!l.explicit_turn || (turn_ && *turn_ == *l.explicit_turn)) {
        open_clear();
        answers_.clear();
        turn_.reset();
    }
}

void RolloutState::defaults(const Line& l, std::size_t before) {
    if (out_.messages.size() == before) return;
    const std::optional<std::string_view> uuid = l.head->uuid;
    for (std::size_t i = before; i < out_.messages.size(); ++i) {
        types::Msg& msg = out_.messages[i];
        if (!msg.uuid && uuid) msg.uuid = std::string(*uuid);
        if (!msg.turn_id) msg.turn_id = *l.turn;
        if (!msg.source_locator) msg.source_locator = locator();
    }
}

bool RolloutState::dispatch(const Line& l) {
    const Json& payload = *l.payload;
    switch (l.head->route) {
        case Route::session_meta:
            metadata(l);
            return true;
        case Route::turn_context:
            if (Prebuilt* pre = prebuilt(Prebuilt::Kind::model)) {
                if (pre->id) model_ = std::move(*pre->id);
            } else if (auto model = text_member(payload, "model"); model && !model->empty()) {
                model_ = std::string(*model);
            }
            return true;
        case Route::message:
            if (const Prebuilt* pre = prebuilt(Prebuilt::Kind::answer)) {
                note_answer(l, *pre);
            } else {
                pending_images(l);
            }
            return true;
        case Route::reasoning: {
            auto msg = prebuilt_message([&] { return build_reasoning(payload); });
            stamp(l, append(*msg));
            return true;
        }
        case Route::feedback:
            if (auto msg = prebuilt_message([&] { return build_feedback(payload); })) {
                stamp(l, append(*msg));
            }
            return true;
        case Route::model_call:
            model_call(l);
            return true;
        case Route::web_search:
            web_search(l);
            return true;
        case Route::call_output:
            call_output(l);
            return true;
        case Route::prompt:
            prompt(l, &payload, true);
            return false;
        case Route::reply:
            agent_reply(l);
            return true;
        case Route::item_completed:
            return completed_item(l);
        case Route::patch_applied:
            applied_patch(l);
            return true;
        case Route::rename:
            rename(l);
            return true;
        case Route::ignored:
        case Route::turn_started:
        case Route::turn_ended:
            return true;
    }
    return true;
}

void RolloutState::metadata(const Line& l) {
    const Json& payload = *l.payload;
    if (!out_.thread_id) out_.thread_id = owned(text_member(payload, "id"));
    if (!out_.started_ms) {
        std::optional<std::int64_t> started;
        if (auto ts = text_member(payload, "timestamp")) started = util::parse_iso8601_ms(*ts);
        if (!started && l.timestamp) started = util::parse_iso8601_ms(*l.timestamp);
        out_.started_ms = started;
    }
    if (!model_) {
        if (auto model = text_member(payload, "model"); model && !model->empty()) {
            model_ = std::string(*model);
        }
    }
}

void RolloutState::pending_images(const Line& l) {
    std::vector<types::Block> images;
    std::optional<std::string> id;
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::images)) {
        images = std::move(pre->blocks);
        id = std::move(pre->id);
    } else {
        if (text_member(*l.payload, "role") != std::string_view("user")) return;
        const Json* content = member(*l.payload, "content");
        const Json null;
        images = codex_input_images(content != nullptr ? content : &null);
        id = owned(text_member(*l.payload, "id"));
    }
    if (images.empty()) return;
    if (!out_.pending_user) out_.pending_user = PendingUser{std::move(id), locator()};
    out_.pending_images.insert(out_.pending_images.end(), std::make_move_iterator(images.begin()),
                               std::make_move_iterator(images.end()));
}

void RolloutState::prompt(const Line& l, const Json* holder, bool event) {
    Prebuilt* pre = prebuilt(Prebuilt::Kind::prompt);
    if (pre != nullptr && pre->stamped && out_.pending_images.empty() && !out_.pending_user) {
        if (event && out_.title.empty()) out_.title = util::clean_title(pre->files.second);
        append(*pre->msg).turn_id = *l.turn;
        return;
    }
    if (pre != nullptr && out_.pending_images.empty() && !out_.pending_user && !pre->msg) {
        // Nothing to show: the prompt only gives the title.
        if (event && out_.title.empty()) out_.title = util::clean_title(pre->files.second);
        return;
    }
    std::optional<std::string> id;
    std::pair<std::vector<types::Block>, std::string> files;
    if (pre != nullptr) {
        files = std::move(pre->files);
        id = std::move(pre->id);
    } else {
        if (event) {
            files = prompt_files(text_member(*holder, "message").value_or(std::string_view()));
        } else {
            const auto text = content_text(member(*holder, "content"));
            files = prompt_files(text ? std::string_view(*text) : std::string_view());
        }
        id = owned(text_member(*holder, "id"));
    }
    auto& [attachments, request] = files;
    if (event && out_.title.empty()) out_.title = util::clean_title(request);
    std::vector<types::Block> images = std::move(out_.pending_images);
    out_.pending_images.clear();
    std::vector<types::Block> blocks =
        prompt_blocks(std::move(images), std::move(attachments), std::move(request));
    if (blocks.empty()) return;
    types::Msg msg = message("user", std::move(blocks));
    if (out_.pending_user) {
        msg.uuid = std::move(out_.pending_user->uuid);
        msg.source_locator = std::move(out_.pending_user->locator);
        out_.pending_user.reset();
    } else {
        msg.uuid = std::move(id);
        msg.source_locator = locator();
    }
    msg.timestamp = l.timestamp;
    append(msg).turn_id = *l.turn;
}

void RolloutState::note_answer(const Line& l, const Prebuilt& pre) {
    if (!pre.id) return;
    if (answers_.size() >= kKeptAnswers) answers_.erase(answers_.begin());
    answers_.push_back(Answer{*l.turn, pre.said_hash, pre.said_size, *pre.id});
}

void RolloutState::pair_answer(const Line& l, types::Msg& reply) {
    std::uint64_t hash = 0;
    std::size_t size = 0;
    if (const Prebuilt* pre = prebuilt(Prebuilt::Kind::message)) {
        hash = pre->said_hash;
        size = pre->said_size;
    } else {
        const std::string_view text = text_member(*l.payload, "message").value_or("");
        hash = util::string_hash(text);
        size = text.size();
    }
    const auto found = std::find_if(answers_.begin(), answers_.end(), [&](const Answer& a) {
        return a.hash == hash && a.size == size && a.turn == *l.turn;
    });
    if (found == answers_.end()) return;
    // The pair is used up either way: a later reply with the same text repeats a later answer.
    if (!reply.phase) reply.phase = std::move(found->phase);
    answers_.erase(found);
}

void RolloutState::agent_reply(const Line& l) {
    auto msg = prebuilt_message([&] { return build_reply(*l.payload); });
    if (!msg) return;
    if (!answers_.empty()) pair_answer(l, *msg);
    stamp(l, append(*msg));
}

bool RolloutState::completed_item(const Line& l) {
    const ItemKind kind = l.head->item;
    switch (kind) {
        case ItemKind::ignored:
            return false;
        case ItemKind::tool:
            completed_tool(l);
            return true;
        case ItemKind::message:
        case ItemKind::plan: {
            const auto build = [&] {
                const auto type = text_at(*l.payload, {"item", "type"});
                return build_item(*member(*l.payload, "item"), *type);
            };
            if (auto msg = prebuilt_message(build)) {
                // A plan takes its identity and origin from the defaults step.
                if (kind != ItemKind::plan &&
                    !(pre_->stamped && pre_->kind == Prebuilt::Kind::message)) {
                    msg->source_locator = locator();
                }
                stamp(l, append(*msg));
            }
            return kind == ItemKind::plan;
        }
        case ItemKind::user:
            prompt(l, member(*l.payload, "item"), false);
            return false;
    }
    return false;
}

void RolloutState::rename(const Line& l) {
    const auto name = text_member(*l.payload, "thread_name");
    if (!name) return;
    const std::string_view trimmed = util::trim(*name);
    if (trimmed.empty()) return;
    append(rename_system_msg(l.timestamp, trimmed));
    out_.rename_noted = true;
}

// --- Tool calls ---------------------------------------------------------------------------

void RolloutState::model_call(const Line& l) {
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::model_call)) return model_call(l, *pre);
    Prebuilt local;
    build_model_call(*l.payload, local);
    model_call(l, local);
}

void RolloutState::model_call(const Line& l, Prebuilt& built) {
    Prebuilt* const pre = &built;
    const auto& call_id = pre->call_id;
    CallRecord* record = nullptr;
    if (call_id) {
        Calls::Entry& entry = call(*call_id, *pre);
        record = &entry.value;
        if (pre->input_path) record->input_path = std::move(*pre->input_path);
        open_start(entry, pre->open_name);
        record->call_message = out_.messages.size();
    }
    types::Msg& msg = *pre->msg;
    const bool patch = msg.blocks.front().tool_name == std::string_view("apply_patch");
    stamp(l, append(msg));
    if (patch) {
        const std::size_t index = out_.messages.size() - 1;
        if (pre->converted) exec_patches_.push_back(index);
        if (record != nullptr) record->patch_message = index;
    }
}

void RolloutState::web_search(const Line& l) {
    auto msg = prebuilt_message([&] { return build_web_search(*l.payload); });
    stamp(l, append(*msg));
}

void RolloutState::call_output(const Line& l) {
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::call_output)) return call_output(l, *pre);
    Prebuilt local;
    build_call_output(*l.payload, local);
    call_output(l, local);
}

void RolloutState::call_output(const Line& l, Prebuilt& built) {
    Prebuilt* const pre = &built;
    const auto& call_id = pre->call_id;
    bool already = false;
    std::optional<std::string> path;
    CallRecord* record = nullptr;
    if (call_id) {
        Calls::Entry& entry = call(*call_id, *pre);
        record = &entry.value;
        open_finish(entry);
        already = record->completed && record->result;
        path = std::move(record->input_path);
        record->input_path.reset();
    }
    if (pre->flag && record != nullptr && record->patch_message != CallRecord::kNone &&
        !touches_published(record->patch_message)) {
        auto& blocks = out_.messages[record->patch_message].blocks;
        if (!blocks.empty()) blocks.front().is_error = true;
    }

    std::vector<types::Block> blocks = std::move(pre->blocks);
    if (already) {
        // The result was given: only the images stay.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (pre->text_result[i]) continue;
            if (kept != i) blocks[kept] = std::move(blocks[i]);
            ++kept;
        }
        blocks.resize(kept);
    }

    if (path) {
        for (const types::Block& block : blocks) {
            if (block.kind == "image" && block.image_src) {
                const bool found = hydrate_codex_image_attachment(
                    std::span(out_.messages).subspan(published_), *path, *block.image_src);
                if (!found && published_ > 0) {
                    std::lock_guard lock(handover_->mutex);
                    handover_->missed_images.push_back(*path);
                }
                break;
            }
        }
    }
    if (blocks.empty()) return;
    // The texts are the results; once the result was given only images are left.
    if (record != nullptr && !already &&
        std::find(pre->text_result.begin(), pre->text_result.end(), true) !=
            pre->text_result.end()) {
        record->result = true;
    }
    if (!pre->msg) pre->msg = message("user", {});
    types::Msg& msg = *pre->msg;
    msg.blocks = std::move(blocks);
    if (!msg.timestamp) msg.timestamp = l.timestamp;
    append(msg).turn_id = *l.turn;
}

void RolloutState::completed_tool(const Line& l) {
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::completed_tool)) return completed_tool(l, *pre);
    Prebuilt local;
    build_completed_tool(*l.payload, local);
    completed_tool(l, local);
}

void RolloutState::completed_tool(const Line& l, Prebuilt& built) {
    Prebuilt* const pre = &built;
    if (!pre->tool) return;
    const std::string& id = pre->tool->id();
    CallRecord& record = call(id, *pre).value;
    if (record.completed) return;
    record.completed = true;
    std::optional<std::size_t> existing;
    std::optional<std::string> wrapper;
    if (record.call_message != CallRecord::kNone) {
        existing = record.call_message;
    } else {
        wrapper = open_wrapper(pre->wrapper_ids, id);
    }
    auto& msg = pre->msg;
    if (!msg) return;
    msg->blocks.front().code_mode_parent_id = std::move(wrapper);
    if (existing && !msg->blocks.empty() && !touches_published(*existing)) {
        types::Block first = std::move(msg->blocks.front());
        msg->blocks.erase(msg->blocks.begin());
        auto& target = out_.messages[*existing].blocks;
        if (!target.empty()) target.front() = std::move(first);
        section_cache_.erase(*existing);
    }
    if (record.result) {
        std::erase_if(msg->blocks, [](const types::Block& b) { return b.kind == "tool_result"; });
    } else if (has_kind(msg->blocks, "tool_result")) {
        record.result = true;
    }
    if (msg->blocks.empty()) return;
    if (!msg->timestamp) msg->timestamp = l.timestamp;
    append(*msg).model = model_;
}

void RolloutState::open_clear() {
    turn_mark_ = out_.messages.size();
    ++open_generation_;
    open_exec_count_ = 0;
    open_other_count_ = 0;
    open_exec_xor_ = 0;
}

void RolloutState::open_start(Calls::Entry& entry, std::string_view name) {
    CallRecord& r = entry.value;
    if (name == "exec") {
        if (r.open_exec != open_generation_) {
            r.open_exec = open_generation_;
            ++open_exec_count_;
            open_exec_xor_ ^= entry.position;
        }
        r.turn_exec = open_generation_;
    } else if (r.open_other != open_generation_) {
        r.open_other = open_generation_;
        ++open_other_count_;
    }
}

void RolloutState::open_finish(Calls::Entry& entry) {
    CallRecord& r = entry.value;
    if (r.open_exec == open_generation_) {
        r.open_exec = 0;
        --open_exec_count_;
        open_exec_xor_ ^= entry.position;
    }
    if (r.open_other == open_generation_) {
        r.open_other = 0;
        --open_other_count_;
    }
}

std::optional<std::string> RolloutState::open_wrapper(const std::vector<std::string>& candidates,
                                                      std::string_view id) const {
    for (const std::string& text : candidates) {
        const Calls::Entry* entry = calls_.find(text, util::string_hash(text));
        if (entry != nullptr && entry->value.turn_exec == open_generation_) return text;
    }
    if (open_other_count_ == 0 && open_exec_count_ == 1) {
        const std::string_view only = calls_.entry(open_exec_xor_).key;
        if (only != id) return std::string(only);
    }
    return std::nullopt;
}

const std::unordered_set<std::string>& RolloutState::section_paths(std::size_t index) {
    auto it = section_cache_.find(index);
    if (it != section_cache_.end()) return it->second;
    std::unordered_set<std::string> paths;
    const auto& input = out_.messages[index].blocks.front().tool_input;
    for (std::string& p : apply_patch_section_order(*input)) paths.insert(std::move(p));
    return section_cache_.emplace(index, std::move(paths)).first->second;
}

void RolloutState::applied_patch(const Line& l) {
    std::string call_id;
    const Json* found = nullptr;
    std::uint64_t hash = 0;
    const PatchSections* sections = nullptr;
    if (Prebuilt* pre = prebuilt(Prebuilt::Kind::patch)) {
        if (!pre->call_id) return;
        call_id = std::move(*pre->call_id);
        found = pre->changes;
        hash = pre->hashed ? pre->key_hash : util::string_hash(call_id);
        sections = &pre->patch_sections;
    } else {
        const auto text = text_member(*l.payload, "call_id");
        if (!text) return;
        call_id = std::string(*text);
        found = member(*l.payload, "changes");
        hash = util::string_hash(call_id);
    }
    const Json null;
    const Json& changes = found != nullptr ? *found : null;
    std::optional<std::size_t> target;
    const Calls::Entry* known = calls_.find(call_id, hash);
    if (known != nullptr && known->value.patch_message != CallRecord::kNone) {
        target = known->value.patch_message;
    } else {
        if (exec_patches_.empty() || !changes.is_object() || changes.empty()) return;
        for (std::size_t k = exec_patches_.size(); k-- > 0;) {
            const std::size_t index = exec_patches_[k];
            if (index >= out_.messages.size()) continue;
            // A published message is not read again: publishing kept its paths, and dropped
            // it from the list when it has none.
            if (index >= published_) {
                const auto& blocks = out_.messages[index].blocks;
                if (blocks.empty() || !blocks.front().tool_input) continue;
            }
            const auto& paths = section_paths(index);
            bool all = true;
            for (const auto& [name, change] : changes.items()) {
                if (!paths.contains(name)) {
                    all = false;
                    break;
                }
            }
            if (!all) continue;
            exec_patches_.erase(exec_patches_.begin() + static_cast<std::ptrdiff_t>(k));
            target = index;
            break;
        }
        if (!target) return;
    }
    if (*target >= out_.messages.size() || touches_published(*target)) return;
    auto& blocks = out_.messages[*target].blocks;
    if (blocks.empty()) return;
    const auto& input = blocks.front().tool_input;
    const std::string_view current = input ? std::string_view(*input) : std::string_view();
    auto rebuilt = sections != nullptr ? augment_apply_patch_input(current, *sections)
                                       : augment_apply_patch_input(current, changes);
    if (rebuilt) {
        blocks.front().tool_input = std::move(*rebuilt);
        section_cache_.erase(*target);
    }
}

types::Msg& RolloutState::append_moving(types::Msg&& msg) {
    std::scoped_lock lock(handover_->list_mutex, handover_->mutex);
    types::Msg& added = out_.messages.emplace_back(std::move(msg));
    handover_->base = out_.messages.data();
    return added;
}

void RolloutState::publish(std::uint64_t text_read) {
    if (handover_ == nullptr) return;
    const std::size_t settled = turn_mark_;
    if (settled <= published_) return;
    // The patches that a later applied patch may still be matched against keep their paths:
    // the list is not read there again.
    std::erase_if(exec_patches_, [&](std::size_t index) {
        if (index < published_ || index >= settled) return false;
        const auto& blocks = out_.messages[index].blocks;
        if (blocks.empty() || !blocks.front().tool_input) return true;
        (void)section_paths(index);
        return false;
    });
    published_ = settled;
    unreached_.emplace_back(settled, text_read);
    std::unique_lock lock(handover_->mutex);
    handover_->settled = settled;
    if (!handover_->thread_id && out_.thread_id) handover_->thread_id = out_.thread_id;
    handover_->changed.notify_all();
    // Messages are held whole until the taker hands them on. Where it falls behind (in a
    // fresh process, writing the answer into new memory is slower than reading), a reader
    // going on alone would hold half the messages of a large rollout at once; it waits
    // instead once it is this far ahead. Without a thread id the taker takes nothing yet.
    const std::uint64_t ahead = g_text_ahead_of_taker.load(std::memory_order_relaxed);
    handover_->changed.wait(lock, [&] {
        while (!unreached_.empty() && unreached_.front().first <= handover_->taken) {
            text_taken_ = unreached_.front().second;
            unreached_.pop_front();
        }
        return unreached_.empty() || text_read - text_taken_ <= ahead || handover_->taker_done ||
               !handover_->thread_id || handover_->failed.load(std::memory_order_relaxed);
    });
}

// The reader's steps for engine/ordered_lines: a line parsed on the pool, then handled by
// the state in line order.
struct RolloutSteps {
    RolloutState& state;
    const std::string& locator_path;
    bool compressed;
    bool publish_each;
    // A plain file's regions keep the carriage return before a line feed; the line reader
    // drops it.
    bool strip_return;
    engine::PrefaultAhead prefault;
    std::uint64_t text_read = 0;

    void convert(const engine::OrderedLine& line, std::optional<ParsedLine>& out) {
        std::string_view text = line.text;
        if (strip_return && !text.empty() && text.back() == '\r') text.remove_suffix(1);
        parse_line(text, out);
        if (out) prestamp(*out, locator_path, compressed, line.number);
    }
    void take(const engine::OrderedLine& line, std::optional<ParsedLine>& parsed) {
        text_read += line.text.size() + 1;
        if (parsed) state.handle(*parsed, line.number);
        if (publish_each) state.publish(text_read);
    }
    bool stop() const { return state.handing_failed(); }
    void converted() { prefault.advance(); }
    void taken() {
        prefault.written(state.messages().data(), state.messages().size() * sizeof(types::Msg));
        state.publish(text_read);
    }
};

std::string strip_prefix(std::string text, std::string_view prefix) {
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return text;
}

}  // namespace

ParsedRollout::~ParsedRollout() {
    engine::free_in_parallel(messages);
}

void ParsedRollout::flush_pending_images() {
    if (!pending_user) return;
    PendingUser user = std::move(*pending_user);
    pending_user.reset();
    types::Msg msg = message("user", std::move(pending_images));
    pending_images.clear();
    msg.uuid = std::move(user.uuid);
    msg.source_locator = std::move(user.locator);
    messages.push_back(std::move(msg));
}

std::size_t expected_messages(std::uint64_t file_size, bool compressed) {
    // About one message per kilobyte of text in real rollouts.
    const std::uint64_t text_size = file_size * (compressed ? 8 : 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(text_size / 1024, 1u << 22));
}

std::expected<ParsedRollout, std::string> parse_rollout(const std::filesystem::path& path,
                                                        Handover* handover) {
    const std::string& native = path.native();
    std::string path_text = util::is_valid_utf8(native) ? native : util::utf8_lossy(native);
    const bool compressed = path_text.ends_with(".jsonl.zst");
    const auto fail_open = [](std::string text) {
        return std::unexpected("Failed to open session: " + std::move(text));
    };

    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail_open(util::os_error_text(ec.value()));
    auto fd = history::open_approved(canonical);
    if (!fd) return fail_open(strip_prefix(std::move(fd.error()), "Cannot read session: "));
    std::uint64_t file_size = 0;
    // A plain regular file is read in regions on the pool; a compressed one (its decoder is
    // sequential) or anything else through the rollout reader, on one thread.
    bool plain = false;
    if (struct stat st{}; ::fstat(fd->get(), &st) == 0) {
        file_size = static_cast<std::uint64_t>(st.st_size);
        plain = !compressed && S_ISREG(st.st_mode);
    }
    const std::uint64_t text_size = file_size * (compressed ? 8 : 1);
    std::unique_ptr<storage::RolloutReader> lines;
    if (!plain) {
        auto reader = storage::open_rollout_fd(std::move(*fd), compressed);
        if (!reader) return fail_open(std::move(reader.error().message));
        lines = std::move(*reader);
    }

    RolloutState state(std::move(path_text), compressed);
    // Pages never touched cost nothing, regrowing a list of large records does. A call id
    // comes with a call, its output and often a completed item, several kilobytes together:
    // a table sized for one id per 4 KiB is rarely rehashed and small beside the list.
    state.reserve(expected_messages(file_size, compressed),
                  static_cast<std::size_t>(std::min<std::uint64_t>(text_size / 4096, 1u << 20)));
    state.hand_over(handover);
    // The state, the one part that cannot run in parallel, only takes: the lines are parsed
    // on the pool, and what a batch held is freed there when it is parsed again.
    RolloutSteps steps{state,
                       state.path_text(),
                       compressed,
                       handover != nullptr && g_publish_every_line.load(),
                       plain,
                       engine::PrefaultAhead(state.messages().data(),
                                             state.messages().capacity() * sizeof(types::Msg))};
    if (plain) {
        engine::RegionLines regions(fd->get(), text_size);
        engine::take_lines_in_order<std::optional<ParsedLine>>(regions, steps);
        // A read error anywhere fails the whole file, whatever was taken before it.
        if (regions.failed()) {
            return std::unexpected("Failed to decode Codex session: " + regions.error());
        }
        return state.finish();
    }
    // The one thread that reads the file only splits it into lines; they are checked on the
    // pool.
    lines->check_utf8(false);
    engine::take_lines_in_order<std::optional<ParsedLine>>(*lines, steps);
    // A read error anywhere fails the whole file, whatever was taken before it.
    if (const auto& error = lines->error()) {
        return std::unexpected("Failed to decode Codex session: " + *error);
    }
    return state.finish();
}

namespace detail {

void read_records_directly(bool on) {
    g_read_directly.store(on, std::memory_order_relaxed);
}

void publish_every_line(bool on) {
    g_publish_every_line.store(on, std::memory_order_relaxed);
}

void text_ahead_of_taker(std::optional<std::uint64_t> bytes) {
    g_text_ahead_of_taker.store(bytes.value_or(kTextAheadOfTaker), std::memory_order_relaxed);
}

}  // namespace detail

types::Msg rename_system_msg(std::optional<std::string> timestamp, std::string_view name) {
    std::string note = "<system-reminder>\nThe user named this session \"";
    note.append(name);
    note += "\". This may indicate the session's focus or intent.\n</system-reminder>";
    return transcript::simple_msg("user", std::move(timestamp),
                                  transcript::text_block("text", note));
}

std::string format_args(const Json* value) {
    if (value == nullptr) return {};
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (auto parsed = parse_json_lossy(text)) return pretty_json(*parsed);
        return text;
    }
    return pretty_json(*value);
}

std::optional<std::string> tool_input_path(std::string_view text) {
    const std::size_t word = text.find("path");
    if (word == std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':', word + 4);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t pos = skip_white_space(text, colon + 1);
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
    const char quote = text[pos++];
    std::string value;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == quote) {
            if (value.empty()) return std::nullopt;
            return value;
        }
        if (c == '\\') {
            if (pos + 1 >= text.size()) return std::nullopt;
            const char e = text[pos + 1];
            value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
            pos += 2;
            continue;
        }
        value.push_back(c);
        ++pos;
    }
    return std::nullopt;
}

namespace {

// Whether the `lower.size()` bytes at `at` are `lower` in any ASCII letter case.
bool equals_lowered(std::string_view text, std::size_t at, std::string_view lower) {
    if (at + lower.size() > text.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (util::ascii_lower(text[at + i]) != lower[i]) return false;
    }
    return true;
}

// Whether a phrase ends with the word that starts at `at`.
bool phrase_at(std::string_view text, std::size_t at) {
    const auto preceded = [&](std::string_view head) {
        return at >= head.size() && equals_lowered(text, at - head.size(), head);
    };
    if (equals_lowered(text, at, "error")) return preceded("script ");
    if (equals_lowered(text, at, "failed")) return preceded("verification ") || preceded("patch ");
    return false;
}

}  // namespace

bool text_indicates_tool_error(std::string_view text) {
    // Each phrase ends in "error" or "failed", words far rarer in an output than the letters
    // the phrases begin with. Their first and last letters are looked for together, sixteen
    // bytes at a time ("E" | 0x20 is "e", and no other byte is), and only where both are
    // found is the text read.
    const std::size_t n = text.size();
    std::size_t i = 0;
#ifdef __SSE2__
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i e = _mm_set1_epi8('e');
    const __m128i r = _mm_set1_epi8('r');
    const __m128i f = _mm_set1_epi8('f');
    const __m128i d = _mm_set1_epi8('d');
    const auto load = [&](std::size_t at) {
        return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)),
                            case_bit);
    };
    // "error": 'e' here and 'r' four bytes on; "failed": 'f' here and 'd' five bytes on.
    for (; i + 5 + 16 <= n; i += 16) {
        const __m128i first = load(i);
        const __m128i hits =
            _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(first, e), _mm_cmpeq_epi8(load(i + 4), r)),
                         _mm_and_si128(_mm_cmpeq_epi8(first, f), _mm_cmpeq_epi8(load(i + 5), d)));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0;
             mask &= mask - 1) {
            if (phrase_at(text, i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
        }
    }
#endif
    for (; i < n; ++i) {
        const char c = static_cast<char>(text[i] | 0x20);
        if ((c == 'e' || c == 'f') && phrase_at(text, i)) return true;
    }
    return false;
}

}  // namespace agents::codex
