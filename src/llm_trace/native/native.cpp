/*
 * Finds where an agent's request recordings lie, opens and parses files under that directory, and
 * turns the parsed JSON into evidence on a Call or into a Response. Reading runs from json_file
 * through bounded_file, and the Json that comes back lives in the caller's parser, so it must be
 * used before that parser parses again. For requests, add_body walks the tools, system text and
 * input items and passes content on to add_content; both record through evidence, which shares
 * items across the trace. For outputs, response_items and response_item call each other, because a
 * message element holds a list of its own.
 */
#include "llm_trace/native/native.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "history/roots.hpp"
#include "history/sandbox.hpp"
#include "llm_trace/codex_context.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace llm_trace::native {

namespace fs = std::filesystem;
using util::json::as_text;
using util::json::member;
using util::json::Writer;
namespace dom = simdjson::dom;

std::expected<fs::path, std::string> recording_root(std::string_view agent) {
    // The history root is looked up before the environment, so a failure here is returned even
    // when a variable names a recording directory.
    auto root = history::source_root(agent);
    if (!root) return std::unexpected(root.error());
    if (agent == "claude") {
        const char* raw = std::getenv("OTEL_LOG_RAW_API_BODIES");
        const std::string_view value = raw != nullptr ? std::string_view(raw) : std::string_view();
        // Six bytes are "file:" plus at least one character of path: "file:/tmp/x" gives "/tmp/x",
        // while a bare "file:" falls through to the default directory.
        if (value.size() >= 6 && value.starts_with("file:") && util::is_valid_utf8(value))
            return fs::path(std::string(value.substr(5)));
        // The default for claude lies beside the history root, not in it: a root of /h/a/projects
        // gives /h/a/fennelwick/request-bodies. For codex it lies inside the root.
        const fs::path parent = root->has_parent_path() ? root->parent_path() : *root;
        return parent / "fennelwick" / "request-bodies";
    }
    if (agent == "codex") {
        const char* raw = std::getenv("CODEX_ROLLOUT_TRACE_ROOT");
        if (raw != nullptr && *raw != '\0') return fs::path(raw);
        return *root / "fennelwick" / "request-traces";
    }
    return *root;
}

// `root` must already be canonical, because it is compared component by component with the
// canonical path of the file.
std::optional<util::UniqueFd> bounded_file(const fs::path& root, std::string_view rel) {
    // A NUL would end the path early in the system call, so the file opened would not be the one
    // named.
    if (rel.empty() || util::is_absolute_path(rel) || rel.find('\0') != std::string_view::npos)
        return std::nullopt;
    for (const util::PathComponent& c : util::path_components(rel))
        if (c.kind != util::ComponentKind::normal) return std::nullopt;
    std::error_code ec;
    // This resolves links and fails for a missing file. A link inside the root is accepted as long
    // as its target is also under the root.
    const fs::path canonical = fs::canonical(root / fs::path(std::string(rel)), ec);
    if (ec) return std::nullopt;
    // Comparing whole components rather than a string prefix keeps a root of /rec from matching
    // /records/x.
    auto r = root.begin();
    auto c = canonical.begin();
    for (; r != root.end(); ++r, ++c) {
        // A trailing separator of the root reads as an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (c == canonical.end() || *r != *c) return std::nullopt;
    }
    // Opened without following links and without blocking on a FIFO swapped in after the
    // canonical walk; the size is taken from the open file itself.
    auto fd = history::open_approved(canonical);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        return std::nullopt;
    return std::move(*fd);
}

