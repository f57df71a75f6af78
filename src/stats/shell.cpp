/*
 * Reduces raw tool input to short names: the program that a shell command runs, and the server
 * inside an MCP tool name. extract_first_command trims its input, unwraps it when it is a JSON
 * object and hands the line to first_token_of, which passes over wrappers and assignments until it
 * meets a program. The helpers walk UTF-8 by byte offset through one decoder, so their cuts fall
 * between code points.
 */
#include "stats/shell.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace stats::shell {

namespace {

// Decodes the code point at byte offset i; malformed bytes come back as a negative value
// and advance by at least one byte, so they never look like white space or letters.
UChar32 next_cp(std::string_view s, std::size_t& i) {
    // Callers keep i below s.size(), because U8_NEXT reads a first byte before it looks at the
    // end.
    UChar32 c;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(p, pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_word_char(UChar32 c) {
    if (c < 0) return false;
    if (c == '-' || c == '.' || c == '_') return true;
    if (u_isUAlphabetic(c)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_space(next_cp(s, next))) break;
        i = next;
    }
    return s.substr(i);
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    // Walk forward remembering where the last non-space character ended; inputs are short.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (!is_space(next_cp(s, i))) end = i;
    }
    return s.substr(0, end);
}

// Keeps the inner run of the token that starts and ends with a word character.
std::string_view strip_non_word_edges(std::string_view s) {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (is_word_char(next_cp(s, i))) {
            if (begin == std::string_view::npos) begin = start;
            end = i;
        }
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
    // The != operator contains an equals sign but assigns nothing. FOO=1 is skipped, while =x is
    // kept because no variable name comes before the sign.
    if (token == "!=") return false;
    return token.find('=') != std::string_view::npos && !token.starts_with('=');
}

}  // namespace

std::optional<std::string> extract_first_command(std::string_view input) {
    const std::string_view trimmed = trim(input);
    if (trimmed.empty()) return std::nullopt;

    std::string line(trimmed);
    // An ordinary command line does not parse and comes back discarded, so `line` keeps the
    // trimmed text.
    const auto doc = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded() && doc.is_object()) {
        // The first key that holds a string wins, and a key of another type is passed over. An
        // empty string ends the search without a look at the later keys.
        for (const char* key : {"command", "input", "cmd"}) {
            const auto it = doc.find(key);
            if (it != doc.end() && it->is_string()) {
                line = it->get<std::string>();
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
        rest = trim_start(rest);
        if (rest.empty()) return std::nullopt;
        std::size_t end = 0;
        while (end < rest.size()) {
            std::size_t next = end;
            if (is_space(next_cp(rest, next))) break;
            end = next;
        }
        const std::string_view token = rest.substr(0, end);
        rest = rest.substr(end);
        if (is_skipped_token(token)) continue;

        std::string_view name = token;
        // The token (/usr/bin/git) loses its directories here and the closing bracket below, which
        // leaves git.
        if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
            name = name.substr(slash + 1);
        }
        name = strip_non_word_edges(name);
        // A token of punctuation alone, such as &&, ends the search without a name; the tokens
        // after it are not tried.
        if (name.empty()) return std::nullopt;
        return std::string(name);
    }
}

// Cuts at the first separator after the prefix: mcp__files__read and mcp__files both give files,
// while mcp____read has an empty server part and gives nothing.
std::optional<std::string> extract_mcp_server(std::string_view tool_name) {
    if (!tool_name.starts_with("mcp__")) return std::nullopt;
    std::string_view rest = tool_name.substr(5);
    if (const auto sep = rest.find("__"); sep != std::string_view::npos) {
        rest = rest.substr(0, sep);
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace stats::shell
