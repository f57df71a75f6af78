#include "transcript/path_refs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"

namespace transcript {

namespace {

using util::ascii_lower;
using util::ByteSpan;
using util::decode_utf8;
using util::expand_home;
using util::is_image_file;
using util::is_white_space;
using util::strip_edge_references;
using util::trim;
using util::trim_end;
using util::utf8_lossy;
using util::Utf8Char;
using util::regex::Captures;
using util::regex::Flags;
using util::regex::Regex;
using util::regex::Span;

// The roots a path may start with: "~/", "/x", "C:\", "\\?\C:\",
// "\\?\UNC\x" and "\\x". None is longer than 8 bytes.
#define FWK_ROOTS \
    R"( (?: ~[/\\] | /[^/\\\r\n] | [a-zA-Z]:[/\\] | \\\\ \? [/\\] [a-zA-Z]: [/\\] | \\\\ \? [/\\] UNC [/\\] [^/\\\r\n] | \\\\ [^/\\\r\n] ) )"
constexpr std::size_t kMaxRootLen = 8;

#define FWK_DELIM R"( (?: ^ | \s | [^\x00-\x7F] | [^\w.@/:=-] ) )"
#define FWK_FINAL R"( [^/\\\r\n]+ \. [a-zA-Z0-9]+ (?: :\d+(?::\d+)? )? )"
// A bare path in running text holds no white space: the words after a path are
// not its name. The same roots, components and final name without it.
#define FWK_ROOTS_TIGHT \
    R"( (?: ~[/\\] | /[^/\\\s] | [a-zA-Z]:[/\\] | \\\\ \? [/\\] [a-zA-Z]: [/\\] | \\\\ \? [/\\] UNC [/\\] [^/\\\s] | \\\\ [^/\\\s] ) )"
#define FWK_FINAL_TIGHT R"( [^/\\\s]+ \. [a-zA-Z0-9]+ (?: :\d+(?::\d+)? )? )"
#define FWK_CLIP_NAME \
    R"( (?: pi-)? clipboard- [^/\\\r\n]*? \. (?:png|jpe?g|gif|webp|bmp|tiff|ico) )"

// Texts here are arbitrary user prompts: every class is ASCII-only and case
// folding touches ASCII letters only, so the patterns run in byte mode.
const Flags kVerbose{.utf = false, .ucp = false, .caseless = false, .extended = true};
const Flags kVerboseCaseless{.utf = false, .ucp = false, .caseless = true, .extended = true};

struct Patterns {
    Regex at_bracket = Regex::must(R"(@\[([^\]]+)\])");
    Regex at_quote = Regex::must(R"re(@"([^"]+)")re");
    // A bare path after a delimiter, with its components and a final name
    // with an extension (and an optional :line[:column]).
    Regex bare = Regex::must(
        FWK_DELIM "(" FWK_ROOTS_TIGHT R"( (?: [^/\\\s]+ [/\\] )* )" FWK_FINAL_TIGHT ")", kVerbose);
    // The same with no directory component between root and final name.
    Regex bare_direct = Regex::must(FWK_DELIM "(" FWK_ROOTS_TIGHT FWK_FINAL_TIGHT ")", kVerbose);
    Regex root_tight = Regex::must(FWK_ROOTS_TIGHT, kVerbose);
    // A whole quoted path, which may hold white space.
    Regex quoted = Regex::must(FWK_ROOTS R"( (?: [^/\\\r\n]+ [/\\] )* )" FWK_FINAL, kVerbose);
    Regex clipboard =
        Regex::must(FWK_ROOTS R"( (?: [^/\\\r\n]+ [/\\] )*? )" FWK_CLIP_NAME, kVerboseCaseless);
    Regex clipboard_direct = Regex::must(FWK_ROOTS FWK_CLIP_NAME, kVerboseCaseless);
    Regex root = Regex::must(FWK_ROOTS, kVerbose);
    Regex root_caseless = Regex::must(FWK_ROOTS, kVerboseCaseless);
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// A lifted reference before it becomes a Block: blocks are large records,
// and a prompt can name tens of thousands of paths, so the passes collect
// these and the blocks are built once at the end.
struct Lifted {
    bool image = false;
    std::string value;  // filePath or imageSrc
    bool is_dir = false;
    bool unavailable = false;
};
using LiftedList = std::vector<Lifted>;

types::Block to_block(Lifted&& l) {
    types::Block b;
    if (l.image) {
        b.kind = "image";
        b.image_src = std::move(l.value);
        if (l.unavailable) b.image_unavailable = true;
    } else {
        b.kind = "file";
        b.file_path = std::move(l.value);
        if (l.is_dir) b.is_dir = true;
    }
    return b;
}

void lift_reference(std::string_view reference, LiftedList& out, PathProbe& probe);
std::optional<std::string> line_as_path(std::string_view raw, PathProbe& probe);

bool is_sep(char c) {
    return c == '/' || c == '\\';
}
bool is_path_break(char c) {
    return c == '/' || c == '\\' || c == '\r' || c == '\n';
}
// The same for the bare paths, whose names end at white space too.
bool is_tight_path_break(char c) {
    return c == '/' || c == '\\' || (c >= 0x09 && c <= 0x0d) || c == ' ';
}
bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alnum(char c) {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9');
}

// A character that may stand before a bare path: white space, non-ASCII,
// or anything but a word character and . @ / : = -.
bool is_path_delimiter(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return true;
    if ((c >= 0x09 && c <= 0x0d) || c == ' ') return true;
    return !(is_ascii_alnum(ch) || ch == '_' || ch == '.' || ch == '@' || ch == '/' || ch == ':' ||
             ch == '=' || ch == '-');
}

bool could_start_root(std::string_view t, std::size_t g) {
    char c = t[g];
    if (c == '~' || c == '/' || c == '\\') return true;
    return is_ascii_alpha(c) && g + 1 < t.size() && t[g + 1] == ':';
}

// The last component start reached by walking "name/" components from q: the
// path patterns can end their final name no later than the component that
// starts there.
std::size_t component_walk_end(std::string_view t, std::size_t q, bool tight) {
    const auto breaks = tight ? is_tight_path_break : is_path_break;
    std::size_t p = q;
    while (p < t.size() && !breaks(t[p])) {
        std::size_t s = p;
        while (s < t.size() && !breaks(t[s])) ++s;
        if (s < t.size() && is_sep(t[s])) {
            p = s + 1;
            continue;
        }
        break;
    }
    return p;
}

// Iterates the non-overlapping matches of a path pattern whose matches are a
// root, "name/" components and a final name, from left to right, exactly as
// a plain search would, but in linear time: when a full attempt from some
// root fails, no final name can start at any component boundary it walked
// past, so a later root inside that stretch needs only the attempt without
// components. A plain search would walk the same stretch again from every
// root and take quadratic time on a long line of path-like text.
//
// `delimited`: the match starts one character before its root (or at the
// start of the text), and its names end at white space, as the bare-path
// pattern does.
void for_each_path_match(std::string_view t, const Regex& full, const Regex& direct,
                         const Regex& root, bool delimited,
                         const std::function<void(const Captures&)>& f) {
    std::size_t offset = 0;
    std::size_t known_from = 1, known_to = 0;  // empty stretch
    std::size_t last_start = std::string_view::npos;
    for (std::size_t g = 0; g < t.size(); ++g) {
        if (!could_start_root(t, g) && !(delimited && g == 0)) continue;
        std::size_t m = delimited ? (g == 0 ? 0 : g - 1) : g;
        if (m < offset || m == last_start) continue;
        last_start = m;
        const bool inside = g >= known_from && g + kMaxRootLen <= known_to;
        std::optional<Captures> hit = inside ? direct.match_at(t, m) : full.match_at(t, m);
        if (hit) {
            f(*hit);
            std::size_t e = hit->whole().end;
            offset = e > m ? e : m + 1;
            if (offset > g) g = offset - 1;
            continue;
        }
        // Only a full attempt that got past its delimiter and root walked the
        // components; anything else teaches nothing about the stretch.
        if (!inside && (!delimited || (m + 1 == g && is_path_delimiter(t[m])))) {
            if (auto r = root.match_at(t, g)) {
                known_from = r->whole().end;
                known_to = component_walk_end(t, known_from, delimited);
            }
        }
    }
}

void for_each_bare(std::string_view t, const std::function<void(const Captures&)>& f) {
    const Patterns& p = patterns();
    for_each_path_match(t, p.bare, p.bare_direct, p.root_tight, true, f);
}

void for_each_clipboard(std::string_view t, const std::function<void(const Captures&)>& f) {
    // No match without the literal name prefix: skip the scan entirely.
    std::string lowered = ascii_lower(t);
    if (lowered.find("clipboard-") == std::string::npos) return;
    const Patterns& p = patterns();
    for_each_path_match(t, p.clipboard, p.clipboard_direct, p.root_caseless, false, f);
}

// One Markdown link "[label](target)": its whole span and its target.
struct MarkdownLink {
    Span whole;
    Span target;
};

// Non-overlapping Markdown links, left to right, as the pattern
// \[([^\]]+)\]\(([^)]+)\) finds them, in linear time. From a "[" the label
// can only end at the next "]" and the target only at the next ")", so an
// attempt is decided by those two positions. An attempt that fails fails the
// same way from every "[" up to that "]"; and the next ")" is remembered, so
// a long text of "[a](" with no ")" is not scanned to its end again from
// every "[".
void for_each_markdown(std::string_view t, const std::function<void(const MarkdownLink&)>& f) {
    // The first ")" at or after the last position asked for; positions are
    // asked for in increasing order.
    std::size_t paren_at = t.find(')');
    auto next_paren = [&](std::size_t from) {
        if (paren_at != std::string_view::npos && paren_at < from) paren_at = t.find(')', from);
        return paren_at;
    };
    std::size_t pos = 0;
    while (pos < t.size()) {
        const std::size_t open = t.find('[', pos);
        if (open == std::string_view::npos) return;
        const std::size_t close = t.find(']', open + 1);
        if (close == std::string_view::npos) return;
        if (close > open + 1 && close + 1 < t.size() && t[close + 1] == '(') {
            const std::size_t paren = next_paren(close + 2);
            if (paren == std::string_view::npos) return;  // no link can end anywhere after here
            if (paren > close + 2) {
                f(MarkdownLink{Span{open, paren + 1}, Span{close + 2, paren}});
                pos = paren + 1;
                continue;
            }
        }
        pos = close + 1;
    }
}

std::string_view trim_str(std::string_view s) {
    return trim(s);
}

// --- Text shown as written -----------------------------------------------------------------
//
// Fenced code blocks and tagged text (a command's arguments, an injected file) are shown as
// written: no reference is lifted from them. They are found once per pass, in linear time,
// as sorted byte spans that do not overlap.

bool is_tag_name_char(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == ':' || c == '.';
}

// The fenced code blocks: from a line opening with three or more backticks or tildes (after
// at most three spaces) to the line closing it with at least as many, or to the end.
void add_fences(std::string_view t, std::vector<Span>& out) {
    if (t.find("```") == std::string_view::npos && t.find("~~~") == std::string_view::npos) return;
    std::size_t pos = 0;
    std::optional<std::pair<std::size_t, std::pair<char, std::size_t>>> open;  // at, fence
    while (pos < t.size()) {
        std::size_t nl = t.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? t.size() : nl;
        std::size_t i = pos;
        while (i < end && i - pos < 3 && t[i] == ' ') ++i;
        if (i < end && (t[i] == '`' || t[i] == '~')) {
            const char c = t[i];
            std::size_t run = 0;
            while (i + run < end && t[i + run] == c) ++run;
            if (!open && run >= 3) {
                open.emplace(pos, std::pair{c, run});
            } else if (open && c == open->second.first && run >= open->second.second) {
                out.push_back(Span{open->first, end});
                open.reset();
            }
        }
        pos = end + 1;
    }
    if (open) out.push_back(Span{open->first, t.size()});
}

// The tags: an element from its opening tag to its closing one; a tag without its pair, only
// itself.
void add_tags(std::string_view t, std::vector<Span>& out) {
    struct Open {
        std::size_t begin;
        std::size_t end;
        std::string_view name;
    };
    std::vector<Open> stack;
    // Unpaired opening tags deeper than this are taken as tags alone.
    constexpr std::size_t kSearchDepth = 64;
    std::size_t pos = t.find('<');
    while (pos != std::string_view::npos && pos < t.size()) {
        std::size_t i = pos + 1;
        const bool closing = i < t.size() && t[i] == '/';
        if (closing) ++i;
        const std::size_t name_begin = i;
        if (i < t.size() && is_ascii_alpha(t[i])) {
            while (i < t.size() && is_tag_name_char(t[i])) ++i;
        }
        const std::string_view name = t.substr(name_begin, i - name_begin);
        std::size_t close = std::string_view::npos;
        if (!name.empty() && i < t.size()) {
            if (t[i] == '>') {
                close = i;
            } else if (t[i] == '/' || t[i] == ' ' || t[i] == '\t') {
                // Attributes: up to the next ">" on the line, no other tag opening on the way.
                const std::size_t stop = t.find_first_of("<>\n", i);
                if (stop != std::string_view::npos && t[stop] == '>') close = stop;
            }
        }
        if (close == std::string_view::npos) {
            pos = t.find('<', pos + 1);
            continue;
        }
        const Span tag{pos, close + 1};
        if (closing) {
            std::size_t found = stack.size();
            for (std::size_t k = stack.size(); k > 0 && stack.size() - k < kSearchDepth; --k) {
                if (stack[k - 1].name == name) {
                    found = k - 1;
                    break;
                }
            }
            if (found < stack.size()) {
                for (std::size_t k = found + 1; k < stack.size(); ++k) {
                    out.push_back(Span{stack[k].begin, stack[k].end});
                }
                out.push_back(Span{stack[found].begin, tag.end});
                stack.resize(found);
            } else {
                out.push_back(tag);
            }
        } else if (t[close - 1] == '/') {
            out.push_back(tag);
        } else {
            stack.push_back(Open{tag.begin, tag.end, name});
        }
        pos = t.find('<', close + 1);
    }
    for (const Open& o : stack) out.push_back(Span{o.begin, o.end});
}

// The spans of `t` shown as written, sorted and merged.
class Verbatim {
  public:
    explicit Verbatim(std::string_view t) {
        add_fences(t, spans_);
        if (t.find('<') != std::string_view::npos) add_tags(t, spans_);
        if (spans_.empty()) return;
        std::sort(spans_.begin(), spans_.end(),
                  [](const Span& a, const Span& b) { return a.begin < b.begin; });
        std::vector<Span> merged;
        for (const Span& s : spans_) {
            if (!merged.empty() && s.begin <= merged.back().end) {
                merged.back().end = std::max(merged.back().end, s.end);
            } else {
                merged.push_back(s);
            }
        }
        spans_ = std::move(merged);
    }
    // Whether [begin, end) touches a span shown as written.
    bool covers(std::size_t begin, std::size_t end) const {
        if (spans_.empty()) return false;
        auto it = std::upper_bound(spans_.begin(), spans_.end(), begin,
                                   [](std::size_t b, const Span& s) { return b < s.begin; });
        if (it != spans_.begin() && std::prev(it)->end > begin) return true;
        return it != spans_.end() && it->begin < std::max(end, begin + 1);
    }

  private:
    std::vector<Span> spans_;
};

bool contains_any_char(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

// Lifts @[...] or @"..." references; those at the edges leave the text.
void lift_at_refs(std::string& t, const Regex& re, LiftedList& blocks, PathProbe& probe) {
    const std::string_view text = t;
    if (text.find('@') == std::string_view::npos) return;
    const Verbatim verbatim(text);
    std::vector<ByteSpan> spans;
    re.for_each(text, [&](const Captures& m) {
        if (verbatim.covers(m.whole().begin, m.whole().end)) return true;
        if (!probe.take_reference()) return false;
        lift_reference(trim_str(m.str(text, 1)), blocks, probe);
        spans.emplace_back(m.whole().begin, m.whole().end);
        return true;
    });
    if (!spans.empty()) t = strip_edge_references(text, spans);
}

bool markdown_target_is_path(std::string_view target) {
    if (target.starts_with("/") || target.starts_with("~") || target.starts_with("./") ||
        target.starts_with("../") || target.find('/') != std::string_view::npos ||
        (target.size() >= 2 && target[1] == ':'))
        return true;
    std::size_t dot = target.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = target.substr(dot + 1);
    return !ext.empty() && ext.size() <= 8 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
}

void lift_markdown(std::string& t, LiftedList& blocks, PathProbe& probe) {
    const std::string_view text = t;
    if (text.find("](") == std::string_view::npos) return;
    const Verbatim verbatim(text);
    std::string out;
    std::size_t cursor = 0;
    bool any = false;
    for_each_markdown(text, [&](const MarkdownLink& link) {
        if (verbatim.covers(link.whole.begin, link.whole.end)) return;
        std::string_view target = trim_str(text.substr(link.target.begin, link.target.size()));
        if (target.find("://") != std::string_view::npos || !markdown_target_is_path(target))
            return;
        if (!probe.take_reference()) return;
        any = true;
        out.append(text.substr(cursor, link.whole.begin - cursor));
        cursor = link.whole.end;
        std::string_view path = target;
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
        Lifted l;
        l.value = std::string(path);
        l.is_dir = target.ends_with("/") || target.ends_with("\\") ||
                   probe.test(target) == PathProbe::Entry::directory;
        blocks.push_back(std::move(l));
    });
    if (!any) return;
    out.append(text.substr(cursor));
    t = std::move(out);
}

// Tracks, for positions visited in increasing order, where the current word
// (after the last White_Space character) and the current line begin, and the
// last "@" seen: each byte is looked at once however many paths a long line
// holds.
class WordTracker {
  public:
    explicit WordTracker(std::string_view t) : t_(t) {}

    void advance_to(std::size_t g) {
        while (pos_ < g) {
            unsigned char c = static_cast<unsigned char>(t_[pos_]);
            if (c < 0x80) {
                if (c == '\n') line_start_ = pos_ + 1;
                if (c == '@') last_at_ = pos_;
                if ((c >= 0x09 && c <= 0x0d) || c == ' ') word_start_ = pos_ + 1;
                ++pos_;
                continue;
            }
            Utf8Char ch = decode_utf8(t_, pos_);
            if (ch.valid && is_white_space(ch.cp)) word_start_ = pos_ + ch.len;
            pos_ += ch.len;
        }
    }
    bool word_has_at() const {
        return last_at_ != std::string_view::npos && last_at_ >= word_start_;
    }
    std::size_t line_start() const { return line_start_; }

  private:
    std::string_view t_;
    std::size_t pos_ = 0;
    std::size_t word_start_ = 0;
    std::size_t line_start_ = 0;
    std::size_t last_at_ = std::string_view::npos;
};

void lift_clipboard_span(std::string_view whole, std::size_t begin, std::size_t end,
                         std::string& out, std::size_t& cursor, LiftedList& blocks,
                         PathProbe& probe) {
    if (!probe.take_reference()) return;
    out.append(whole.substr(cursor, begin - cursor));
    std::string_view path = whole.substr(begin, end - begin);
    if (is_clipboard_image_reference(path)) out.append(kClipboardImageTag);
    lift_reference(path, blocks, probe);
    cursor = end;
}

// The paths that stand whole between two quotes of one kind on one line and hold white
// space (those without it are bare paths), left to right. Each quote is looked at as an
// opening one at most once, and a closing one is searched only up to the next quote.
std::vector<Span> quoted_paths(std::string_view t, const Verbatim& verbatim) {
    std::vector<Span> out;
    const Regex& re = patterns().quoted;
    std::size_t pos = t.find_first_of("\"'");
    while (pos != std::string_view::npos && pos + 1 < t.size()) {
        const char q = t[pos];
        const std::size_t begin = pos + 1;
        const std::size_t close = t.find_first_of(q == '"' ? "\"\n" : "'\n", begin);
        if (close == std::string_view::npos) break;
        std::size_t next = close;
        if (t[close] == q && could_start_root(t, begin) &&
            (pos == 0 || is_path_delimiter(t[pos - 1]))) {
            const std::string_view inner = t.substr(begin, close - begin);
            const bool spaced = std::any_of(inner.begin(), inner.end(), [](char c) {
                return (c >= 0x09 && c <= 0x0d) || c == ' ';
            });
            if (spaced && !verbatim.covers(begin, close)) {
                if (auto m = re.match_at(t, begin, close); m && m->whole().end == close) {
                    out.push_back(Span{begin, close});
                    next = close + 1;
                }
            }
        }
        if (next == close && t[close] == '\n') next = close + 1;
        pos = t.find_first_of("\"'", next);
    }
    return out;
}

// The text without its lifted paths; nothing when none was lifted.
std::optional<std::string> lift_bare(std::string_view text, bool lift_bare_paths,
                                     LiftedList& blocks, PathProbe& probe) {
    std::string out;
    std::size_t cursor = 0;
    const Verbatim verbatim(text);
    if (!lift_bare_paths) {
        for_each_clipboard(text, [&](const Captures& m) {
            if (verbatim.covers(m.whole().begin, m.whole().end)) return;
            lift_clipboard_span(text, m.whole().begin, m.whole().end, out, cursor, blocks, probe);
        });
        if (cursor == 0) return std::nullopt;
        out.append(text.substr(cursor));
        return out;
    }
    WordTracker words(text);
    const std::vector<Span> quoted = quoted_paths(text, verbatim);
    std::size_t next_quoted = 0;
    // Lifts the quoted paths that start before `pos`, in text order with the bare ones.
    const auto lift_quoted_before = [&](std::size_t pos) {
        for (; next_quoted < quoted.size() && quoted[next_quoted].begin < pos; ++next_quoted) {
            const Span q = quoted[next_quoted];
            if (q.begin < cursor || !probe.take_reference()) continue;
            out.append(text.substr(cursor, q.begin - cursor));
            const std::string_view path = text.substr(q.begin, q.size());
            if (is_clipboard_image_reference(path)) out.append(kClipboardImageTag);
            lift_reference(path, blocks, probe);
            cursor = q.end;
        }
    };
    for_each_bare(text, [&](const Captures& m) {
        if (!probe.references_left()) return;
        Span g1 = *m.group(1);
        lift_quoted_before(g1.begin + 1);
        if (g1.begin < cursor || verbatim.covers(g1.begin, g1.end)) return;
        std::string_view group = text.substr(g1.begin, g1.size());
        std::string_view candidate = trim_str(group);
        std::size_t cand_begin =
            g1.begin + static_cast<std::size_t>(candidate.data() - group.data());
        words.advance_to(g1.begin);
        if (words.word_has_at()) return;
        std::string_view before =
            trim_end(text.substr(words.line_start(), g1.begin - words.line_start()));
        if (before.ends_with("-->")) return;
        std::vector<Span> clips;
        for_each_clipboard(candidate, [&](const Captures& c) { clips.push_back(c.whole()); });
        if (clips.size() <= 1) {
            if (!probe.take_reference()) return;
            out.append(text.substr(cursor, g1.begin - cursor));
            if (is_clipboard_image_reference(candidate)) out.append(kClipboardImageTag);
            lift_reference(candidate, blocks, probe);
            cursor = m.whole().end;
            return;
        }
        for (const Span& c : clips) {
            lift_clipboard_span(text, cand_begin + c.begin, cand_begin + c.end, out, cursor, blocks,
                                probe);
        }
    });
    lift_quoted_before(text.size());
    if (cursor == 0) return std::nullopt;
    out.append(text.substr(cursor));
    return out;
}

// The kept lines joined with line feeds, or nothing when every line is kept
// as it stands (no line lifted, no carriage return dropped).
std::optional<std::string> lift_path_lines(std::string_view text, LiftedList& blocks,
                                           PathProbe& probe) {
    // The kept lines go straight into one buffer, started only at the first
    // line that changes: a pasted log can hold millions of lines.
    std::string joined;
    bool building = false;
    bool first = true;
    auto start_building = [&](std::size_t line_begin) {
        building = true;
        joined.reserve(text.size());
        if (line_begin > 0) {
            joined.append(text.substr(0, line_begin - 1));
            first = false;
        }
    };
    auto keep = [&](std::string_view line) {
        if (!building) return;
        if (!first) joined.push_back('\n');
        first = false;
        joined.append(line);
    };
    const Verbatim verbatim(text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t line_begin = pos;
        std::size_t nl = text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
                if (!building) start_building(line_begin);
            }
            pos = nl + 1;
        }
        if (probe.references_left() && !verbatim.covers(line_begin, line_begin + line.size())) {
            if (auto path = line_as_path(line, probe)) {
                if (!building) start_building(line_begin);
                probe.take_reference();
                lift_reference(*path, blocks, probe);
                if (is_clipboard_image_reference(*path)) keep(kClipboardImageTag);
                continue;
            }
        }
        keep(line);
    }
    if (!building) return std::nullopt;
    return joined;
}

// Trims in place: a long text is not copied again.
void trim_in_place(std::string& t) {
    const std::string_view kept = trim(t);
    if (kept.size() == t.size()) return;
    const std::size_t begin = static_cast<std::size_t>(kept.data() - t.data());
    const std::size_t size = kept.size();
    t.erase(begin + size);
    t.erase(0, begin);
}

}  // namespace

namespace {

std::string lift_all(std::string_view text, bool lift_bare_paths, LiftedList& blocks,
                     PathProbe& probe) {
    const Patterns& p = patterns();
    std::string t(text);
    lift_at_refs(t, p.at_bracket, blocks, probe);
    lift_at_refs(t, p.at_quote, blocks, probe);
    lift_markdown(t, blocks, probe);
    if (t.find("Error output from Xcode build:") != std::string::npos ||
        t.find("Xcode's output:") != std::string::npos ||
        t.find("** BUILD FAILED **") != std::string::npos) {
        trim_in_place(t);
        return t;
    }
    if (auto rest = lift_bare(t, lift_bare_paths, blocks, probe)) t = std::move(*rest);
    if (lift_bare_paths) {
        if (auto rest = lift_path_lines(t, blocks, probe)) t = std::move(*rest);
    }
    trim_in_place(t);
    return t;
}

// The file-system test of one reference, as lift_path_block describes it.
void lift_reference(std::string_view reference, LiftedList& out, PathProbe& probe) {
    if (contains_any_char(reference, "{}$|^*")) return;
    const std::filesystem::path expanded = expand_home(reference);
    const std::optional<std::string> resolved = probe.resolve(expanded.native());
    const PathProbe::Entry entry = resolved ? probe.test(*resolved) : PathProbe::Entry::missing;
    const bool missing = entry == PathProbe::Entry::missing;
    const bool dir = entry == PathProbe::Entry::directory;
    const bool image = is_image_file(expanded.native());
    Lifted l;
    if (is_clipboard_image_reference(reference) && image) {
        l.image = true;
        l.value = std::string(reference);
        l.unavailable = missing || dir;
    } else if (missing || dir || !image) {
        l.value = std::string(reference);
        l.is_dir = dir;
    } else {
        l.image = true;
        l.value = utf8_lossy(*resolved);
    }
    out.push_back(std::move(l));
}

std::string lift_with(std::string_view text, bool lift_bare_paths,
                      std::vector<types::Block>& blocks, PathProbe& probe) {
    LiftedList lifted;
    std::string rest = lift_all(text, lift_bare_paths, lifted, probe);
    blocks.reserve(blocks.size() + lifted.size());
    for (Lifted& l : lifted) blocks.push_back(to_block(std::move(l)));
    return rest;
}

}  // namespace

PathProbe::PathProbe(std::optional<std::string_view> base_dir, bool touch_fs)
    : touch_fs_(touch_fs) {
    // A relative base would again depend on where this program was started.
    if (base_dir && base_dir->starts_with('/') && base_dir->find('\0') == std::string_view::npos)
        base_ = std::string(*base_dir);
}

std::optional<std::string> PathProbe::resolve(std::string_view name) const {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.starts_with('/')) return std::string(name);
    if (!base_) return std::nullopt;
    std::string joined = *base_;
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(name);
    return joined;
}

PathProbe::Entry PathProbe::test(std::string_view name) {
    if (!touch_fs_ || name.empty() || name.find('\0') != std::string_view::npos)
        return Entry::missing;
    if (!name.starts_with('/') && !base_) return Entry::missing;
    // Keyed by the name as given (the base is fixed): a short name needs no
    // allocation to be looked up again.
    std::string key(name);
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    if (seen_.size() >= kMaxTests) return Entry::missing;
    const std::optional<std::string> path = resolve(name);
    struct stat st;
    Entry e = Entry::missing;
    if (path && ::stat(path->c_str(), &st) == 0)
        e = S_ISDIR(st.st_mode) ? Entry::directory : Entry::other;
    seen_.emplace(std::move(key), e);
    return e;
}

bool PathProbe::take_reference() {
    if (references_ >= kMaxReferences) return false;
    ++references_;
    return true;
}

std::pair<std::vector<types::Block>, std::string> lift_paths_from_text_with_options(
    std::string_view text, bool lift_bare_paths, std::optional<std::string_view> base_dir) {
    std::vector<types::Block> blocks;
    std::string rest = lift_paths_into(text, lift_bare_paths, blocks, base_dir);
    return {std::move(blocks), std::move(rest)};
}

std::string lift_paths_into(std::string_view text, bool lift_bare_paths,
                            std::vector<types::Block>& blocks,
                            std::optional<std::string_view> base_dir) {
    PathProbe probe(base_dir);
    return lift_with(text, lift_bare_paths, blocks, probe);
}

std::string text_without_references(std::string_view text) {
    // Without the bare-path flag the remaining text does not depend on what
    // the file system holds, so nothing is tested.
    PathProbe probe(std::nullopt, false);
    std::vector<types::Block> ignored;
    return lift_with(text, false, ignored, probe);
}

void lift_path_block(std::string_view reference, std::vector<types::Block>& out,
                     std::optional<std::string_view> base_dir) {
    PathProbe probe(base_dir);
    LiftedList lifted;
    lift_reference(reference, lifted, probe);
    for (Lifted& l : lifted) out.push_back(to_block(std::move(l)));
}

bool is_clipboard_image_reference(std::string_view text) {
    std::string t(trim(text));
    std::replace(t.begin(), t.end(), '\\', '/');
    std::vector<std::string_view> pieces;
    std::string_view rest = t;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.empty()) return false;
    std::string last = ascii_lower(pieces.back());
    if (last.starts_with("clipboard-") || last.starts_with("pi-clipboard-")) return true;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (ascii_lower(pieces[i]) == "clipboard") return true;
    }
    return false;
}

