#include "agents/codex/turns.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_set>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/lineage.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/thread_paths.hpp"
#include "agents/codex/tool_stats.hpp"
#include "agents/json_fields.hpp"
#include "engine/ordered_lines.hpp"
#include "engine/session_budget.hpp"
#include "engine/tuning.hpp"
#include "history/sandbox.hpp"
#include "usage/pricing.hpp"
#include "usage/shell.hpp"
#include "util/json_value.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace {

namespace od = simdjson::ondemand;

std::atomic<bool> g_line_by_line{false};

using usage::Counters;
using ::usage::types::CallRecord;
using ::usage::types::RecordedMcpCall;
using ::usage::types::Turn;

// --- One line ------------------------------------------------------------------------------

enum class Kind : std::uint8_t {
    other,
    session_meta,
    turn_context,
    response_item,
    event_msg,
    usage_record
};

enum class Payload : std::uint8_t {
    other,
    task_started,
    turn_started,
    turn_aborted,
    task_complete,
    turn_complete,
    user_message,
    item_completed,
    thread_settings_applied,
    token_count,
    usage_record,
    function_call,
    custom_tool_call,
    web_search_call,
    function_call_output,
    custom_tool_call_output,
};

Kind kind_of(std::string_view type) {
    if (type == kEventMsg) return Kind::event_msg;
    if (type == kResponseItem) return Kind::response_item;
    if (type == kTokenUsageRecord) return Kind::usage_record;
    if (type == kTurnContext) return Kind::turn_context;
    if (type == kSessionMeta) return Kind::session_meta;
    return Kind::other;
}

Payload payload_of(std::string_view type) {
    static constexpr std::pair<std::string_view, Payload> kNames[] = {
        {kTokenCount, Payload::token_count},
        {kFunctionCall, Payload::function_call},
        {kFunctionCallOutput, Payload::function_call_output},
        {kCustomToolCall, Payload::custom_tool_call},
        {kCustomToolCallOutput, Payload::custom_tool_call_output},
        {kItemCompleted, Payload::item_completed},
        {kUserMessage, Payload::user_message},
        {kTaskStarted, Payload::task_started},
        {kTurnStarted, Payload::turn_started},
        {kTurnAborted, Payload::turn_aborted},
        {kTaskComplete, Payload::task_complete},
        {kTurnComplete, Payload::turn_complete},
        {kThreadSettingsApplied, Payload::thread_settings_applied},
        {kWebSearchCall, Payload::web_search_call},
        {kTokenUsageRecord, Payload::usage_record},
    };
    for (const auto& [name, value] : kNames) {
        if (type == name) return value;
    }
    return Payload::other;
}

bool is_usage_record(Kind kind, Payload payload) {
    return kind == Kind::usage_record ||
           (kind != Kind::session_meta && kind != Kind::turn_context &&
            payload == Payload::usage_record);
}

// Whether the reader does anything with a line of these types; a line that does not
// matter is never turned into a JSON value.
bool matters(Kind kind, Payload payload) {
    if (is_usage_record(kind, payload)) return true;
    switch (kind) {
        case Kind::session_meta:
        case Kind::turn_context:
            return true;
        case Kind::event_msg:
            switch (payload) {
                case Payload::task_started:
                case Payload::turn_started:
                case Payload::turn_aborted:
                case Payload::task_complete:
                case Payload::turn_complete:
                case Payload::user_message:
                case Payload::item_completed:
                case Payload::thread_settings_applied:
                case Payload::token_count:
                    return true;
                default:
                    return false;
            }
        case Kind::response_item:
            switch (payload) {
                case Payload::function_call:
                case Payload::custom_tool_call:
                case Payload::web_search_call:
                case Payload::function_call_output:
                case Payload::custom_tool_call_output:
                    return true;
                default:
                    return false;
            }
        default:
            return false;
    }
}

// A line the reader acts on: its types, its timestamp and its payload, plus what the
// reading state would otherwise work out from them on its one thread.
struct Line {
    // First what every taking stage reads of every line, in one cache line: most lines
    // need nothing more there.
    Kind kind = Kind::other;
    Payload payload_type = Payload::other;
    bool acted_on = false;  // false: nothing to do with this line
    bool deferred = false;  // to be read again in the first taking stage
    // A call with an identity that the tool statistics defer to the segment's end
    // (tool_records::Statistics::defers): the identity goes on the call's pending list.
    bool defers = false;
    // The fields were read straight from the parser's values: `payload` stays null.
    bool direct = false;
    // The line's bytes are well-formed UTF-8 (checked on the pool; read_line leaves it).
    bool valid_utf8 = true;
    bool has_time_text = false;
    std::int64_t time_ms = 0;  // the timestamp's instant; 0 without one
    // The timestamp's text: in the line itself when it has no escapes, else in
    // `time_buffer`. Read only while the line is being read.
    std::string_view time_text;
    std::string time_buffer;
    Json payload;

    // A function or custom tool call: its name (empty without a text name), its "namespace"
    // text and, for a shell tool, the first command word of its arguments; for a custom
    // "exec" call its "call_id" text and the MCP tool its script calls directly.
    std::string tool_name;
    std::optional<std::string> tool_namespace;
    std::optional<std::string> shell_word;
    std::optional<std::string> exec_id;
    std::optional<std::string> exec_direct;
    // A call, its output: the call identity when a text that is not blank.
    std::optional<std::string> call_id;
    // A task or turn completion: its turn identity (when a non-empty text) and duration.
    std::optional<std::string> turn_id;
    std::optional<std::uint64_t> duration_ms;
    // A token count or usage record: what the accounting reads of it.
    usage::TokenReport token;                // a token count
    std::optional<Counters> usage;           // a usage record's "usage" counts
    std::optional<std::string> request_key;  // "codex:request:{request_id}"
    std::uint64_t request_hash = 0;          // util::string_hash of the request key
    // Without a request key: the replay key's part after its owner (usage::replay_tail),
    // made whole with its owner by the first taking stage (ReplayKeys), which also takes
    // its util::string_hash.
    std::optional<std::string> replay_key;
    std::uint64_t replay_hash = 0;
    std::optional<std::string> payload_model;  // the model the payload names for its call
    // A prompt (a user message event, a completed user message item): its text.
    std::optional<std::string> prompt;
    // Any other completed item, read for the tool statistics.
    tool_records::CompletedItem completed;
    // A turn context's or applied thread settings' model, when it names one.
    std::optional<std::string> model;
};

constexpr int kMaxDepth = 512;
// The parallel conversion stays shallow: a line nested deeper than this is read again in the
// first taking stage, one line at a time, as is a line the fast road cannot take. That stage
// may run on any thread of the pool; a line at kMaxDepth needs well under 256 KiB of stack,
// and the pool's threads have 4 MiB.
constexpr int kPoolDepth = 64;

// One on-demand value as nlohmann JSON, numbers typed as nlohmann's own parser types them.
simdjson::error_code to_json(od::value value, Json& out, int depth, int max_depth) {
    return util::json::ondemand_to_nlohmann(value, out, depth, max_depth, part_bound());
}

