/*
 * Places one turn of work in an activity category. classify first folds the turn's calls into
 * flags saying which kinds of tool were used, and those flags pick either a final category or a
 * provisional coding or exploration that the prompt's wording then refines. Turns without tools,
 * or with none that it recognises, go to classify_conversation, which reads the prompt alone. Both
 * paths share one set of compiled patterns, and both use first_matching_category where the word
 * that comes first in the prompt should decide.
 */
#include "usage/classifier.hpp"

#include <algorithm>
#include <array>

namespace usage::classifier {
namespace {

using util::regex::Regex;

// The initialiser in expressions() fills these by position, and they all have the same type, so
// swapping two names here or two patterns there still compiles but changes what the rules test.
struct Expressions {
    Regex feature, install, refactor, research, brainstorm, git, url, file, test, build, debug,
        script;
};

const Expressions& expressions() {
    // Byte mode: the patterns name ASCII words, and a prompt with ill-formed
    // UTF-8 is still searched rather than refused.
    static const Expressions e = [] {
        const util::regex::Flags f{};
        return Expressions{
            Regex::must(
                R"((?i)\b(add|create|implement|new|build|feature|introduce|set\s*up|scaffold|generate|make\s+(?:a|me|the)|write\s+(?:a|me|the))\b)",
                f),
            Regex::must(
                R"((?i)\b(npm\s+install|pip\s+install|brew\s+install|apt\s+install|cargo\s+add)\b)",
                f),
            Regex::must(
                R"((?i)\b(refactor|clean\s*up|rename|reorganize|simplify|extract|restructure|move|migrate|split)\b)",
                f),
            Regex::must(
                R"((?i)\b(research|investigate|look\s+into|find\s+out|check|search|analyze|review|understand|explain|how\s+does|what\s+is|show\s+me|list|compare)\b)",
                f),
            Regex::must(
                R"((?i)\b(brainstorm|idea|what\s+if|explore|think\s+about|approach|strategy|design|consider|how\s+should|what\s+would|opinion|suggest|recommend)\b)",
                f),
            Regex::must(
                R"((?i)\bgit\s+(push|pull|commit|merge|rebase|checkout|branch|stash|log|diff|status|add|reset|cherry-pick|tag)\b)",
                f),
            Regex::must(R"((?i)https?://\S+)", f),
            Regex::must(
                R"((?i)\.(py|js|ts|tsx|jsx|json|yaml|yml|toml|sql|sh|go|rs|java|rb|php|css|html|md|csv|xml)\b)",
                f),
            Regex::must(
                R"((?i)\b(test|pytest|vitest|jest|mocha|spec|coverage|npm\s+test|npx\s+vitest|npx\s+jest)\b)",
                f),
            Regex::must(
                R"((?i)\b(npm\s+run\s+build|npm\s+publish|pip\s+install|docker|deploy|make\s+build|npm\s+run\s+dev|npm\s+start|pm2|systemctl|brew|cargo\s+build)\b)",
                f),
            Regex::must(
                R"((?i)\b(fix|bug|error|broken|failing|crash|issue|debug|traceback|exception|stack\s*trace|not\s+working|wrong|unexpected|status\s+code|404|500|401|403)\b)",
                f),
            Regex::must(
                R"((?i)\b(run\s+\S+\.\w+|execute|scrip?t|curl|api\s+\S+|endpoint|request\s+url|fetch\s+\S+|query|database|db\s+\S+)\b)",
                f),
        };
    }();
    return e;
}

bool matches(const Regex& re, std::string_view text) {
    return re.search(text).has_value();
}

// Exact, case-sensitive comparison: "Bash" is a shell tool, "bash" is not. A name found in no set
// still counts as a tool in classify, which falls back on the prompt if nothing else was
// recognised.
template <std::size_t N>
bool in_set(std::string_view name, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

constexpr std::array<std::string_view, 6> edit_tools = {
    "Edit", "Write", "cursor:edit", "FileEditTool", "NotebookEdit", "FileWriteTool"};
constexpr std::array<std::string_view, 6> read_tools = {"Read",         "Grep",     "Glob",
                                                        "FileReadTool", "GrepTool", "GlobTool"};
constexpr std::array<std::string_view, 3> shell_tools = {"Bash", "BashTool", "PowerShellTool"};
constexpr std::array<std::string_view, 7> task_tools = {
    "TaskGet", "TaskList", "TaskStop", "TodoWrite", "TaskCreate", "TaskUpdate", "TaskOutput"};
constexpr std::array<std::string_view, 3> web_tools = {"WebFetch", "WebSearch", "ToolSearch"};

// Indexed by the numeric value of Category, so the order must follow the enum: "git" stands at
// index 8 because git = 8.
constexpr std::array<std::string_view, 13> keys = {
    "coding",       "debugging",     "feature",    "refactoring", "testing",
    "exploration",  "planning",      "delegation", "git",         "build_deploy",
    "conversation", "brainstorming", "general"};

}  // namespace

// A number past the end of the table, from 13 upwards, gets the key of general instead of reading
// out of bounds.
std::string_view category_key(std::uint8_t category) {
    return category < keys.size() ? keys[category] : keys[general];
}

std::optional<std::uint8_t> first_matching_category(
    std::string_view text,
    std::span<const std::pair<const util::regex::Regex*, std::uint8_t>> rules) {
    std::optional<std::uint8_t> best;
    std::size_t best_start = 0;
    // For "fix the new parser" with feature listed before debug: feature matches "new" at offset
    // 8, then debug matches "fix" at 0, which is earlier, so the answer is debugging.
    for (const auto& [re, category] : rules) {
        const auto m = re->search(text);
        // Strictly earlier only: ties stay with the pair listed first.
        if (m && (!best || m->whole().begin < best_start)) {
            best = category;
            best_start = m->whole().begin;
        }
    }
    return best;
}

// The order of the tests is their priority. Brainstorming words win wherever they stand: "fix the
// design" is brainstorming although "fix" comes first. Position counts only between feature and
// debugging.
std::uint8_t classify_conversation(std::string_view text) {
    const auto& e = expressions();
    if (matches(e.brainstorm, text)) return brainstorming;
    if (matches(e.research, text)) return exploration;
    const std::pair<const Regex*, std::uint8_t> rules[] = {{&e.feature, feature},
                                                           {&e.debug, debugging}};
    if (auto c = first_matching_category(text, rules)) return *c;
    // A link ending in .html lands here as coding, because the file pattern also matches inside
    // links and is tried before the link pattern.
    if (matches(e.file, text) || matches(e.script, text)) return coding;
    if (matches(e.url, text)) return exploration;
    return conversation;
}

std::uint8_t classify(const usage::types::Turn& turn) {
    bool any_tool = false, plan = false, delegating = false;
    bool edit = false, read = false, shell = false, task = false, web = false, skill = false;
    for (const auto& call : turn.calls) {
        plan = plan || call.plan;
        delegating = delegating || call.delegation;
        for (const std::string& name : call.tools) {
            any_tool = true;
            edit = edit || in_set(name, edit_tools);
            read = read || in_set(name, read_tools);
            shell = shell || in_set(name, shell_tools);
            task = task || in_set(name, task_tools);
            web = web || in_set(name, web_tools) || name.starts_with("mcp__");
            skill = skill || name == "Skill";
        }
    }
    const std::string_view text = turn.prompt;
    // This test precedes the next two, so a turn whose calls name no tool is judged by its prompt
    // even when a call is flagged as plan or delegation.
    if (!any_tool) return classify_conversation(text);
    if (plan) return planning;
    if (delegating) return delegation;

    const auto& e = expressions();
    std::uint8_t result;
    if (shell) {
        // With a shell command but no edit, the prompt tells what the command was for, and tests
        // go before git: "git commit the test" is testing. With an edit these patterns are skipped
        // and the turn goes on as coding.
        if (edit) {
            result = coding;
        } else if (matches(e.test, text)) {
            return testing;
        } else if (matches(e.git, text)) {
            return git;
        } else if (matches(e.build, text) || matches(e.install, text)) {
            return build_deploy;
        } else {
            result = read ? exploration : coding;
        }
    } else if (edit) {
        result = coding;
    } else if (read || web) {
        result = exploration;
    } else if (task) {
        return planning;
    } else if (skill) {
        return general;
    } else {
        return classify_conversation(text);
    }

    // Research words beat debugging words here whatever their position: "explain this error" stays
    // exploration, while "this error again" becomes debugging.
    if (result == exploration) {
        if (matches(e.research, text)) return exploration;
        return matches(e.debug, text) ? debugging : exploration;
    }
    // Only a provisional coding gets this far; the other paths have returned. With none of these
    // words in the prompt it stays coding.
    const std::pair<const Regex*, std::uint8_t> rules[] = {
        {&e.refactor, refactoring}, {&e.feature, feature}, {&e.debug, debugging}};
    return first_matching_category(text, rules).value_or(coding);
}

}  // namespace usage::classifier