std::optional<std::string> parse_line_as_path(std::string_view raw,
                                              std::optional<std::string_view> base_dir) {
    PathProbe probe(base_dir);
    return line_as_path(raw, probe);
}

namespace {

std::optional<std::string> line_as_path(std::string_view raw, PathProbe& probe) {
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with("@")) return std::nullopt;
    bool quoted = false;
    if (line.size() >= 2 && (line.front() == '\'' || line.front() == '"') &&
        line.back() == line.front()) {
        line = trim(line.substr(1, line.size() - 2));
        if (line.empty()) return std::nullopt;
        quoted = true;
    }
    const auto spaced = [&] {
        for (std::size_t i = 0; i < line.size();) {
            Utf8Char ch = decode_utf8(line, i);
            if (ch.valid && is_white_space(ch.cp)) return true;
            i += ch.len;
        }
        return false;
    };
    if (line.find("://") != std::string_view::npos) return std::nullopt;
    auto ext_ok = [](std::string_view s, std::size_t max_len) {
        std::size_t dot = s.rfind('.');
        if (dot == std::string_view::npos) return false;
        std::string_view ext = s.substr(dot + 1);
        return !ext.empty() && ext.size() <= max_len &&
               std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
    };
    std::optional<std::string_view> rest;
    if (line.starts_with("/") || line.starts_with("\\")) {
        rest = line.substr(1);
    } else if (line.size() > 1 &&
               (line.starts_with("~/") || line.starts_with("~\\") || line[1] == ':')) {
        rest = line.substr(2);
    }
    if (rest) {
        // A sentence that starts with "/" (a command, a comment) names an entry only when
        // one is there; a quoted line is one name.
        const bool named = quoted || !spaced();
        if ((named &&
             (rest->find_first_of("/\\") != std::string_view::npos || ext_ok(*rest, 10))) ||
            probe.test(line) != PathProbe::Entry::missing)
            return std::string(line);
        return std::nullopt;
    }
    if (spaced()) return std::nullopt;
    if (line.find_first_of("/\\") != std::string_view::npos && ext_ok(line, std::string_view::npos))
        return std::string(line);
    if (probe.test(line) != PathProbe::Entry::missing) return std::string(line);
    return std::nullopt;
}

}  // namespace

namespace test_seam {

std::vector<std::pair<std::size_t, std::size_t>> bare_path_spans(std::string_view text,
                                                                 bool plain) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto add = [&](const Captures& m) { out.emplace_back(m.group(1)->begin, m.group(1)->end); };
    if (plain) {
        patterns().bare.for_each(text, add);
    } else {
        for_each_bare(text, add);
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> clipboard_spans(std::string_view text,
                                                                 bool plain) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto add = [&](const Captures& m) { out.emplace_back(m.whole().begin, m.whole().end); };
    if (plain) {
        patterns().clipboard.for_each(text, add);
    } else {
        for_each_clipboard(text, add);
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> markdown_spans(std::string_view text, bool plain) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (plain) {
        static const Regex re = Regex::must(R"(\[([^\]]+)\]\(([^)]+)\))");
        re.for_each(text,
                    [&](const Captures& m) { out.emplace_back(m.whole().begin, m.whole().end); });
    } else {
        for_each_markdown(
            text, [&](const MarkdownLink& l) { out.emplace_back(l.whole.begin, l.whole.end); });
    }
    return out;
}

}  // namespace test_seam

}  // namespace transcript