simdjson::error_code text_or_none(od::value value, std::optional<std::string_view>& out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    out.reset();
    if (type != od::json_type::string) return simdjson::SUCCESS;
    std::string_view text;
    if (auto err = value.get_string().get(text)) return err;
    out = text;
    return simdjson::SUCCESS;
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The payload members the reader looks at, by line type; the others (outputs, results,
// instructions, encrypted reasoning) are skipped rather than copied into a JSON value.
bool wanted(Kind kind, Payload payload, std::string_view key) {
    if (is_usage_record(kind, payload) &&
        one_of(key, {"usage", "model", "info", keys::response_id, keys::request_id})) {
        return true;
    }
    switch (kind) {
        case Kind::session_meta:
            return one_of(key, {"id", "history_base", "history_mode", "forked_from_id", "source",
                                "cwd", "model"});
        case Kind::turn_context:
            return key == "model";
        case Kind::event_msg:
            switch (payload) {
                case Payload::user_message:
                    return key == "message";
                case Payload::task_complete:
                case Payload::turn_complete:
                    return key == keys::turn_id || key == "duration_ms";
                case Payload::item_completed:
                    return key == "item";
                case Payload::thread_settings_applied:
                    return key == "thread_settings";
                case Payload::token_count:
                    return one_of(key,
                                  {"info", "rate_limits", keys::response_id, keys::request_id});
                default:
                    return false;
            }
        case Kind::response_item:
            switch (payload) {
                case Payload::function_call:
                case Payload::custom_tool_call:
                    return one_of(key, {"name", "arguments", "input", keys::call_id, "namespace"});
                case Payload::function_call_output:
                    return key == keys::call_id;
                case Payload::custom_tool_call_output:
                    return one_of(key, {keys::call_id, keys::metadata_passthrough, "output"});
                default:
                    return false;
            }
        default:
            return false;
    }
}

// The members of a completed item that the tool records and prompts are made of; a
// command's output or an MCP call's result is never needed.
bool wanted_item_member(std::string_view key) {
    return one_of(
        key, {"type", "id", "server", "tool", "appName", "command", keys::model_visible_call_id,
              keys::parent_call_id, keys::call_id, "content"});
}

// An object's members that `keep` accepts; any other value whole.
template <class Keep>
simdjson::error_code to_json_filtered(od::value value, Json& out, int depth, int max_depth,
                                      Keep&& keep) {
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::object) return to_json(value, out, depth, max_depth);
    od::object object;
    if (auto err = value.get_object().get(object)) return err;
    out = Json::object();
    for (auto field : object) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return err;
        if (!keep(key)) continue;
        od::value child;
        if (auto err = field.value().get(child)) return err;
        Json converted;
        if (auto err = to_json(child, converted, depth + 1, max_depth)) return err;
        out[std::string(key)] = std::move(converted);
    }
    return simdjson::SUCCESS;
}

// --- Members read in place ------------------------------------------------------------------
//
// The most frequent lines (token counts, usage records, tool calls and their outputs, turn
// events) are read straight from the parser's values instead of through a JSON value. Each
// wanted member is still walked whole, with the accessors and depth bound of the converter
// above, so that a line the converter refuses (too deep, a number beyond 64 bits, a broken
// escape) takes the same road as before; a repeated member keeps its last value.

using Text = std::optional<std::string_view>;

simdjson::error_code check(od::value value, int depth, int max_depth) {
    return util::json::check_ondemand(value, depth, max_depth);
}

// A JSON string's text (valid while the parser holds the line), else none.
simdjson::error_code read_text(od::value value, int depth, int max_depth, Text& out) {
    out.reset();
    if (depth > max_depth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::string) return check(value, depth, max_depth);
    std::string_view text;
    if (auto err = value.get_string().get(text)) return err;
    out = text;
    return simdjson::SUCCESS;
}

// A count as usage.cpp reads one from the converted value: an integer that is not negative
// ("-0" is one), anything else none.
simdjson::error_code read_count(od::value value, int depth, int max_depth,
                                std::optional<std::uint64_t>& out) {
    out.reset();
    if (depth > max_depth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::number) return check(value, depth, max_depth);
    std::string_view raw = value.raw_json_token();
    od::number number;
    if (auto err = value.get_number().get(number)) return err;
    switch (number.get_number_type()) {
        case od::number_type::signed_integer:
            if (number.get_int64() >= 0) out = static_cast<std::uint64_t>(number.get_int64());
            break;
        case od::number_type::unsigned_integer:
            out = number.get_uint64();
            break;
        default:
            while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' ||
                                    raw.back() == '\r')) {
                raw.remove_suffix(1);
            }
            if (raw == "-0") out = 0;
            break;
    }
    return simdjson::SUCCESS;
}

// usage::Counters::parse of the converted value.
simdjson::error_code read_counters(od::value value, int depth, int max_depth,
                                   std::optional<Counters>& out) {
    out.reset();
    if (depth > max_depth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::object) return check(value, depth, max_depth);
    od::object object;
    if (auto err = value.get_object().get(object)) return err;
    std::optional<std::uint64_t> input, output, cached, cache_read, cache_write, cache_creation,
        reasoning, total;
    for (auto field : object) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return err;
        od::value child;
        if (auto err = field.value().get(child)) return err;
        std::optional<std::uint64_t>* slot = nullptr;
        if (key == "input_tokens") {
            slot = &input;
        } else if (key == "output_tokens") {
            slot = &output;
        } else if (key == "cached_input_tokens") {
            slot = &cached;
        } else if (key == "cache_read_input_tokens") {
            slot = &cache_read;
        } else if (key == "cache_write_input_tokens") {
            slot = &cache_write;
        } else if (key == "cache_creation_input_tokens") {
            slot = &cache_creation;
        } else if (key == "reasoning_output_tokens") {
            slot = &reasoning;
        } else if (key == "total_tokens") {
            slot = &total;
        }
        const auto err = slot != nullptr ? read_count(child, depth + 1, max_depth, *slot)
                                         : check(child, depth + 1, max_depth);
        if (err) return err;
    }
    Counters c{
        input,     output, cached ? cached : cache_read, cache_write ? cache_write : cache_creation,
        reasoning, total};
    if (c.input || c.output || c.read || c.write || c.reasoning || c.total) out = c;
    return simdjson::SUCCESS;
}

// The payload members of a line read in place; a field of a member absent or of another
// type is none.
struct Fields {
    bool has_model = false;  // "model" of any type
    Text model;
    Text response_id, request_id;
    bool info_object = false;  // "info" is an object; then its members below
    std::optional<Counters> total, last;
    Text info_response_id, info_request_id, info_model;
    Text limit_id;                  // "/rate_limits/limit_id"
    std::optional<Counters> usage;  // "usage"
    Text message, turn_id;
    std::optional<std::uint64_t> duration;
    Text name, call_id, name_space;
    // "arguments" and "input": present, their text, or the value of another type.
    bool has_arguments = false, has_input = false;
    Text arguments, input;
    Json arguments_value, input_value;
};

simdjson::error_code read_info(od::value value, int depth, int max_depth, Fields& f) {
    f.info_object = false;
    f.total.reset();
    f.last.reset();
    f.info_response_id.reset();
    f.info_request_id.reset();
    f.info_model.reset();
    if (depth > max_depth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::object) return check(value, depth, max_depth);
    f.info_object = true;
    od::object object;
    if (auto err = value.get_object().get(object)) return err;
    for (auto field : object) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return err;
        od::value child;
        if (auto err = field.value().get(child)) return err;
        simdjson::error_code err = simdjson::SUCCESS;
        if (key == "total_token_usage") {
            err = read_counters(child, depth + 1, max_depth, f.total);
        } else if (key == "last_token_usage") {
            err = read_counters(child, depth + 1, max_depth, f.last);
        } else if (key == keys::response_id) {
            err = read_text(child, depth + 1, max_depth, f.info_response_id);
        } else if (key == keys::request_id) {
            err = read_text(child, depth + 1, max_depth, f.info_request_id);
        } else if (key == "model") {
            err = read_text(child, depth + 1, max_depth, f.info_model);
        } else {
            err = check(child, depth + 1, max_depth);
        }
        if (err) return err;
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_limits(od::value value, int depth, int max_depth, Text& limit_id) {
    limit_id.reset();
    if (depth > max_depth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::object) return check(value, depth, max_depth);
    od::object object;
    if (auto err = value.get_object().get(object)) return err;
    for (auto field : object) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return err;
        od::value child;
        if (auto err = field.value().get(child)) return err;
        const auto err = key == "limit_id" ? read_text(child, depth + 1, max_depth, limit_id)
                                           : check(child, depth + 1, max_depth);
        if (err) return err;
    }
    return simdjson::SUCCESS;
}

// A text member, or the value of another type converted (arguments written as an object).
simdjson::error_code read_text_or_value(od::value value, int depth, int max_depth, Text& text,
                                        Json& other) {
    text.reset();
    other = Json();
    if (depth > max_depth) return simdjson::DEPTH_ERROR;
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::string) return to_json(value, other, depth, max_depth);
    std::string_view read;
    if (auto err = value.get_string().get(read)) return err;
    text = read;
    return simdjson::SUCCESS;
}

