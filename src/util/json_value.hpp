#pragma once

// Free-form JSON values (records read from an agent's files, or built to be written back
// into them): reading one line of outside input with the repairs every reader applies,
// and writing a value through our writer with its object members in byte order of their
// names, which is how every free-form object this program writes is laid out.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_writer.hpp"

namespace util::json {

// One JSON value from outside: ill-formed UTF-8 and unpaired surrogate escapes read as
// U+FFFD; nothing when the text is not exactly one JSON value or nests deeper than any
// agent writes (the bound keeps recursion over the value safe).
std::optional<nlohmann::json> parse_value(std::string_view text);

// As parse_value, but without repairs: text that needs one is not JSON here. For copies
// that keep every line they cannot read exactly as it was.
std::optional<nlohmann::json> parse_value_exact(std::string_view text);

// Writes `value` at the writer's position; object members in ascending byte order.
void write_value(Writer& w, const nlohmann::json& value);

// The compact text of `value` as write_value writes it.
std::string compact_text(const nlohmann::json& value);

}  // namespace util::json
