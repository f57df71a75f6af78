#include "agents/codex/format.hpp"

#include <algorithm>
#include <vector>

#include "agents/json_fields.hpp"
#include "transcript/msg_builders.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace agents::codex {

namespace {

// Deeper nesting than any agent writes; the limit keeps recursion in printing bounded.
constexpr std::size_t kFormatMaxDepth = 512;

// The code unit of a "\uXXXX" escape at `pos`, or -1.
long escape_unit(std::string_view text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int h = util::hex_digit_value(text[pos + k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// Replaces escapes of unpaired surrogates by "\ufffd"; everything else stays.
std::string repair_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out.push_back(text[i++]);
            continue;
        }
        const long unit = escape_unit(text, i);
        if (unit < 0) {
            // Another escape: copy it whole so that "\\u..." is not read as one.
            out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
            i += 2;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = escape_unit(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
            out += "\\ufffd";
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += "\\ufffd";
        } else {
            out.append(text.substr(i, 6));
        }
        i += 6;
    }
    return out;
}

// Builds a JSON value from the parser's events as nlohmann's own parser builds it (a repeated
// member keeps its last value), but keeps the first json::kMaxParts elements of a list and
// members of an object, and json::kMaxValues values in all: a value past them is read, not
// built, and the container ends with its marker (cut_part, or the member json::kCutMarker).
// The events of a skipped value only count its depth, so a list of millions of objects, or of
// thousands of lists of thousands, costs no more than the line's read.
class BoundedBuilder {
  public:
    Json take() { return std::move(root_); }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*raw*/) {
        return put(Json(v));
    }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t /*size*/) { return open(Json::object(), false); }
    bool start_array(std::size_t /*size*/) { return open(Json::array(), true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        if (skipped_ > 0) return true;
        Level& top = levels_.back();
        skip_member_ = top.kept == json::kMaxParts || values_ >= json::kMaxValues;
        if (skip_member_) {
            top.cut = true;
        } else {
            ++top.kept;
            ++values_;
            key_ = std::move(name);
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const Exception& /*e*/) {
        return false;
    }

  private:
    struct Level {
        Json* value = nullptr;
        bool array = false;
        bool cut = false;
        std::size_t kept = 0;
    };

    // Where the next value goes in the open container; nullptr when it is left out.
    Json* slot(Json&& v) {
        if (levels_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Level& top = levels_.back();
        if (top.array) {
            if (top.kept == json::kMaxParts || values_ >= json::kMaxValues) {
                top.cut = true;
                return nullptr;
            }
            ++top.kept;
            ++values_;
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        if (skip_member_) {
            skip_member_ = false;
            return nullptr;
        }
        Json& member = (*top.value)[key_];
        member = std::move(v);
        return &member;
    }
    bool put(Json&& v) {
        if (skipped_ == 0) (void)slot(std::move(v));
        return true;
    }
    bool open(Json&& empty, bool array) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        Json* at = slot(std::move(empty));
        if (at == nullptr) {
            skipped_ = 1;
            return true;
        }
        levels_.push_back(Level{.value = at, .array = array});
        return true;
    }
    bool close() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        const Level& top = levels_.back();
        if (top.cut && top.array) top.value->push_back(cut_part());
        if (top.cut && !top.array)
            (*top.value)[std::string(json::kCutMarker)] = std::string(json::kCutMarker);
        levels_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Level> levels_;
    std::size_t skipped_ = 0;  // the depth inside a value left out (0: none)
    std::size_t values_ = 0;   // elements and members built, against json::kMaxValues
    bool skip_member_ = false;
    Json::string_t key_;
};

std::optional<Json> parse_plain(std::string_view text, bool bounded = false) {
    // A list or an object longer than the bound needs as many commas, and a value of more
    // values than are kept as many commas and brackets (each value but the first of a
    // container follows a comma, and each container opens one): a text with fewer reads as it
    // is.
    if (bounded) {
        std::size_t commas = 0;
        std::size_t opens = 0;
        for (const char c : text) {
            commas += c == ',';
            opens += c == '[' || c == '{';
        }
        bounded = commas >= json::kMaxParts || commas + opens >= json::kMaxValues;
    }
    if (!bounded) {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    }
    BoundedBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return builder.take();
}

std::string dump(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<Json> parse_lossy_as(std::string_view text, bool bounded) {
    if (util::json::nests_deeper_than(text, kFormatMaxDepth)) return std::nullopt;
    // Ill-formed UTF-8 fails the parse wherever it stands: only the repaired text can be read.
    const bool valid = util::is_valid_utf8(text);
    if (valid) {
        if (auto value = parse_plain(text, bounded)) return value;
    }
    std::string repaired = valid ? std::string(text) : util::utf8_lossy(text);
    if (repaired.find("\\u") != std::string::npos) repaired = repair_surrogates(repaired);
    if (repaired == text) return std::nullopt;
    return parse_plain(repaired, bounded);
}

}  // namespace

std::optional<Json> parse_json_lossy(std::string_view text) {
    return parse_lossy_as(text, true);
}

const Json& cut_part() {
    static const Json* const part =
        new Json{{"type", "text"}, {"text", std::string(json::kCutMarker)}};
    return *part;
}

util::json::PartBound part_bound() {
    return {.keep = json::kMaxParts,
            .marker = &cut_part(),
            .member_marker = json::kCutMarker,
            .total = json::kMaxValues};
}

bool cut_object(const Json& value) {
    // An object cut by the bound of all values may hold few members.
    if (!value.is_object()) return false;
    const auto it = value.find(json::kCutMarker);
    return it != value.end() && it->is_string() &&
           it->get_ref<const std::string&>() == json::kCutMarker;
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const Json* member_at(const Json& value, std::initializer_list<std::string_view> path) {
    const Json* at = &value;
    for (std::string_view key : path) {
        at = member(*at, key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

std::optional<std::string_view> as_text(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string_view> text_member(const Json& value, std::string_view key) {
    return as_text(member(value, key));
}

std::optional<std::string_view> text_at(const Json& value,
                                        std::initializer_list<std::string_view> path) {
    return as_text(member_at(value, path));
}

bool non_blank(std::string_view text) {
    return !util::is_blank(text);
}

std::optional<std::string> content_text(const Json* value) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::optional<std::string> joined;
    for (const Json& item : *value) {
        const auto type = text_member(item, "type");
        if (!type ||
            (*type != "text" && *type != "Text" && *type != kOutputText && *type != kInputText)) {
            continue;
        }
        const auto text = text_member(item, "text");
        if (!text || !non_blank(*text)) continue;
        if (joined) {
            joined->push_back('\n');
            joined->append(*text);
        } else {
            joined.emplace(*text);
        }
    }
    return joined;
}

std::string output_text(const Json* value) {
    if (value == nullptr) return {};
    if (value->is_string()) return value->get<std::string>();
    return compact_json(*value);
}

std::vector<types::Block> split_thinking_blocks(std::string_view text) {
    constexpr std::string_view kOpen = "<thinking>";
    constexpr std::string_view kClose = "</thinking>";
    std::vector<types::Block> blocks;
    const auto add = [&](std::string_view kind, std::string_view part) {
        const std::string_view trimmed = util::trim(part);
        if (!trimmed.empty()) blocks.push_back(transcript::text_block(kind, trimmed));
    };
    std::string_view rest = text;
    for (;;) {
        const std::size_t open = rest.find(kOpen);
        if (open == std::string_view::npos) break;
        add("text", rest.substr(0, open));
        const std::string_view after = rest.substr(open + kOpen.size());
        const std::size_t close = after.find(kClose);
        if (close == std::string_view::npos) {
            add("thinking", after);
            return blocks;
        }
        add("thinking", after.substr(0, close));
        rest = after.substr(close + kClose.size());
    }
    add("text", rest);
    return blocks;
}

std::string compact_json(const Json& value) {
    return dump(value, -1);
}

namespace {

// How many bytes indenting `value` at `depth` adds to its compact text, counted until it passes
// `limit`: a line feed and the indentation before each element, member and closing bracket of
// a list or an object that is not empty, and the space after each member's colon.
std::size_t indentation(const Json& value, std::size_t depth, std::size_t limit) {
    if (!value.is_structured() || value.empty()) return 0;
    std::size_t added = 1 + 2 * depth;  // before the closing bracket
    for (auto it = value.begin(); it != value.end() && added <= limit; ++it) {
        added += 1 + 2 * (depth + 1) + (value.is_object() ? 1 : 0);
        added += indentation(it.value(), depth + 1, limit - std::min(added, limit));
    }
    return added;
}

}  // namespace

std::string pretty_json(const Json& value) {
    if (indentation(value, 0, kIndentedFloor) <= kIndentedFloor) return dump(value, 2);
    std::string compact = dump(value, -1);
    const std::size_t limit = kIndentedFloor + 7 * compact.size();
    if (indentation(value, 0, limit) <= limit) return dump(value, 2);
    return compact;
}

}  // namespace agents::codex
