#include "agents/codex/rollout_line.hpp"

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
#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/rollout_direct.hpp"
#include "agents/codex/rollout_state.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/json_fields.hpp"
#include "engine/line_budget.hpp"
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

namespace {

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
    if (*type == kInterAgentCommunication) return true;
    if (!ptype) return false;
    if (*type == kRealtimeItem) return *ptype == kTranscriptSegment;
    if (*type == "response_item") {
        if (*ptype == "message") {
            return role == std::string_view("user") ||
                   (phased && role == std::string_view("assistant"));
        }
        return one_of(*ptype,
                      {"reasoning", "agent_message", "function_call", "custom_tool_call",
                       "web_search_call", "function_call_output", "custom_tool_call_output",
                       kLocalShellCall, kToolSearchCall, kToolSearchOutput, kImageGenerationCall});
    }
    if (*type == "event_msg") {
        return one_of(*ptype, {"task_started", "turn_started", "task_complete", "turn_aborted",
                               "user_message", "agent_message", "item_completed", "patch_apply_end",
                               "thread_name_updated", kImageGenerationEnd, kEnteredReviewMode,
                               kExitedReviewMode, kSubAgentActivity});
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

}  // namespace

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

namespace {

// Reads the record type, the payload type and the role of a message, as the full parse
// would see them. Any error means: let the full parse decide.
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

}  // namespace

// One value as nlohmann JSON, numbers typed the way nlohmann's own parser types them.
simdjson::error_code to_json(od::value value, Json& out, int depth, std::size_t* built) {
    return util::json::ondemand_to_nlohmann(value, out, depth, kMaxDepth, part_bound(), built);
}

// Walks a value the way the conversion would, without building anything: a member left out
// fails the line exactly where converting it would have failed it.
simdjson::error_code check_value(od::value value, int depth) {
    return util::json::check_ondemand(value, depth, kMaxDepth);
}

namespace {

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

}  // namespace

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

namespace {

// Whether the document's one value was walked to its end with nothing but white space
// behind it: any other byte there would be a token of its own.
bool walked_to_end(od::document& doc) {
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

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

namespace {

od::parser& thread_parser() {
    thread_local od::parser parser;
    return parser;
}

}  // namespace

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

Route route_of(std::optional<std::string_view> type, std::optional<std::string_view> ptype) {
    if (!type) return Route::ignored;
    if (*type == kSessionMeta) return Route::session_meta;
    if (*type == kTurnContext) return Route::turn_context;
    // A message between agents carries no payload type.
    if (*type == kInterAgentCommunication) return Route::feedback;
    if (!ptype) return Route::ignored;
    const std::string_view p = *ptype;
    if (*type == kRealtimeItem) return p == kTranscriptSegment ? Route::spoken : Route::ignored;
    if (*type == kResponseItem) {
        if (p == kMessage) return Route::message;
        if (p == kReasoning) return Route::reasoning;
        if (p == kAgentMessage) return Route::feedback;
        if (p == kFunctionCall || p == kCustomToolCall || p == kLocalShellCall ||
            p == kToolSearchCall) {
            return Route::model_call;
        }
        if (p == kWebSearchCall) return Route::web_search;
        if (p == kFunctionCallOutput || p == kCustomToolCallOutput || p == kToolSearchOutput) {
            return Route::call_output;
        }
        if (p == kImageGenerationCall) return Route::image_generation;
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
        if (p == kImageGenerationEnd) return Route::image_generation;
        if (p == kEnteredReviewMode) return Route::review_started;
        if (p == kExitedReviewMode) return Route::review_finished;
        if (p == kSubAgentActivity) return Route::activity;
    }
    return Route::ignored;
}

// The line parsed, with what it builds on its own, when it can add a message or move the
// turn; nothing for a blank, malformed or uninteresting line. `line` has simdjson's
// padding readable behind it.
// Built in the line's slot, which what it held before is dropped from first.
void parse_line(std::string_view line, std::optional<ParsedLine>& out) {
    out.reset();
    if (util::is_blank(line)) return;
    // A long line is parsed alone in the process (engine/line_budget.hpp).
    const engine::LineBudget::ParseTurn turn = engine::LineBudget::parse_turn(line.size());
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

}  // namespace agents::codex::rollout
