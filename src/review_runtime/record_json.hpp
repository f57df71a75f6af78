#pragma once

// Field readers shared by the decoders of the evidence service's replies. A document is
// parsed with types::parse_json_text, which leaves a discarded value under a key given
// twice, so a repeated known key fails its record while a repeated unknown key is skipped
// like any other unknown key. A reader throws RecordError; each decoder catches it at its
// edge and answers "no record".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace review_runtime::record_json {

struct RecordError {};

[[noreturn]] inline void fail() {
    throw RecordError{};
}

inline const nlohmann::json& object(const nlohmann::json& value) {
    if (!value.is_object()) fail();
    return value;
}

// The member, or null when the key is absent.
inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

inline std::string text(const nlohmann::json& value) {
    if (!value.is_string()) fail();
    return value.get<std::string>();
}

// A non-negative integer of at most 64 bits written without fraction or exponent.
inline std::uint64_t unsigned_number(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) fail();
    return value.get<std::uint64_t>();
}

inline bool boolean(const nlohmann::json& value) {
    if (!value.is_boolean()) fail();
    return value.get<bool>();
}

inline const nlohmann::json& required(const nlohmann::json& obj, std::string_view key) {
    const auto* found = member(obj, key);
    if (found == nullptr) fail();
    return *found;
}

inline std::string required_text(const nlohmann::json& obj, std::string_view key) {
    return text(required(obj, key));
}
inline std::uint64_t required_unsigned(const nlohmann::json& obj, std::string_view key) {
    return unsigned_number(required(obj, key));
}
inline bool required_bool(const nlohmann::json& obj, std::string_view key) {
    return boolean(required(obj, key));
}

// Absent or null is "none"; a key given twice is no null and fails.
inline std::optional<std::string> optional_text(const nlohmann::json& obj, std::string_view key) {
    const auto* found = member(obj, key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return text(*found);
}
inline std::optional<std::uint64_t> optional_unsigned(const nlohmann::json& obj,
                                                      std::string_view key) {
    const auto* found = member(obj, key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return unsigned_number(*found);
}

template <class T, class Read>
std::vector<T> list(const nlohmann::json& value, Read read) {
    if (!value.is_array()) fail();
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(read(element));
    return out;
}

}  // namespace review_runtime::record_json
