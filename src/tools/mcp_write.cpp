/*
 * Changes MCP server entries in agents' configuration files while leaving the text around them as
 * written. Requests are decoded from JSON into edits; `apply` plans each edit against the agent's
 * writable source, groups the changes by file, stamps the files by content hash and, on a real
 * run, writes them one after another. `patch_text` yields the new text both when a plan is tested
 * and when it is written. `tools_apply_mcp` holds the write lock and joins two calls: a dry run
 * returns stamps prefixed with a ticket, and the real run hands them back, so a plan is applied to
 * the contents that were previewed.
 */
#include "tools/mcp_write.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "tools/scope.hpp"
#include "tools/toml_edit.hpp"
#include "tools/transaction.hpp"
#include "types/json_fields.hpp"
#include "util/hex.hpp"
#include "util/json_value.hpp"
#include "util/path_text.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tools::mcp_write {

namespace fs = std::filesystem;
using nlohmann::json;
using util::json::Writer;

// ---- Request records ----

namespace {

// The fields of a record given as an object or as an array of its fields in order.
class Fields {
  public:
    // Keeps a reference to `v`, so the JSON must outlive this object. The order of `names` is part
    // of the format: it gives the position of each field when the record comes as an array.
    Fields(const json& v, std::initializer_list<std::string_view> names, std::string_view record)
        : v_(v), names_(names), record_(record) {}

    // Call before `get`, which would report a value of the wrong type merely as having absent
    // fields. An array may be shorter than the list of names, its missing tail counting as absent,
    // but not longer: three elements for a record of two fields are refused.
    std::expected<void, std::string> shape() const {
        if (v_.is_array()) {
            if (v_.size() > names_.size())
                return std::unexpected(fmt::format("invalid length {}, expected {} with {} fields",
                                                   v_.size(), record_, names_.size()));
            return {};
        }
        if (!v_.is_object())
            return std::unexpected(fmt::format("invalid type, expected {}", record_));
        return {};
    }

    // Null when absent; an error for a key given twice.
    std::expected<const json*, std::string> get(std::size_t i) const {
        const std::string_view name = names_[i];
        if (v_.is_array()) return i < v_.size() ? &v_[i] : nullptr;
        // Lookups go by the known names alone, so an unknown key in an object passes unnoticed,
        // while an extra array element is refused by `shape`.
        const auto it = v_.find(name);
        if (it == v_.end()) return nullptr;
        // A discarded value stands here for a key that was repeated, so it has to be tested before
        // the value is used as data.
        if (it->is_discarded()) return std::unexpected(fmt::format("duplicate field `{}`", name));
        return &*it;
    }

    std::string_view name(std::size_t i) const { return names_[i]; }

  private:
    const json& v_;
    std::vector<std::string_view> names_;
    std::string_view record_;
};

// Only an absent field is reported as missing; an explicit null gets as far as the type check and
// fails there.
std::expected<std::string, std::string> required_string(const Fields& f, std::size_t i) {
    auto v = f.get(i);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) return std::unexpected(fmt::format("missing field `{}`", f.name(i)));
    if (!(*v)->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`, expected a string", f.name(i)));
    return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const Fields& f,
                                                                       std::size_t i) {
    auto v = f.get(i);
    if (!v) return std::unexpected(v.error());
    // Absent and null mean the same here, unlike in `required_string` and `list_field`, where null
    // is a type error.
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`, expected a string", f.name(i)));
    return std::optional<std::string>((*v)->get<std::string>());
}

// An array that may be omitted but not null.
std::expected<const json*, std::string> list_field(const Fields& f, std::size_t i) {
    auto v = f.get(i);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) return nullptr;
    if (!(*v)->is_array())
        return std::unexpected(
            fmt::format("invalid type for `{}`, expected a sequence", f.name(i)));
    return *v;
}

// Takes `{"key":"A","value":"1"}` or `["A","1"]`; the shorter `["A"]` passes `shape` and then
// fails with a missing `value`.
std::expected<KeyValue, std::string> decode_key_value(const json& v) {
    Fields f(v, {"key", "value"}, "struct KeyValue");
    if (auto ok = f.shape(); !ok) return std::unexpected(ok.error());
    auto key = required_string(f, 0);
    if (!key) return std::unexpected(key.error());
    auto value = required_string(f, 1);
    if (!value) return std::unexpected(value.error());
    return KeyValue{std::move(*key), std::move(*value)};
}

// An absent list gives an empty vector. The first bad element fails the whole list, with the
// field's name put in front, as in "env: missing field `value`".
std::expected<std::vector<KeyValue>, std::string> key_values(const Fields& f, std::size_t i) {
    auto list = list_field(f, i);
    if (!list) return std::unexpected(list.error());
    std::vector<KeyValue> out;
    if (*list == nullptr) return out;
    for (const json& e : **list) {
        auto kv = decode_key_value(e);
        if (!kv) return std::unexpected(fmt::format("{}: {}", f.name(i), kv.error()));
        out.push_back(std::move(*kv));
    }
    return out;
}

// Checks types only, field by field in the order of the names, and stops at the first error.
// Whether the fields make sense together is left to `plan_mcp_edit`: a stdio server without a
// command decodes here and is blocked there as incomplete.
std::expected<McpServerInput, std::string> decode_input(const json& v) {
    Fields f(v, {"transport", "command", "args", "url", "env", "headers", "cwd"},
             "struct McpServerInput");
    if (auto ok = f.shape(); !ok) return std::unexpected(ok.error());
    McpServerInput in;
    auto transport = required_string(f, 0);
    if (!transport) return std::unexpected(transport.error());
    const auto t = mcp::transport_named(*transport);
    if (!t)
        return std::unexpected(std::string(
            "unknown variant for `transport`, expected one of `stdio`, `http`, `sse`, `ws`, "
            "`unknown`"));
    in.transport = *t;
    auto command = optional_string(f, 1);
    if (!command) return std::unexpected(command.error());
    in.command = std::move(*command);
    auto args = list_field(f, 2);
    if (!args) return std::unexpected(args.error());
    // A null pointer means the field was absent, which leaves `args` empty just as an empty array
    // would.
    if (*args != nullptr)
        for (const json& a : **args) {
            if (!a.is_string())
                return std::unexpected(std::string("invalid type in `args`, expected a string"));
            in.args.push_back(a.get<std::string>());
        }
    auto url = optional_string(f, 3);
    if (!url) return std::unexpected(url.error());
    in.url = std::move(*url);
    auto env = key_values(f, 4);
    if (!env) return std::unexpected(env.error());
    in.env = std::move(*env);
    auto headers = key_values(f, 5);
    if (!headers) return std::unexpected(headers.error());
    in.headers = std::move(*headers);
    auto cwd = optional_string(f, 6);
    if (!cwd) return std::unexpected(cwd.error());
    in.cwd = std::move(*cwd);
    return in;
}

}  // namespace

