/*
 * Gathers the MCP server definitions of the agents from their JSON and TOML configuration files
 * and merges them by server name into one scan. tools_scan_mcp reads each agent's sources from
 * highest to lowest precedence; each text becomes a list of McpServerDef, through the JSON or the
 * TOML half, and both halves end in finish. The first definition of a name within an agent is the
 * effective one, and entry then combines what all agents say about that name. A source that cannot
 * be read or parsed carries its own error and does not stop the scan. The definitions hold raw
 * values; masking of variables and command lines happens when they are written as JSON.
 */
#include "tools/mcp.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "history/roots.hpp"
#include "tools/scope.hpp"
#include "tools/toml_doc.hpp"
#include "types/json_fields.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tools::mcp {

namespace fs = std::filesystem;
using nlohmann::json;

// These names go into the JSON and are also what transport_named looks up, so changing one changes
// both directions.
std::string_view name_of(McpTransport t) {
    switch (t) {
        case McpTransport::stdio:
            return "stdio";
        case McpTransport::http:
            return "http";
        case McpTransport::sse:
            return "sse";
        case McpTransport::ws:
            return "ws";
        case McpTransport::unknown:
            return "unknown";
    }
    return "unknown";
}

// Searches through name_of instead of keeping a second table. The match is exact, including case,
// and "unknown" is itself a valid name.
std::optional<McpTransport> transport_named(std::string_view name) {
    for (McpTransport t : {McpTransport::stdio, McpTransport::http, McpTransport::sse,
                           McpTransport::ws, McpTransport::unknown})
        if (name_of(t) == name) return t;
    return std::nullopt;
}

// A stated type always wins, even when it is not recognised: it then gives `unknown` and not a
// guess from the other members. Without a type, a command counts before a URL. Case does not
// matter, so "Streamable-HTTP" is http.
McpTransport transport_of(const std::optional<std::string>& type, bool has_command, bool has_url) {
    if (!type) {
        if (has_command) return McpTransport::stdio;
        if (has_url) return McpTransport::http;
        return McpTransport::unknown;
    }
    const std::string t = util::ascii_lower(*type);
    if (t == "stdio") return McpTransport::stdio;
    if (t == "http" || t == "streamable-http" || t == "streamable_http") return McpTransport::http;
    if (t == "sse") return McpTransport::sse;
    if (t == "ws" || t == "websocket") return McpTransport::ws;
    return McpTransport::unknown;
}

// Judges by the name alone. Letters are upper-cased and everything but letters and digits is
// dropped, so "api-key", "API_KEY" and "apiKey" all become APIKEY. The words are searched anywhere
// in the result, so "author" matches too, through AUTH.
bool looks_secret(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (char c : name) {
        // 32 is the distance between the two cases in ASCII, which keeps the result independent of
        // the locale.
        if (c >= 'a' && c <= 'z')
            folded += static_cast<char>(c - 32);
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            folded += c;
    }
    static constexpr std::string_view words[] = {"TOKEN",  "SECRET",    "PASSWORD",   "PASSWD",
                                                 "APIKEY", "ACCESSKEY", "PRIVATEKEY", "CREDENTIAL",
                                                 "AUTH",   "COOKIE",    "SESSIONID",  "BEARER"};
    for (auto w : words)
        if (folded.find(w) != std::string::npos) return true;
    return false;
}

// ---- JSON sources ----

