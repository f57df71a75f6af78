#pragma once

// Members of the records the page sends to the tool commands, given either as an object
// or as an array in declaration order. The object form was parsed with repeated keys
// marked as discarded values, so a repeated member is refused here.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tools::record {

// An object, or the array form with `min` to `max` elements; `what` names the record
// ("struct FileRev") and `count` the elements it expects, as the refusal says them.
inline std::expected<void, std::string> check_form(const nlohmann::json& v, std::string_view what,
                                                   std::size_t min, std::size_t max,
                                                   std::string_view count) {
    if (v.is_array()) {
        if (v.size() < min || v.size() > max)
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with {}", v.size(), what, count));
        return {};
    }
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type, expected {}", what));
    return {};
}

// The member `name` (or element `index` of the array form); null when absent.
inline std::expected<const nlohmann::json*, std::string> field(const nlohmann::json& v,
                                                               std::size_t index,
                                                               std::string_view name) {
    if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
    const auto it = v.find(name);
    if (it == v.end()) return nullptr;
    if (it->is_discarded()) return std::unexpected(fmt::format("duplicate field `{}`", name));
    return &*it;
}

inline std::expected<std::string, std::string> required_text(const nlohmann::json& v,
                                                             std::size_t index,
                                                             std::string_view name) {
    auto f = field(v, index, name);
    if (!f) return std::unexpected(f.error());
    if (*f == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!(*f)->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`, expected a string", name));
    return (*f)->get<std::string>();
}

}  // namespace tools::record
