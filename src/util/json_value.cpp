#include "util/json_value.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "util/utf8.hpp"

namespace util::json {

namespace {

namespace dom = simdjson::dom;

struct Emitter {
    Writer& w;
    std::size_t budget;
    bool stopped = false;

    bool over() {
        if (budget == kNoBudget) return false;
        if (w.offset() > budget) stopped = true;
        return stopped;
    }

    // A text cut so that its escaped form still runs past the budget: the bytes up to the
    // budget are those of the whole text, and nothing behind them is written.
    std::string_view clip(std::string_view text) {
        if (budget == kNoBudget) return text;
        const std::size_t at = w.offset();
        const std::size_t room = budget >= at ? budget - at + 1 : 0;
        if (text.size() <= room) return text;
        stopped = true;
        return text.substr(0, room);
    }

    void value(Value v) {
        if (over()) return;
        switch (v.type()) {
            case dom::element_type::OBJECT: {
                std::vector<std::pair<std::string_view, Value>> members;
                for (dom::key_value_pair kv : dom::object(v))
                    members.emplace_back(kv.key, kv.value);
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                w.begin_object();
                for (std::size_t i = 0; i < members.size(); ++i) {
                    // Of a repeated name only the last value counts.
                    if (i + 1 < members.size() && members[i + 1].first == members[i].first)
                        continue;
                    if (over()) return;
                    const std::string_view name = clip(members[i].first);
                    w.key_text(name);
                    if (stopped) return;
                    value(members[i].second);
                    if (stopped) return;
                }
                w.end_object();
                break;
            }
            case dom::element_type::ARRAY:
                w.begin_array();
                for (Value item : dom::array(v)) {
                    value(item);
                    if (stopped) return;
                }
                w.end_array();
                break;
            case dom::element_type::STRING: {
                const std::string_view text = clip(std::string_view(v));
                w.string(text);
                break;
            }
            case dom::element_type::INT64:
                w.integer(int64_t(v));
                break;
            case dom::element_type::UINT64:
                w.unsigned_integer(uint64_t(v));
                break;
            case dom::element_type::DOUBLE:
                w.floating(double(v));
                break;
            case dom::element_type::BOOL:
                w.boolean(bool(v));
                break;
            case dom::element_type::NULL_VALUE:
                w.null();
                break;
        }
    }
};

}  // namespace

void write_value(Writer& w, Value value) {
    Emitter e{w, kNoBudget};
    e.value(value);
}

std::string string_text(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string value_text(Value value, Writer::Indent indent, std::size_t budget) {
    std::string out;
    {
        Writer w(out, indent);
        Emitter e{w, budget};
        e.value(value);
        (void)w.flush();
    }
    return out;
}

std::optional<Value> member(Value value, std::string_view key) {
    if (value.type() != dom::element_type::OBJECT) return std::nullopt;
    std::optional<Value> found;
    for (dom::key_value_pair kv : dom::object(value))
        if (kv.key == key) found = kv.value;
    return found;
}

std::optional<std::string_view> as_text(Value value) {
    if (value.type() != dom::element_type::STRING) return std::nullopt;
    return std::string_view(value);
}

std::optional<std::string_view> text_member(Value value, std::string_view key) {
    const auto m = member(value, key);
    if (!m) return std::nullopt;
    return as_text(*m);
}

Parser::Parser() {
    // A failed allocation is retried, and reported, by the first parse.
    if (parser_.allocate(64 * 1024, kMaxDepth) != simdjson::SUCCESS) return;
}

char* Parser::buffer(std::size_t size) {
    if (file_.size() < size + simdjson::SIMDJSON_PADDING)
        file_.resize(size + simdjson::SIMDJSON_PADDING);
    return file_.data();
}

std::optional<Value> Parser::parse_copy(std::string_view text) {
    // The copy may alias the caller's text only when it is our own file buffer.
    if (copy_.size() < text.size() + simdjson::SIMDJSON_PADDING)
        copy_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::memmove(copy_.data(), text.data(), text.size());
    Value v;
    if (parser_.parse(copy_.data(), text.size(), false).get(v) != simdjson::SUCCESS)
        return std::nullopt;
    return v;
}

std::optional<Value> Parser::parse(std::string_view text, std::size_t padding) {
    if (text.size() > parser_.capacity() &&
        parser_.allocate(text.size(), kMaxDepth) != simdjson::SUCCESS)
        return std::nullopt;
    Value v;
    if (padding >= simdjson::SIMDJSON_PADDING) {
        if (parser_.parse(text.data(), text.size(), false).get(v) == simdjson::SUCCESS) return v;
    } else if (auto parsed = parse_copy(text)) {
        return parsed;
    }
    // Damage inside strings costs only the characters it touches.
    auto repaired = util::repair_json_text(text);
    if (!repaired) return std::nullopt;
    return parse_copy(*repaired);
}

// ---- nlohmann values ----

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<nlohmann::json> parse_value(std::string_view text) {
    if (nests_deeper_than(text, kNlohmannMaxDepth)) return std::nullopt;
    const std::optional<std::string> repaired = repair_json_text(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    nlohmann::json value =
        nlohmann::json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> parse_value_exact(std::string_view text) {
    if (nests_deeper_than(text, kNlohmannMaxDepth)) return std::nullopt;
    nlohmann::json value =
        nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void write_value(Writer& w, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            // nlohmann's default object is a std::map, already in byte order; sorting here
            // keeps the rule whatever map type a caller's value uses.
            std::vector<std::pair<std::string_view, const nlohmann::json*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                members.emplace_back(it.key(), &it.value());
            }
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            w.begin_object();
            for (const auto& [name, member] : members) {
                w.key_text(name);
                write_value(w, *member);
            }
            w.end_object();
            return;
        }
        case nlohmann::json::value_t::array:
            w.begin_array();
            for (const auto& element : value) write_value(w, element);
            w.end_array();
            return;
        case nlohmann::json::value_t::string:
            w.string(value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::boolean:
            w.boolean(value.get<bool>());
            return;
        case nlohmann::json::value_t::number_integer:
            w.integer(value.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            w.unsigned_integer(value.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            w.floating(value.get<double>());
            return;
        default:
            w.null();
            return;
    }
}

std::string compact_text(const nlohmann::json& value) {
    std::string out;
    {
        Writer w(out);
        write_value(w, value);
    }
    return out;
}

namespace {

namespace od = simdjson::ondemand;

// A scalar as nlohmann JSON, numbers typed as nlohmann's own parser types them.
simdjson::error_code ondemand_scalar_to_nlohmann(od::value& value, od::json_type type,
                                                 nlohmann::json& out) {
    switch (type) {
        case od::json_type::string: {
            std::string_view text;
            if (auto err = value.get_string().get(text)) return err;
            out = std::string(text);
            return simdjson::SUCCESS;
        }
        case od::json_type::number: {
            // Taken before the number is consumed: "-0" reads as an integer zero in
            // nlohmann's parser.
            std::string_view raw = value.raw_json_token();
            od::number number;
            if (auto err = value.get_number().get(number)) return err;
            switch (number.get_number_type()) {
                case od::number_type::signed_integer: {
                    const std::int64_t n = number.get_int64();
                    if (n >= 0) {
                        out = static_cast<std::uint64_t>(n);
                    } else {
                        out = n;
                    }
                    break;
                }
                case od::number_type::unsigned_integer:
                    out = number.get_uint64();
                    break;
                default: {
                    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' ||
                                            raw.back() == '\n' || raw.back() == '\r')) {
                        raw.remove_suffix(1);
                    }
                    if (raw == "-0") {
                        out = std::int64_t{0};
                    } else {
                        out = number.get_double();
                    }
                    break;
                }
            }
            return simdjson::SUCCESS;
        }
        case od::json_type::boolean: {
            bool flag = false;
            if (auto err = value.get_bool().get(flag)) return err;
            out = flag;
            return simdjson::SUCCESS;
        }
        case od::json_type::null: {
            bool null = false;
            if (auto err = value.is_null().get(null)) return err;
            if (!null) return simdjson::INCORRECT_TYPE;
            out = nullptr;
            return simdjson::SUCCESS;
        }
        default:
            return simdjson::INCORRECT_TYPE;
    }
}

// A scalar walked as the conversion would take it, building nothing.
simdjson::error_code check_ondemand_scalar(od::value& value, od::json_type type) {
    switch (type) {
        case od::json_type::string: {
            // The first pass has checked the bytes of every text; only escapes are left to
            // check, and a text without any needs no copy to be known good.
            const std::string_view raw = value.raw_json_token();
            if (raw.find('\\') == std::string_view::npos) return simdjson::SUCCESS;
            std::string_view text;
            return value.get_string().get(text);
        }
        case od::json_type::number: {
            od::number number;
            return value.get_number().get(number);
        }
        case od::json_type::boolean: {
            bool flag = false;
            return value.get_bool().get(flag);
        }
        case od::json_type::null: {
            bool null = false;
            if (auto err = value.is_null().get(null)) return err;
            return null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
        }
        default:
            return simdjson::INCORRECT_TYPE;
    }
}

// One object or array open in the walk below, with the iterators a range-for over it
// would hold.
struct OndemandLevel {
    bool is_object = false;
    bool stepped = false;  // an element was taken: advance before looking at the next
    int depth = 0;
    simdjson::simdjson_result<od::object_iterator> field_at, field_end;
    simdjson::simdjson_result<od::array_iterator> item_at, item_end;
    std::size_t built_elements = 0;  // elements or members
    bool cut = false;                // elements or members past the bound were walked, not built
    std::string_view key;            // the member being converted (valid while the parser holds it)
    nlohmann::json built;  // this level's value; the outermost one builds into the caller's
};

// The walk of an on-demand value, converting (Build) or only checking it. The nesting of
// the value lives in a list on the heap, never on the stack: a value at the readers' depth
// cap costs one level record each, whatever the thread's stack and the sanitizers' frames.
// Every parser call comes in the order the recursive form made it, so a value fails
// exactly where it did.
template <bool Build>
simdjson::error_code walk_ondemand(od::value value, nlohmann::json* out, int depth, int max_depth,
                                   const PartBound& bound = {}, std::size_t* built = nullptr) {
    using Json = nlohmann::json;
    std::vector<OndemandLevel> levels;
    std::size_t own_count = 0;
    std::size_t& values = built != nullptr ? *built : own_count;

    // Takes `v` at `at`: a container opens a level, a scalar is read into `scalar`.
    const auto enter = [&](od::value& v, int at, Json* scalar) -> simdjson::error_code {
        if (at > max_depth) return simdjson::DEPTH_ERROR;
        od::json_type type;
        if (auto err = v.type().get(type)) return err;
        if (type == od::json_type::object) {
            // The outermost value is built in place, as the recursive form did.
            if constexpr (Build) {
                if (levels.empty()) *out = Json::object();
            }
            od::object object;
            if (auto err = v.get_object().get(object)) return err;
            OndemandLevel& level = levels.emplace_back();
            level.is_object = true;
            level.depth = at;
            level.field_at = object.begin();
            level.field_end = object.end();
            if constexpr (Build) {
                if (levels.size() > 1) level.built = Json::object();
            }
            return simdjson::SUCCESS;
        }
        if (type == od::json_type::array) {
            if constexpr (Build) {
                if (levels.empty()) *out = Json::array();
            }
            od::array array;
            if (auto err = v.get_array().get(array)) return err;
            OndemandLevel& level = levels.emplace_back();
            level.depth = at;
            level.item_at = array.begin();
            level.item_end = array.end();
            if constexpr (Build) {
                if (levels.size() > 1) level.built = Json::array();
            }
            return simdjson::SUCCESS;
        }
        if constexpr (Build) {
            return ondemand_scalar_to_nlohmann(v, type, *scalar);
        } else {
            (void)scalar;
            return check_ondemand_scalar(v, type);
        }
    };
    // A finished value joins the level that holds it; the outermost level builds into the
    // caller's value.
    const auto place = [&](Json&& v) {
        if constexpr (Build) {
            OndemandLevel& holder = levels.back();
            Json& into = levels.size() == 1 ? *out : holder.built;
            if (holder.is_object) {
                // A repeated member: the last one wins, as in nlohmann's parser.
                into[std::string(holder.key)] = std::move(v);
            } else {
                into.push_back(std::move(v));
            }
        } else {
            (void)v;
        }
    };

    if (auto err = enter(value, depth, out)) return err;
    while (!levels.empty()) {
        OndemandLevel& top = levels.back();
        bool more = false;
        od::value child;
        if (top.is_object) {
            if (top.stepped) ++top.field_at;
            top.stepped = true;
            more = top.field_at != top.field_end;
            if (more) {
                auto field = *top.field_at;
                std::string_view key;
                if (auto err = field.unescaped_key().get(key)) return err;
                if (auto err = field.value().get(child)) return err;
                top.key = key;
            }
        } else {
            if (top.stepped) ++top.item_at;
            top.stepped = true;
            more = top.item_at != top.item_end;
            if (more) {
                auto element = *top.item_at;
                if (auto err = element.get(child)) return err;
            }
        }
        if (!more) {
            if constexpr (Build) {
                Json& into = levels.size() == 1 ? *out : top.built;
                if (top.cut && !top.is_object && bound.marker != nullptr) {
                    into.push_back(*bound.marker);
                }
                if (top.cut && top.is_object && !bound.member_marker.empty()) {
                    into[std::string(bound.member_marker)] = std::string(bound.member_marker);
                }
            }
            Json done = std::move(top.built);
            levels.pop_back();
            if (!levels.empty()) place(std::move(done));
            continue;
        }
        const int child_depth = top.depth + 1;
        if constexpr (Build) {
            if (top.built_elements == bound.keep || values >= bound.total) {
                top.cut = true;
                if (auto err = walk_ondemand<false>(child, nullptr, child_depth, max_depth)) {
                    return err;
                }
                continue;
            }
            ++top.built_elements;
            ++values;
        }
        const std::size_t open = levels.size();
        Json scalar;
        if (auto err = enter(child, child_depth, &scalar)) return err;
        if (levels.size() == open) place(std::move(scalar));
    }
    return simdjson::SUCCESS;
}

}  // namespace

simdjson::error_code ondemand_to_nlohmann(simdjson::ondemand::value value, nlohmann::json& out,
                                          int depth, int max_depth, const PartBound& bound,
                                          std::size_t* built) {
    return walk_ondemand<true>(value, &out, depth, max_depth, bound, built);
}

simdjson::error_code check_ondemand(simdjson::ondemand::value value, int depth, int max_depth) {
    return walk_ondemand<false>(value, nullptr, depth, max_depth);
}

}  // namespace util::json
