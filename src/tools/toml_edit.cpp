/*
 * Edits MCP server entries in a TOML text by cutting into that text instead of rendering the whole
 * document again. edit_toml parses the text with toml++, applies the mutations to a copy of the
 * servers table, and has Scanner list the statements with their byte offsets. A touched server
 * then becomes cuts inside its own lines where its layout allows that; otherwise its lines are
 * dropped and it is rendered anew at the end. The spliced text is parsed once more and returned
 * only if it holds the wanted tables.
 */
#include "tools/toml_edit.hpp"

#include <algorithm>
#include <optional>
#include <sstream>

#include "tools/toml_doc.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"

namespace tools::mcp_write {

namespace {

// ---- Statements of a TOML text ----

struct Stmt {
    // A header is [a.b], an array_header is [[a.b]], and a keyval is one key = value statement.
    enum class Kind { header, array_header, keyval } kind = Kind::keyval;
    // Under [mcp_servers.x] the line env.A = "1" gets the path mcp_servers, x, env, A, so a
    // server's statements are found by their first two parts.
    std::vector<std::string> path;  // table path, or table path + dotted key
    std::size_t line_start = 0;     // start of the statement's first line
    // The span is half-open and leaves out a comment behind the value, so replacing the span keeps
    // that comment.
    std::size_t value_begin = 0;    // keyval: the value's span
    std::size_t value_end = 0;
    std::size_t end = 0;  // just after the line end that closes the statement
    // keyval: index of the header whose table it belongs to; npos for the root table.
    std::size_t owner = static_cast<std::size_t>(-1);
};

// Marks a key in front of the first header; edit_section_in_place also uses it for a header not
// found yet.
constexpr std::size_t kNoOwner = static_cast<std::size_t>(-1);

// Finds where statements and values begin and end without interpreting the values. edit_toml runs
// it after toml::parse has accepted the text, so a bare token may be any run of characters up to a
// delimiter. A step that fails makes statements() return nullopt, and edit_toml reports that as
// cannot_prepare.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : t_(text) {}

    // Carries the current table and the index of its header along, so that a key gets its full
    // path and its owner. Blank lines and comment lines yield no statement; they lie between the
    // spans and survive when a single neighbour is cut.
    std::optional<std::vector<Stmt>> statements() {
        std::vector<Stmt> out;
        std::vector<std::string> table;
        std::size_t owner = kNoOwner;
        while (true) {
            // Taken before the white space is skipped, so the indentation belongs to the statement
            // and goes away with it.
            const std::size_t line_start = p_;
            skip_ws();
            if (at_end()) break;
            const char c = t_[p_];
            if (c == '#' || c == '\n' || c == '\r') {
                if (!finish_line()) return std::nullopt;
                continue;
            }
            Stmt s;
            s.line_start = line_start;
            if (c == '[') {
                const bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
                p_ += array ? 2 : 1;
                skip_ws();
                auto key = dotted_key();
                if (!key) return std::nullopt;
                skip_ws();
                if (!eat(']')) return std::nullopt;
                if (array && !eat(']')) return std::nullopt;
                s.kind = array ? Stmt::Kind::array_header : Stmt::Kind::header;
                s.path = *key;
                table = *key;
                // out.size() is the index this header gets when it is pushed below; the keys that
                // follow carry it until another header replaces it.
                owner = out.size();
            } else {
                auto key = dotted_key();
                if (!key) return std::nullopt;
                skip_ws();
                if (!eat('=')) return std::nullopt;
                skip_ws();
                s.value_begin = p_;
                if (!value(0)) return std::nullopt;
                s.value_end = p_;
                // Before the first header the table is empty, so a root key's path is just its own
                // dotted key.
                s.path = table;
                s.path.insert(s.path.end(), key->begin(), key->end());
                s.owner = owner;
            }
            skip_ws();
            if (!finish_line()) return std::nullopt;
            // The comment and the line end are consumed by now, so end is the start of the next
            // line, or the size of the text after the last one.
            s.end = p_;
            out.push_back(std::move(s));
        }
        return out;
    }

