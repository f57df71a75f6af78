#include "util/json_prefix.hpp"

#include <cstddef>
#include <vector>

namespace util {

namespace {

bool json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where a string's text, begun at `begin`, may be cut at or before `end`: before an escape
// that is not finished (begun at `escape`, or npos) and before a character whose bytes are
// not all there.
std::size_t string_cut(std::string_view text, std::size_t begin, std::size_t end,
                       std::size_t escape) {
    if (escape != std::string_view::npos) return escape;
    std::size_t at = end;
    std::size_t continuations = 0;
    while (at > begin && continuations < 3 &&
           (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) {
        --at;
        ++continuations;
    }
    if (at == begin) return end;
    const auto lead = static_cast<unsigned char>(text[at - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > 1 && continuations + 1 < length ? at - 1 : end;
}

// Whether four hex digits name the first half of a surrogate pair (D800 to DBFF).
bool high_surrogate(std::string_view hex) {
    return hex.size() == 4 && (hex[0] == 'd' || hex[0] == 'D') &&
           std::string_view("89abAB").find(hex[1]) != std::string_view::npos;
}

}  // namespace

std::string close_json_prefix(std::string_view text) {
    // The closing bracket of every array and object begun and not yet ended, and for each
    // whether a member name comes next (always false for an array).
    std::vector<char> open;
    std::vector<bool> name_next;
    // The text can be cut here and closed: after a whole value or an opening bracket. Between
    // that point and the end of the prefix nothing opens or closes a container (a bracket
    // makes a new such point), so the containers open there are those open at the end.
    std::size_t safe = 0;
    bool in_string = false;
    bool string_is_name = false;
    std::size_t string_begin = 0;
    std::size_t escape = std::string_view::npos;  // where an escape not yet finished began
    std::size_t escape_left = 0;
    // The last "\u" escape finished: where it began and ended.
    std::size_t unicode_begin = 0, unicode_end = 0;
    bool in_token = false;  // inside a number, true, false or null
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escape_left > 0) {
                if (c == 'u' && i == escape + 1) {
                    escape_left = 4;
                } else if (--escape_left == 0) {
                    if (i > escape + 1 && text[escape + 1] == 'u') {
                        unicode_begin = escape;
                        unicode_end = i + 1;
                    }
                    escape = std::string_view::npos;
                }
            } else if (c == '\\') {
                escape = i;
                escape_left = 1;
            } else if (c == '"') {
                in_string = false;
                if (!string_is_name) safe = i + 1;
            }
            continue;
        }
        if (in_token) {
            if (c != ',' && c != '}' && c != ']' && !json_blank(c)) continue;
            in_token = false;
            safe = i;
        }
        if (json_blank(c)) continue;
        switch (c) {
            case '{':
            case '[':
                open.push_back(c == '{' ? '}' : ']');
                name_next.push_back(c == '{');
                safe = i + 1;
                break;
            case '}':
            case ']':
                // Brackets that do not match are no JSON: nothing to close.
                if (open.empty() || open.back() != c) return std::string();
                open.pop_back();
                name_next.pop_back();
                safe = i + 1;
                if (open.empty()) return std::string(text.substr(0, i + 1));
                break;
            case ',':
                if (!open.empty() && open.back() == '}') name_next.back() = true;
                break;
            case ':':
                if (!open.empty()) name_next.back() = false;
                break;
            case '"':
                in_string = true;
                string_begin = i + 1;
                string_is_name = !open.empty() && open.back() == '}' && name_next.back();
                break;
            default:
                if (open.empty()) return std::string();
                in_token = true;
                break;
        }
    }
    if (open.empty()) return std::string();
    std::string out;
    if (in_string && !string_is_name) {
        // A text cut short keeps what was read of it.
        std::size_t cut = string_cut(text, string_begin, text.size(), escape);
        // The first half of a surrogate pair whose second half was cut off goes too.
        if (cut == text.size() && unicode_end == cut && unicode_begin >= string_begin &&
            high_surrogate(text.substr(unicode_begin + 2, 4)))
            cut = unicode_begin;
        out.reserve(cut + 1 + open.size());
        out.append(text.substr(0, cut));
        out += '"';
    } else {
        out.reserve(safe + open.size());
        out.append(text.substr(0, safe));
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) out += *it;
    return out;
}

}  // namespace util
