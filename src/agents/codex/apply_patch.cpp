/*
 * Finds patch text inside scripts by plain scanning, without parsing JavaScript, and writes patch
 * text from JSON changes. Extraction locates the call, then its argument or the variable behind
 * it, and leaves the quoted text to decode_literal. Rebuilding has two stages:
 * PatchSections::build writes a section for each change, and augment_apply_patch_input reads the
 * old patch only for the order of its paths, looking each one up in the sorted sections. The
 * header prefixes and the line splitting are shared by the code that reads patches and the code
 * that writes them, so a change to either affects both.
 */
#include "agents/codex/apply_patch.hpp"

#include <algorithm>

#include "agents/codex/format.hpp"
#include "agents/json_fields.hpp"
#include "util/text.hpp"

namespace agents::codex {

namespace {

constexpr std::string_view kCall = "tools.apply_patch";
constexpr std::string_view kUpdate = "*** Update File: ";
constexpr std::string_view kAdd = "*** Add File: ";
constexpr std::string_view kDelete = "*** Delete File: ";

// The position after the White_Space that starts at `pos`.
std::size_t skip_patch_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const util::Utf8Char c = util::decode_utf8(text, pos);
        // An invalid byte ends the run just as a visible character does. The result may equal the
        // text's size, so callers check it before indexing.
        if (!c.valid || !util::is_white_space(c.cp)) break;
        pos += c.len;
    }
    return pos;
}

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
}

// Unlike is_ident_char this leaves out '$', so a '$' beside a name counts as a word boundary.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Four hex digits at `pos`, or -1.
long hex4(std::string_view text, std::size_t pos) {
    if (pos + 4 > text.size()) return -1;
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = util::hex_digit_value(text[pos + k]);
        if (h < 0) return -1;
        value = value * 16 + h;
    }
    return value;
}

// Decodes the literal that opens at text[0] in one pass, stopping at its closing quote or
// at the first thing that makes it no JSON string.
std::optional<std::string> decode_literal(std::string_view text) {
    // The shortest literal is the two quotes alone.
    if (text.size() < 2 || text[0] != '"') return std::nullopt;
    std::string value;
    std::size_t i = 1;
    // Each turn starts at a byte not yet decoded. Only the closing quote returns a value; running
    // off the end means the literal was never closed.
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') return value;
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            // Copy the run of plain bytes at once.
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"' && text[j] != '\\' &&
                   static_cast<unsigned char>(text[j]) >= 0x20) {
                ++j;
            }
            value.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        // A backslash as the last byte has nothing to escape.
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        const char e = text[i + 1];
        switch (e) {
            case '"':
                value.push_back('"');
                break;
            case '\\':
                value.push_back('\\');
                break;
            case '/':
                value.push_back('/');
                break;
            case 'b':
                value.push_back('\b');
                break;
            case 'f':
                value.push_back('\f');
                break;
            case 'n':
                value.push_back('\n');
                break;
            case 'r':
                value.push_back('\r');
                break;
            case 't':
                value.push_back('\t');
                break;
            case 'u': {
                const long unit = hex4(text, i + 2);
                if (unit < 0) {
                    return std::nullopt;
                }
                // The second half of a surrogate pair cannot stand first.
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return std::nullopt;
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const bool escaped =
                        i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
                    const long low = escaped ? hex4(text, i + 8) : -1;
                    // The -1 for a missing or malformed second escape also falls below this range,
                    // so one test rejects all the cases.
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return std::nullopt;
                    }
                    util::append_utf8(
                        value,
                        static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                    // Skips both six-byte escapes; the continue passes over the two-byte step that
                    // the short escapes take after the switch.
                    i += 12;
                    continue;
                }
                util::append_utf8(value, static_cast<char32_t>(unit));
                i += 6;
                continue;
            }
            default:
                return std::nullopt;
        }
        i += 2;
    }
    return std::nullopt;
}

// Line splitting of patches: at line feeds, a carriage return before one belongs to it, a
// final line feed starts no further line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        const bool last = lf == std::string_view::npos;
        if (last) lf = text.size();
        std::string_view line = text.substr(start, lf - start);
        // Only a carriage return followed by a line feed is dropped; one that ends an unterminated
        // last line stays part of it.
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        // After an unterminated last line this is one past the size, which ends the loop. Empty
        // text never enters it, so it has no lines.
        start = lf + 1;
    }
}

