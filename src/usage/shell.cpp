/*
 * Derives short names from tool calls by scanning text, without running or fully parsing a shell
 * line. A shell call's input is first reduced to one command line, unwrapped from JSON if need be,
 * and then split at Unicode white space until a word remains that names a program. MCP tool names
 * are cut at their double underscores instead. Nothing is shared between calls, and nullopt means
 * that no name was found.
 */
#include "usage/shell.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace usage::shell {

namespace {

// Sets len even when the answer is false, so the caller can step over whole characters.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    const util::Utf8Char c = util::decode_utf8(s, i);
    len = c.len;
    return c.valid && util::is_white_space(c.cp);
}

// Keeps the inner run of the token that starts and ends with a letter, a digit, "-", "."
// or "_".
std::string_view strip_non_word_edges(std::string_view s) {
    // Only the edges are trimmed: "(a+b)" becomes "a+b".
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const util::Utf8Char c = util::decode_utf8(s, i);
        const bool word =
            c.valid && (c.cp == '-' || c.cp == '.' || c.cp == '_' || util::is_alphanumeric(c.cp));
        if (word) {
            if (begin == std::string_view::npos) begin = i;
            end = i + c.len;
        }
        i += c.len;
    }
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, end - begin);
}

bool is_skipped_token(std::string_view token) {
    static constexpr std::array<std::string_view, 6> wrappers{"env",  "sudo",  "time",
                                                              "exec", "nohup", "command"};
    for (std::string_view w : wrappers) {
        if (token == w) return true;
    }
    if (token == "!=") return false;
    // "FOO=1" is skipped as an assignment, while "=x" is kept as a word.
    return token.find('=') != std::string_view::npos && !token.starts_with('=');
}

}  // namespace

std::optional<std::string> extract_first_command(std::string_view input) {
    const std::string_view trimmed = util::trim(input);
    if (trimmed.empty()) return std::nullopt;

    std::string line(trimmed);
    const auto doc = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded() && doc.is_object()) {
        for (const char* key : {"command", "input", "cmd"}) {
            const auto it = doc.find(key);
            if (it != doc.end() && it->is_string()) {
                line = it->get<std::string>();
                // An empty string ends the search; the remaining keys are not tried.
                if (line.empty()) return std::nullopt;
                break;
            }
        }
    }
    return first_token_of(line);
}

std::optional<std::string> first_token_of(std::string_view command_line) {
    std::string_view rest = command_line;
    for (;;) {
        rest = util::trim_start(rest);
        if (rest.empty()) return std::nullopt;
        std::size_t end = 0;
        std::size_t len = 0;
        while (end < rest.size() && !is_space_at(rest, end, len)) end += len;
        const std::string_view token = rest.substr(0, end);
        rest = rest.substr(end);
        // For "sudo FOO=1 /usr/bin/git status", two words are skipped here and the third yields
        // "git".
        if (is_skipped_token(token)) continue;

        std::string_view name = token;
        if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
            name = name.substr(slash + 1);
        }
        name = strip_non_word_edges(name);
        // A word of pure punctuation ends the search instead of moving on to the next.
        if (name.empty()) return std::nullopt;
        return std::string(name);
    }
}

std::optional<std::string> extract_mcp_server(std::string_view tool_name) {
    if (!tool_name.starts_with("mcp__")) return std::nullopt;
    std::string_view rest = tool_name.substr(5);
    // "mcp__files__read" gives "files"; without a second separator the whole remainder is the
    // server.
    if (const auto sep = rest.find("__"); sep != std::string_view::npos) {
        rest = rest.substr(0, sep);
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace usage::shell
