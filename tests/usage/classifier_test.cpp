/*
 * Checks how a turn is sorted into a category from the tools its calls name, their plan and
 * delegation flags, and the wording of the prompt. Table rows are turned into turns by a helper,
 * classified and compared with the expected category. A second test feeds two small patterns
 * straight to the matching step to pin its tie rule, and checks two category keys.
 */
#include "usage/classifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace usage::classifier;
using usage::types::CallRecord;
using usage::types::Turn;

// The flags come last and default to false, so a row can leave them out. An empty outer list means
// a turn without calls, while one empty inner list means a call that names no tool.
struct Case {
    const char* name;
    std::vector<std::vector<std::string>> tools;  // one list per call
    const char* prompt;
    std::uint8_t expected;
    bool plan = false;
    bool delegation = false;
};

Turn turn_of(const Case& c) {
    Turn t;
    t.prompt = c.prompt;
    for (const auto& names : c.tools) {
        CallRecord call;
        call.tools = names;
        // Both flags go onto every call of the turn, so they have no effect in a row without
        // calls.
        call.plan = c.plan;
        call.delegation = c.delegation;
        t.calls.push_back(std::move(call));
    }
    return t;
}

TEST(Classifier, ToolsDecideAndThePromptRefines) {
    // Several rows differ only in word order: "fix it, then rename" is debugging, "rename it, then
    // fix" is refactoring, because the earlier keyword decides.
    const Case cases[] = {
        {"bash + test", {{"Bash"}}, "please run the test suite", usage::classifier::testing},
        {"bash + git", {{"Bash"}}, "then git commit it", git},
        {"bash + deploy", {{"Bash"}}, "deploy it now", build_deploy},
        {"bash + install", {{"Bash"}}, "npm install lodash", build_deploy},
        {"bash alone", {{"Bash"}}, "do the thing", coding},
        {"bash + read", {{"Bash"}, {"Read"}}, "do the thing", exploration},
        {"bash + read, error", {{"Bash", "Read"}}, "there is an error", debugging},
        {"bash + edit: fix first", {{"Bash"}, {"Edit"}}, "fix it, then rename", debugging},
        {"bash + edit: rename first", {{"Bash"}, {"Edit"}}, "rename it, then fix", refactoring},
        {"edit + add", {{"Write"}}, "add a page", feature},
        {"edit alone", {{"Edit"}}, "hmm", coding},
        {"grep + error", {{"Grep"}}, "an error appears", debugging},
        {"grep + explain", {{"Grep"}}, "explain this error", exploration},
        {"mcp tool is web", {{"mcp__github__search"}}, "", exploration},
        {"todo only", {{"TodoWrite"}}, "fix it", planning},
        {"skill only", {{"Skill"}}, "fix it", general},
        {"unknown tool", {{"Frobnicate"}}, "fix it", debugging},
        {"plan flag wins", {{"Edit"}}, "fix", planning, true, true},
        {"delegation flag", {{"Edit"}}, "fix", delegation, false, true},
        {"case-sensitive names", {{"bash"}}, "", conversation},
        {"no tools: brainstorm first", {}, "brainstorm how to fix this bug", brainstorming},
        {"no tools: add before fix", {}, "add a guard to fix it", feature},
        {"no tools: fix before add", {}, "fix it, then add a guard", debugging},
        {"no tools: file name", {}, "see main.rs", coding},
        {"no tools: address", {}, "https://example.com/x", exploration},
        {"no tools: nothing", {}, "hello there", conversation},
        {"no tools: empty", {}, "", conversation},
        {"word boundary", {}, "prefixing suffixes", conversation},
        {"tools without names", {{}}, "fix it", debugging},
    };
    for (const Case& c : cases) EXPECT_EQ(classify(turn_of(c)), c.expected) << c.name;
}

TEST(Classifier, EarliestMatchWinsAndTiesGoToTheFirstPair) {
    const auto a = util::regex::Regex::must("(a|ab)");
    const auto b = util::regex::Regex::must("(ab)");
    // In "xab" both patterns match at offset 1, so the first pair's 7 wins. In "a b" only the
    // second pattern matches, giving 3.
    const std::pair<const util::regex::Regex*, std::uint8_t> rules[] = {{&b, 7}, {&a, 3}};
    EXPECT_EQ(first_matching_category("xab", rules), std::optional<std::uint8_t>(7));
    EXPECT_EQ(first_matching_category("a b", rules), std::optional<std::uint8_t>(3));
    EXPECT_EQ(first_matching_category("zzz", rules), std::nullopt);
    EXPECT_EQ(category_key(build_deploy), "build_deploy");
    EXPECT_EQ(category_key(general), "general");
}

}  // namespace