  private:
    bool at_end() const { return p_ >= t_.size(); }
    bool eat(char c) {
        if (at_end() || t_[p_] != c) return false;
        ++p_;
        return true;
    }
    // substr throws when p_ lies past the end, so callers test at_end() first, as value() does.
    bool starts(std::string_view s) const { return t_.substr(p_).starts_with(s); }
    void skip_ws() {
        while (!at_end() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
    }
    // An optional comment, then a line end or the end of the text.
    bool finish_line() {
        if (!at_end() && t_[p_] == '#')
            while (!at_end() && t_[p_] != '\n') ++p_;
        if (at_end()) return true;
        // A carriage return is taken as part of the line end. Anything else left on the line makes
        // the result false, which stops the scan.
        if (t_[p_] == '\r') ++p_;
        return eat('\n') || at_end();
    }
    // White space, line ends and comments inside arrays.
    void skip_blank() {
        while (!at_end()) {
            const char c = t_[p_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++p_;
            } else if (c == '#') {
                while (!at_end() && t_[p_] != '\n') ++p_;
            } else {
                break;
            }
        }
    }

    static bool bare_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    }

    // Reads a . "b c" as the two parts a and b c. Quoted parts are decoded, so that the same key
    // written in two ways compares equal. White space behind the last part is skipped as well.
    std::optional<std::vector<std::string>> dotted_key() {
        std::vector<std::string> parts;
        while (true) {
            auto k = simple_key();
            if (!k) return std::nullopt;
            parts.push_back(std::move(*k));
            skip_ws();
            if (!eat('.')) return parts;
            skip_ws();
        }
    }