namespace {

// Where a JSON text breaks and what kind of fault it is, in the reader's words but never
// with the text it read: its "last read" part echoes the bytes at the fault, which in an
// unclosed string are the secret that follows the opening quote.
std::string mcp_json_error_text(const json::exception& e) {
    // Id 406 is the library's error for a number that does not fit; its message quotes the number,
    // so a fixed text takes its place.
    if (e.id == 406) return "不是合法的 JSON：a number is out of range";
    std::string_view what = e.what();
    constexpr std::string_view at_marker = "parse error at ";
    const auto at = what.find(at_marker);
    // A message without the expected form gets a general text, since it could not be told which
    // part of it echoes the input.
    if (dynamic_cast<const json::parse_error*>(&e) == nullptr || at == std::string_view::npos)
        return "不是合法的 JSON：malformed JSON";
    std::string_view rest = what.substr(at + at_marker.size());
    const auto colon = rest.find(": ");
    if (colon == std::string_view::npos) return "不是合法的 JSON：malformed JSON";
    const std::string_view where = rest.substr(0, colon);
    std::string_view kind = rest.substr(colon + 2);
    // Everything from the first echo on is dropped; what comes before it is the reader's
    // own fixed wording.
    if (const auto echo = kind.find("; last read"); echo != std::string_view::npos)
        kind = kind.substr(0, echo);
    // Drops the lead-in, so "syntax error while parsing value - invalid literal" becomes "invalid
    // literal". The echo has to be cut first, or a " - " inside the echoed bytes could be taken
    // for this one.
    if (const auto dash = kind.find(" - "); dash != std::string_view::npos)
        kind = kind.substr(dash + 3);
    return fmt::format("不是合法的 JSON：{}: {}", where, kind);
}

// Printing, comparing and copying a parsed value all recurse once per level: a file nesting
// deeper than the session readers accept is refused before anything walks it.
std::optional<std::string> mcp_json_too_deep(std::string_view text) {
    if (!util::json::nests_deeper_than(text, util::json::kNlohmannMaxDepth)) return std::nullopt;
    return fmt::format("不是合法的 JSON：values nest more than {} levels deep",
                       util::json::kNlohmannMaxDepth);
}

}  // namespace

// The depth check comes before the repair and the parse, so neither sees a text nested too deeply.
// Failures come back as text and are never thrown.
std::expected<json, std::string> json_root(std::string_view text) {
    if (auto deep = mcp_json_too_deep(text)) return std::unexpected(std::move(*deep));
    // Half an emoji escaped on its own ("\ud83d") is what the agents write for a string cut
    // inside one; it reads as U+FFFD, as in the session readers.
    const std::optional<std::string> repaired = util::repair_json_text(text);
    // `read` may point into `repaired`, which therefore has to live until the parse is done.
    const std::string_view read = repaired ? std::string_view(*repaired) : text;
    try {
        return json::parse(read.begin(), read.end());
    } catch (const json::exception& e) {
        return std::unexpected(mcp_json_error_text(e));
    }
}

namespace {

// Parses the whole text (so a damaged file still fails as a whole) but keeps only the
// members on the way to the key paths: a large ".claude.json" is mostly project history
// the scan never looks at, and building it into a document would dominate the scan.
std::expected<json, std::string> json_filtered(std::string_view text,
                                               const std::vector<std::vector<std::string>>& paths) {
    // The keys leading to the current position, one for each depth. With the path projects, /w,
    // mcpServers, the top-level key "projects" is kept and "history" is dropped; below "projects"
    // only "/w" is kept, and below "mcpServers" everything is.
    std::vector<std::string> at;
    const json::parser_callback_t keep = [&](int depth, json::parse_event_t event,
                                             json& parsed) -> bool {
        // Only keys are judged. Refusing a key drops its whole value, so the other events can be
        // let through.
        if (event != json::parse_event_t::key || depth < 1) return true;
        const auto d = static_cast<std::size_t>(depth);
        // Shortening the list forgets the keys of a deeper object that has ended, so they cannot
        // take part in a later comparison.
        at.resize(d);
        at[d - 1] = parsed.get<std::string>();
        for (const auto& path : paths) {
            bool match = true;
            // Compares only as far as both reach: a key above the end of the path must be on the
            // way to it, and one below the end is kept whatever its name.
            for (std::size_t i = 0; i < std::min(d, path.size()) && match; ++i)
                match = at[i] == path[i];
            if (match) return true;
        }
        return false;
    };
    if (auto deep = mcp_json_too_deep(text)) return std::unexpected(std::move(*deep));
    const std::optional<std::string> repaired = util::repair_json_text(text);
    const std::string_view read = repaired ? std::string_view(*repaired) : text;
    try {
        return json::parse(read.begin(), read.end(), keep);
    } catch (const json::exception& e) {
        return std::unexpected(mcp_json_error_text(e));
    }
}

// A value that is not a string is kept as its compact JSON text, so the number 8080 becomes
// "8080". The replace handler keeps dump from throwing on bytes that are not UTF-8. The variables
// come in the order of the parsed object, which sorts its keys.
std::vector<McpVar> json_vars(const json& object) {
    std::vector<McpVar> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const json& v = it.value();
        out.push_back(McpVar{.key = it.key(),
                             .value = v.is_string()
                                          ? v.get<std::string>()
                                          : v.dump(-1, ' ', false, json::error_handler_t::replace),
                             .secret = looks_secret(it.key())});
    }
    return out;
}

