/*
 * Turns directories of markdown files into slash-command entries. scan_skills_dir walks the sorted
 * output of list_dir, reads each skill file's frontmatter and appends one entry per new name,
 * while md_description supplies a description from the body when the frontmatter has none. Text
 * goes through read_utf8 first, so the parsers behind the file readers see only valid UTF-8 of
 * bounded size. The sole state carried from one scan to the next is the caller's `out` and `seen`,
 * so the order of scans decides which of two equal names is kept.
 */
#include "agents/skill_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "util/path_text.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace agents::skill_files {

namespace fs = std::filesystem;

namespace {

// Command and skill files are a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxMarkdownBytes = std::size_t{4} << 20;
// Counted in characters, not bytes, so a cut never splits a multi-byte character.
constexpr std::size_t kDescChars = 200;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Loops because a text may begin with more than one byte order mark; one left in place would hide
// the opening "---".
std::string_view skip_boms(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

// Splits at LF; a CR before the LF is dropped; a last line without LF counts.
class MarkdownLines {
  public:
    // Keeps only a view: the text must outlive the reader and the lines it hands out.
    explicit MarkdownLines(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line) {
        if (done_) return false;
        const std::size_t lf = rest_.find('\n');
        if (lf == std::string_view::npos) {
            line = rest_;
            done_ = true;
            // Text ending in LF gives no extra empty line: "a\n" yields "a" alone, while "a\n\nb"
            // yields "a", "" and "b".
            if (line.empty()) return false;
        } else {
            line = rest_.substr(0, lf);
            rest_.remove_prefix(lf + 1);
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        return true;
    }

  private:
    std::string_view rest_;
    bool done_ = false;
};

// Replaces each run of white space, Unicode kinds included, by one space. Runs at either end also
// leave a space, so callers trim where that matters.
std::string fold_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const util::Utf8Char ch = util::decode_utf8(text, pos);
        // A zero length would stall the loop, so at least one byte is consumed; bytes that do not
        // decode are copied unchanged.
        const std::size_t len = ch.len == 0 ? 1 : ch.len;
        if (ch.valid && util::is_white_space(ch.cp)) {
            if (!in_run) out.push_back(' ');
            in_run = true;
        } else {
            out.append(text.substr(pos, len));
            in_run = false;
        }
        pos += len;
    }
    return out;
}

// Quotes are dropped from each end independently, without pairing them; the last trim removes
// spaces that stood inside them. A value of two quotes becomes empty, which the callers here treat
// as not given.
std::string_view strip_quotes(std::string_view value) {
    while (!value.empty() && (value.front() == '\'' || value.front() == '"'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    return util::trim(value);
}

std::optional<std::string> read_utf8(const fs::path& file) {
    auto bytes = util::read_small_file(file, kMaxMarkdownBytes);
    if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::vector<DirEntry> list_dir(const fs::path& dir) {
    std::vector<DirEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // A failure midway ends the walk, and the entries gathered so far are still returned.
        if (ec) break;
        entries.push_back({it->path().filename().native(), it->path()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

// Absent for any failure, including a link whose target is gone, so callers need no errno.
std::optional<struct stat> stat_followed(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

Frontmatter parse_frontmatter(std::string_view text) {
    Frontmatter map;
    text = skip_boms(text);
    if (text.size() < 3 || !text.starts_with("---")) return map;
    const std::size_t first_lf = text.find('\n');
    if (first_lf == std::string_view::npos) return map;

    // Lines are gathered before parsing because a block value must look one line ahead. They are
    // views into `text`; only the map owns copies. If no closing "---" comes, all remaining lines
    // are taken.
    std::vector<std::string_view> lines;
    {
        MarkdownLines reader(text.substr(first_lf + 1));
        std::string_view line;
        while (reader.next(line)) {
            if (util::trim(line) == "---") break;
            lines.push_back(line);
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The first colon splits, so "a: b: c" gives key "a" and value "b: c".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = util::trim(line.substr(0, colon));
        if (key.empty() || key.starts_with('#')) continue;
        const std::string_view value = util::trim(line.substr(colon + 1));
        // Whatever follows the marker on the same line, such as the "-" of "|-", is ignored. Both
        // markers fold alike: ">" followed by "  one", an empty line and "  two" joins to "one
        // two", then folds to "one two".
        if (value.starts_with('|') || value.starts_with('>')) {
            std::string joined;
            bool first = true;
            while (i + 1 < lines.size()) {
                const std::string_view next = lines[i + 1];
                // An empty line stays in the block; the first unindented one ends it and is not
                // consumed, so the outer loop reads it as the next key.
                if (!next.empty() && next.front() != ' ' && next.front() != '\t') break;
                ++i;
                if (!first) joined.push_back(' ');
                joined.append(util::trim(next));
                first = false;
            }
            map.insert_or_assign(std::string(key), fold_white_space(joined));
            continue;
        }
        map.insert_or_assign(std::string(key), std::string(strip_quotes(value)));
    }
    return map;
}

Frontmatter read_frontmatter(const fs::path& file) {
    const auto text = read_utf8(file);
    return text ? parse_frontmatter(*text) : Frontmatter{};
}

std::optional<std::string> md_description(const fs::path& file) {
    const auto text = read_utf8(file);
    if (!text) return std::nullopt;
    const Frontmatter front = parse_frontmatter(*text);
    if (auto it = front.find("description"); it != front.end() && !it->second.empty()) {
        return cap_desc(it->second);
    }
    std::string_view body = skip_boms(*text);
    if (body.starts_with("---")) {
        const std::size_t first_lf = body.find('\n');
        if (first_lf == std::string_view::npos) {
            body = {};
        } else {
            std::string_view rest = body.substr(first_lf + 1);
            // Without a closing line the body is the whole text, opening line included.
            std::size_t offset = 0;
            // The bound includes rest.size() so that an empty rest, or the empty piece after a
            // final LF, is examined once before the npos test ends the loop.
            while (offset <= rest.size()) {
                const std::size_t lf = rest.find('\n', offset);
                const std::size_t end = lf == std::string_view::npos ? rest.size() : lf;
                std::string_view line = rest.substr(offset, end - offset);
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (util::trim(line) == "---") {
                    // A closing line with no LF after it leaves an empty body, hence no
                    // description.
                    body = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
                    break;
                }
                if (lf == std::string_view::npos) break;
                offset = lf + 1;
            }
        }
    }
    MarkdownLines reader(body);
    std::string_view line;
    while (reader.next(line)) {
        const std::string_view trimmed = util::trim(line);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        return cap_desc(trimmed);
    }
    return std::nullopt;
}

// Exactly 200 characters pass unchanged; 201 become the first 200 plus the ellipsis.
std::string cap_desc(std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    if (util::char_count(trimmed) <= kDescChars) return std::string(trimmed);
    std::string out(util::take_chars(trimmed, kDescChars));
    out += "…";
    return out;
}

std::string prettify_name(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // Running to i == size() flushes the last piece. Empty pieces are skipped, so "--a__b"
        // gives "A B".
        if (i < text.size() && text[i] != '-' && text[i] != '_' && text[i] != ' ') continue;
        const std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        if (piece.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        // The whole first character is decoded, so a multi-byte letter is upper-cased as one; an
        // invalid byte is copied as it is.
        const util::Utf8Char first = util::decode_utf8(piece, 0);
        const std::size_t len = first.len == 0 ? 1 : first.len;
        out +=
            first.valid ? util::to_upper(piece.substr(0, len)) : std::string(piece.substr(0, len));
        out.append(piece.substr(len));
    }
    return out;
}

std::optional<std::string> project_basename(std::string_view path) {
    const auto name = util::last_name(path);
    if (!name || name->empty()) return std::nullopt;
    return util::utf8_lossy(*name);
}

void scan_skills_dir(const fs::path& dir, std::string_view source,
                     const std::optional<std::string>& group,
                     const std::optional<std::string>& plugin,
                     std::vector<types::SlashCommand>& out, std::set<std::string>& seen) {
    for (const DirEntry& entry : list_dir(dir)) {
        // Following links lets a linked skill directory or file count like a real one.
        const auto st = stat_followed(entry.path);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        const fs::path skill_file = entry.path / "SKILL.md";
        const auto file_st = stat_followed(skill_file);
        if (!file_st || !S_ISREG(file_st->st_mode)) continue;

        const Frontmatter front = read_frontmatter(skill_file);
        std::string skill_name;
        if (auto it = front.find("name"); it != front.end() && !it->second.empty()) {
            skill_name = it->second;
        } else {
            skill_name = util::utf8_lossy(entry.name);
        }
        if (skill_name.empty()) continue;
        std::string name = plugin ? *plugin + ":" + skill_name : skill_name;
        // The prefixed name is what must be unique, so a plugin's skill does not clash with an
        // unprefixed one of the same name. The label below uses the bare name.
        if (!seen.insert(name).second) continue;

        std::string description;
        if (auto it = front.find("description"); it != front.end() && !it->second.empty()) {
            description = cap_desc(it->second);
        } else {
            description = md_description(skill_file).value_or("");
        }
        types::SlashCommand skill;
        skill.name = std::move(name);
        skill.label = prettify_name(skill_name);
        skill.description = std::move(description);
        skill.kind = "skill";
        skill.source = std::string(source);
        skill.group = group;
        out.push_back(std::move(skill));
    }
}

}  // namespace agents::skill_files
