#pragma once

// The frequent rollout records read straight from the parser, without a JSON value in
// between: a second reader of the same records as the conversion to JSON and the builders
// over it, for speed. Each member is taken as the conversion would take it, and a line it
// cannot read exactly goes the ordinary way. tests/agents/codex/rollout_equivalence_test.cpp
// reads every fixture and generated rollout both ways (detail::read_records_directly) and
// requires the same transcript; the codex_rollout fuzz target does the same on any input.

#include "agents/codex/rollout_line.hpp"

namespace agents::codex::rollout {

// What read_direct answers when a completed item must be read as a JSON value (see the
// completed tool items in rollout_direct.cpp).
inline constexpr simdjson::error_code kConvertItem = simdjson::UNSUPPORTED_ARCHITECTURE;

// Builds the line of `shape` (one of the shapes read directly) into `out`; an error when
// the conversion would have failed, kConvertItem when a completed item must be read as a
// JSON value (never so without `items_directly`). The line was walked to its end.
simdjson::error_code read_direct(od::document& doc, Shape shape, std::string_view ptype,
                                 ParsedLine& out, bool items_directly = true);

}  // namespace agents::codex::rollout