// Null stands for both "no such member" and "not an object", so callers can pass any value. The
// pointer leads into `v` and is good only as long as `v` is.
const json* json_member(const json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& v, const char* name) {
    const json* m = json_member(v, name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// Last step for both formats. The command and the URL must be set before it, because the
// transport, the masked URL and `incomplete` are all derived from them.
void finish(McpServerDef& d, const std::optional<std::string>& type) {
    d.transport = transport_of(type, d.command.has_value(), d.url.has_value());
    if (d.url) d.url_masked = mask_url(*d.url);
    d.incomplete = !d.command && !d.url;
}

}  // namespace

// Accepts any JSON value: one that is not an object yields a definition with a name only, marked
// incomplete, so the entry still shows up in the scan. Members of the wrong type are treated as
// missing.
McpServerDef json_entry(const std::string& name, const json& value) {
    McpServerDef d;
    d.name = name;
    d.command = string_member(value, "command");
    const json* url = json_member(value, "url");
    // "httpUrl" is looked at only when "url" is absent. A "url" that is present but not a string
    // leaves the definition without one. The same holds for "type" and "transport" below.
    if (url == nullptr) url = json_member(value, "httpUrl");
    if (url != nullptr && url->is_string()) d.url = url->get<std::string>();
    if (const json* args = json_member(value, "args"); args && args->is_array())
        for (const json& a : *args)
            if (a.is_string()) d.args.push_back(a.get<std::string>());
    if (const json* env = json_member(value, "env"); env && env->is_object())
        d.env = json_vars(*env);
    if (const json* h = json_member(value, "headers"); h && h->is_object())
        d.headers = json_vars(*h);
    const json* type = json_member(value, "type");
    if (type == nullptr) type = json_member(value, "transport");
    std::optional<std::string> type_text;
    if (type != nullptr && type->is_string()) type_text = type->get<std::string>();
    const json* enabled = json_member(value, "enabled");
    const json* disabled = json_member(value, "disabled");
    // Only a real boolean switches a server off: "enabled": false or "disabled": true, and either
    // one is enough. The string "false" changes nothing.
    d.enabled = !(enabled && enabled->is_boolean() && !enabled->get<bool>()) &&
                !(disabled && disabled->is_boolean() && disabled->get<bool>());
    d.cwd = string_member(value, "cwd");
    finish(d, type_text);
    return d;
}

namespace {

// A key missing on the way, or a value that is no object, gives an empty result without an error:
// a configuration that names no servers is a normal case.
SourceRead servers_of_root(const json& root, const std::vector<std::string>& key_path) {
    const json* at = &root;
    for (const std::string& k : key_path) {
        if (!at->is_object()) return {};
        const auto it = at->find(k);
        if (it == at->end()) return {};
        at = &*it;
    }
    if (!at->is_object()) return {};
    SourceRead out;
    for (auto it = at->begin(); it != at->end(); ++it)
        out.servers.push_back(json_entry(it.key(), it.value()));
    return out;
}

}  // namespace

// The path given to the filter and the path walked afterwards must be the same, since the filter
// has dropped the members beside it.
SourceRead json_servers(std::string_view text, const std::vector<std::string>& key_path) {
    auto root = json_filtered(text, {key_path});
    if (!root) return SourceRead{{}, std::move(root.error())};
    return servers_of_root(*root, key_path);
}

// ---- TOML sources ----

namespace {

// Text of a value that is not a string, as the library prints it; visit passes the node on with
// its concrete type.
std::string toml_text(const toml::node& node) {
    std::ostringstream os;
    node.visit([&](auto&& n) { os << n; });
    return std::string(util::trim(os.str()));
}

// Unlike json_vars this keeps the order in which the file lists the variables. The keys come from
// the table itself, so looking each one up again always finds a node.
std::vector<McpVar> toml_vars(const toml::table& table) {
    std::vector<McpVar> out;
    for (const toml::key* k : keys_in_document_order(table)) {
        const toml::node& v = *table.get(k->str());
        const std::string key(k->str());
        out.push_back(McpVar{
            .key = key,
            .value = v.is_string() ? std::string(*v.value<std::string_view>()) : toml_text(v),
            .secret = looks_secret(key)});
    }
    return out;
}

// Takes a null table, so toml_entry can pass on the result of as_table without checking it first.
std::optional<std::string> toml_string(const toml::table* t, const char* name) {
    if (t == nullptr) return std::nullopt;
    const toml::node* n = t->get(name);
    if (n == nullptr || !n->is_string()) return std::nullopt;
    return std::string(*n->value<std::string_view>());
}

// Follows json_entry: an item that is no table becomes an incomplete definition, and "transport"
// stands in only when "type" is absent. There is no "httpUrl" and no "disabled" in this format.
McpServerDef toml_entry(const std::string& name, const toml::node& item) {
    McpServerDef d;
    d.name = name;
    const toml::table* t = item.as_table();
    d.command = toml_string(t, "command");
    d.url = toml_string(t, "url");
    d.cwd = toml_string(t, "cwd");
    std::optional<std::string> type;
    if (t != nullptr) {
        const toml::node* ty = t->get("type");
        if (ty == nullptr) ty = t->get("transport");
        if (ty != nullptr && ty->is_string()) type = std::string(*ty->value<std::string_view>());
        if (const toml::array* a = t->get_as<toml::array>("args"))
            for (const toml::node& e : *a)
                if (e.is_string()) d.args.emplace_back(*e.value<std::string_view>());
        if (const toml::table* env = t->get_as<toml::table>("env")) d.env = toml_vars(*env);
        if (const toml::table* h = t->get_as<toml::table>("headers")) d.headers = toml_vars(*h);
        if (const toml::node* en = t->get("enabled"); en && en->is_boolean())
            d.enabled = *en->value<bool>();
    }
    finish(d, type);
    return d;
}

}  // namespace

namespace {

// The reader's description with its echoes of the text left out: it quotes what it saw
// ("saw 'x'", "'123' is not representable") between single quotes, and that may be part
// of a token.
std::string mcp_toml_error_text(const toml::parse_error& e) {
    // Example: "expected digit, saw 'x'" loses the quoted x, then the dangling ", saw", and ends
    // as "expected digit".
    const std::string_view d = e.description();
    std::string kind;
    bool quoted = false;
    for (char c : d) {
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        // If a quote is never closed, everything after it is dropped as well.
        if (!quoted) kind += c;
    }
    // "expected x, saw " and the like lose their dangling tail.
    std::string_view k = util::trim(kind);
    // Each tail is tried once, in this order. ", saw" stands before " saw" so that its comma goes
    // with it.
    for (std::string_view tail : {", saw", " saw", ":", ","})
        if (k.ends_with(tail)) k = util::trim(k.substr(0, k.size() - tail.size()));
    std::string out(k.empty() ? std::string_view("malformed TOML") : k);
    // Doubled spaces where a quoted part was cut out.
    for (std::size_t at; (at = out.find("  ")) != std::string::npos;) out.erase(at, 1);
    // The position comes from the error itself and not from its description, so the cuts above do
    // not affect it.
    const auto& at = e.source().begin;
    return fmt::format("不是合法的 TOML：line {}, column {}: {}", at.line, at.column, out);
}

}  // namespace

// One syntax error anywhere fails the whole file, even outside "mcp_servers". A file without that
// table gives an empty result and no error.
SourceRead toml_source(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return SourceRead{{}, mcp_toml_error_text(e)};
    }
    const toml::table* servers = doc.get_as<toml::table>("mcp_servers");
    if (servers == nullptr) return {};
    SourceRead out;
    for (const toml::key* k : keys_in_document_order(*servers))
        out.servers.push_back(toml_entry(std::string(k->str()), *servers->get(k->str())));
    return out;
}

