/*
 * Reads the head of a skill's "SKILL.md" into a name, a description, a tool list and leftover
 * fields, and writes the result as JSON. read_frontmatter fetches the bytes and hands them to
 * parse_frontmatter, which first cuts out the lines between the two "---" marks and then walks
 * them with one index. Each key line gives both a scalar and a list, and the key decides which of
 * the two is kept. Values that run over several lines go through take_indented, which tells the
 * walk where to go on.
 */
#include "tools/frontmatter.hpp"

#include "tools/scope.hpp"
#include "types/json_fields.hpp"
#include "util/text.hpp"

namespace tools::skills {

namespace {

// One line without its line feed and a carriage return before it.
std::string_view cut_line(std::string_view text, std::size_t& pos) {
    // `pos` moves past the line feed, or to the end of the text on the last line, so a caller can
    // loop while pos < text.size().
    std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
        line = text.substr(pos);
        pos = text.size();
        return line;
    }
    line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string unquote(std::string_view text) {
    const std::string_view t = util::trim(text);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        const std::string_view in = t.substr(1, t.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\\' && i + 1 < in.size()) {
                const char next = in[i + 1];
                if (next == '"' || next == '\\') {
                    out += next;
                } else {
                    out += '\\';
                    out += next;
                }
                ++i;
                continue;
            }
            out += in[i];
        }
        return out;
    }
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
        const std::string_view in = t.substr(1, t.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < in.size(); ++i) {
            out += in[i];
            if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
        }
        return out;
    }
    return std::string(t);
}

// Returns the lines without their indentation and the index of the first line not consumed. Blank
// lines inside the block stay as empty strings; those at its end are dropped but still count as
// consumed.
std::pair<std::vector<std::string>, std::size_t> take_indented(
    const std::vector<std::string_view>& lines, std::size_t start) {
    std::vector<std::string> out;
    std::size_t i = start;
    for (; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (util::is_blank(line)) {
            out.emplace_back();
        } else if (line.starts_with(' ') || line.starts_with('\t')) {
            out.emplace_back(util::trim_start(line));
        } else {
            break;
        }
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return {std::move(out), i};
}

// The first line must be "---" once trimmed, so a text that starts with a blank line has no
// frontmatter. Without a closing "---" the block runs to the end of the text.
std::optional<SkillFrontmatter> parse_frontmatter(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t pos = 0;
    if (util::trim(cut_line(text, pos)) != "---") return std::nullopt;
    std::vector<std::string_view> lines;
    while (pos < text.size()) {
        const std::string_view line = cut_line(text, pos);
        if (util::trim(line) == "---") break;
        lines.push_back(line);
    }

    SkillFrontmatter fm;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view line = lines[i++];
        const std::string_view trimmed = util::trim(line);
        // Indented lines that no key above has taken are skipped, so nested members never pass for
        // top-level keys.
        if (trimmed.empty() || trimmed.starts_with('#') || line.starts_with(' ') ||
            line.starts_with('\t'))
            continue;
        const std::size_t colon = trimmed.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key(util::trim(trimmed.substr(0, colon)));
        const std::string_view raw = util::trim(trimmed.substr(colon + 1));

        std::string scalar;
        std::vector<std::string> list;
        // For the lines "a" and "b", ">" gives "a b" and "|" keeps the line feed between them.
        if (raw == "|" || raw == ">" || raw == "|-" || raw == ">-") {
            auto [taken, next] = take_indented(lines, i);
            i = next;
            scalar = std::string(util::trim(join(taken, raw.starts_with('>') ? " " : "\n")));
        } else if (!raw.empty()) {
            // The scalar keeps its brackets; only the list view drops them. "[Read, Grep]" and
            // "Read, Grep" both give the items Read and Grep, and empty pieces are left out.
            scalar = unquote(raw);
            std::string_view inner = scalar;
            while (inner.starts_with('[')) inner.remove_prefix(1);
            while (inner.ends_with(']')) inner.remove_suffix(1);
            std::size_t start = 0;
            while (true) {
                const std::size_t comma = inner.find(',', start);
                const std::string_view piece =
                    inner.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                        : comma - start);
                std::string item = unquote(piece);
                if (!item.empty()) list.push_back(std::move(item));
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        } else {
            // With nothing after the colon, the indented "- " lines below are the items, and the
            // scalar is the same items joined, such as "a, b".
            auto [taken, next] = take_indented(lines, i);
            i = next;
            for (const std::string& t : taken) {
                const std::string_view tt = util::trim(t);
                if (tt.starts_with("- ")) list.push_back(unquote(util::trim(tt.substr(2))));
            }
            scalar = join(list, ", ");
        }

        // A repeated name, description or tool key replaces the earlier value, while a repeated
        // unknown key is added to `extra` again.
        if (key == "name") {
            fm.name = std::move(scalar);
        } else if (key == "description") {
            fm.description = std::move(scalar);
        } else if (key == "allowed-tools" || key == "allowed_tools") {
            fm.allowed_tools = std::move(list);
        } else {
            fm.extra.push_back({key, std::move(scalar)});
        }
    }
    return fm;
}

std::optional<SkillFrontmatter> read_frontmatter(const std::filesystem::path& body) {
    // A failed read, an absent text and bytes that are not UTF-8 all end the same way, as no
    // frontmatter.
    auto bytes = scope::read(body / "SKILL.md", frontmatter_limit);
    if (!bytes || !*bytes || !util::is_valid_utf8(**bytes)) return std::nullopt;
    return parse_frontmatter(**bytes);
}

void write_json(util::json::Writer& w, const SkillFrontmatter& f) {
    using namespace types::fields;
    w.begin_object();
    or_null(w, "name", f.name);
    or_null(w, "description", f.description);
    list(w, "allowedTools", f.allowed_tools);
    // An array of pairs keeps the order of the fields and any repeated keys, which an object would
    // not.
    w.key("extra");
    w.begin_array();
    for (const FrontmatterField& e : f.extra) {
        w.begin_object();
        member(w, "key", e.key);
        member(w, "value", e.value);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

void write_json(util::json::Writer& w, const std::optional<SkillFrontmatter>& f) {
    if (f)
        write_json(w, *f);
    else
        w.null();
}

}  // namespace tools::skills