// One wanted payload member (at depth 2).
simdjson::error_code read_member(std::string_view key, od::value value, int max_depth, Fields& f) {
    constexpr int kDepth = 2;
    if (key == "info") return read_info(value, kDepth, max_depth, f);
    if (key == "usage") return read_counters(value, kDepth, max_depth, f.usage);
    if (key == "rate_limits") return read_limits(value, kDepth, max_depth, f.limit_id);
    if (key == "duration_ms") return read_count(value, kDepth, max_depth, f.duration);
    if (key == "arguments") {
        f.has_arguments = true;
        return read_text_or_value(value, kDepth, max_depth, f.arguments, f.arguments_value);
    }
    if (key == "input") {
        f.has_input = true;
        return read_text_or_value(value, kDepth, max_depth, f.input, f.input_value);
    }
    Text* text = nullptr;
    if (key == "model") {
        f.has_model = true;
        text = &f.model;
    } else if (key == keys::response_id) {
        text = &f.response_id;
    } else if (key == keys::request_id) {
        text = &f.request_id;
    } else if (key == "message") {
        text = &f.message;
    } else if (key == keys::turn_id) {
        text = &f.turn_id;
    } else if (key == "name") {
        text = &f.name;
    } else if (key == keys::call_id) {
        text = &f.call_id;
    } else if (key == "namespace") {
        text = &f.name_space;
    }
    if (text == nullptr) return check(value, kDepth, max_depth);
    return read_text(value, kDepth, max_depth, *text);
}

// Whether the members of a line of these types are read in place; the others (session
// metas, completed items, thread settings, custom tool outputs) are converted.
bool read_in_place(Kind kind, Payload payload) {
    if (is_usage_record(kind, payload)) return true;
    switch (kind) {
        case Kind::turn_context:
            return true;
        case Kind::event_msg:
            return payload != Payload::item_completed &&
                   payload != Payload::thread_settings_applied;
        case Kind::response_item:
            return payload != Payload::custom_tool_call_output;
        default:
            return false;
    }
}

