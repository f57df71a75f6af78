/*
 * Adds evidence to calls from the "input" array of their request bodies, then works out which
 * call's tool definitions each call relies on. Contexts are matched by message id, position and
 * exact text; discovered tools are dug out of the listings that earlier custom tool calls printed.
 * The linking step looks only at evidence already attached, so it has to run once the evidence of
 * all calls in the trace is complete.
 */
#include "llm_trace/native/codex_tools.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "llm_trace/native/native.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace llm_trace::native::codex {

namespace {

namespace dom = simdjson::dom;
using util::json::member;
using util::json::text_member;

// Deepest nesting accepted in a listing line, tested before the line is parsed.
constexpr std::size_t kListingDepth = 128;
constexpr std::string_view kOpen = "\nexec tool declaration:\n```ts\n";
constexpr std::string_view kClose = "\n```";

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view skip_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\f' || s[i] == '\v'))
        ++i;
    return s.substr(i);
}

// The declaration of a tool description that declares `name`, or nothing.
std::optional<std::string_view> declaration(Json tool) {
    const auto name = text_member(tool, "name");
    const auto description = field(tool, "description");
    if (!name || !name->starts_with("mcp__") || !description) return std::nullopt;
    const std::size_t open = description->find(kOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t start = open + kOpen.size();
    const std::size_t close = description->find(kClose, start);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view decl = description->substr(start, close - start);
    if (decl.size() < 20 || !decl.starts_with("declare const tools:")) return std::nullopt;
    // 20 is the length of "declare const tools:".
    std::string_view rest = skip_space(decl.substr(20));
    if (!rest.starts_with('{')) return std::nullopt;
    rest = skip_space(rest.substr(1));
    if (!rest.starts_with(*name)) return std::nullopt;
    rest = skip_space(rest.substr(name->size()));
    if (!rest.starts_with('(')) return std::nullopt;
    return decl;
}

// Gives an empty view when the text has no line break. A '\r' is removed only when another line
// follows.
std::string_view second_line(std::string_view text) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    std::string_view rest = text.substr(nl + 1);
    const std::size_t end = rest.find('\n');
    if (end != std::string_view::npos) {
        rest = rest.substr(0, end);
        if (rest.ends_with('\r')) rest.remove_suffix(1);
    }
    return rest;
}

// Without `empty_list` the kind alone decides; true accepts only an item whose text is exactly
// "[]", false only one with other text.
bool has_kind(const Trace& trace, const Call& call, std::string_view kind,
              std::optional<bool> empty_list) {
    for (std::uint64_t e : call.evidence) {
        const Evidence& item = trace.evidence[e];
        if (item.kind != kind) continue;
        if (!empty_list || (item.text == "[]") == *empty_list) return true;
    }
    return false;
}

}  // namespace