// No text means there is nothing to read and gives an empty result, as does a project source
// without a project.
SourceRead read_source_text(const McpSource& source, const std::optional<fs::path>& project,
                            const std::optional<std::string>& text) {
    if (!text) return {};
    switch (source.format) {
        case McpFormat::json_servers:
            return json_servers(*text, {"mcpServers"});
        case McpFormat::json_project_servers:
            if (!project) return {};
            // The project is found by an exact match of its path text with a key under "projects".
            return json_servers(*text, {"projects", path_text(*project), "mcpServers"});
        case McpFormat::toml_servers:
            return toml_source(*text);
    }
    return {};
}

SourceRead read_source(const McpSource& source, const std::optional<fs::path>& project) {
    auto text = scope::read_config(source.path);
    if (!text) return SourceRead{{}, fmt::format("读不了：{}", text.error())};
    return read_source_text(source, project, *text);
}

// Combines the definitions of one name from all agents. An agent counts as active when at least
// one of its definitions is both effective and enabled.
McpEntry entry(const std::string& name, std::vector<McpDefAt> defs) {
    McpEntry e;
    e.name = name;
    const auto add = [](std::vector<std::string>& list, const std::string& v) {
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    };
    for (const McpDefAt& d : defs) {
        if (d.effective && d.def.enabled)
            add(e.agents, d.agent);
        else
            add(e.inactive_agents, d.agent);
    }
    // An agent can be in both lists, for example with an enabled project definition that hides one
    // for the user. It is then listed as active only.
    std::erase_if(e.inactive_agents, [&](const std::string& a) {
        return std::find(e.agents.begin(), e.agents.end(), a) != e.agents.end();
    });
    // Hidden definitions are left out, because they start nothing. Disabled ones still count if
    // they are effective.
    for (const McpDefAt& d : defs) {
        if (!d.effective) continue;
        std::string fp;
        if (d.def.url) {
            // The separator keeps the parts distinct: the arguments "a" and "b" give another text
            // than the single argument "a b". The prefix keeps a URL from matching a command of
            // the same text. Variables, headers and the working directory are not part of it, so a
            // difference there is no conflict.
            fp = "url\x1f" + std::string(util::trim(*d.def.url));
        } else {
            fp = "cmd\x1f" + d.def.command.value_or("");
            for (const std::string& a : d.def.args) fp += "\x1f" + a;
        }
        // The text may hold a token from the URL or the arguments, and the fingerprints are
        // written to the scan's JSON, so only the digest is kept.
        add(e.fingerprints, fingerprint_digest(fp));
    }
    // `add` leaves out repeats, so more than one fingerprint means that at least two effective
    // definitions differ.
    e.conflict = e.fingerprints.size() > 1;
    e.defs = std::move(defs);
    return e;
}

