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

std::optional<Json> parse_plain(std::string_view text, bool bounded = false) {
    // An array longer than the bound needs as many commas: a text with fewer reads as it is.
    if (bounded &&
        static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) < json::kMaxParts) {
        bounded = false;
    }
    if (!bounded) {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    }
    // The containers open at each depth: whether one is an array, how many elements it kept,
    // and whether it left some out. An element refused at its start is never built.
    struct Open {
        bool array = false;
        bool cut = false;
        std::size_t kept = 0;
    };
    std::vector<Open> open;
    const auto take = [&](int depth) {
        if (depth == 0) return true;
        Open& parent = open[static_cast<std::size_t>(depth - 1)];
        if (!parent.array) return true;
        if (parent.kept == json::kMaxParts) {
            parent.cut = true;
            return false;
        }
        ++parent.kept;
        return true;
    };
    const Json::parser_callback_t bound = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                const bool keep = take(depth);
                open.resize(static_cast<std::size_t>(depth) + 1);
                open.back() = Open{.array = event == Json::parse_event_t::array_start};
                return keep;
            }
            case Json::parse_event_t::value:
                return take(depth);
            case Json::parse_event_t::array_end:
                if (open[static_cast<std::size_t>(depth)].cut && parsed.is_array()) {
                    parsed.push_back(cut_part());
                }
                return true;
            default:
                return true;
        }
    };
    Json value = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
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
    return parse_lossy_as(text, false);
}

std::optional<Json> parse_record_lossy(std::string_view text) {
    return parse_lossy_as(text, true);
}

const Json& cut_part() {
    static const Json* const part =
        new Json{{"type", "text"}, {"text", std::string(json::kCutMarker)}};
    return *part;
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

std::string pretty_json(const Json& value) {
    return dump(value, 2);
}

}  // namespace agents::codex