std::optional<std::string> owned(Text text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool non_empty(Text text) {
    return text && !text->empty();
}

// What read_line works out from a converted payload, worked out from the members read in
// place: the same fields, the same rules.
void derive_in_place(const Fields& f, Line& line) {
    const bool token_count =
        line.kind == Kind::event_msg && line.payload_type == Payload::token_count;
    const bool usage_record = is_usage_record(line.kind, line.payload_type);
    Text request_id;
    if (token_count || usage_record) {
        for (const Text* id :
             {&f.response_id, &f.request_id, &f.info_response_id, &f.info_request_id}) {
            if (non_empty(*id)) {
                request_id = *id;
                break;
            }
        }
        if (request_id) {
            line.request_key = "codex:request:" + std::string(*request_id);
            line.request_hash = util::string_hash(*line.request_key);
        }
        if (f.has_model) {
            if (non_empty(f.model)) line.payload_model.emplace(*f.model);
        } else if (non_empty(f.info_model)) {
            line.payload_model.emplace(*f.info_model);
        }
    }
    const Text time_text = line.has_time_text ? Text(line.time_text) : std::nullopt;
    if (token_count && f.info_object) {
        usage::TokenReport& report = line.token;
        report.has_info = true;
        report.snapshot.total = f.total;
        report.snapshot.last = f.last;
        if (f.total || f.last) {
            report.limit.assign(f.limit_id.value_or(""));
            report.has_request_id = request_id.has_value();
            if (!line.request_key) line.replay_key = usage::replay_tail(time_text, report.snapshot);
        }
    }
    if (usage_record) {
        line.usage = f.usage;
        if (!line.request_key && line.usage && line.usage->any_nonzero()) {
            line.replay_key = usage::replay_tail(time_text, *line.usage);
        }
    }
    if (line.kind == Kind::response_item && line.payload_type != Payload::other && f.call_id &&
        non_blank(*f.call_id)) {
        line.call_id.emplace(*f.call_id);
    }
    if (line.kind == Kind::event_msg) {
        switch (line.payload_type) {
            case Payload::user_message:
                line.prompt.emplace(f.message.value_or(""));
                break;
            case Payload::task_complete:
            case Payload::turn_complete:
                if (non_empty(f.turn_id) && f.duration) {
                    line.duration_ms = f.duration;
                    line.turn_id.emplace(*f.turn_id);
                }
                break;
            default:
                break;
        }
    } else if (line.kind == Kind::turn_context) {
        if (non_empty(f.model)) line.model.emplace(*f.model);
    }
    if (line.kind == Kind::response_item && (line.payload_type == Payload::function_call ||
                                             line.payload_type == Payload::custom_tool_call)) {
        line.tool_name.assign(f.name.value_or(""));
        const std::string_view name = line.tool_name;
        if (name == "Bash" || name == "shell" || name == "BashTool" || name == "exec_command") {
            std::string arguments;
            if (f.has_arguments) {
                arguments =
                    f.arguments ? std::string(*f.arguments) : compact_json(f.arguments_value);
            } else if (f.has_input) {
                arguments = f.input ? std::string(*f.input) : compact_json(f.input_value);
            }
            line.shell_word = tool_records::shell_command_word(arguments);
        }
        line.tool_namespace = owned(f.name_space);
        line.defers = line.call_id && tool_records::Statistics::defers(name, f.name_space);
        if (line.payload_type == Payload::custom_tool_call && name == "exec" &&
            non_empty(f.call_id)) {
            line.exec_id.emplace(*f.call_id);
            line.exec_direct = mcp::OutputEvidence::direct_tool(f.input);
        }
    }
    line.direct = true;
}

enum class Parsed : std::uint8_t { skip, line, fallback };

// The fast road: types first, and the payload only of a line that matters. Any doubt (a
// malformed line, a number beyond 64 bits) sends the line to the lossy parser.
Parsed parse_fast(od::parser& parser, std::string_view text, std::size_t readable, Line& out,
                  int max_depth) {
    out.has_time_text = false;
    out.time_text = {};
    const simdjson::padded_string_view padded(text.data(), text.size(), readable);
    od::document doc;
    if (parser.iterate(padded).get(doc)) return Parsed::fallback;
    std::optional<Kind> kind;
    std::optional<Payload> ptype;
    bool has_payload = false;
    {
        od::object line;
        if (doc.get_object().get(line)) return Parsed::fallback;
        const bool walked = json::each_member(line, [&](std::string_view key, od::value value) {
            if (key == "type") {
                std::optional<std::string_view> type;
                if (text_or_none(value, type)) return false;
                kind = kind_of(type.value_or(""));
            } else if (key == keys::timestamp) {
                const std::string_view raw = value.raw_json_token();
                std::optional<std::string_view> time;
                if (text_or_none(value, time)) return false;
                out.has_time_text = time.has_value();
                if (!time) {
                    out.time_text = {};
                } else if (raw.size() > time->size() && raw.front() == '"' &&
                           raw.substr(1, time->size()) == *time) {
                    // Written without escapes: the parser's copy is reused by the next
                    // member, the line's bytes are not.
                    out.time_text = raw.substr(1, time->size());
                } else {
                    out.time_buffer.assign(*time);
                    out.time_text = out.time_buffer;
                }
            } else if (key == keys::payload) {
                has_payload = true;
                ptype = Payload::other;
                return json::each_member(value, [&](std::string_view name, od::value member_value) {
                    if (name != "type") return true;
                    std::optional<std::string_view> type;
                    if (text_or_none(member_value, type)) return false;
                    ptype = payload_of(type.value_or(""));
                    return true;
                });
            }
            return true;
        });
        if (!walked) return Parsed::fallback;
    }
    if (!has_payload) return Parsed::skip;
    out.kind = kind.value_or(Kind::other);
    out.payload_type = ptype.value_or(Payload::other);
    if (!matters(out.kind, out.payload_type)) return Parsed::skip;

    // Exactly one JSON value: anything but white space behind it is no JSON line.
    doc.rewind();
    std::string_view raw;
    if (doc.raw_json().get(raw)) return Parsed::fallback;
    const std::size_t end = static_cast<std::size_t>(raw.data() - text.data()) + raw.size();
    if (end > text.size() ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
        return Parsed::fallback;
    }
    doc.rewind();
    od::object line;
    if (doc.get_object().get(line)) return Parsed::fallback;
    // The last "payload" member counts, as in the lossy parser.
    bool found = false;
    if (read_in_place(out.kind, out.payload_type)) {
        Fields fields;
        const bool walked = json::each_member(line, [&](std::string_view key, od::value value) {
            if (key != keys::payload) return true;
            od::json_type vtype;
            if (value.type().get(vtype)) return false;
            fields = Fields{};
            found = true;
            if (vtype != od::json_type::object) return !check(value, 1, max_depth);
            return json::each_member(value, [&](std::string_view name, od::value member_value) {
                return !wanted(out.kind, out.payload_type, name) ||
                       !read_member(name, member_value, max_depth, fields);
            });
        });
        if (!walked || !found) return Parsed::fallback;
        // The texts point into the parser's buffers: copied out before the next line.
        derive_in_place(fields, out);
        return Parsed::line;
    }
    const bool walked = json::each_member(line, [&](std::string_view key, od::value value) {
        if (key != keys::payload) return true;
        od::json_type vtype;
        if (value.type().get(vtype)) return false;
        found = true;
        if (vtype != od::json_type::object) return !to_json(value, out.payload, 1, max_depth);
        out.payload = Json::object();
        return json::each_member(value, [&](std::string_view name, od::value member_value) {
            if (!wanted(out.kind, out.payload_type, name)) return true;
            Json converted;
            const auto err = name == "item" ? to_json_filtered(member_value, converted, 2,
                                                               max_depth, wanted_item_member)
                                            : to_json(member_value, converted, 2, max_depth);
            if (err) return false;
            out.payload[std::string(name)] = std::move(converted);
            return true;
        });
    });
    return walked && found ? Parsed::line : Parsed::fallback;
}

// The slow road: the whole line through the lossy parser.
bool parse_lossy(std::string_view text, Line& out) {
    auto value = parse_json_lossy(text);
    if (!value || !value->is_object()) return false;
    const auto it = value->find(keys::payload);
    if (it == value->end()) return false;
    out.kind = kind_of(text_member(*value, "type").value_or(""));
    const auto time = text_member(*value, keys::timestamp);
    out.has_time_text = time.has_value();
    out.time_buffer.assign(time.value_or(""));
    out.time_text = out.time_buffer;
    out.payload_type = payload_of(text_member(*it, "type").value_or(""));
    if (!matters(out.kind, out.payload_type)) return false;
    out.payload = std::move(*it);
    return true;
}

od::parser& thread_parser() {
    thread_local od::parser parser;
    return parser;
}

// A parser that grew for one huge line gives its memory back.
constexpr std::size_t kKeptParserCapacity = engine::tuning::kKeptParserBytes;

// Room for the model calls of a typical turn once it has one: a call record is large, and
// moving a turn's records as its list grows costs more than the room. A turn without calls
// (a prompt the agent never answered, one of a file of prompts) takes none.
constexpr std::size_t kCallsPerTurn = 8;

void add_call(Turn& turn, CallRecord&& record) {
    if (turn.calls.empty()) turn.calls.reserve(kCallsPerTurn);
    turn.calls.push_back(std::move(record));
}

// --- Reading state -------------------------------------------------------------------------

using util::saturating_add;

Counters overlay(const Counters& over, const std::optional<Counters>& under) {
    if (!under) return over;
    const auto pick = [](const auto& a, const auto& b) { return a ? a : b; };
    return Counters{pick(over.input, under->input),         pick(over.output, under->output),
                    pick(over.read, under->read),           pick(over.write, under->write),
                    pick(over.reasoning, under->reasoning), pick(over.total, under->total)};
}

// The record's usage and observed usage; its cost follows from them and its model.
void renormalize(CallRecord& record, const Counters& counters) {
    auto normalized = counters.normalized();
    record.usage = normalized.usage;
    record.observed = normalized.observed;
}

void price(CallRecord& record) {
    record.cost_usd = ::usage::pricing::cost_usd(record.model, record.usage);
}

std::optional<std::tm> local_date(std::int64_t ms) {
    const std::int64_t seconds = ms / 1000;
    if (seconds > static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max()) ||
        seconds < static_cast<std::int64_t>(std::numeric_limits<std::time_t>::min())) {
        return std::nullopt;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
}

// The local calendar dates of instants, as local_date gives them, remembering the span of
// one plain day (24 hours at one UTC offset, checked at its first and last second) so that
// the calls of a day are dated without asking the time zone each time. A day that is not
// plain (a clock change, a leap second) is dated one instant at a time.
class LocalDates {
  public:
    bool same(std::int64_t a, std::int64_t b) {
        const auto da = date(a);
        const auto db = date(b);
        if (!da || !db) return !da && !db;
        return *da == *db;
    }

  private:
    using Date = std::pair<int, int>;  // year, day of the year

    std::optional<Date> date(std::int64_t ms) {
        const std::int64_t seconds = ms / 1000;
        if (span_ && seconds >= begin_ && seconds < begin_ + kDay) return day_;
        const auto tm = local_date(ms);
        if (!tm) return std::nullopt;
        const Date day{tm->tm_year, tm->tm_yday};
        if (day != unplain_) learn(seconds, *tm);
        return day;
    }

    void learn(std::int64_t seconds, const std::tm& tm) {
        const Date day{tm.tm_year, tm.tm_yday};
        const std::int64_t begin = seconds - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
        const auto at = [&](std::int64_t s, int hour, int min, int sec) {
            const auto other = local_date(s * 1000);
            return other && other->tm_year == day.first && other->tm_yday == day.second &&
                   other->tm_hour == hour && other->tm_min == min && other->tm_sec == sec &&
                   other->tm_gmtoff == tm.tm_gmtoff;
        };
        if (begin > 0 && at(begin, 0, 0, 0) && at(begin + kDay - 1, 23, 59, 59)) {
            span_ = true;
            begin_ = begin;
            day_ = day;
        } else {
            unplain_ = day;
        }
    }

    static constexpr std::int64_t kDay = 86400;
    bool span_ = false;
    std::int64_t begin_ = 0;  // seconds: [begin_, begin_ + kDay) is `day_`
    Date day_;
    Date unplain_{-1, -1};  // the last day found not plain
};

std::string argument_text(const Json& payload) {
    const Json* args = member(payload, "arguments");
    if (args == nullptr) args = member(payload, "input");
    if (args == nullptr) return {};
    if (args->is_string()) return args->get<std::string>();
    return compact_json(*args);
}

// The model a record payload names for its call: its own "model" when a non-empty text (a
// "model" of any other kind names none), else "/info/model" when a non-empty text.
std::optional<std::string> payload_model(const Json& payload) {
    if (const Json* own = member(payload, "model")) {
        if (own->is_string() && !own->get_ref<const std::string&>().empty()) {
            return own->get<std::string>();
        }
        return std::nullopt;
    }
    if (auto info = text_at(payload, {"info", "model"}); info && !info->empty()) {
        return std::string(*info);
    }
    return std::nullopt;
}

CallRecord priced_call(const Counters& counters, std::string model, std::optional<std::string> id);
// A model call's record as priced_call makes it, in place and not yet priced.
void unpriced_call(CallRecord& record, const Counters& counters, std::string model,
                   std::optional<std::string> id);
void push_call(std::vector<Turn>& finished, std::optional<Turn>& current, std::string_view cwd,
               std::string_view thread_id, std::int64_t time_ms, CallRecord&& record,
               LocalDates& dates);

// One line: parsed, and its timestamp, counts and tool call worked out. `on_pool`: in the
// parallel conversion, which leaves a line that takes the slow road or nests deep to the
// first taking stage (`deferred`).
void read_line(const engine::OrderedLine& raw, Line& line, bool on_pool) {
    line.payload = Json();
    line.acted_on = false;
    line.deferred = false;
    line.time_ms = 0;
    line.tool_name.clear();
    line.tool_namespace.reset();
    line.shell_word.reset();
    line.exec_id.reset();
    line.exec_direct.reset();
    line.defers = false;
    line.call_id.reset();
    line.turn_id.reset();
    line.duration_ms.reset();
    line.token = {};
    line.usage.reset();
    line.request_key.reset();
    line.payload_model.reset();
    line.replay_key.reset();
    line.prompt.reset();
    line.completed = {};
    line.model.reset();
    line.direct = false;
    od::parser& parser = thread_parser();
    Parsed parsed = Parsed::fallback;
    if (raw.valid_utf8) {
        parsed = parse_fast(parser, raw.text, raw.text.size() + simdjson::SIMDJSON_PADDING, line,
                            on_pool ? kPoolDepth : kMaxDepth);
    }
    if (parser.capacity() > kKeptParserCapacity) parser = od::parser();
    if (parsed == Parsed::fallback) {
        if (on_pool) {
            line.deferred = true;
            return;
        }
        parsed = parse_lossy(raw.text, line) ? Parsed::line : Parsed::skip;
    }
    if (parsed != Parsed::line) return;
    line.acted_on = true;
    if (line.has_time_text) line.time_ms = util::parse_rfc3339_ms(line.time_text).value_or(0);
    if (line.direct) return;
    const Json& payload = line.payload;
    const bool token_count =
        line.kind == Kind::event_msg && line.payload_type == Payload::token_count;
    const bool usage_record = is_usage_record(line.kind, line.payload_type);
    if (token_count || usage_record) {
        if (auto id = usage::request_id(payload)) {
            line.request_key = "codex:request:" + std::string(*id);
            line.request_hash = util::string_hash(*line.request_key);
        }
        line.payload_model = payload_model(payload);
    }
    const std::optional<std::string_view> time_text =
        line.has_time_text ? std::optional<std::string_view>(line.time_text) : std::nullopt;
    if (token_count) {
        line.token = usage::TokenReport::read(payload);
        const auto& snap = line.token.snapshot;
        if (!line.request_key && line.token.has_info && (snap.total || snap.last)) {
            line.replay_key = usage::replay_tail(time_text, snap);
        }
    }
    if (usage_record) {
        if (const Json* value = member(payload, "usage")) line.usage = Counters::parse(*value);
        if (!line.request_key && line.usage && line.usage->any_nonzero()) {
            line.replay_key = usage::replay_tail(time_text, *line.usage);
        }
    }
    if (line.kind == Kind::response_item && line.payload_type != Payload::other) {
        if (auto id = tool_records::call_identity(payload)) line.call_id.emplace(*id);
    }
    if (line.kind == Kind::event_msg) {
        switch (line.payload_type) {
            case Payload::user_message:
                line.prompt.emplace(text_member(payload, "message").value_or(""));
                break;
            case Payload::item_completed: {
                const Json* item = member(payload, "item");
                if (item != nullptr && text_member(*item, "type") ==
                                           std::optional<std::string_view>(kItemUserMessage)) {
                    line.prompt.emplace(content_text(member(*item, "content")).value_or(""));
                } else if (item != nullptr) {
                    line.completed = tool_records::read_completed(*item);
                }
                break;
            }
            case Payload::thread_settings_applied: {
                const auto model = text_at(payload, {"thread_settings", "model"});
                if (model && non_blank(*model)) line.model.emplace(util::trim(*model));
                break;
            }
            case Payload::task_complete:
            case Payload::turn_complete: {
                const auto turn = text_member(payload, keys::turn_id);
                if (!turn || turn->empty()) break;
                const Json* duration = member(payload, "duration_ms");
                if (duration != nullptr && duration->is_number_unsigned()) {
                    line.duration_ms = duration->get<std::uint64_t>();
                } else if (duration != nullptr && duration->is_number_integer() &&
                           duration->get<std::int64_t>() >= 0) {
                    line.duration_ms = static_cast<std::uint64_t>(duration->get<std::int64_t>());
                }
                if (line.duration_ms) line.turn_id.emplace(*turn);
                break;
            }
            default:
                break;
        }
    } else if (line.kind == Kind::turn_context) {
        if (auto model = text_member(payload, "model"); model && !model->empty()) {
            line.model.emplace(*model);
        }
    }
    if (line.kind == Kind::response_item && (line.payload_type == Payload::function_call ||
                                             line.payload_type == Payload::custom_tool_call)) {
        line.tool_name = text_member(payload, "name").value_or("");
        const std::string_view name = line.tool_name;
        if (name == "Bash" || name == "shell" || name == "BashTool" || name == "exec_command") {
            line.shell_word = tool_records::shell_command_word(argument_text(payload));
        }
        const auto ns = text_member(payload, "namespace");
        if (ns) line.tool_namespace.emplace(*ns);
        line.defers = line.call_id && tool_records::Statistics::defers(name, ns);
        if (line.payload_type == Payload::custom_tool_call && name == "exec") {
            if (auto id = text_member(payload, keys::call_id); id && !id->empty()) {
                line.exec_id.emplace(*id);
                line.exec_direct = mcp::OutputEvidence::direct_tool(text_member(payload, "input"));
            }
        }
    }
    // Only these take the payload itself to the taking stages; any other line's JSON is
    // freed where it was made.
    const bool keep_payload =
        line.kind == Kind::session_meta ||
        (line.kind == Kind::response_item && line.payload_type == Payload::custom_tool_call_output);
    if (!keep_payload) line.payload = Json();
}

// A call record made from a "token_count" event, held until the next report shows
// whether a usage record of the same request follows.
struct Held {
    CallRecord record;
    std::optional<Counters> request;
    std::optional<Counters> match;
    std::int64_t time_ms = 0;
};

// How many usage records wait for their events at most.
constexpr std::size_t kParkedLimit = 256;

// A call record made from a usage record, waiting for its event.
struct Parked {
    Counters counters;
    std::int64_t time_ms = 0;
    CallRecord record;
};

// The tool statistics of one segment. They depend on nothing but the lines in order and
// share nothing with the turns and their usage (SegmentReader), so the two take each line
// at the same time as the other takes a different one.
class ToolReader {
  public:
    // `account`: the read's part of the session budget; once it is cut, what the tool
    // statistics would keep of later lines is not kept either.
    ToolReader(std::vector<RecordedMcpCall>& recorded, const engine::SessionBudget::Read* account)
        : recorded_(recorded), account_(account) {}

    void handle(Line& line);
    // After the segment's last line, and after the turns' reader finished them.
    void finish(std::vector<Turn>& turns) && { std::move(tool_stats_).finish(turns); }

  private:
    std::vector<RecordedMcpCall>& recorded_;
    const engine::SessionBudget::Read* account_;
    tool_records::Statistics tool_stats_;
    mcp::OutputEvidence evidence_;
};

void ToolReader::handle(Line& line) {
    if (account_ != nullptr && account_->cut()) return;
    const auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    switch (line.kind) {
        case Kind::event_msg:
            switch (line.payload_type) {
                case Payload::task_started:
                case Payload::turn_started:
                case Payload::turn_aborted:
                case Payload::task_complete:
                case Payload::turn_complete:
                    tool_stats_.open.clear();
                    break;
                case Payload::item_completed:
                    if (!line.prompt) {
                        tool_stats_.complete(std::move(line.completed), line.time_ms, recorded_);
                    }
                    break;
                default:
                    break;
            }
            break;
        case Kind::response_item:
            switch (line.payload_type) {
                case Payload::function_call:
                case Payload::custom_tool_call:
                    if (line.tool_name.empty()) break;
                    if (line.exec_id) {
                        evidence_.register_exec(*line.exec_id, std::move(line.exec_direct));
                    }
                    tool_stats_.start_call(line.tool_name, view(line.tool_namespace),
                                           view(line.call_id), line.shell_word, line.time_ms);
                    break;
                case Payload::function_call_output:
                    tool_stats_.end_call(line.call_id);
                    break;
                case Payload::custom_tool_call_output:
                    tool_stats_.end_call(line.call_id);
                    evidence_.add_output(line.payload, line.time_ms, recorded_);
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
}

// The owner of a segment's replay keys, as its session metas name it, and the keys made
// whole with it: a stage ahead of the accounting (SegmentReader), which then finds each
// line's key and its hash ready.
class ReplayKeys {
  public:
    explicit ReplayKeys(std::optional<std::string_view> root) : root_(root) {}

    void handle(Line& line) {
        if (line.kind == Kind::session_meta) {
            session_meta(line.payload);
            return;
        }
        if (!line.replay_key) return;
        line.replay_key = usage::replay_key(owner_, line.replay_key);
        if (line.replay_key) line.replay_hash = util::string_hash(*line.replay_key);
    }

  private:
    void session_meta(const Json& payload) {
        if (thread_id_.empty()) {
            if (auto id = text_member(payload, "id")) thread_id_ = std::string(*id);
        }
        if (root_) {
            owner_ = std::string(*root_);
        } else if (auto parent = usage::parent_thread(payload)) {
            owner_ = std::string(*parent);
        } else {
            owner_ = thread_id_;
        }
    }

    std::optional<std::string_view> root_;
    std::string thread_id_, owner_;
};

void add_usage(::usage::types::UsageSummary& sum, const ::usage::types::UsageSummary& u) {
    ::types::add_counts(sum, u);
    sum.total = saturating_add(sum.total, u.total);
}

// What one line the reader acts on may leave behind beside its turn and call, charged
// whatever it is: a tool name, an identity of a call or a request, a duration, each a small
// text and its place in a list or table. On the safe side, so that a file of any one record
// type is charged at least what it keeps.
constexpr std::uint64_t kLineState = 96;

// `sum`: the reader adds each call's usage there as it is filed and keeps no turn, call,
// tool name or duration: a thread's token totals cost its counters and the identities of
// its requests, however many records it holds. Otherwise what it keeps is charged to
// `account` (the session budget), and once that is cut the reader keeps nothing more: the
// turns end where the budget did, and the read's cut watch says so.
class SegmentReader {
  public:
    SegmentReader(usage::RolloutUsage& usage, TurnDurations& durations,
                  std::shared_ptr<const std::string> path, ::usage::types::UsageSummary* sum,
                  engine::SessionBudget::Read* account)
        : usage_(usage),
          durations_(durations),
          path_(std::move(path)),
          sum_(sum),
          account_(sum == nullptr ? account : nullptr) {}

    void handle(Line& line, std::uint64_t number);
    // The turns so far, the last one closed: the tool statistics finish them.
    std::vector<Turn> finish() &&;

  private:
    void flush();
    // A record's model and counts are final only here: it is priced once, as it is filed.
    void push(std::int64_t time_ms, CallRecord&& record) {
        if (sum_ != nullptr) {
            add_usage(*sum_, record.usage);
            return;
        }
        // Twice the record: the statistics price it and keep its identity once more to
        // count each call once across files.
        if (!keeps(2 * (sizeof(CallRecord) + record.model.size() +
                        (record.id ? record.id->size() : 0)) +
                   32 * (record.tools.size() + record.extra_names.size() +
                         record.shell_commands.size() + record.mcp_servers.size()))) {
            return;
        }
        price(record);
        push_call(finished_, current_, cwd_, thread_id_, time_ms, std::move(record), dates_);
    }
    void start_turn(std::string prompt, std::int64_t time_ms);
    void take_lists(CallRecord& record, std::uint64_t number);
    void token_count(Line& line, std::uint64_t number);
    void usage_record(Line& line, std::uint64_t number);
    void session_meta(const Json& payload);
    void tool_call(Line& line);

    usage::RolloutUsage& usage_;
    TurnDurations& durations_;
    std::shared_ptr<const std::string> path_;
    ::usage::types::UsageSummary* sum_;
    engine::SessionBudget::Read* account_;
    bool cut_ = false;

    // Charges `bytes` about to be kept; false (and nothing more kept) once the budget is cut.
    bool keeps(std::uint64_t bytes) {
        if (account_ == nullptr) return true;
        if (!cut_ && !account_->charge(bytes)) cut_ = true;
        return !cut_;
    }

    std::string thread_id_, cwd_, model_;
    bool replaying_ = false;
    std::int64_t time_ms_ = 0;

    std::vector<Turn> finished_;
    std::optional<Turn> current_;
    std::vector<std::string> tools_, pending_, shell_, mcp_;
    bool delegation_ = false;
    std::optional<Held> held_;
    std::deque<Parked> parked_;
    LocalDates dates_;
};

void SegmentReader::start_turn(std::string prompt, std::int64_t time_ms) {
    if (!keeps(sizeof(Turn) + prompt.size() + cwd_.size() + thread_id_.size())) return;
    if (current_ && sum_ == nullptr) finished_.push_back(std::move(*current_));
    current_.emplace();
    current_->prompt = std::move(prompt);
    current_->cwd = cwd_;
    current_->session_id = thread_id_;
    current_->timestamp_ms = time_ms;
    tools_.clear();
    pending_.clear();
    shell_.clear();
    mcp_.clear();
    delegation_ = false;
}

void SegmentReader::flush() {
    if (held_) {
        push(held_->time_ms, std::move(held_->record));
        held_.reset();
    }
    for (Parked& parked : parked_) push(parked.time_ms, std::move(parked.record));
    parked_.clear();
}

void SegmentReader::take_lists(CallRecord& record, std::uint64_t number) {
    record.source_line = ::usage::types::SourceLine{path_, number};
    record.tools = std::move(tools_);
    record.extra_names = std::move(pending_);
    record.shell_commands = std::move(shell_);
    record.mcp_servers = std::move(mcp_);
    tools_.clear();
    pending_.clear();
    shell_.clear();
    mcp_.clear();
    record.delegation = delegation_;
    delegation_ = false;
}

void SegmentReader::handle(Line& line, std::uint64_t number) {
    if (!keeps(kLineState + line.tool_name.size() + (line.call_id ? line.call_id->size() : 0) +
               (line.replay_key ? line.replay_key->size() : 0) +
               (line.request_key ? line.request_key->size() : 0) +
               (line.turn_id ? line.turn_id->size() : 0))) {
        return;
    }
    const Json& payload = line.payload;
    time_ms_ = line.time_ms;
    const Payload type = line.payload_type;

    if ((line.kind == Kind::event_msg &&
         (type == Payload::user_message || type == Payload::task_started)) ||
        line.kind == Kind::turn_context) {
        flush();
    }

    switch (line.kind) {
        case Kind::event_msg:
            switch (type) {
                case Payload::user_message:
                    start_turn(std::move(*line.prompt), time_ms_);
                    break;
                case Payload::task_complete:
                case Payload::turn_complete:
                    if (line.turn_id && sum_ == nullptr) {
                        durations_.insert_or_assign(std::move(*line.turn_id), *line.duration_ms);
                    }
                    break;
                case Payload::item_completed:
                    if (line.prompt) start_turn(std::move(*line.prompt), time_ms_);
                    break;
                case Payload::thread_settings_applied:
                    if (line.model) model_ = std::move(*line.model);
                    break;
                case Payload::token_count:
                    token_count(line, number);
                    break;
                default:
                    break;
            }
            break;
        case Kind::turn_context:
            if (line.model) model_ = std::move(*line.model);
            break;
        case Kind::session_meta:
            session_meta(payload);
            break;
        case Kind::response_item:
            switch (type) {
                case Payload::function_call:
                case Payload::custom_tool_call:
                    tool_call(line);
                    break;
                case Payload::web_search_call:
                    if (sum_ == nullptr) tools_.emplace_back("WebSearch");
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    if (is_usage_record(line.kind, type)) usage_record(line, number);
}

void SegmentReader::session_meta(const Json& payload) {
    if (thread_id_.empty()) {
        if (auto id = text_member(payload, "id")) thread_id_ = std::string(*id);
    }
    const auto base = text_at(payload, {"history_base", "thread_id"});
    const bool has_base = base && !base->empty();
    if (has_base && *base == thread_id_) {
        replaying_ = true;
    } else {
        replaying_ = (has_base || text_member(payload, "history_mode") ==
                                      std::optional<std::string_view>("paginated")) &&
                     usage_.has_finished_snapshots();
    }
    if (cwd_.empty()) {
        if (auto cwd = text_member(payload, "cwd")) cwd_ = std::string(*cwd);
    }
    if (model_.empty()) {
        if (auto model = text_member(payload, "model")) model_ = std::string(*model);
    }
}

void SegmentReader::tool_call(Line& line) {
    if (line.tool_name.empty() || sum_ != nullptr) return;
    const std::string& name = line.tool_name;
    if (line.defers) {
        pending_.push_back(std::move(*line.call_id));
        return;
    }
    if (name == "Bash" || name == "shell" || name == "BashTool") {
        if (line.shell_word) shell_.push_back(std::move(*line.shell_word));
    }
    if (auto server = ::usage::shell::extract_mcp_server(name)) mcp_.push_back(std::move(*server));
    if (name == "task_spawn" || name == "Agent" || name == "Task") delegation_ = true;
    tools_.push_back(name);
}

void SegmentReader::token_count(Line& line, std::uint64_t number) {
    auto count = usage_.token_count(line.token, replaying_);
    if (!count) return;
    // A count a fork copied from its parent, known by its totals whatever its time.
    std::optional<std::string> copied;
    if (!line.request_key && (usage_.keeps_copies() || usage_.knows_copies()))
        copied = usage::copy_key(count->snapshot);
    if (copied && usage_.keeps_copies()) usage_.remember(*copied);
    if (held_) {
        push(held_->time_ms, std::move(held_->record));
        held_.reset();
    }
    const std::optional<std::string>& request_key = line.request_key;
    const std::optional<Counters> match = count->request_counters();

    auto parked = parked_.end();
    if (request_key) {
        parked = std::find_if(parked_.begin(), parked_.end(),
                              [&](const Parked& p) { return p.record.id == request_key; });
    }
    if (parked == parked_.end()) {
        parked = std::find_if(parked_.begin(), parked_.end(), [&](const Parked& p) {
            return usage::same_codex_request(p.counters, p.record.id, match, request_key);
        });
    }
    const bool has_request = request_key.has_value();
    const std::uint64_t key_hash = has_request ? line.request_hash : line.replay_hash;
    std::optional<std::string> key =
        has_request ? std::move(line.request_key) : std::move(line.replay_key);

    if (parked != parked_.end()) {
        Parked found = std::move(*parked);
        parked_.erase(parked);
        renormalize(found.record, overlay(found.counters, count->request));
        if (has_request) {
            usage_.remember(*key, key_hash);
            found.record.id = std::move(key);
        } else {
            if (key) usage_.remember(*key, key_hash);
            if (found.record.id) usage_.remember(*found.record.id);
        }
        push(found.time_ms, std::move(found.record));
        return;
    }
    if (!count->request) return;
    if ((key && usage_.seen_request(*key, key_hash)) ||
        (copied && usage_.knows_copies() && usage_.known(*copied))) {
        usage_.counted_before_at(number);
        return;
    }
    Held& held = held_.emplace();
    unpriced_call(held.record, *count->request,
                  line.payload_model ? std::move(*line.payload_model) : model_, std::move(key));
    take_lists(held.record, number);
    held.request = count->request;
    held.match = match;
    held.time_ms = time_ms_;
}

void SegmentReader::usage_record(Line& line, std::uint64_t number) {
    const auto& counters = line.usage;
    if (!counters || !counters->any_nonzero()) return;
    std::optional<std::string> key = std::move(line.request_key);

    if (held_) {
        Held& held = *held_;
        if (usage::same_codex_request(*counters, key, held.match, held.record.id)) {
            // The held record becomes the call: its lists and line stay, its counts, model
            // and identity are the usage record's where it has them.
            // Its own identity was recorded when it was held.
            CallRecord& record = held.record;
            if (key) {
                usage_.remember(*key, line.request_hash);
                record.id = std::move(key);
            }
            if (line.payload_model) record.model = std::move(*line.payload_model);
            renormalize(record, overlay(*counters, held.request));
            push(time_ms_ > 0 ? time_ms_ : held.time_ms, std::move(record));
            held_.reset();
            return;
        }
        push(held.time_ms, std::move(held.record));
        held_.reset();
    }

    std::optional<std::string> id;
    if (!key) {
        id = std::move(line.replay_key);
    } else {
        if (usage_.seen_request(*key, line.request_hash)) {
            usage_.counted_before_at(number);
            return;
        }
        id = std::move(key);
    }
    Parked& parked = parked_.emplace_back();
    parked.counters = *counters;
    parked.time_ms = time_ms_;
    unpriced_call(parked.record, *counters,
                  line.payload_model ? std::move(*line.payload_model) : model_, std::move(id));
    take_lists(parked.record, number);
    // An event follows its usage record within a few records; a file of usage records alone
    // would park every one of them (and look each event up among them all). Past the limit
    // the oldest is filed as it stands.
    if (parked_.size() > kParkedLimit) {
        push(parked_.front().time_ms, std::move(parked_.front().record));
        parked_.pop_front();
    }
}

std::vector<Turn> SegmentReader::finish() && {
    flush();
    if (current_) finished_.push_back(std::move(*current_));
    current_.reset();
    return std::move(finished_);
}

std::string strip_prefix(std::string text, std::string_view prefix) {
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return text;
}

std::string lossy_text(const std::string& native) {
    return util::is_valid_utf8(native) ? native : util::utf8_lossy(native);
}

}  // namespace

CallRecord codex_call(const Counters& counters, const Json& payload, std::string_view model,
                      std::optional<std::string> id) {
    auto own = payload_model(payload);
    return priced_call(counters, own ? std::move(*own) : std::string(model), std::move(id));
}

namespace {

void unpriced_call(CallRecord& record, const Counters& counters, std::string model,
                   std::optional<std::string> id) {
    record.model = std::move(model);
    renormalize(record, counters);
    record.id = std::move(id);
    record.count = 1;
    record.price_source = ::usage::types::PriceSource::reader;
}

CallRecord priced_call(const Counters& counters, std::string model, std::optional<std::string> id) {
    CallRecord record;
    unpriced_call(record, counters, std::move(model), std::move(id));
    price(record);
    return record;
}

}  // namespace

namespace {

void push_call(std::vector<Turn>& finished, std::optional<Turn>& current, std::string_view cwd,
               std::string_view thread_id, std::int64_t time_ms, CallRecord&& record,
               LocalDates& dates) {
    if (current) {
        if (time_ms <= 0) {
            add_call(*current, std::move(record));
            return;
        }
        if (current->calls.empty() || current->timestamp_ms <= 0) current->timestamp_ms = time_ms;
        if (dates.same(time_ms, current->timestamp_ms)) {
            add_call(*current, std::move(record));
            return;
        }
    }
    // A turn that crosses local midnight goes on as a turn of its own with the same prompt.
    std::string prompt = current ? current->prompt : std::string();
    if (current) finished.push_back(std::move(*current));
    current.emplace();
    current->prompt = std::move(prompt);
    current->cwd = std::string(cwd);
    current->session_id = std::string(thread_id);
    current->timestamp_ms = time_ms;
    add_call(*current, std::move(record));
}

}  // namespace

void push_call(std::vector<Turn>& finished, std::optional<Turn>& current, std::string_view cwd,
               std::string_view thread_id, std::int64_t time_ms, CallRecord&& record) {
    LocalDates dates;
    push_call(finished, current, cwd, thread_id, time_ms, std::move(record), dates);
}

namespace {

// One segment; with `sum`, its calls' usage is added there and nothing else is kept (the
// tool statistics are not read at all).
// `tool_keys`: with `sum`, the tool statistics are read too, and the identities of the calls
// they count join the accounting state's keys instead of being kept.
std::expected<std::vector<Turn>, std::string> read_segment(
    const std::filesystem::path& path, bool validate, std::optional<std::string_view> root,
    usage::RolloutUsage& usage, TurnDurations& durations, std::vector<RecordedMcpCall>& recorded,
    ::usage::types::UsageSummary* sum, bool tool_keys = false) {
    const auto resolved = storage::rollout_path(path);
    if (!resolved) return std::unexpected(std::string(storage::kRolloutNotFound));
    auto path_text = std::make_shared<const std::string>(lossy_text(resolved->native()));

    std::filesystem::path approved;
    if (validate) {
        auto checked = history::validate_history_path("codex", *path_text);
        if (!checked) return std::unexpected(std::move(checked.error()));
        approved = std::move(*checked);
    } else {
        std::error_code ec;
        approved = std::filesystem::canonical(*resolved, ec);
        if (ec) return std::unexpected(std::string(kCannotOpenHistory) + ec.message());
    }
    auto fd = history::open_approved(approved);
    if (!fd) {
        return std::unexpected(std::string(kCannotOpenHistory) +
                               strip_prefix(std::move(fd.error()), "Cannot read session: "));
    }
    const bool compressed = storage::is_compressed(approved);
    const bool line_by_line = g_line_by_line.load(std::memory_order_relaxed);
    auto reader = storage::open_rollout_fd(std::move(*fd), compressed);
    if (!reader) {
        return std::unexpected(std::string(compressed ? kCannotDecodeHistory : kCannotOpenHistory) +
                               reader.error().message);
    }
    // The statistics read a few fields of each record: a long prompt is not kept whole.
    (*reader)->scan_window();

    // What the statistics keep is charged as a read's messages are: a file of short records
    // is as many turns, calls or identities as it has records. A usage sum keeps none.
    std::optional<engine::SessionBudget::Scope> budget;
    const bool tool_stats = sum == nullptr || tool_keys;
    if (tool_stats) budget.emplace(0);
    engine::SessionBudget::Read* account = budget ? &**budget : nullptr;
    SegmentReader segment(usage, durations, std::move(path_text), sum, account);
    ToolReader tools(recorded, account);
    ReplayKeys keys(root);
    if (line_by_line) {
        Line line;
        while (auto raw = (*reader)->next()) {
            if (util::is_blank(raw->text)) continue;
            // The line reader leaves at least simdjson's padding readable behind each line.
            read_line(engine::OrderedLine{raw->text, raw->number, raw->valid_utf8}, line, false);
            if (!line.acted_on) continue;
            if (tool_stats) tools.handle(line);
            keys.handle(line);
            segment.handle(line, raw->number);
        }
    } else {
        // The pool checks each line's UTF-8, not the thread that reads and takes them.
        (*reader)->check_utf8(false);
        engine::convert_lines_in_order<Line>(
            **reader, [](const auto& raw) { return !util::is_blank(raw.text); },
            [](const engine::OrderedLine& raw, Line& line) {
                line.valid_utf8 = simdjson::validate_utf8(raw.text.data(), raw.text.size());
                read_line(engine::OrderedLine{raw.text, raw.number, line.valid_utf8}, line, true);
            },
            [&](const engine::OrderedLine& raw, Line& line) {
                if (line.deferred) {
                    read_line(engine::OrderedLine{raw.text, raw.number, line.valid_utf8}, line,
                              false);
                }
                if (!line.acted_on) return;
                if (tool_stats) tools.handle(line);
                keys.handle(line);
            },
            // The JSON stays until the pool fills the slot again, so that it is freed there.
            [&](const engine::OrderedLine& raw, Line& line) {
                if (line.acted_on) segment.handle(line, raw.number);
            });
    }
    if (const auto& error = (*reader)->error()) {
        return std::unexpected(std::string(kCannotReadHistory) + *error);
    }
    std::vector<Turn> turns = std::move(segment).finish();
    if (tool_stats) std::move(tools).finish(turns);
    if (sum != nullptr && tool_keys) {
        for (const Turn& turn : turns)
            for (const CallRecord& call : turn.calls)
                if (call.id) usage.remember(*call.id);
        turns.clear();
    }
    return turns;
}

}  // namespace

std::expected<std::vector<Turn>, std::string> read_rollout_turns(
    const std::filesystem::path& path, bool validate, std::optional<std::string_view> root,
    usage::RolloutUsage& usage, TurnDurations& durations, std::vector<RecordedMcpCall>& recorded) {
    return read_segment(path, validate, root, usage, durations, recorded, nullptr);
}

namespace detail {

void read_turns_line_by_line(bool on) {
    g_line_by_line.store(on, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

// The segments in order, sharing one accounting state that starts knowing `inherited`.
// Another thread's rollout is read for what it counted and keeps nothing. With `sum`, the
// calls' usage is added there and nothing else is kept.
std::expected<::usage::types::HistoryStatistics, std::string> read_thread(
    const std::vector<std::filesystem::path>& paths, bool validate,
    std::optional<std::string_view> root, const util::FlatStringSet* inherited,
    ::usage::types::UsageSummary* sum) {
    usage::RolloutUsage usage;
    if (inherited != nullptr) usage.count_as_seen(*inherited);
    TurnDurations durations;
    ::usage::types::HistoryStatistics out;
    // One account for the thread: its segments share it, and a cut ends the thread there.
    const engine::SessionBudget::Scope budget(0);
    const std::vector<bool> theirs_at = of_other_threads(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& path = paths[i];
        if (budget->cut()) break;
        if (theirs_at[i]) {
            ::usage::types::UsageSummary theirs;
            TurnDurations their_durations;
            std::vector<RecordedMcpCall> their_calls;
            auto read =
                read_segment(path, validate, root, usage, their_durations, their_calls, &theirs);
            if (!read) return std::unexpected(std::move(read.error()));
            usage.finish_page();
            continue;
        }
        auto turns = read_segment(path, validate, root, usage, durations, out.mcp_calls, sum);
        if (!turns) return std::unexpected(std::move(turns.error()));
        if (out.turns.empty()) {
            out.turns = std::move(*turns);
        } else {
            for (Turn& turn : *turns) out.turns.push_back(std::move(turn));
        }
        usage.finish_page();
    }
    if (!durations.empty()) {
        std::uint64_t total = 0;
        for (const auto& [turn, ms] : durations) total = saturating_add(total, ms);
        out.duration_ms = total;
    }
    return out;
}

}  // namespace

std::expected<::usage::types::HistoryStatistics, std::string> read_thread_stats(
    const std::vector<std::filesystem::path>& paths, bool validate,
    std::optional<std::string_view> root, const util::FlatStringSet* inherited) {
    auto read = read_thread(paths, validate, root, inherited, nullptr);
    // The tools the parent called in the lines a fork copied are the parent's.
    if (read && inherited != nullptr) {
        for (Turn& turn : read->turns) {
            std::erase_if(turn.calls, [&](const CallRecord& call) {
                return call.id && inherited->contains(*call.id);
            });
        }
    }
    return read;
}

std::expected<util::FlatStringSet, std::string> counted_request_keys(
    const std::vector<std::filesystem::path>& paths, std::string_view root) {
    usage::RolloutUsage usage;
    usage.keep_copies();
    TurnDurations durations;
    std::vector<RecordedMcpCall> recorded;
    ::usage::types::UsageSummary sum;
    for (const auto& path : paths) {
        auto read = read_segment(path, true, root, usage, durations, recorded, &sum, true);
        if (!read) return std::unexpected(std::move(read.error()));
        usage.finish_page();
    }
    return usage.keys();
}

::usage::types::UsageSummary sum_usage(const std::vector<Turn>& turns) {
    ::usage::types::UsageSummary sum;
    for (const Turn& turn : turns) {
        for (const CallRecord& call : turn.calls) add_usage(sum, call.usage);
    }
    return sum;
}

std::optional<std::uint64_t> last_inherited_line(std::string_view path) {
    if (path.starts_with("codex://")) return std::nullopt;
    const auto file = storage::rollout_path(std::filesystem::path(path));
    if (!file) return std::nullopt;
    const Lineage lineage = thread_lineage(storage::codex_home(), *file);
    if (!lineage.inherited || lineage.inherited->size() == 0) return std::nullopt;
    // The file alone, knowing what the parent counted, keeping nothing but its totals: the
    // requests it leaves out as counted before are the parent's copies.
    usage::RolloutUsage usage;
    usage.count_as_seen(*lineage.inherited);
    TurnDurations durations;
    std::vector<RecordedMcpCall> recorded;
    ::usage::types::UsageSummary sum;
    if (!read_segment(*file, true, lineage.root(), usage, durations, recorded, &sum))
        return std::nullopt;
    if (usage.last_counted_before() == 0) return std::nullopt;
    return usage.last_counted_before();
}

std::expected<std::vector<Turn>, std::string> session_turns(std::string_view path) {
    auto approved = history::validate_history_path("codex", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    if (path.starts_with("codex://")) return std::vector<Turn>{};
    const std::filesystem::path home = storage::codex_home();
    auto segments = thread_rollout_paths(home, path);
    if (!segments) return std::unexpected(std::move(segments.error()));
    // A fork counts what it added, as the statistics count it.
    const Lineage lineage = thread_lineage(home, std::filesystem::path(path));
    auto read = lineage.inherited
                    ? read_thread_stats(*segments, true, lineage.root(), lineage.inherited.get())
                    : read_thread_stats(*segments, true, std::nullopt, nullptr);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->turns);
}

std::expected<::usage::types::UsageSummary, std::string> session_usage_summary(
    std::string_view path) {
    auto approved = history::validate_history_path("codex", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    if (path.starts_with("codex://")) {
        // The history keeps no token counts of its own: the thread's row keeps its total.
        ::usage::types::UsageSummary sum;
        auto row = storage::thread_for_path(storage::codex_home(), path);
        if (row && *row && (*row)->tokens_used) sum.total = *(*row)->tokens_used;
        return sum;
    }
    const std::filesystem::path home = storage::codex_home();
    auto segments = thread_rollout_paths(home, path);
    if (!segments) return std::unexpected(std::move(segments.error()));
    // The totals of the thread's turns, summed as its calls are filed: the same accounting
    // of each request as the statistics, without a turn or call kept. A fork that copied its
    // parent's lines carries on its totals: only the requests it made count.
    const Lineage lineage = thread_lineage(home, std::filesystem::path(path));
    ::usage::types::UsageSummary sum;
    auto read = lineage.inherited
                    ? read_thread(*segments, true, lineage.root(), lineage.inherited.get(), &sum)
                    : read_thread(*segments, true, std::nullopt, nullptr, &sum);
    if (!read) return std::unexpected(std::move(read.error()));
    return sum;
}

}  // namespace agents::codex