namespace {

// One parse per distinct file and text within a scan: with a workspace the Claude file
// is read for its local and its user source.
struct JsonCache {
    // Keyed by the path alone: the first text parsed for a path decides the result for every later
    // source with that path, so a cache must not outlive its scan.
    std::map<std::string, std::shared_ptr<const std::expected<json, std::string>>> parsed;

    SourceRead read(const McpSource& source, const std::optional<fs::path>& project,
                    const std::optional<std::string>& text) {
        // These cases need no shared parse. Past this point the text is set, and for a project
        // source the project too, which the lines below rely on.
        if (!text || source.format == McpFormat::toml_servers ||
            (source.format == McpFormat::json_project_servers && !project))
            return read_source_text(source, project, text);
        auto& slot = parsed[source.path.native()];
        // Uses the full parse of json_root and not json_filtered, because a document filtered for
        // one source would lack the members the other one needs. A failed parse is kept as well,
        // so both sources report the same error.
        if (!slot)
            slot = std::make_shared<const std::expected<json, std::string>>(json_root(*text));
        if (!*slot) return SourceRead{{}, slot->error()};
        if (source.format == McpFormat::json_servers)
            return servers_of_root(**slot, {"mcpServers"});
        return servers_of_root(**slot, {"projects", path_text(*project), "mcpServers"});
    }
};

}  // namespace

