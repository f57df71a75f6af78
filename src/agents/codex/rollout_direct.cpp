#include "agents/codex/rollout_direct.hpp"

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

namespace {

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
    // An array kept to its first json::kMaxParts elements (see read_parts).
    bool cut = false;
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

// As read_value, but an array keeps only its first json::kMaxParts elements as JSON, and
// json::kMaxValues values over all of them, as converting the whole array would; the others
// are checked as the conversion would read them, and make the value cut.
simdjson::error_code read_parts(od::value value, int depth, Value& out) {
    od::json_type type;
    if (auto err = value.type().get(type)) return err;
    if (type != od::json_type::array) return read_value(value, depth, out);
    out = Value{};
    out.present = true;
    out.json = Json::array();
    std::size_t kept = 0;
    std::size_t built = 0;
    return each_element(value, depth, [&](od::value element, int level) {
        if (kept == json::kMaxParts || built >= json::kMaxValues) {
            out.cut = true;
            return check_value(element, level);
        }
        ++kept;
        ++built;
        return to_json(element, out.json.emplace_back(), level, &built);
    });
}

// As each_element, for the first json::kMaxParts elements of an array, as the conversion keeps
// them: the others are checked, not read, and set `cut`.
template <class F>
simdjson::error_code each_part(od::value value, int depth, bool& cut, F&& on_element) {
    std::size_t seen = 0;
    return each_element(value, depth, [&](od::value part, int level) {
        if (seen == json::kMaxParts) {
            cut = true;
            return check_value(part, level);
        }
        ++seen;
        return on_element(part, level);
    });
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

// And values of more values than a conversion keeps (json::kMaxValues): they print from
// their bounded JSON value.
struct PrettyCount {
    std::size_t values = 0;
    bool take() { return ++values <= json::kMaxValues; }
};

bool append_pretty(od::value value, int depth, std::string& out, PrettyCount& printed);

// A value printed straight from the parser, as pretty_json prints it; false when it must be
// printed from its JSON value. Printed text past kIndentedFloor is left to pretty_json too,
// which alone decides whether indentation has grown too large beside the value.
bool print_pretty(od::value value, std::string& out) {
    const std::size_t start = out.size();
    PrettyCount values;
    if (append_pretty(value, 0, out, values) && out.size() - start <= kIndentedFloor) return true;
    out.resize(start);
    return false;
}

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
bool append_pretty(od::value value, int depth, std::string& out, PrettyCount& printed) {
    if (depth > kMaxPrettyDepth || !printed.take()) return false;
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
                if (!append_pretty(child, depth + 1, out, printed)) return false;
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
            std::size_t elements = 0;
            out.push_back('[');
            for (auto element : array) {
                od::value child;
                if (element.get(child)) return false;
                // A list past the readers' bound is printed from its bounded JSON value.
                if (++elements > json::kMaxParts) return false;
                if (!first) out.push_back(',');
                first = false;
                out.push_back('\n');
                append_indent(out, depth + 1);
                if (!append_pretty(child, depth + 1, out, printed)) return false;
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
            printed = print_pretty(top, out);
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
    // Shape::images: a text part may be a hook's prompt, which the JSON's builder reads.
    bool hook_prompt = false;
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
    // A cut list ends with a text part holding the marker (see cut_part).
    bool cut = false;
    auto err = each_part(value, depth, cut, [&](od::value part, int level) {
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
    if (!err && cut) take(json::kCutMarker);
    return err;
}

// The images of a message's "content" read as codex_input_images reads them: the elements
// of an array, the last of each element's repeated members counting.
simdjson::error_code read_images(od::value value, int depth, std::vector<types::Block>& out,
                                 bool& hook_prompt) {
    out.clear();
    InputImages images;
    bool cut = false;
    auto err = each_part(value, depth, cut, [&](od::value part, int element_depth) {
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
            if (text && util::trim(*text).starts_with("<hook_prompt")) hook_prompt = true;
        }
        return simdjson::SUCCESS;
    });
    if (err) return err;
    if (cut) images.cut();
    out = images.take();
    return simdjson::SUCCESS;
}

// A message's "content" read as content_text reads it: the non-blank texts of its text
// parts, joined by line feeds; none for any other value or when there is none.
simdjson::error_code read_said(od::value value, int depth, std::optional<std::string>& out) {
    out.reset();
    const auto join = [&](std::string_view text) {
        if (out) {
            out->push_back('\n');
            out->append(text);
        } else {
            out.emplace(text);
        }
    };
    // A cut list ends with a text part holding the marker (see cut_part).
    bool cut = false;
    auto err = each_part(value, depth, cut, [&](od::value part, int element_depth) {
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
        join(*text);
        return simdjson::SUCCESS;
    });
    if (!err && cut) join(json::kCutMarker);
    return err;
}

// --- Completed tool items read straight from the parser --------------------------------
//
// The items of finished MCP calls and shell commands are the most frequent completed items.
// Their common form is read here into the call and the message that CompletedTool::read and
// CompletedTool::message make of the item's JSON value. Any other form (another item type,
// an error, structured content, a result without texts, a command given as a list, a value
// that does not print straight from the parser, or a read error) is left to that value: the
// reading stops with kConvertItem and the line is read again with its item converted.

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
        if (read && print_pretty(top, printed)) out = std::move(printed);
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
                if (key == "output") return read_parts(child, level, f.output);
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
                if (key == "content") return read_images(child, level, f.images, f.hook_prompt);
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

}  // namespace

// Builds the line of `shape` (one of the shapes read directly) into `out`; an error when
// the conversion would have failed, kConvertItem when a completed item must be read as a
// JSON value (never so without `items_directly`). The line was walked to its end.
simdjson::error_code read_direct(od::document& doc, Shape shape, std::string_view ptype,
                                 ParsedLine& out, bool items_directly) {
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
                              std::move(text), pre, f.output.cut);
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
            if (f.hook_prompt) return simdjson::UNEXPECTED_ERROR;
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

}  // namespace agents::codex::rollout
