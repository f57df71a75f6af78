#pragma once

// What the user was doing in one statistics turn, for the activity breakdown.
// Tool evidence decides first; the prompt text refines it, or decides alone
// when the tools say nothing. The expressions are compiled once per process
// and then shared read-only by every scanning thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "usage/types.hpp"
#include "util/regex.hpp"

namespace usage::classifier {

enum Category : std::uint8_t {
    coding = 0,
    debugging = 1,
    feature = 2,
    refactoring = 3,
    testing = 4,
    exploration = 5,
    planning = 6,
    delegation = 7,
    git = 8,
    build_deploy = 9,
    conversation = 10,
    brainstorming = 11,
    general = 12,
};

// The key of a category in the activity breakdown ("coding" ... "general").
std::string_view category_key(std::uint8_t category);

std::uint8_t classify(const usage::types::Turn& turn);
// The text-only rules.
std::uint8_t classify_conversation(std::string_view text);
// The category of the expression that matches earliest in `text` (ties go to
// the pair listed first); none when no expression matches.
std::optional<std::uint8_t> first_matching_category(
    std::string_view text,
    std::span<const std::pair<const util::regex::Regex*, std::uint8_t>> rules);

}  // namespace usage::classifier