// A working directory that scope::project refuses is the only failure of the whole scan.
std::expected<McpScan, std::string> tools_scan_mcp(const std::optional<std::string>& cwd) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    // The map also settles the order of the result: servers come out sorted by name.
    std::map<std::string, std::vector<McpDefAt>> by_name;
    McpScan scan;
    JsonCache cache;
    std::map<std::string, std::optional<std::string>> texts;
    for (std::string_view agent : {"claude", "codex"}) {
        // Dereferenced without a check, so each name in the loop above must belong to a known
        // surface.
        const ToolSurface& surface = *surface_of(agent);
        McpAgentInfo info;
        info.agent = std::string(agent);
        info.installed = is_installed(surface);
        info.supported = surface.capabilities().mcp;
        std::vector<McpSource> sources = surface.mcp_sources(*project);
        // Takes the first writable source in the order the surface gives them. This has to happen
        // before the sort below changes that order.
        for (const McpSource& s : sources)
            if (s.writable) {
                info.write_path = path_text(s.path);
                break;
            }
        // Highest precedence first, which is what makes the first definition of a name the
        // effective one. The stable sort leaves sources of equal precedence in the surface's
        // order.
        std::stable_sort(
            sources.begin(), sources.end(),
            [](const McpSource& a, const McpSource& b) { return a.precedence > b.precedence; });
        // Starts empty for each agent: a server defined for both claude and codex has one
        // effective definition in each.
        std::vector<std::string> seen;
        for (const McpSource& s : sources) {
            SourceRead read;
            auto text = scope::read_config(s.path);
            if (!text)
                read = SourceRead{{}, fmt::format("读不了：{}", text.error())};
            else
                read = cache.read(s, *project, *text);
            // The count is taken before the loop below moves the definitions out, and it includes
            // those hidden by a stronger source.
            info.sources.push_back(McpSourceInfo{s, read.servers.size(), read.error});
            for (McpServerDef& d : read.servers) {
                // Whether a definition is enabled plays no part: a disabled one still hides those
                // of the same name in weaker sources.
                const bool effective = std::find(seen.begin(), seen.end(), d.name) == seen.end();
                if (effective) seen.push_back(d.name);
                // A copy, because `d` is moved from in the statement that uses the name as the
                // key.
                std::string name = d.name;
                by_name[name].push_back(McpDefAt{std::string(agent), s, std::move(d), effective});
            }
        }
        scan.agents.push_back(std::move(info));
    }
    for (auto& [name, defs] : by_name) scan.servers.push_back(entry(name, std::move(defs)));
    scan.summary.servers = scan.servers.size();
    for (const McpEntry& e : scan.servers) {
        // Adds 0 or 1 for each server: `active` counts servers that at least one agent uses, not
        // the agents.
        scan.summary.active += !e.agents.empty();
        scan.summary.conflicts += e.conflict;
    }
    scan.home = path_text(history::home_dir());
    return scan;
}