// Decodes one edit without relating `op` to `def`. A put without a definition is let through and
// later blocked as incomplete, so it appears in the report instead of failing the request.
std::expected<McpEdit, std::string> decode_edit(const json& v) {
    Fields f(v, {"agent", "name", "op", "def"}, "struct McpEdit");
    if (auto ok = f.shape(); !ok) return std::unexpected(ok.error());
    McpEdit e;
    auto agent = required_string(f, 0);
    if (!agent) return std::unexpected(agent.error());
    e.agent = std::move(*agent);
    auto name = required_string(f, 1);
    if (!name) return std::unexpected(name.error());
    e.name = std::move(*name);
    auto op = required_string(f, 2);
    if (!op) return std::unexpected(op.error());
    if (*op == "put")
        e.op = McpOp::put;
    else if (*op == "drop")
        e.op = McpOp::drop;
    else if (*op == "enable")
        e.op = McpOp::enable;
    else if (*op == "disable")
        e.op = McpOp::disable;
    else
        return std::unexpected(std::string(
            "unknown variant for `op`, expected one of `put`, `drop`, `enable`, `disable`"));
    auto def = f.get(3);
    if (!def) return std::unexpected(def.error());
    // The definition is decoded whatever the operation is, so a malformed `def` fails a drop as
    // well, although only a put makes use of it.
    if (*def != nullptr && !(*def)->is_null()) {
        auto in = decode_input(**def);
        if (!in) return std::unexpected("def: " + in.error());
        e.def = std::move(*in);
    }
    return e;
}

// The stamp is kept as opaque text; `tools_apply_mcp` splits off the ticket in front of it.
std::expected<McpFileStamp, std::string> decode_stamp(const json& v) {
    Fields f(v, {"path", "stamp"}, "struct McpFileStamp");
    if (auto ok = f.shape(); !ok) return std::unexpected(ok.error());
    auto path = required_string(f, 0);
    if (!path) return std::unexpected(path.error());
    auto stamp = required_string(f, 1);
    if (!stamp) return std::unexpected(stamp.error());
    return McpFileStamp{std::move(*path), std::move(*stamp)};
}

// ---- Report JSON ----

namespace {

std::string_view name_of(McpStepKind k) {
    // Indexed by the enumerator's value, so the order here must follow the declaration of
    // `McpStepKind`; a new enumerator needs its name at the same position.
    constexpr std::string_view names[] = {"add", "update", "remove", "enable", "disable"};
    return names[static_cast<int>(k)];
}
std::string_view name_of(McpStepNote n) {
    return n == McpStepNote::new_file ? "newFile" : "shadowed";
}
std::string_view name_of(McpBlockReason r) {
    // The same rule of order holds for `McpBlockReason`: a name out of place would report the
    // wrong reason without any error.
    constexpr std::string_view names[] = {
        "unsupported", "noWritableSource", "notInWritableSource", "noEnableSwitch",
        "incomplete",  "remoteReadOnly",   "headersUnsupported"};
    return names[static_cast<int>(r)];
}
std::string_view name_of(McpOp op) {
    constexpr std::string_view names[] = {"put", "drop", "enable", "disable"};
    return names[static_cast<int>(op)];
}

// Serves both the report and the text from which `tools_apply_mcp` derives the plan's key, so
// whatever is written here also takes part in matching a real run to its dry run.
void write_steps(Writer& w, const std::vector<McpWriteStep>& steps) {
    using namespace types::fields;
    w.begin_array();
    for (const McpWriteStep& s : steps) {
        w.begin_object();
        member(w, "agent", s.agent);
        member(w, "name", s.name);
        member(w, "kind", name_of(s.kind));
        member(w, "path", s.path);
        or_null(w, "before", s.before);
        or_null(w, "after", s.after);
        w.key("note");
        if (s.note)
            w.string(name_of(*s.note));
        else
            w.null();
        or_null(w, "shadowedBy", s.shadowed_by);
        member(w, "done", s.done);
        w.end_object();
    }
    w.end_array();
}

void write_blocked(Writer& w, const std::vector<McpBlocked>& blocked) {
    using namespace types::fields;
    w.begin_array();
    for (const McpBlocked& b : blocked) {
        w.begin_object();
        member(w, "agent", b.agent);
        member(w, "name", b.name);
        member(w, "reason", name_of(b.reason));
        or_null(w, "path", b.path);
        w.end_object();
    }
    w.end_array();
}

// The stamps come in the order of the planned files, a map sorted by path, so equal plans give
// equal text.
void write_stamps(Writer& w, const std::vector<McpFileStamp>& stamps) {
    using namespace types::fields;
    w.begin_array();
    for (const McpFileStamp& s : stamps) {
        w.begin_object();
        member(w, "path", s.path);
        member(w, "stamp", s.stamp);
        w.end_object();
    }
    w.end_array();
}

void write_key_values(Writer& w, const std::vector<KeyValue>& list) {
    using namespace types::fields;
    w.begin_array();
    for (const KeyValue& kv : list) {
        w.begin_object();
        member(w, "key", kv.key);
        member(w, "value", kv.value);
        w.end_object();
    }
    w.end_array();
}

// Writes the edit in full, with the values of environment variables and headers, for the plan's
// key. Two edits that look alike in the masked command lines still give different text when a
// value differs.
void write_edit(Writer& w, const McpEdit& e) {
    using namespace types::fields;
    w.begin_object();
    member(w, "agent", e.agent);
    member(w, "name", e.name);
    member(w, "op", name_of(e.op));
    w.key("def");
    if (!e.def) {
        w.null();
    } else {
        const McpServerInput& d = *e.def;
        w.begin_object();
        member(w, "transport", mcp::name_of(d.transport));
        or_null(w, "command", d.command);
        w.key("args");
        w.begin_array();
        for (const auto& a : d.args) w.string(a);
        w.end_array();
        or_null(w, "url", d.url);
        w.key("env");
        write_key_values(w, d.env);
        w.key("headers");
        write_key_values(w, d.headers);
        or_null(w, "cwd", d.cwd);
        w.end_object();
    }
    w.end_object();
}

}  // namespace