    std::optional<std::string> simple_key() {
        if (at_end()) return std::nullopt;
        if (t_[p_] == '"') return basic_string();
        if (t_[p_] == '\'') {
            // A literal string knows no escapes, so the next single quote closes it.
            const std::size_t close = t_.find('\'', p_ + 1);
            if (close == std::string_view::npos) return std::nullopt;
            std::string s(t_.substr(p_ + 1, close - p_ - 1));
            p_ = close + 1;
            return s;
        }
        const std::size_t start = p_;
        while (!at_end() && bare_char(t_[p_])) ++p_;
        // An empty bare key is refused, while an empty quoted key has already been returned above
        // as an empty string.
        if (p_ == start) return std::nullopt;
        return std::string(t_.substr(start, p_ - start));
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A one-line basic string, decoded.
    std::optional<std::string> basic_string() {
        ++p_;
        std::string out;
        while (!at_end()) {
            const char c = t_[p_++];
            if (c == '"') return out;
            if (c == '\n') return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) return std::nullopt;
            const char e = t_[p_++];
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'e':
                    out += '\x1b';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                case 'U': {
                    const int n = e == 'u' ? 4 : 8;
                    if (p_ + n > t_.size()) return std::nullopt;
                    std::uint32_t cp = 0;
                    for (int i = 0; i < n; ++i) {
                        const int h = hex(t_[p_ + i]);
                        if (h < 0) return std::nullopt;
                        cp = cp * 16 + static_cast<std::uint32_t>(h);
                    }
                    p_ += n;
                    // Surrogates and numbers above 0x10FFFF are not Unicode scalar values and have
                    // no UTF-8 form.
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
                    util::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        // The text ended before a closing quote.
        return std::nullopt;
    }

    // Skips a value; depth bounds nesting so a hostile text cannot exhaust the stack.
    bool value(int depth) {
        // A top-level value has depth 0 and each array or inline table adds one, so depth 128
        // still passes and 129 fails.
        if (at_end() || depth > 128) return false;
        // Three quotes are tested before one; otherwise the first two would be read as an empty
        // string and the third as something left over.
        if (starts("\"\"\"")) return multiline('"');
        if (starts("'''")) return multiline('\'');
        const char c = t_[p_];
        if (c == '"') return basic_string().has_value();
        if (c == '\'') {
            // The search stops at a line feed too, because a one-line literal string has to close
            // on its own line.
            const std::size_t close = t_.find_first_of("'\n", p_ + 1);
            if (close == std::string_view::npos || t_[close] != '\'') return false;
            p_ = close + 1;
            return true;
        }
        if (c == '[') {
            ++p_;
            while (true) {
                skip_blank();
                // The bracket is tested before a value and again after it, so both [] and a comma
                // before the bracket, as in [1, 2, ], pass.
                if (eat(']')) return true;
                if (!value(depth + 1)) return false;
                skip_blank();
                if (eat(']')) return true;
                if (!eat(',')) return false;
            }
        }
        if (c == '{') {
            ++p_;
            skip_blank();
            // An empty inline table is settled here, since inside the loop a key has to follow.
            if (eat('}')) return true;
            while (true) {
                skip_blank();
                if (!dotted_key()) return false;
                skip_ws();
                if (!eat('=')) return false;
                skip_ws();
                if (!value(depth + 1)) return false;
                skip_blank();
                if (eat('}')) return true;
                if (!eat(',')) return false;
            }
        }
        // Numbers, booleans and dates end up here; the token runs up to white space, a comma, a
        // closing bracket or brace, or a comment.
        const std::size_t start = p_;
        while (!at_end()) {
            const char d = t_[p_];
            // Without this, the space in 1979-05-27 07:32:00 would end the value and the time
            // would be left over on the line.
            if (d == ' ' && is_date_then_time(start)) {
                ++p_;
                continue;
            }
            if (d == ' ' || d == '\t' || d == ',' || d == ']' || d == '}' || d == '#' ||
                d == '\r' || d == '\n')
                break;
            ++p_;
        }
        // An empty token, as when the line ends right after the equals sign, is no value.
        return p_ > start;
    }

    // "1979-05-27 07:32:00": a date, one space, then a time.
    bool is_date_then_time(std::size_t start) const {
        // The token must be ten characters long with dashes at indexes 4 and 7, and a digit must
        // follow the space. Once that space is taken the token is longer than ten, so a second
        // space ends the value.
        const std::string_view token = t_.substr(start, p_ - start);
        const auto digit = [](char x) { return x >= '0' && x <= '9'; };
        return token.size() == 10 && token[4] == '-' && token[7] == '-' && p_ + 1 < t_.size() &&
               digit(t_[p_ + 1]);
    }

    bool multiline(char q) {
        p_ += 3;
        while (!at_end()) {
            // Only the double-quoted form has escapes. The backslash and the character after it
            // are passed together, so an escaped quote cannot count towards the closing three.
            if (q == '"' && t_[p_] == '\\') {
                p_ += 2;
                continue;
            }
            if (t_[p_] == q && p_ + 2 < t_.size() + 0 && t_[p_ + 1] == q && t_[p_ + 2] == q) {
                p_ += 3;
                // Up to two more quotes belong to the content.
                for (int i = 0; i < 2 && !at_end() && t_[p_] == q; ++i) ++p_;
                return true;
            }
            ++p_;
        }
        return false;
    }

    // Only a view: the text must outlive the scanner, and the offsets in a Stmt count from the
    // start of this view.
    std::string_view t_;
    std::size_t p_ = 0;
};

// ---- Writing TOML ----

std::string render_value(const toml::node& node, int depth);

// Gives { a = 1, b = "x" }, or {} for an empty table, with nested tables inline as well. Keys
// without a position in the source come last.
std::string render_inline(const toml::table& table, int depth) {
    std::string out = "{";
    bool first = true;
    for (const toml::key* k : keys_in_document_order(table)) {
        out += first ? " " : ", ";
        first = false;
        out += toml_key(k->str());
        out += " = ";
        out += render_value(*table.get(k->str()), depth + 1);
    }
    out += first ? "}" : " }";
    return out;
}

// Renders a node on a single line; arrays and tables recurse, and types without a branch here use
// the stream output of toml++. Comments and line breaks inside an old array are not carried over,
// because the values are rendered from the parsed node.
std::string render_value(const toml::node& node, int depth) {
    if (const auto* s = node.as_string()) return toml_string(s->get());
    if (const auto* a = node.as_array()) {
        std::string out = "[";
        bool first = true;
        for (const toml::node& e : *a) {
            if (!first) out += ", ";
            first = false;
            out += render_value(e, depth + 1);
        }
        return out + "]";
    }
    if (const auto* t = node.as_table()) return render_inline(*t, depth);
    std::ostringstream os;
    node.visit([&](auto&& n) { os << n; });
    return os.str();
}

// Keys of an entry: the usual ones first, in the order a person writes them.
std::vector<std::string> entry_keys(const toml::table& table) {
    // These four come in this order wherever the document has them, so a table written as env,
    // url, command gives command, env, url.
    static constexpr std::string_view first[] = {"command", "args", "cwd", "env"};
    std::vector<std::string> keys;
    for (auto f : first)
        if (table.contains(f)) keys.emplace_back(f);
    for (const toml::key* k : keys_in_document_order(table))
        if (std::find(std::begin(first), std::end(first), k->str()) == std::end(first))
            keys.emplace_back(k->str());
    return keys;
}

// Writes the header, then the plain keys, then each sub-table as a section of its own behind a
// blank line. A sub-table that was inline in the source becomes a section here too.
void render_section(std::string& out, const std::vector<std::string>& path,
                    const toml::table& table, std::string_view nl) {
    out += '[';
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += toml_key(path[i]);
    }
    out += ']';
    out += nl;
    // Sub-tables wait until the plain keys are out: a key written after [mcp_servers.x.env] would
    // belong to env and not to x.
    std::vector<std::string> sub;
    for (const std::string& k : entry_keys(table)) {
        const toml::node& v = *table.get(k);
        if (v.is_table()) {
            sub.push_back(k);
            continue;
        }
        out += toml_key(k);
        out += " = ";
        out += render_value(v, 0);
        out += nl;
    }
    for (const std::string& k : sub) {
        auto child = path;
        child.push_back(k);
        out += nl;
        render_section(out, child, *table.get(k)->as_table(), nl);
    }
}

// ---- The asked entries, on the parsed document ----

toml::table toml_entry(const McpServerInput& input) {
    // A field that is not set leaves no key, and empty args or env count as not set. apply_edits
    // relies on this to erase such keys from an existing entry.
    toml::table t;
    if (input.command) t.insert_or_assign("command", *input.command);
    if (!input.args.empty()) {
        toml::array a;
        for (const auto& arg : input.args) a.push_back(arg);
        t.insert_or_assign("args", std::move(a));
    }
    if (input.cwd) t.insert_or_assign("cwd", *input.cwd);
    if (!input.env.empty()) {
        toml::table env;
        // When a key occurs twice in the input, the later value wins.
        for (const auto& kv : input.env) env.insert_or_assign(kv.key, kv.value);
        t.insert_or_assign("env", std::move(env));
    }
    return t;
}

// Applies the edits to the servers table; false when one cannot be made.
bool apply_edits(toml::table& servers, const std::vector<std::pair<std::string, Mutation>>& edits,
                 std::vector<std::string>& touched) {
    // Edits run in the given order on the same table, so a later edit sees the earlier ones:
    // remove followed by put builds the entry from nothing, while put alone merges into what is
    // there.
    for (const auto& [name, m] : edits) {
        // A name is recorded once however many edits it has, and also when its edit changes
        // nothing, so that the final check covers it.
        if (std::find(touched.begin(), touched.end(), name) == touched.end())
            touched.push_back(name);
        switch (m.kind) {
            case Mutation::Kind::remove:
                // Removing a name that is not there does nothing and is no failure.
                servers.erase(name);
                break;
            case Mutation::Kind::set_enabled: {
                toml::table* e = servers.get_as<toml::table>(name);
                // The server is missing or is not a table, so there is nothing to switch, and
                // edit_toml gives up on all the edits.
                if (e == nullptr) return false;
                e->insert_or_assign("enabled", m.enabled);
                break;
            }
            case Mutation::Kind::put: {
                toml::table fresh = toml_entry(m.input);
                toml::table* e = servers.get_as<toml::table>(name);
                // Without a table under this name the new entry is stored whole, replacing a value
                // of another type if there is one.
                if (e == nullptr) {
                    servers.insert_or_assign(name, std::move(fresh));
                    break;
                }
                // Keys outside this list keep their values. toml_entry never writes url or
                // enabled, so a put erases both from an existing entry.
                for (std::string_view k : {"command", "args", "cwd", "env", "url", "enabled"}) {
                    if (const toml::node* v = fresh.get(k)) {
                        v->visit([&](auto&& n) { e->insert_or_assign(k, n); });
                    } else {
                        e->erase(k);
                    }
                }
                break;
            }
        }
    }
    return true;
}

// True for a server's own header and for anything below it; the header [mcp_servers] has one part
// and matches no server.
bool under(const std::vector<std::string>& path, std::string_view a, std::string_view b) {
    return path.size() >= 2 && path[0] == a && path[1] == b;
}

// The document without the touched servers (and without an emptied mcp_servers).
toml::table outside(toml::table doc, const std::vector<std::string>& touched) {
    // doc is a copy, so the erasing leaves the caller's document alone. Dropping the emptied table
    // keeps a [mcp_servers] that comes with the first server, or goes with the last, from counting
    // as a change elsewhere.
    if (toml::table* s = doc.get_as<toml::table>("mcp_servers")) {
        for (const auto& n : touched) s->erase(n);
        if (s->empty()) doc.erase("mcp_servers");
    }
    return doc;
}

bool same_node(const toml::node& a, const toml::node& b) {
    // Each node is copied under the same key into a table of its own, which lets the table
    // comparison of toml++ work on nodes of any type.
    toml::table x, y;
    a.visit([&](auto&& n) { x.insert_or_assign("v", n); });
    b.visit([&](auto&& n) { y.insert_or_assign("v", n); });
    return x == y;
}

using TomlCut = std::pair<std::pair<std::size_t, std::size_t>, std::string>;

// The white space a statement's line starts with, so that a new key lines up with the
// ones around it.
std::string_view indent_of(std::string_view text, const Stmt& s) {
    std::size_t p = s.line_start;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    return text.substr(s.line_start, p - s.line_start);
}

// A server written as its own section [mcp_servers.<name>] (its sub-tables as sections of
// their own or as keys of it) is edited where it stands: a key whose value changed gets
// its new value in place of the old one, a removed key loses its lines, a new key is
// added after the last key of the section, and every other line stays byte for byte.
// False when the server is written some other way; the caller then writes it anew.
bool edit_section_in_place(std::string_view text, const std::vector<Stmt>& stmts,
                           const std::string& name, const toml::table& old, const toml::table& now,
                           const std::string& nl, std::vector<TomlCut>& cuts) {
    const std::vector<std::string> head{"mcp_servers", name};
    std::size_t h = kNoOwner;
    // The server needs its own header, and no other statement may stop at the server itself: x =
    // {...} under [mcp_servers] has a path of two parts and ends the attempt.
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        const Stmt& s = stmts[i];
        if (!under(s.path, "mcp_servers", name)) continue;
        if (s.kind == Stmt::Kind::header && s.path == head) {
            if (h != kNoOwner) return false;
            h = i;
        } else if (s.path.size() < 3) {
            return false;
        }
    }
    if (h == kNoOwner) return false;
    // Every statement of the server belongs to its section or to a sub-section of it.
    const auto in_server_table = [&](std::size_t owner) {
        return owner != kNoOwner && under(stmts[owner].path, "mcp_servers", name);
    };
    // For x.command = "a" under [mcp_servers] the path lies below the server but the owner does
    // not, so there is no section to edit.
    for (const Stmt& s : stmts)
        if (s.kind == Stmt::Kind::keyval && under(s.path, "mcp_servers", name) &&
            !in_server_table(s.owner))
            return false;