// ---- JSON of the scan ----

namespace {

using util::json::Writer;

void write_vars(Writer& w, std::string_view key, const std::vector<McpVar>& vars) {
    using namespace types::fields;
    w.key(key);
    w.begin_array();
    for (const McpVar& v : vars) {
        w.begin_object();
        member(w, "key", v.key);
        // The fixed mask goes out for each variable, whatever `secret` says; that flag only tells
        // the page what the name suggests.
        member(w, "value", mask);
        member(w, "secret", v.secret);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

// Writes the form meant for the page: variable and header values, the command line and the URL go
// out masked, while the name and the working directory are written as they are.
void write_json(Writer& w, const McpServerDef& d) {
    using namespace types::fields;
    w.begin_object();
    member(w, "name", d.name);
    member(w, "transport", name_of(d.transport));
    // The command line carries tokens as often as the variables do.
    const MaskedCommand shown = mask_command(d.command, d.args);
    or_null(w, "command", shown.command);
    list(w, "args", shown.args);
    // The raw URL may carry a password or a token: the page gets the masked form in both.
    or_null(w, "url", d.url_masked);
    or_null(w, "urlMasked", d.url_masked);
    write_vars(w, "env", d.env);
    write_vars(w, "headers", d.headers);
    or_null(w, "cwd", d.cwd);
    member(w, "enabled", d.enabled);
    member(w, "incomplete", d.incomplete);
    w.end_object();
}

void write_json(Writer& w, const McpScan& scan) {
    using namespace types::fields;
    w.begin_object();
    member(w, "home", scan.home);
    w.key("servers");
    w.begin_array();
    for (const McpEntry& e : scan.servers) {
        w.begin_object();
        member(w, "name", e.name);
        w.key("defs");
        w.begin_array();
        for (const McpDefAt& d : e.defs) {
            w.begin_object();
            member(w, "agent", d.agent);
            member(w, "source", d.source);
            member(w, "def", d.def);
            member(w, "effective", d.effective);
            w.end_object();
        }
        w.end_array();
        list(w, "agents", e.agents);
        list(w, "inactiveAgents", e.inactive_agents);
        member(w, "conflict", e.conflict);
        list(w, "fingerprints", e.fingerprints);
        // Nothing in the scan starts a server or asks it for its tools, so these two are always
        // null, and the matching totals in the summary are constant zeros.
        w.key("tools");
        w.null();
        w.key("tokens");
        w.null();
        w.end_object();
    }
    w.end_array();
    w.key("agents");
    w.begin_array();
    for (const McpAgentInfo& a : scan.agents) {
        w.begin_object();
        member(w, "agent", a.agent);
        member(w, "installed", a.installed);
        member(w, "supported", a.supported);
        or_null(w, "writePath", a.write_path);
        w.key("sources");
        w.begin_array();
        for (const McpSourceInfo& s : a.sources) {
            w.begin_object();
            // Puts the source's own members straight into the object opened here, so "servers" and
            // "error" stand beside them and not one level above.
            write_members(w, s.source);
            member(w, "servers", s.servers);
            or_null(w, "error", s.error);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("summary");
    w.begin_object();
    member(w, "servers", scan.summary.servers);
    member(w, "active", scan.summary.active);
    member(w, "conflicts", scan.summary.conflicts);
    member(w, "tools", std::uint64_t{0});
    member(w, "tokens", std::uint64_t{0});
    member(w, "measured", std::uint64_t{0});
    w.end_object();
    w.end_object();
}

}  // namespace tools::mcp
