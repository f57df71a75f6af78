#pragma once

// One rollout value from text, for tests that know their text is JSON: the same lossy
// reading the Codex readers apply.

#include <string_view>

#include "agents/codex/format.hpp"

namespace test_support::codex {

inline agents::codex::Json parse(std::string_view text) {
    return *agents::codex::parse_json_lossy(text);
}

}  // namespace test_support::codex