void write_json(Writer& w, const McpWriteReport& r) {
    using namespace types::fields;
    w.begin_object();
    member(w, "dryRun", r.dry_run);
    w.key("steps");
    write_steps(w, r.steps);
    w.key("blocked");
    write_blocked(w, r.blocked);
    w.key("stamps");
    write_stamps(w, r.stamps);
    w.key("failed");
    // `failed` is written as null when nothing went wrong, so the key is present in either case;
    // `detail` is null for a stale file.
    if (!r.failed) {
        w.null();
    } else {
        w.begin_object();
        member(w, "kind",
               std::string_view(r.failed->kind == McpFailKind::stale ? "stale" : "write"));
        member(w, "path", r.failed->path);
        or_null(w, "detail", r.failed->detail);
        w.end_object();
    }
    w.end_object();
}

// ---- Command lines and stamps ----

std::string command_line(const mcp::McpServerDef& def) {
    // For a server with a masked URL that URL is the whole line; command, arguments and
    // environment are left out.
    if (def.url_masked) return *def.url_masked;
    mcp::MaskedCommand shown = mcp::mask_command(def.command, def.args);
    std::vector<std::string> parts{shown.command.value_or("")};
    for (std::string& a : shown.args) parts.push_back(std::move(a));
    if (!def.env.empty()) {
        std::string names;
        // Only the names of the variables are shown, not their values. With variables A and B the
        // line ends in `[env: A, B]`.
        for (const auto& v : def.env) {
            if (!names.empty()) names += ", ";
            names += v.key;
        }
        parts.push_back(fmt::format("[env: {}]", names));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out;
}

// An absent file and an empty one get different stamps: "missing" can't be mistaken for a digest
// in hex. Neither form contains a slash, which `tools_apply_mcp` uses to separate the ticket from
// the stamp.
std::string content_stamp(const std::optional<std::string>& bytes) {
    if (!bytes) return "missing";
    return util::hex_lower(util::sha256(*bytes));
}

// ---- The JSON editor ----

namespace {

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the text is one JSON value as the agents read it: escapes of half a surrogate
// pair count as U+FFFD.
bool mcp_json_accepts(std::string_view t) {
    const std::optional<std::string> repaired = util::repair_json_text(t);
    return json::accept(repaired ? std::string_view(*repaired) : t);
}

// Returns `t.size()` when nothing but space is left, so callers compare the result with the size
// before they index.
std::size_t skip_space(std::string_view t, std::size_t p) {
    while (p < t.size() && json_space(t[p])) ++p;
    return p;
}

// The outcome of a JSON edit. `value_start` and `value_size` locate the rewritten root value
// inside `text`, counted with any byte order mark, and `servers` is what that value should parse
// to, so `patch_text` can compare the two.
struct JsonEdit {
    std::string text;
    std::size_t value_start = 0;
    std::size_t value_size = 0;
    json servers;
    // The rewritten value would pass the size limit on its own; `text` is then empty.
    bool too_large = false;
};

std::optional<std::string> decode_key(std::string_view quoted) {
    try {
        const json k = json::parse(quoted);
        if (!k.is_string()) return std::nullopt;
        return k.get<std::string>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// The members of the JSON object written at `object` (already known to parse) with the
// text of each value as it stands; of a repeated name the last, as the parser keeps it.
std::optional<std::map<std::string, std::string_view>> member_texts(std::string_view object) {
    std::map<std::string, std::string_view> out;
    std::size_t p = skip_space(object, 0);
    if (p >= object.size() || object[p] != '{') return std::nullopt;
    p = skip_space(object, p + 1);
    if (p < object.size() && object[p] == '}') return out;
    while (true) {
        p = skip_space(object, p);
        const auto key_end = scan_string(object, p);
        if (!key_end) return std::nullopt;
        auto key = decode_key(object.substr(p, *key_end - p));
        if (!key) return std::nullopt;
        p = skip_space(object, *key_end);
        if (p >= object.size() || object[p] != ':') return std::nullopt;
        p = skip_space(object, p + 1);
        const auto end = scan_value(object, p);
        if (!end) return std::nullopt;
        // The views point into the buffer of `object`, not into copies. `edit_json_spans` relies
        // on this when it turns a view back into an offset, and the buffer must live as long as
        // the map.
        out[std::move(*key)] = object.substr(p, *end - p);
        p = skip_space(object, *end);
        if (p >= object.size()) return std::nullopt;
        if (object[p] == '}') return out;
        if (object[p] != ',') return std::nullopt;
        ++p;
    }
}

// Appends `value` as nlohmann's dump with an indent of two writes it, every line after the
// first indented by `indent` further spaces. The walk keeps its place on the heap, and stops
// (false) once `out` passes `limit` bytes: a server kept with a large, deep member of its
// own grows by its depth on every line, and is never printed past what could be written.
bool append_server_pretty(const json& value, std::size_t indent, std::string& out,
                          std::size_t limit) {
    // One container still being printed: the next child to write, the nesting level of the
    // container, and whether a comma is due before that child.
    struct Open {
        const json* container;
        json::const_iterator at;
        std::size_t level;
        bool first = true;
    };
    std::vector<Open> open;
    // The strict handler throws on invalid UTF-8 instead of replacing it; `edit_json_spans`
    // catches this and gives up the edit.
    const auto text_of = [](const json& leaf) {
        return leaf.dump(-1, ' ', false, json::error_handler_t::strict);
    };
    // Writes a leaf or an empty container at once. For any other container it writes the opening
    // bracket and pushes the rest onto the stack, where the loop below picks it up.
    const auto take = [&](const json& v, std::size_t level) {
        if (!v.is_object() && !v.is_array()) {
            out += text_of(v);
        } else if (v.empty()) {
            out += v.is_object() ? "{}" : "[]";
        } else {
            out += v.is_object() ? "{\n" : "[\n";
            open.push_back(Open{&v, v.cbegin(), level});
        }
    };
    take(value, 0);
    while (!open.empty()) {
        // Tested once per step, so `out` can pass the limit by about one leaf or line before the
        // walk stops; the test at the end catches an overrun in the last step.
        if (out.size() > limit) return false;
        Open& top = open.back();
        if (top.at == top.container->cend()) {
            out += '\n';
            // With an indent of 4, the outermost object closes at 4 spaces and its members stand
            // at 6, which fits a server name written at 4.
            out.append(indent + 2 * top.level, ' ');
            out += top.container->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (!top.first) out += ",\n";
        top.first = false;
        out.append(indent + 2 * (top.level + 1), ' ');
        if (top.container->is_object()) {
            out += text_of(json(top.at.key()));
            out += ": ";
        }
        // The child is taken, the iterator advanced and the level copied before `take`, because
        // `take` may grow `open` and leave `top` dangling. `child` stays valid, as it refers into
        // the JSON value and not into the stack.
        const json& child = *top.at;
        ++top.at;
        const std::size_t level = top.level + 1;
        take(child, level);
    }
    return out.size() <= limit;
}

std::optional<JsonEdit> edit_json_spans(std::string_view original, std::string_view root_key,
                                        const std::vector<std::pair<std::string, Mutation>>& edits,
                                        EntryBuilder builder) {
    // A byte order mark the agent accepts stays in front; the edit works after it.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    const std::string_view kept_bom = original.starts_with(bom) ? bom : std::string_view{};
    std::string_view bytes = original.substr(kept_bom.size());
    if (util::is_blank(bytes)) bytes = "{}";
    // Half a surrogate pair escaped on its own (a string cut inside an emoji, which the agent
    // writes and reads back) is read as U+FFFD. The repair keeps every position, so the
    // scan runs on the repaired text while every byte copied comes from the file.
    const std::optional<std::string> repaired = util::repair_json_text(bytes);
    // Offsets found in `text` are used to cut `bytes`, which works only while both have the same
    // length; a repair that changed the length would make every cut wrong, so the edit is refused.
    if (repaired && repaired->size() != bytes.size()) return std::nullopt;
    const std::string_view text = repaired ? std::string_view(*repaired) : bytes;
    // Text nested deeper than the cap on values from outside is refused before any walk.
    if (util::json::nests_deeper_than(text, util::json::kNlohmannMaxDepth)) return std::nullopt;
    // Walks the top-level members once and records where the root value lies, where the last value
    // ends and where the closing brace stands. Nothing is changed yet, and any surprise in the
    // syntax, such as a comma before the closing brace, gives up the edit.
    std::size_t p = skip_space(text, 0);
    if (p >= text.size() || text[p] != '{') return std::nullopt;
    ++p;
    std::optional<std::pair<std::size_t, std::size_t>> found;
    std::size_t last_value_end = 0;
    std::size_t close = 0;
    p = skip_space(text, p);
    if (p >= text.size()) return std::nullopt;
    if (text[p] == '}') {
        close = p;
    } else {
        while (true) {
            p = skip_space(text, p);
            if (p >= text.size() || text[p] != '"') return std::nullopt;
            const auto key_end = scan_string(text, p);
            if (!key_end) return std::nullopt;
            const auto key = decode_key(text.substr(p, *key_end - p));
            if (!key) return std::nullopt;
            p = skip_space(text, *key_end);
            if (p >= text.size() || text[p] != ':') return std::nullopt;
            p = skip_space(text, p + 1);
            const std::size_t value_start = p;
            const auto value_end = scan_value(text, p);
            if (!value_end) return std::nullopt;
            // The decoded key is compared, so an escaped spelling of the root key is found too.
            if (*key == root_key) {
                // The agent reads the last of two equal members, an edit would change the
                // first: a file holding the root key twice is not edited at all.
                if (found) return std::nullopt;
                found = std::pair{value_start, *value_end};
            }
            last_value_end = *value_end;
            p = skip_space(text, *value_end);
            if (p >= text.size()) return std::nullopt;
            if (text[p] == ',') {
                ++p;
                continue;
            }
            if (text[p] != '}') return std::nullopt;
            close = p;
            break;
        }
    }
    // The end of a value is at least past the opening brace, so zero can only mean that no member
    // was seen.
    const bool had_members = last_value_end != 0;

    // With no root value in the file the edits start from an empty object, and `as_written` stays
    // empty, so everything is printed anew.
    json servers = json::object();
    std::map<std::string, std::string_view> as_written;
    if (found) {
        const std::string_view value_text = text.substr(found->first, found->second - found->first);
        try {
            servers = json::parse(value_text);
        } catch (const json::exception&) {
            return std::nullopt;
        }
        if (!servers.is_object()) return std::nullopt;
        auto members = member_texts(value_text);
        if (!members) return std::nullopt;
        as_written = std::move(*members);
    }
    // Names with an edit must not be copied from their old text, even if they still exist after
    // the edits; otherwise an update would be lost.
    std::set<std::string> touched;
    for (const auto& edit : edits) touched.insert(edit.first);
    static constexpr std::string_view update_keys[] = {"type",    "command",     "args",    "cwd",
                                                       "env",     "environment", "headers", "url",
                                                       "httpUrl", "enabled",     "disabled"};
    for (const auto& [name, m] : edits) {
        if (m.kind == Mutation::Kind::remove) {
            servers.erase(name);
        } else if (m.kind == Mutation::Kind::put) {
            json fresh = builder(m.input);
            auto it = servers.find(name);
            // An update keeps members this code does not manage. Putting command `b` without
            // variables over `{"command":"a","env":{"X":"1"},"timeout":5}` sets `command` to `b`,
            // drops `env` and keeps `timeout`. Managed keys that the fresh entry lacks are erased,
            // so no URL or variables of the old definition linger beside the new ones.
            if (it != servers.end() && it->is_object()) {
                for (std::string_view k : update_keys) {
                    const std::string key(k);
                    if (fresh.contains(key))
                        (*it)[key] = fresh[key];
                    else
                        it->erase(key);
                }
            } else {
                // Reached for a new name and also for an existing entry that is not an object,
                // which has no members worth merging and is replaced whole.
                servers[name] = std::move(fresh);
            }
        } else {
            // A switch between enabled and disabled has no form here; `plan_mcp_edit` blocks it
            // for JSON files before it gets this far.
            return std::nullopt;
        }
    }
    // The value one level deep inside the top-level object: a server no edit names keeps
    // its text as written, so only the servers changed are printed, each at its place.
    std::string indented;
    // Compared with the root value alone while it is being built, to stop early; `patch_text`
    // applies the same limit to the finished file.
    const std::size_t limit = scope::config_limit;
    if (servers.empty()) {
        indented = "{}";
    } else {
        indented = "{\n";
        bool first = true;
        try {
            // The object is iterated in sorted name order, so the servers may change places inside
            // the root value even where their own text is kept.
            for (auto it = servers.begin(); it != servers.end(); ++it) {
                if (!first) indented += ",\n";
                first = false;
                indented += "    ";
                indented += json(it.key()).dump(-1, ' ', false, json::error_handler_t::strict);
                indented += ": ";
                const auto kept = as_written.find(it.key());
                if (!touched.contains(it.key()) && kept != as_written.end()) {
                    // The view lies in `text`, so its distance from the start of `text` is also
                    // its offset in `bytes`. Copying from `bytes` keeps the escapes as the file
                    // had them, without the repair.
                    indented +=
                        bytes.substr(static_cast<std::size_t>(kept->second.data() - text.data()),
                                     kept->second.size());
                } else if (!append_server_pretty(it.value(), 4, indented, limit)) {
                    JsonEdit big;
                    big.too_large = true;
                    return big;
                }
                // Copied text isn't measured by `append_server_pretty`, so the size is tested
                // again after each server.
                if (indented.size() > limit) {
                    JsonEdit big;
                    big.too_large = true;
                    return big;
                }
            }
        } catch (const json::exception&) {
            return std::nullopt;
        }
        // Closes at two spaces, the depth of a member of the top-level object; the servers inside
        // stand at four.
        indented += "\n  }";
    }
    const std::string quoted_root = json(std::string(root_key)).dump();
    JsonEdit out;
    out.servers = std::move(servers);
    out.text = kept_bom;
    if (found) {
        out.text.reserve(original.size() + indented.size());
        // Replaces only the root value; key, colon and everything around them are copied.
        out.text.append(bytes.substr(0, found->first));
        out.value_start = out.text.size();
        out.text += indented;
        out.text.append(bytes.substr(found->second));
    } else if (had_members) {
        // The new member goes directly after the last value, ahead of any space before the closing
        // brace. For `{"a":1}` the last value ends at offset 6, so the result is `{"a":1`, a
        // comma, the new member on its own line, and then `}`.
        out.text.append(bytes.substr(0, last_value_end));
        out.text += ",\n  " + quoted_root + ": ";
        out.value_start = out.text.size();
        out.text += indented;
        out.text.append(bytes.substr(last_value_end));
    } else {
        // An empty object, or a blank file read as `{}`, has no value to follow, so the member is
        // put before the closing brace without a comma.
        out.text.append(bytes.substr(0, close));
        out.text += "\n  " + quoted_root + ": ";
        out.value_start = out.text.size();
        out.text += indented;
        out.text += "\n";
        out.text.append(bytes.substr(close));
    }
    out.value_size = indented.size();
    return out;
}

}  // namespace

// Takes the position of the opening quote and returns the one after the closing quote, or nothing
// if the string does not end. For `"a"` at 0 the result is 3.
std::optional<std::size_t> scan_string(std::string_view t, std::size_t p) {
    if (p >= t.size() || t[p] != '"') return std::nullopt;
    ++p;
    while (p < t.size()) {
        if (t[p] == '\\') {
            // Skips the escaped character too, so `\"` does not end the string. After a backslash
            // at the very end `p` passes the size, which ends the loop and gives no result.
            p += 2;
            continue;
        }
        if (t[p] == '"') return p + 1;
        ++p;
    }
    return std::nullopt;
}

// Finds where a value ends without checking that it is valid; a misspelled literal passes and is
// left to the parser. `p` must stand on the first character of the value, as leading space is not
// skipped.
std::optional<std::size_t> scan_value(std::string_view t, std::size_t p) {
    if (p >= t.size()) return std::nullopt;
    const char c = t[p];
    if (c == '"') return scan_string(t, p);
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        // Counts only brackets of the kind that opened the value and skips strings whole, so `"}"`
        // inside one does no harm. In `[{"a":[2]}]` the depth goes 1, 2, 1, 0, and the last
        // bracket ends the value.
        std::size_t depth = 0;
        while (p < t.size()) {
            const char d = t[p];
            if (d == '"') {
                const auto e = scan_string(t, p);
                if (!e) return std::nullopt;
                p = *e;
                continue;
            }
            if (d == c)
                ++depth;
            else if (d == close && --depth == 0)
                return p + 1;
            ++p;
        }
        return std::nullopt;
    }
    // Numbers and literals run up to a space, comma or closing bracket: `12}` from 0 ends at 2. An
    // empty run means no value stood there, as in `{"a":}`.
    const std::size_t start = p;
    while (p < t.size() && !json_space(t[p]) && t[p] != ',' && t[p] != ']' && t[p] != '}') ++p;
    if (p == start) return std::nullopt;
    return p;
}

// Of a repeated key the last value wins, since each assignment replaces the one before.
json vars(const std::vector<KeyValue>& list) {
    json out = json::object();
    for (const KeyValue& kv : list) out[kv.key] = kv.value;
    return out;
}

// Empty lists and absent options leave their key out, which makes `edit_json_spans` erase that key
// from an existing entry. The URL and the enabled flags aren't written either, so a put also
// removes those from the entry.
json json_entry(const McpServerInput& in) {
    json e = json::object();
    e["type"] = mcp::name_of(in.transport);
    if (in.command) e["command"] = *in.command;
    if (!in.args.empty()) e["args"] = in.args;
    if (in.cwd) e["cwd"] = *in.cwd;
    if (!in.env.empty()) e["env"] = vars(in.env);
    if (!in.headers.empty()) e["headers"] = vars(in.headers);
    return e;
}

// For callers that need only the text: a refused edit and one over the limit look the same to
// them, and the result is not parsed again as it is in `patch_text`.
std::expected<std::string, std::monostate> edit_json(
    std::string_view text, std::string_view root_key,
    const std::vector<std::pair<std::string, Mutation>>& edits, EntryBuilder builder) {
    auto out = edit_json_spans(text, root_key, edits, builder);
    if (!out || out->too_large) return std::unexpected(std::monostate{});
    return std::move(out->text);
}

// Builds the new text of one file from its current text without touching the disk. The result
// depends only on the arguments, so the planning step can test it and the writing step can repeat
// it on the same contents.
std::expected<std::string, std::string> patch_text(std::string_view text, const FileEdits& plan) {
    const std::string shown = path_text(plan.path);
    const auto cannot = [&] {
        return std::unexpected(fmt::format("Cannot prepare valid MCP configuration at {}", shown));
    };
    const auto invalid = [&] {
        return std::unexpected(fmt::format("Prepared MCP configuration is invalid at {}", shown));
    };
    std::string result;
    if (plan.format == McpFormat::toml_servers) {
        auto edited = edit_toml(text, plan.edits);
        if (!edited) return edited.error() == TomlEditError::invalid_result ? invalid() : cannot();
        result = std::move(*edited);
    } else if (plan.format == McpFormat::json_servers) {
        auto edited = edit_json_spans(text, "mcpServers", plan.edits, json_entry);
        if (!edited) return cannot();
        if (edited->too_large) {
            // Everything around the value is copied as it stands, so the new text would be
            // valid exactly when the old one is.
            if (!mcp_json_accepts(util::is_blank(text) ? std::string_view("{}") : text))
                return invalid();
            return std::unexpected(std::string("MCP configuration exceeds the size limit"));
        }
        if (!mcp_json_accepts(edited->text)) return invalid();
        // The proof: the new value holds exactly the planned servers (every other byte
        // was copied as it stood).
        try {
            const std::string_view value =
                std::string_view(edited->text).substr(edited->value_start, edited->value_size);
            // Servers kept as written may still hold half a surrogate pair, so the value is
            // repaired before parsing, as the original was; otherwise equal contents would fail to
            // parse here.
            const std::optional<std::string> repaired = util::repair_json_text(value);
            const json written = json::parse(repaired ? std::string_view(*repaired) : value);
            if (written != edited->servers) return cannot();
        } catch (const json::exception&) {
            return cannot();
        }
        result = std::move(edited->text);
    } else {
        return cannot();
    }
    // The earlier limit covered the root value only; together with the text around it the file can
    // still be too large. This also covers the TOML branch.
    if (result.size() > scope::config_limit)
        return std::unexpected(std::string("MCP configuration exceeds the size limit"));
    return result;
}

// ---- Planning and applying ----

namespace {

// `stat` follows links, so a link to a regular file counts as an existing file, while a dangling
// link does not.
bool is_regular_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies just what `command_line` shows for a local server, so the step's "after" is built by the
// same code as its "before".
mcp::McpServerDef def_of_input(const McpServerInput& in) {
    mcp::McpServerDef d;
    d.command = in.command;
    d.args = in.args;
    for (const auto& kv : in.env) d.env.push_back(mcp::McpVar{kv.key, kv.value, false});
    return d;
}

// The reads of the sources within one plan, each read once: every edit of an agent asks
// for the same files.
class McpSourceReads {
  public:
    // Holds a reference to the project path, which must outlive this object.
    explicit McpSourceReads(const std::optional<fs::path>& project) : project_(project) {}
    const mcp::SourceRead& operator()(const McpSource& s) {
        // The format is part of the key because the same file read in another format may list
        // other servers.
        auto key = std::pair{s.path.native(), static_cast<int>(s.format)};
        auto it = reads_.find(key);
        // The returned reference stays valid through later reads, since a map does not move its
        // elements. `plan_mcp_edit` depends on that: it keeps pointers into one source while it
        // reads others.
        if (it == reads_.end()) it = reads_.emplace(key, mcp::read_source(s, project_)).first;
        return it->second;
    }

  private:
    const std::optional<fs::path>& project_;
    std::map<std::pair<std::string, int>, mcp::SourceRead> reads_;
};

using PlannedMcpFiles = std::map<fs::path, FileEdits>;

// Plans one edit: its step in the report and its change in the file it writes, or the
// reason it is blocked. An error only when the source it would write cannot be read.
std::expected<void, std::string> plan_mcp_edit(const McpEdit& e,
                                               const std::optional<fs::path>& project,
                                               McpSourceReads& read, McpWriteReport& report,
                                               PlannedMcpFiles& files) {
    // A blocked edit is a result and not an error: it goes into the report, and the planning of
    // the other edits continues.
    const auto block = [&](McpBlockReason reason, std::optional<std::string> path) {
        report.blocked.push_back(McpBlocked{e.agent, e.name, reason, std::move(path)});
        return std::expected<void, std::string>();
    };
    const ToolSurface* surface = surface_of(e.agent);
    if (surface == nullptr || !surface->capabilities().mcp)
        return block(McpBlockReason::unsupported, std::nullopt);
    const std::vector<McpSource> sources = surface->mcp_sources(project);
    const McpSource* writable = nullptr;
    // The first writable source in the surface's order is the one edited; later writable ones are
    // not considered as targets.
    for (const McpSource& s : sources)
        if (s.writable) {
            writable = &s;
            break;
        }
    if (writable == nullptr) return block(McpBlockReason::no_writable_source, std::nullopt);
    const mcp::SourceRead& current = read(*writable);
    // Fails the whole request rather than one edit, because a source that can't be read cannot
    // show whether the server exists.
    if (current.error)
        return std::unexpected(fmt::format(
            "Cannot edit invalid or unavailable MCP configuration: {}", *current.error));
    const std::string wpath = path_text(writable->path);
    const mcp::McpServerDef* existing = nullptr;
    // Looks at the file as read, not at earlier edits of the same request. A put of a new name
    // followed by its drop therefore leaves the drop blocked, as the name is not in the file yet.
    for (const auto& d : current.servers)
        if (d.name == e.name) {
            existing = &d;
            break;
        }
    // Applies to every operation, so a remote server can't be dropped or switched here either.
    if (existing && existing->transport != McpTransport::stdio)
        return block(McpBlockReason::remote_read_only, wpath);
    Mutation m;
    McpStepKind kind = McpStepKind::add;
    const bool json_format = writable->format == McpFormat::json_servers ||
                             writable->format == McpFormat::json_project_servers;
    if (e.op == McpOp::put) {
        if (!e.def) return block(McpBlockReason::incomplete, wpath);
        if (e.def->url || e.def->transport != McpTransport::stdio)
            return block(McpBlockReason::remote_read_only, wpath);
        // A command of nothing but white space counts as missing.
        if (!e.def->command || util::trim(*e.def->command).empty())
            return block(McpBlockReason::incomplete, wpath);
        if (!e.def->headers.empty() && writable->format == McpFormat::toml_servers)
            return block(McpBlockReason::headers_unsupported, wpath);
        m.kind = Mutation::Kind::put;
        m.input = *e.def;
        kind = existing ? McpStepKind::update : McpStepKind::add;
    } else if (e.op == McpOp::drop) {
        if (!existing) return block(McpBlockReason::not_in_writable_source, wpath);
        m.kind = Mutation::Kind::remove;
        kind = McpStepKind::remove;
    } else {
        // Tested before existence, so a JSON source reports the missing switch even for a name it
        // does not hold.
        if (json_format) return block(McpBlockReason::no_enable_switch, wpath);
        if (!existing) return block(McpBlockReason::not_in_writable_source, wpath);
        m.kind = Mutation::Kind::set_enabled;
        m.enabled = e.op == McpOp::enable;
        kind = e.op == McpOp::enable ? McpStepKind::enable : McpStepKind::disable;
    }
    std::optional<std::string> shadowed_by;
    for (const McpSource& s : sources) {
        // Only a strictly higher precedence shadows: with the writable source at 1, one at 2 can
        // hide the entry and another at 1 cannot. The edit is still planned, and the step merely
        // carries the note.
        if (s.precedence <= writable->precedence) continue;
        const mcp::SourceRead& other = read(s);
        const bool has = std::any_of(other.servers.begin(), other.servers.end(),
                                     [&](const auto& d) { return d.name == e.name; });
        if (has) {
            shadowed_by = path_text(s.path);
            break;
        }
    }
    McpWriteStep step;
    step.agent = e.agent;
    step.name = e.name;
    step.kind = kind;
    step.path = wpath;
    // An unset side tells the kind of change: an added server has no "before", a removed one no
    // "after". Switching leaves the command line as it was, so both sides are equal.
    if (existing) step.before = command_line(*existing);
    if (m.kind == Mutation::Kind::set_enabled)
        step.after = step.before;
    else if (m.kind == Mutation::Kind::put)
        step.after = command_line(def_of_input(m.input));
    step.shadowed_by = shadowed_by;
    // A step has room for one note, and shadowing takes the place of the note on a new file.
    if (shadowed_by)
        step.note = McpStepNote::shadowed;
    else if (!is_regular_following(writable->path))
        step.note = McpStepNote::new_file;
    report.steps.push_back(std::move(step));
    // Edits that write the same path share one entry, even across agents, so the file is patched
    // once. The first of them sets its format.
    auto [it, fresh] = files.try_emplace(writable->path);
    if (fresh) {
        it->second.path = writable->path;
        it->second.format = writable->format;
    }
    // Moves `m` away, so the step above has to be filled in first. The edits stay in request
    // order, which decides the outcome when two name the same server.
    it->second.edits.emplace_back(e.name, std::move(m));
    return {};
}

// Reads every planned file and prepares its new text (thrown away here): a plan that
// cannot be written is refused before anything is. The stamps of what was read go to the
// report and are returned in the order of the files.
std::expected<std::vector<std::string>, std::string> stamp_planned_files(
    const PlannedMcpFiles& files, McpWriteReport& report) {
    std::vector<std::string> stamps;
    for (const auto& [path, plan] : files) {
        auto text = scope::read_config(path);
        if (!text) return std::unexpected(std::move(text.error()));
        // A missing file is patched as empty text, while its stamp below still records that it was
        // missing.
        if (auto ok = patch_text(text->value_or(""), plan); !ok)
            return std::unexpected(std::move(ok.error()));
        stamps.push_back(content_stamp(*text));
        report.stamps.push_back(McpFileStamp{path_text(path), stamps.back()});
    }
    return stamps;
}

// The first planned file whose stamp the page did not see as it stands.
const McpFileStamp* first_stale_stamp(const McpWriteReport& report,
                                      const std::vector<McpFileStamp>& client) {
    for (const McpFileStamp& s : report.stamps) {
        // Path and stamp must both match. A planned file the client did not list counts as stale,
        // and stamps for files outside the plan are ignored.
        const bool same = std::any_of(client.begin(), client.end(), [&](const McpFileStamp& c) {
            return c.path == s.path && c.stamp == s.stamp;
        });
        if (!same) return &s;
    }
    return nullptr;
}

// Writes one planned file, its backup first, while it still holds what was stamped
// (`want`); and reads it back. The failure, if any.
std::optional<McpFailure> write_planned_mcp_file(const fs::path& path, const FileEdits& plan,
                                                 const std::string& want) {
    const std::string shown = path_text(path);
    const auto fail = [&](std::string detail) {
        return McpFailure{McpFailKind::write, shown, std::move(detail)};
    };
    auto text = scope::read_config(path);
    if (!text) return fail(std::move(text.error()));
    // Another program may have changed the file since it was stamped; in that case nothing is
    // written, not even the backup.
    if (content_stamp(*text) != want) return McpFailure{McpFailKind::stale, shown, std::nullopt};
    auto next = patch_text(text->value_or(""), plan);
    if (!next) return fail(std::move(next.error()));
    // Repeats the comparison for `replace_file`, because the file can still change while the new
    // text and the backup are being prepared.
    const transaction::Guard guard = [&]() -> std::expected<void, std::string> {
        auto now = scope::read(path, scope::config_limit);
        if (!now) return std::unexpected(std::move(now.error()));
        if (content_stamp(*now) != want)
            return std::unexpected(fmt::format("MCP contents changed while preparing {}", shown));
        return {};
    };
    // A file that did not exist has nothing to back up.
    if (*text) {
        const auto name = util::last_name(path.native());
        // `settings.json` is saved as `settings.json.bak` beside it; a name that is not valid
        // UTF-8 falls back to `config.bak`.
        const std::string backup_name =
            name && util::is_valid_utf8(*name) ? std::string(*name) + ".bak" : "config.bak";
        const fs::path backup = path.parent_path() / backup_name;
        if (auto ok = transaction::replace_file(backup, **text, true, guard); !ok)
            return fail(std::move(ok.error()));
    }
    if (auto ok = transaction::replace_file(path, *next, false, guard); !ok)
        return fail(std::move(ok.error()));
    // Success is reported only if the file now holds exactly the text prepared, so a change made
    // right after the write is reported as a failure.
    auto back = scope::read_config(path);
    if (!back) return fail(std::move(back.error()));
    if (!*back || **back != *next)
        return fail(fmt::format("MCP contents changed after writing: {}", shown));
    return std::nullopt;
}

}  // namespace

// Plans every edit, stamps the files the plan writes and, unless it is a dry run, writes
// them one by one while each still holds what the page saw.
std::expected<McpWriteReport, std::string> apply(const std::vector<McpEdit>& edits,
                                                 const std::optional<fs::path>& project,
                                                 bool dry_run,
                                                 const std::vector<McpFileStamp>& client) {
    McpWriteReport report;
    report.dry_run = dry_run;
    PlannedMcpFiles files;
    McpSourceReads reads(project);
    for (const McpEdit& e : edits)
        if (auto planned = plan_mcp_edit(e, project, reads, report, files); !planned)
            return std::unexpected(std::move(planned.error()));

    // Comes before any write and covers all files, so a file that cannot be patched stops the
    // request while the disk is still unchanged.
    auto expected = stamp_planned_files(files, report);
    if (!expected) return std::unexpected(std::move(expected.error()));
    if (dry_run) return report;

    // A stale file is reported inside a normal result, so the caller still gets the steps and the
    // current stamps.
    if (const McpFileStamp* stale = first_stale_stamp(report, client)) {
        report.failed = McpFailure{McpFailKind::stale, stale->path, std::nullopt};
        return report;
    }
    std::size_t index = 0;
    // The same map was walked to make the stamps, so `index` pairs each file with its own. There
    // is no rollback: if the second of three files fails, the first stays written with its steps
    // marked done, and the third isn't tried.
    for (const auto& [path, plan] : files) {
        if (auto failed = write_planned_mcp_file(path, plan, (*expected)[index++])) {
            report.failed = std::move(*failed);
            return report;
        }
        const std::string shown = path_text(path);
        // Steps are matched by the displayed path, which `path_text` made from the same path
        // during planning.
        for (McpWriteStep& s : report.steps)
            if (s.path == shown) s.done = true;
    }
    return report;
}

// Entry point for both calls. Each plans the edits afresh and derives a key from the plan; the dry
// run has a ticket issued for that key, and the real run presents the ticket with the key of its
// own plan. Edits, project, steps, stamps and blocked entries all enter the key, so a change in
// one of them between the calls gives a different key.
std::expected<McpWriteReport, std::string> tools_apply_mcp(
    const std::vector<McpEdit>& edits, const std::optional<std::string>& cwd, bool dry_run,
    const std::vector<McpFileStamp>& stamps) {
    const auto bad_name = [](const std::string& name) {
        const std::string_view trimmed = util::trim(name);
        // The limit of 256 counts bytes, not characters.
        if (trimmed.empty() || name.size() > 256) return true;
        for (std::size_t i = 0; i < name.size();) {
            const auto ch = util::decode_utf8(name, i);
            const char32_t cp = ch.cp;
            // Refuses the control characters U+0000 to U+001F and U+007F to U+009F. The test needs
            // decoded characters: `À` is stored as the bytes C3 80, and a test by bytes would take
            // the 80 for a control character.
            if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
            // Advances at least one byte, so the loop ends even if the decoder reports a length of
            // zero.
            i += ch.len > 0 ? ch.len : 1;
        }
        return false;
    };
    if (edits.size() > 256 ||
        std::any_of(edits.begin(), edits.end(), [&](const McpEdit& e) { return bad_name(e.name); }))
        return std::unexpected(std::string("Invalid MCP change request"));
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    // Held until the function returns, so the planning, the ticket and the writes happen under one
    // lock.
    auto lock = transaction::WRITES().lock();
    if (!lock) return std::unexpected(std::string("MCP changes unavailable"));

    // Runs for a real request too, because the key has to describe the files as they are now.
    auto plan = apply(edits, *project, true, {});
    if (!plan) return plan;
    // The path goes into the JSON text below, which must be valid UTF-8.
    if (*project && !util::is_valid_utf8((*project)->native()))
        return std::unexpected(std::string("Cannot prepare tool change"));
    // Both calls must build this text in the same way. The stamps enter it plain, before the
    // ticket is put in front of them; with the prefix included the two keys could not agree.
    std::string tuple;
    {
        Writer w(tuple);
        w.begin_array();
        w.string("mcp");
        w.begin_array();
        for (const McpEdit& e : edits) write_edit(w, e);
        w.end_array();
        if (*project)
            w.string((*project)->native());
        else
            w.null();
        write_steps(w, plan->steps);
        write_stamps(w, plan->stamps);
        write_blocked(w, plan->blocked);
        w.end_array();
    }
    auto key = transaction::key(tuple);
    if (!key) return std::unexpected(std::move(key.error()));

    if (dry_run) {
        // With no file to write, because there are no edits or all are blocked, there is nothing
        // to confirm and no ticket is issued.
        if (plan->stamps.empty()) return plan;
        auto ticket = transaction::issue(*key);
        if (!ticket) return std::unexpected(std::move(ticket.error()));
        // The ticket travels inside the stamps, so the client needs only to return them unchanged:
        // ticket `T` and stamp `missing` become `T/missing`.
        for (McpFileStamp& s : plan->stamps) s.stamp = fmt::format("{}/{}", *ticket, s.stamp);
        return plan;
    }
    std::optional<std::string> ticket;
    if (!stamps.empty()) {
        // Splits at the first slash, so a ticket must not contain one. Without stamps, or without
        // a slash in the first, the ticket stays unset and `consume` receives it that way.
        const auto slash = stamps.front().stamp.find('/');
        if (slash != std::string::npos) ticket = stamps.front().stamp.substr(0, slash);
    }
    if (auto ok = transaction::consume(ticket, *key); !ok) return std::unexpected(ok.error());
    std::vector<McpFileStamp> reduced;
    for (const McpFileStamp& s : stamps) {
        const auto slash = s.stamp.find('/');
        // A stamp without a ticket is dropped, so its file, if planned, counts as stale in
        // `apply`.
        if (slash == std::string::npos) continue;
        reduced.push_back(McpFileStamp{s.path, s.stamp.substr(slash + 1)});
    }
    // Reads and plans once more and compares the files with the client's plain stamps, so a change
    // made since the plan above is still noticed.
    return apply(edits, *project, false, reduced);
}

}  // namespace tools::mcp_write