    // Where new keys of the section go: after its last key (or its header).
    const Stmt* last = &stmts[h];
    // Keys of sub-sections have another owner and do not count, so new keys go in front of a
    // [mcp_servers.x.env] that follows its parent.
    for (const Stmt& s : stmts)
        if (s.kind == Stmt::Kind::keyval && s.owner == h) last = &s;
    const std::size_t key_end = last->end;
    // New keys take the indentation of the section's last key; behind a bare header they start at
    // the margin.
    const std::string indent(last == &stmts[h] ? std::string_view{} : indent_of(text, *last));
    // When the last key ends the text without a line end, one has to come first, or the new key
    // would run into that line.
    const std::string lead =
        key_end == text.size() && !text.empty() && !text.ends_with('\n') ? nl : std::string();
    // Both lists insert at key_end and are kept apart until the end, because a plain key placed
    // behind a new sub-section would belong to that sub-section.
    std::vector<TomlCut> new_keys;
    std::vector<TomlCut> new_tables;

    // The statements of one key of the server: its lines in the section, and the sections
    // of its sub-tables, each from the header to its last key.
    struct Found {
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        const Stmt* only_line = nullptr;  // the key written as one `key = value` line
        const Stmt* first_header = nullptr;
        const Stmt* first_line = nullptr;
        std::size_t lines = 0;
    };
    // Gathers all the places where one key is written. With the lines env.A and env.B in the
    // section there are two spans, lines is 2 and only_line is null; with a single env = {...}
    // only_line points to it.
    const auto find = [&](const std::string& key) {
        Found f;
        for (std::size_t i = 0; i < stmts.size(); ++i) {
            const Stmt& s = stmts[i];
            if (s.path.size() < 3 || !under(s.path, "mcp_servers", name) || s.path[2] != key)
                continue;
            if (s.kind == Stmt::Kind::keyval) {
                if (s.owner != h) continue;  // inside a sub-section, covered by its span
                f.spans.emplace_back(s.line_start, s.end);
                ++f.lines;
                if (f.first_line == nullptr) f.first_line = &s;
                // A dotted line such as env.A = "1" has four parts and holds just a piece of env,
                // so its value cannot be exchanged for the whole.
                f.only_line = s.path.size() == 3 ? &s : nullptr;
                continue;
            }
            std::size_t end = s.end;
            // The span takes in comments between the keys of the sub-section but stops after its
            // last key, which leaves a comment in front of the next header alone.
            for (std::size_t j = i + 1; j < stmts.size() && stmts[j].kind == Stmt::Kind::keyval;
                 ++j)
                end = stmts[j].end;
            f.spans.emplace_back(s.line_start, end);
            if (f.first_header == nullptr) f.first_header = &s;
        }
        // One line can stand for the key only when the key is written nowhere else.
        if (f.lines != 1 || f.first_header != nullptr) f.only_line = nullptr;
        return f;
    };
    const auto key_line = [&](const std::string& key, const toml::node& v) {
        return indent + toml_key(key) + " = " + render_value(v, 0) + nl;
    };
    const auto section = [&](const std::string& key, const toml::table& v) {
        std::string out;
        render_section(out, {"mcp_servers", name, key}, v, nl);
        return out;
    };