std::size_t count_lines(std::string_view text) {
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view) { ++n; });
    return n;
}

// Treats empty text as absent: an empty "move_path" is no move, and empty content writes no hunk.
std::optional<std::string_view> non_empty_text(const Json& value, std::string_view key) {
    auto text = text_member(value, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// The line feed goes before a line, never after it, so a finished section has no trailing line
// feed and its user can join sections with one.
void add_line(std::string& out, std::string_view line) {
    if (!out.empty()) out.push_back('\n');
    out.append(line);
}

// Writes the whole content as a single hunk. Adding "x\ny\n" gives "@@ -0,0 +1,2 @@", "+x" and
// "+y"; the count comes from the same line splitting as the lines, so the two agree.
void add_content(std::string& out, std::string_view content, bool added) {
    const std::string n = std::to_string(count_lines(content));
    add_line(out, added ? "@@ -0,0 +1," + n + " @@" : "@@ -1," + n + " +0,0 @@");
    for_each_line(content, [&](std::string_view line) {
        out.push_back('\n');
        out.push_back(added ? '+' : '-');
        out.append(line);
    });
}

}  // namespace

std::optional<std::string> decode_js_double_quoted_string(std::string_view text) {
    return decode_literal(text);
}

std::optional<std::string> extract_exec_apply_patch(std::string_view script) {
    // Only the first occurrence is considered; if what follows it is not a call of the expected
    // shape, the search ends.
    const std::size_t call = script.find(kCall);
    if (call == std::string_view::npos) return std::nullopt;
    std::size_t pos = skip_patch_white_space(script, call + kCall.size());
    if (pos >= script.size() || script[pos] != '(') return std::nullopt;
    pos = skip_patch_white_space(script, pos + 1);
    if (pos >= script.size()) return std::nullopt;
    // The rest of the script follows the literal here, which does no harm because decoding stops
    // at the closing quote.
    if (script[pos] == '"') return decode_js_double_quoted_string(script.substr(pos));

    std::size_t end = pos;
    while (end < script.size() && is_ident_char(script[end])) ++end;
    // Any other kind of argument, such as a template literal or a single-quoted string, starts
    // with no identifier character and ends here.
    if (end == pos) return std::nullopt;
    const std::string_view name = script.substr(pos, end - pos);
    const std::size_t close = skip_patch_white_space(script, end);
    // The name must be the whole argument: "(patch)" is followed, "(patch.trim())" is not.
    if (close >= script.size() || script[close] != ')') return std::nullopt;

    for (std::string_view keyword : {"const", "let", "var"}) {
        // Matches exactly one space between keyword and name. The search covers the whole script,
        // so the definition may stand before or after the call.
        const std::string needle = std::string(keyword) + " " + std::string(name);
        for (std::size_t at = script.find(needle); at != std::string_view::npos;
             at = script.find(needle, at + 1)) {
            const std::size_t after = at + needle.size();
            // These two tests keep "const patch" from matching inside "myconst patch" or "const
            // patch2".
            if (at > 0 && is_word_char(script[at - 1])) continue;
            if (after < script.size() && is_word_char(script[after])) continue;
            std::size_t p = skip_patch_white_space(script, after);
            // A whole-word definition without a value, such as "let patch;", ends the search for
            // all keywords. One whose value is no decodable literal only moves it on to the next
            // match.
            if (p >= script.size() || script[p] != '=') return std::nullopt;
            p = skip_patch_white_space(script, p + 1);
            // A literal opened here ends at the latest where the next definition's value
            // begins (its quote follows "=" or white space, so no escape hides it): the
            // decodes of all definitions together read the script once.
            if (auto text = decode_js_double_quoted_string(script.substr(p))) return text;
        }
    }
    return std::nullopt;
}

// Looks for the prefixes at the very start of a line and takes the rest of that line as the path,
// untrimmed. The return inside leaves only the lambda, so scanning goes on with the next line.
std::vector<std::string> apply_patch_section_order(std::string_view patch) {
    std::vector<std::string> paths;
    for_each_line(patch, [&](std::string_view line) {
        for (std::string_view prefix : {kUpdate, kAdd, kDelete}) {
            if (line.starts_with(prefix)) {
                paths.emplace_back(line.substr(prefix.size()));
                return;
            }
        }
    });
    return paths;
}

std::optional<std::string> build_apply_patch_section(std::string_view path, const Json& change) {
    const auto type = text_member(change, "type");
    if (!type) return std::nullopt;
    const auto move = non_empty_text(change, "move_path");
    std::string out;
    if (*type == "add") {
        // An added file that was also moved is listed under its destination, with no separate move
        // line.
        add_line(out, std::string(kAdd) + std::string(move ? *move : path));
        if (auto content = non_empty_text(change, "content")) add_content(out, *content, true);
    } else if (*type == "update") {
        add_line(out, std::string(kUpdate) + std::string(path));
        // A move to the same path is not written as a move.
        if (move && *move != path) add_line(out, "*** Move to: " + std::string(*move));
        if (auto diff = text_member(change, "unified_diff")) {
            // The diff's own hunk headers and signs are copied as they are; only the line endings
            // become plain line feeds.
            for_each_line(*diff, [&](std::string_view line) {
                out.push_back('\n');
                out.append(line);
            });
        }
    } else if (*type == "delete") {
        add_line(out, std::string(kDelete) + std::string(path));
        if (auto content = non_empty_text(change, "content")) add_content(out, *content, false);
    } else {
        // An unknown type gives no section instead of a guessed one.
        return std::nullopt;
    }
    return out;
}

PatchSections PatchSections::build(const Json& changes) {
    PatchSections out;
    if (!changes.is_object()) return out;
    out.cut = cut_object(changes);
    out.sections.reserve(changes.size());
    // An object's members iterate in byte order of their names.
    for (const auto& [name, change] : changes.items()) {
        // The marker's name is skipped only in an object that was cut, so a path of that very name
        // in a complete one keeps its section.
        if (out.cut && name == json::kCutMarker) continue;
        // A change that builds no text still gets its entry; the give step later passes over it.
        out.sections.push_back(Section{name, build_apply_patch_section(name, change)});
    }
    return out;
}

std::optional<std::string> augment_apply_patch_input(std::string_view patch, const Json& changes) {
    if (!changes.is_object() || changes.empty()) return std::nullopt;
    // The temporary sections live until this call returns, and the result owns its text.
    return augment_apply_patch_input(patch, PatchSections::build(changes));
}

std::optional<std::string> augment_apply_patch_input(std::string_view patch,
                                                     const PatchSections& changes) {
    const auto& sections = changes.sections;
    if (sections.empty()) return std::nullopt;
    // Each section is given once: where the patch first names its path, else after those
    // in byte order. A change that builds no section is never given.
    std::vector<char> given(sections.size(), 0);
    std::string out = "*** Begin Patch";
    bool any = false;
    const auto give = [&](std::size_t k) {
        // Makes repeated calls harmless: a path that the patch names twice is written at its first
        // place only.
        if (given[k] || !sections[k].text) return;
        given[k] = 1;
        any = true;
        out.push_back('\n');
        out += *sections[k].text;
    };
    for_each_line(patch, [&](std::string_view line) {
        for (std::string_view prefix : {kUpdate, kAdd, kDelete}) {
            if (!line.starts_with(prefix)) continue;
            const std::string_view path = line.substr(prefix.size());
            // Binary search relies on the sections' byte order, and string_view compares by bytes
            // as well. It finds the first path not less than the wanted one, so equality is tested
            // afterwards.
            const auto it = std::lower_bound(
                sections.begin(), sections.end(), path,
                [](const PatchSections::Section& s, std::string_view p) { return s.path < p; });
            if (it != sections.end() && it->path == path) {
                give(static_cast<std::size_t>(it - sections.begin()));
            }
            return;
        }
    });
    // Adds what the patch did not name. With changes a, b and c and a patch naming c, then a, the
    // order is c, a, b.
    for (std::size_t k = 0; k < sections.size(); ++k) give(k);
    // An envelope with no section in it is not returned.
    if (!any) return std::nullopt;
    out += "\n*** End Patch";
    if (changes.cut) {
        out += "\n\n";
        out += json::kCutMarker;
    }
    return out;
}

}  // namespace agents::codex