std::optional<Json> json_file(util::json::Parser& parser, const fs::path& root,
                              std::string_view rel) {
    auto fd = bounded_file(root, rel);
    if (!fd) return std::nullopt;
    struct stat st {};
    // The size is only a hint: if fstat fails it is 0, the buffer starts at one byte and the loop
    // below grows it.
    const std::uint64_t hint =
        ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Read straight into the parser's own padded buffer: no copy, no fresh memory per file.
    std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(hint + 1, kMaxReadBytes));
    char* bytes = parser.buffer(cap);
    std::size_t have = 0;
    for (;;) {
        // The spare byte asked for above lets a file of unchanged size finish without growing: 100
        // bytes in a buffer of 101 leave room for the read that returns 0. A full buffer means the
        // file is longer than the hint, so 101 grows to 4298. Reading resumes at `have`, so the
        // bytes already read must survive the growth.
        if (have == cap) {
            if (cap >= kMaxReadBytes) break;
            cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap * 2 + 4096, kMaxReadBytes));
            bytes = parser.buffer(cap);
        }
        const ssize_t n = util::read_some(fd->get(), bytes + have, cap - have);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return parser.parse(std::string_view(bytes, have), simdjson::SIMDJSON_PADDING);
}

std::optional<std::string_view> field(Json value, std::string_view key) {
    auto text = util::json::text_member(value, key);
    // An empty string counts as absent, which lets response_item fall back from an empty "call_id"
    // to "id".
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::string preview_text(std::string_view text) {
    if (text.size() <= kPreviewBytes) return std::string(text);
    // text[cut] is the first byte dropped. If it continues a character, the cut moves back to that
    // character's start: a three-byte character starting at 65,535 is left out whole. The ellipsis
    // is added after the cut, so the result can slightly exceed kPreviewBytes.
    std::size_t cut = kPreviewBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "…";
    return out;
}

std::string preview(Json value) {
    if (auto s = as_text(value)) return preview_text(*s);
    return preview_text(util::json::value_text(value, Writer::Indent::two_spaces, kPreviewBytes));
}

// The kinds returned are string literals, so unlike the views from field they outlive the parsed
// document.
std::optional<std::string_view> typed_context(Json item) {
    const auto type = util::json::text_member(item, "type");
    if (!type) return std::nullopt;
    if (*type == "rag_result" || *type == "retrieval_result") return "rag";
    if (*type == "agent_memory" || *type == "relevant_memories") return "memory";
    if (*type == "skill_listing") return "skillCatalog";
    if (*type == "invoked_skills") return "skill";
    if (*type == "environment_context") return "environment";
    return std::nullopt;
}

namespace {

// A request repeats what earlier requests sent: each input is the item its first sending made.
void evidence(Trace& trace, Call& call, std::string_view kind, std::string_view label,
              std::string text) {
    call.evidence.push_back(trace.share(call.line, "request", kind, label, std::move(text)));
}

template <class F>
void each_item(Json value, F&& f) {
    // A lone value is handled as a list of one, so a plain string and an array of blocks take the
    // same path; an empty array calls nothing.
    if (value.type() == dom::element_type::ARRAY) {
        for (Json item : dom::array(value)) f(item);
    } else {
        f(value);
    }
}

std::string_view first_line(std::string_view text) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return text;
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

// Each item yields at most one piece of evidence, and the first matching test decides: typed
// context, then tool result, then instruction. Plain text under any role but system or developer
// records nothing.
void add_content(Trace& trace, Call& call, std::string_view role, Json content) {
    each_item(content, [&](Json item) {
        if (auto kind = typed_context(item)) {
            evidence(trace, call, *kind, field(item, "name").value_or(""), trace.review_text(item));
            return;
        }
        if (util::json::text_member(item, "type") == "tool_result") {
            const auto id = field(item, "tool_use_id");
            const auto body = member(item, "content");
            if (id && body) evidence(trace, call, "toolResult", *id, preview(*body));
            return;
        }
        if (role == "system" || role == "developer") {
            std::optional<std::string_view> text = as_text(item);
            if (!text) text = field(item, "text");
            if (!text) return;
            if (util::trim_start(*text).starts_with("<skills_instructions>")) return;
            evidence(trace, call, "instruction", role, trace.review_string(*text));
        }
    });
}

void add_body(Trace& trace, Call& call, Json body) {
    if (auto tools = member(body, "tools"); tools && tools->type() == dom::element_type::ARRAY) {
        const dom::array list(*tools);
        // An empty list is recorded as "[]", which keeps a request that offered no tools distinct
        // from one without a tools array.
        if (list.size() == 0) {
            evidence(trace, call, "tools", "", "[]");
        } else {
            for (Json tool : list) {
                std::string label;
                if (auto name = field(tool, "name")) {
                    label = *name;
                } else if (auto fn = member(tool, "function"); fn && field(*fn, "name")) {
                    // The name may sit on the tool itself or inside its "function" object; a tool
                    // with neither is labelled by its type, or left with an empty label.
                    label = *field(*fn, "name");
                } else if (auto type = util::json::text_member(tool, "type")) {
                    label = *type;
                }
                evidence(trace, call, "tools", label, trace.review_text(tool));
            }
        }
    }
    if (auto system = member(body, "system")) add_content(trace, call, "system", *system);
    if (auto instructions = member(body, "instructions"))
        add_content(trace, call, "developer", *instructions);
    // Unlike in add_content, these checks do not exclude one another: an item of a typed kind that
    // also has "content" is recorded itself and then has its content walked.
    const auto input_item = [&](Json item) {
        if (util::json::text_member(item, "type") == "additional_tools") {
            if (auto tools = member(item, "tools");
                tools && tools->type() == dom::element_type::ARRAY) {
                std::vector<codex_context::Observation> found;
                codex_context::tool_fields(*tools, "", found);
                for (const auto& o : found)
                    evidence(trace, call, o.kind, o.label, trace.review_text(*o.value));
            }
        }
        const std::string_view role = field(item, "role").value_or("");
        if (auto kind = typed_context(item))
            evidence(trace, call, *kind, field(item, "name").value_or(""), trace.review_text(item));
        if (auto content = member(item, "content")) add_content(trace, call, role, *content);
        const auto type = util::json::text_member(item, "type");
        // Here the tool output is an input item of its own, keyed by "call_id"; results nested in
        // a message's content are picked up by add_content.
        if (type == "function_call_output" || type == "custom_tool_call_output") {
            const auto id = field(item, "call_id");
            const auto output = member(item, "output");
            if (id && output) evidence(trace, call, "toolResult", *id, preview(*output));
        }
    };
    for (std::string_view key : {"input", "messages"})
        if (auto list = member(body, key); list && list->type() == dom::element_type::ARRAY)
            for (Json item : dom::array(*list)) input_item(item);
}

Response response_item(Json element) {
    Response out;
    const auto type = util::json::text_member(element, "type");
    if (!type) return out;
    if (*type == "text" || *type == "output_text") {
        const auto text = field(element, "text");
        if (!text) return out;
        // Trimming comes first so that leading blank lines do not count as the first line:
        // "\n\nDone.\nMore" gives "Done.".
        const std::string_view line = first_line(util::trim(*text));
        out.text = std::string(util::take_chars(line, 160));
    } else if (*type == "message") {
        if (util::json::text_member(element, "role") != "assistant") return out;
        out.append(response_items(member(element, "content")));
    } else if (*type == "tool_use" || *type == "function_call" || *type == "server_tool_use" ||
               *type == "custom_tool_call") {
        // "call_id" is preferred because add_body labels function call outputs with it, so a
        // selection and its result carry the same id.
        auto id = field(element, "call_id");
        if (!id) id = field(element, "id");
        const auto name = field(element, "name");
        if (!id || !name) return out;
        // The arguments stay "null" when the element has neither "arguments" nor "input".
        ToolSelection tool{std::string(*id), std::string(*name), "null", std::nullopt};
        auto args = member(element, "arguments");
        if (!args) args = member(element, "input");
        if (args) tool.arguments = util::json::value_text(*args);
        out.tools.push_back(std::move(tool));
    }
    return out;
}

Response response_items(std::optional<Json> value) {
    Response out;
    if (!value || value->type() != dom::element_type::ARRAY) return out;
    for (Json element : dom::array(*value)) {
        // Only the first text counts, so a later one need not be cut again.
        if (out.text) {
            const auto type = util::json::text_member(element, "type");
            // Only direct text elements are skipped; later messages and tool calls still go
            // through response_item, since they can add tool selections.
            if (type == "text" || type == "output_text") continue;
        }
        out.append(response_item(element));
    }
    return out;
}

}  // namespace llm_trace::native
