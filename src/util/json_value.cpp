#include "util/json_value.hpp"

#include <algorithm>
#include <vector>

#include "util/utf8.hpp"

namespace util::json {

namespace {

constexpr std::size_t kMaxDepth = 512;

bool nests_too_deep(std::string_view text) {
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
            if (++depth > kMaxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<nlohmann::json> parse_value(std::string_view text) {
    if (nests_too_deep(text)) return std::nullopt;
    const std::optional<std::string> repaired = repair_json_text(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    nlohmann::json value =
        nlohmann::json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> parse_value_exact(std::string_view text) {
    if (nests_too_deep(text)) return std::nullopt;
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

}  // namespace util::json