// Compares whole words: "ALL_TOOLS.filter" counts, "MY_ALL_TOOLS" does not, since the underscore
// belongs to the word. The source is not parsed, so a mention in a string or comment counts too.
bool lists_all_tools(std::string_view source) {
    std::size_t i = 0;
    while (i < source.size()) {
        if (!word_char(source[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < source.size() && word_char(source[j])) ++j;
        if (source.substr(i, j - i) == "ALL_TOOLS") return true;
        i = j;
    }
    return false;
}

void add_confirmed_contexts(Trace& trace, Call& call, Json body, const Contexts& contexts) {
    if (contexts.empty()) return;
    const auto input = member(body, "input");
    if (!input || input->type() != dom::element_type::ARRAY) return;
    for (Json element : dom::array(*input)) {
        const auto id = field(element, "id");
        if (!id) continue;
        const auto found = contexts.find(std::string(*id));
        if (found == contexts.end()) continue;
        const auto content = member(element, "content");
        if (!content || content->type() != dom::element_type::ARRAY) continue;
        const dom::array items(*content);
        // One walk over the content for all contexts of the message, which are few.
        std::vector<Json> by_index;
        std::size_t wanted = 0;
        // Contexts at indexes 0 and 3 need the first four items; the walk stops there however long
        // the content is.
        for (const Context& c : found->second) wanted = std::max(wanted, c.index + 1);
        for (Json item : items) {
            if (by_index.size() >= wanted) break;
            by_index.push_back(item);
        }
        for (const Context& c : found->second) {
            if (c.index >= by_index.size()) continue;
            const auto text = field(by_index[c.index], "text");
            // The request must carry the very text the rollout recorded; an id and index that
            // match with different text add nothing.
            if (!text || *text != c.text) continue;
            std::string label;
            if (c.kind == "skill") {
                // The label is what the tags enclose: 6 characters open and 7 close, so
                // "<name>pdf</name>" with its 16 characters yields the 3 from offset 6. Any other
                // second line leaves the label empty.
                const std::string_view line = second_line(c.text);
                if (line.size() >= 13 && line.starts_with("<name>") && line.ends_with("</name>"))
                    label = std::string(line.substr(6, line.size() - 13));
            }
            call.evidence.push_back(
                trace.share(call.line, "request", c.kind, label, trace.review_string(*text)));
        }
    }
}

void add_discovered_tools(Trace& trace, Call& call, Json body,
                          const std::set<std::string>& call_ids) {
    const auto input = member(body, "input");
    if (!input || input->type() != dom::element_type::ARRAY) return;
    std::set<std::string, std::less<>> added;
    // A parser of its own, because parsing a listing with the one behind `body` would invalidate
    // the array being walked.
    util::json::Parser parser;
    const auto scan = [&](std::string_view text) {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            const std::size_t nl = text.find('\n', pos);
            std::string_view line =
                text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            // Without a further line break the position moves past the end, which finishes the
            // loop: a last line in a text of 5 characters sets it to 6.
            pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            line = util::trim(line);
            if (!line.starts_with('[')) continue;
            if (util::json::nests_deeper_than(line, kListingDepth)) continue;
            const auto list = parser.parse(line);
            if (!list || list->type() != dom::element_type::ARRAY) continue;
            for (Json tool : dom::array(*list)) {
                const auto decl = declaration(tool);
                if (!decl) continue;
                // The dereference is sound because declaration() answers only for a tool that has
                // a name.
                const std::string_view name = *text_member(tool, "name");
                // The first declaration of a name wins across all outputs of this request.
                if (added.contains(name)) continue;
                added.emplace(name);
                call.evidence.push_back(
                    trace.share(call.line, "request", "discoveredTool", name, std::string(*decl)));
            }
        }
    };
    for (Json element : dom::array(*input)) {
        // Only outputs of the calls in `call_ids` are searched. The output is either one string or
        // a list of parts, and each part is scanned alone, so a listing split over two parts is
        // not joined.
        if (text_member(element, "type") != "custom_tool_call_output") continue;
        const auto id = field(element, "call_id");
        if (!id || !call_ids.contains(std::string(*id))) continue;
        const auto output = member(element, "output");
        if (!output) continue;
        if (auto text = util::json::as_text(*output)) {
            scan(*text);
        } else if (output->type() == dom::element_type::ARRAY) {
            for (Json part : dom::array(*output))
                if (text_member(part, "type") == "input_text")
                    if (auto text = field(part, "text")) scan(*text);
        }
    }
}

// Passes definitions along the links between calls. If B links to A and C to B, and only A defines
// tools, both B and C get A's id; A gets its own.
void link_tool_definitions(Trace& trace) {
    auto& calls = trace.calls;
    constexpr std::size_t kAmbiguous = static_cast<std::size_t>(-1);
    std::unordered_map<std::string, std::size_t> keys;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].native_key) continue;
        auto [it, fresh] = keys.emplace(*calls[i].native_key, i);
        // A key that two calls share cannot tell which one is meant, so links to it resolve to
        // nothing.
        if (!fresh) it->second = kAmbiguous;
    }
    std::vector<std::size_t> order(calls.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Earlier calls come first, so the source of a linked call is settled before it is inherited.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(calls[a].started_at_ms, calls[a].sequence) <
               std::tie(calls[b].started_at_ms, calls[b].sequence);
    });
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> source(calls.size(), kNone);
    std::vector<bool> given(calls.size(), false);
    for (std::size_t i : order) {
        const Call& call = calls[i];
        const bool defines = has_kind(trace, call, "discoveredTool", std::nullopt) ||
                             has_kind(trace, call, "tools", false);
        const bool empty = has_kind(trace, call, "tools", true);
        // An empty tool list without discovered tools ends the inheritance: this call gets no
        // source, and neither do calls that inherit from it.
        if (empty || defines) {
            source[i] = defines ? i : kNone;
        } else if (call.native_link) {
            const auto found = keys.find(*call.native_link);
            // `given` admits only calls already handled, so a link to itself, to a later call or
            // around a cycle finds no source.
            if (found != keys.end() && found->second != kAmbiguous && given[found->second])
                source[i] = source[found->second];
        }
        given[i] = true;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The reset also clears an id left from before, so running this again gives the result for
        // the current evidence.
        if (source[i] == kNone)
            calls[i].previous_tools_call_id.reset();
        else
            calls[i].previous_tools_call_id = calls[source[i]].id;
    }
}

}  // namespace llm_trace::native::codex