    // Keys the server had before: an equal value makes no cut, a missing one loses its spans, and
    // a changed one is exchanged or written again.
    for (const toml::key* k : keys_in_document_order(old)) {
        const std::string key(k->str());
        const toml::node* was = old.get(key);
        const toml::node* is = now.get(key);
        if (is != nullptr && same_node(*was, *is)) continue;
        Found f = find(key);
        if (f.spans.empty()) return false;
        if (is != nullptr && f.only_line != nullptr) {
            // Just the value is exchanged, so the indentation, the spacing around the equals sign
            // and a comment behind the value stay.
            cuts.push_back(
                {{f.only_line->value_begin, f.only_line->value_end}, render_value(*is, 0)});
            continue;
        }
        for (const auto& span : f.spans) cuts.push_back({span, std::string()});
        if (is == nullptr) continue;
        // An insertion at the old start, say (120, 120), sorts before the removal (120, 180), so
        // the new text lands where the old one stood.
        if (f.first_header != nullptr && is->is_table())
            cuts.push_back({{f.first_header->line_start, f.first_header->line_start},
                            section(key, *is->as_table())});
        else if (f.first_line != nullptr)
            cuts.push_back({{f.first_line->line_start, f.first_line->line_start},
                            std::string(indent_of(text, *f.first_line)) + toml_key(key) + " = " +
                                render_value(*is, 0) + nl});
        else
            new_keys.push_back({{key_end, key_end}, key_line(key, *is)});
    }
    // Keys the server did not have. They come in the order of entry_keys, so a new command is
    // inserted before new args.
    for (const std::string& key : entry_keys(now)) {
        if (old.contains(key)) continue;
        const toml::node& v = *now.get(key);
        // An inline table fits on a key line, any other table gets its own section: the env built
        // by toml_entry is not inline and becomes [mcp_servers.x.env].
        if (const toml::table* t = v.as_table(); t != nullptr && !t->is_inline())
            new_tables.push_back({{key_end, key_end}, nl + section(key, *t)});
        else
            new_keys.push_back({{key_end, key_end}, key_line(key, v)});
    }
    // Only the first text inserted at key_end needs the line end; whatever follows stands behind a
    // text that closes its own line.
    if (!lead.empty() && !new_keys.empty())
        new_keys.front().second.insert(0, lead);
    else if (!lead.empty() && !new_tables.empty())
        new_tables.front().second.insert(0, lead);
    for (auto& c : new_keys) cuts.push_back(std::move(c));
    for (auto& c : new_tables) cuts.push_back(std::move(c));
    return true;
}

}  // namespace

// Leaves my-server as it is and sends a.b through toml_string, since an unquoted dot would split
// it into two keys. An empty key is quoted as well.
std::string toml_key(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    return bare ? std::string(key) : toml_string(key);
}

std::string toml_string(std::string_view text) {
    return util::toml_basic_string(text);
}

// Gives the complete new text or an error, never a partial edit. cannot_prepare means that the
// input, an edit or the layout did not allow the change, or that the result differs from what was
// asked; invalid_result means that the spliced text no longer parses.
std::expected<std::string, TomlEditError> edit_toml(
    std::string_view text, const std::vector<std::pair<std::string, Mutation>>& edits) {
    // A byte order mark stays in front; the edit works on what follows it.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) {
        // The inner call sees the text without the mark, so all its offsets count from behind it.
        auto out = edit_toml(text.substr(bom.size()), edits);
        if (out) out->insert(0, bom);
        return out;
    }
    const auto cannot = std::unexpected(TomlEditError::cannot_prepare);
    toml::table old_doc;
    try {
        old_doc = toml::parse(text);
    } catch (const toml::parse_error&) {
        return cannot;
    }
    toml::table servers;
    if (const toml::node* n = old_doc.get("mcp_servers")) {
        // With mcp_servers = 1 or an array there is no table that could take a server.
        if (!n->is_table()) return cannot;
        // The edits go to a copy, because old_doc is still needed as it was: for the in-place
        // comparison and for the final check.
        servers = *n->as_table();
    }
    std::vector<std::string> touched;
    if (!apply_edits(servers, edits, touched)) return cannot;

    const toml::table* old_servers = old_doc.get_as<toml::table>("mcp_servers");
    Scanner scanner(text);
    auto stmts = scanner.statements();
    if (!stmts) return cannot;
    // One CRLF anywhere in the text makes the added lines end in CRLF.
    const std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

    // Byte ranges to drop, and servers to write anew as sections at the end.
    std::vector<std::pair<std::size_t, std::size_t>> drop;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> replace;
    std::vector<std::string> append;

    // A root inline table `mcp_servers = {...}` cannot take new sections beside it: when
    // one of its servers is touched, all of them move to sections of their own.
    std::vector<std::string> moved;
    for (const Stmt& s : *stmts) {
        if (s.kind != Stmt::Kind::keyval || s.path.size() != 1 || s.path[0] != "mcp_servers")
            continue;
        drop.emplace_back(s.line_start, s.end);
        for (const toml::key* k :
             keys_in_document_order(*old_doc.get_as<toml::table>("mcp_servers")))
            moved.emplace_back(k->str());
    }
    // Touched names the inline table did not hold go behind the ones it had, which keep their
    // document order.
    for (const auto& n : touched)
        if (std::find(moved.begin(), moved.end(), n) == moved.end()) moved.push_back(n);
    const bool root_inline = !drop.empty();
    // Without a root inline table the other servers keep their text, so just the touched ones are
    // handled.
    if (!root_inline) moved = touched;

    for (const std::string& name : moved) {
        // These pointers stay valid because stmts is not changed after the scan; the loop over a
        // section below steps on from them.
        std::vector<const Stmt*> mine;
        for (std::size_t i = 0; i < stmts->size(); ++i)
            if (under((*stmts)[i].path, "mcp_servers", name)) mine.push_back(&(*stmts)[i]);
        const toml::table* result = servers.get_as<toml::table>(name);
        const toml::node* result_node = servers.get(name);
        // One inline table on its own line: edited in place.
        if (mine.size() == 1 && mine[0]->kind == Stmt::Kind::keyval && mine[0]->path.size() == 2 &&
            result != nullptr && text[mine[0]->value_begin] == '{' && !root_inline) {
            // The span ends at the closing brace, so a comment behind the table stays on its line.
            replace.push_back(
                {{mine[0]->value_begin, mine[0]->value_end}, render_inline(*result, 0)});
            continue;
        }
        // A server that is new has neither an old table nor statements, so it passes the in-place
        // edit by and is appended.
        const toml::table* before = old_servers ? old_servers->get_as<toml::table>(name) : nullptr;
        if (result != nullptr && before != nullptr && !root_inline &&
            edit_section_in_place(text, *stmts, name, *before, *result, nl, replace))
            continue;
        for (const Stmt* s : mine) {
            if (s->kind == Stmt::Kind::keyval) {
                // A key inside a section is dropped here and also lies within the span of its
                // header; the splice merges the two.
                drop.emplace_back(s->line_start, s->end);
                continue;
            }
            // A section: its header and every statement up to the next header.
            std::size_t end = s->end;
            for (const Stmt* t = s + 1; t != stmts->data() + stmts->size(); ++t) {
                // Any header ends the section. Sub-sections of the server are in mine themselves
                // and get spans of their own.
                if (t->kind != Stmt::Kind::keyval) break;
                end = t->end;
            }
            drop.emplace_back(s->line_start, end);
        }
        // A removed server has no node left, so its lines go and nothing is appended.
        if (result_node != nullptr) {
            std::string section;
            if (result != nullptr) {
                render_section(section, {"mcp_servers", name}, *result, nl);
            } else {
                section = "[mcp_servers]" + nl + toml_key(name) + " = " +
                          render_value(*result_node, 0) + nl;
            }
            append.push_back(std::move(section));
        }
    }

    // Splice: ranges sorted, overlapping ones merged.
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> cuts = replace;
    // A removal is a cut with an empty replacement.
    for (const auto& d : drop) cuts.push_back({d, std::string()});
    // An insertion sorts before a removal that starts where it stands; insertions at one
    // place keep the order they were made in.
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t at = 0;
    for (const auto& [range, with] : cuts) {
        // The range starts inside a part already passed: after (10, 50) the removal (10, 80) just
        // moves at from 50 to 80. A text to insert there has lost its place, so the edit fails
        // instead of dropping it.
        if (range.first < at) {
            if (!with.empty()) return cannot;
            at = std::max(at, range.second);
            continue;
        }
        out.append(text.substr(at, range.first - at));
        out += with;
        at = range.second;
    }
    out.append(text.substr(at));
    for (const std::string& section : append) {
        // Closes an open last line first, then sets a blank line before the section; an empty text
        // gets neither.
        if (!out.empty() && !out.ends_with('\n')) out += nl;
        if (!out.empty()) out += nl;
        out += section;
    }

    // The proof: everything outside the touched servers as it was, each touched server
    // exactly as asked.
    toml::table new_doc;
    // The splice works on bytes, so only a new parse shows whether the result is still TOML, for
    // instance that no table is defined twice.
    try {
        new_doc = toml::parse(out);
    } catch (const toml::parse_error&) {
        return std::unexpected(TomlEditError::invalid_result);
    }
    // Parsed values are compared, not text, so rendering an untouched server in another form
    // passes as long as its values are equal.
    if (outside(old_doc, touched) != outside(new_doc, touched)) return cannot;
    const toml::table* new_servers = new_doc.get_as<toml::table>("mcp_servers");
    for (const std::string& name : touched) {
        const toml::node* want = servers.get(name);
        const toml::node* got = new_servers ? new_servers->get(name) : nullptr;
        // A removed server must be gone from the new document, and one that was put or switched
        // must be there.
        if ((want == nullptr) != (got == nullptr)) return cannot;
        if (want != nullptr && !same_node(*want, *got)) return cannot;
    }
    return out;
}

}  // namespace tools::mcp_write
