#include "llm_trace/native/claude.hpp"

#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "llm_trace/native/native.hpp"
#include "llm_trace/read.hpp"
#include "util/path_text.hpp"
#include "util/time.hpp"

namespace llm_trace::native::claude {

namespace {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;
using util::json::as_text;
using util::json::member;
using util::json::text_member;

constexpr std::string_view kDeniedResult =
    "Error: File is in a directory that is denied by your permission settings.";
constexpr std::string_view kDeniedContent =
    "<tool_use_error>File is in a directory that is denied by your permission "
    "settings.</tool_use_error>";
constexpr std::string_view kSkillPrefix = "Base directory for this skill: ";

bool is_true(Json value, std::string_view key) {
    auto v = member(value, key);
    return v && v->type() == dom::element_type::BOOL && bool(*v);
}

std::string owned(std::optional<std::string_view> text) {
    return text ? std::string(*text) : std::string();
}

// What the index checks and the fallback response need of an accepted assistant record.
struct Assistant {
    std::uint64_t line = 0;
    std::string session_id;
    std::string request_id;
    std::string message_id;
    std::string request_ref;
    Response fallback;
};

struct Candidate {
    std::string kind;
    std::string label;
    std::string text;
};

// An ambiguous outcome is held as nothing.
using Outcomes = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

// Caps what is read of the index.
class Capped final : public util::ByteSource {
  public:
    Capped(int fd, std::uint64_t cap) : file_(fd), left_(cap) {}
    std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override {
        if (left_ == 0) return 0;
        auto got = file_.read(dst, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
        if (got) left_ -= *got;
        return got;
    }

  private:
    util::FdSource file_;
    std::uint64_t left_;
};

std::string_view first_line(std::string_view text) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return text;
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Whether the request sent `text` as a user message or one of its text blocks.
bool request_sent(Json body, std::string_view text) {
    const auto messages = member(body, "messages");
    if (!messages || messages->type() != dom::element_type::ARRAY) return false;
    for (Json message : dom::array(*messages)) {
        if (text_member(message, "role") != "user") continue;
        const auto content = member(message, "content");
        if (!content) continue;
        if (as_text(*content) == text) return true;
        if (content->type() == dom::element_type::ARRAY)
            for (Json item : dom::array(*content))
                if (field(item, "text") == text) return true;
    }
    return false;
}

}  // namespace

std::optional<Trace> read_claude(const fs::path& root_in, util::LineReader& history, bool review) {
    std::error_code ec;
    const fs::path root = fs::canonical(root_in, ec);
    if (ec) return std::nullopt;

    std::unordered_map<std::string, std::string> parents;
    Outcomes outcomes;
    std::unordered_map<std::string, std::vector<Candidate>> candidates;
    std::unordered_map<std::string, Assistant> assistants;
    std::unordered_map<std::string, std::string> request_times;

    {
        Records records(history);
        // A read error ends the scan: what was read so far still counts.
        while (auto rec = records.next()) {
            const Json v = rec->value;
            const auto uuid = field(v, "uuid");
            if (uuid)
                if (auto parent = field(v, "parentUuid")) parents[std::string(*uuid)] = *parent;
            const auto type = text_member(v, "type");
            if (!type) continue;
            if (*type == "user") {
                const auto message = member(v, "message");
                const auto content = message ? member(*message, "content") : std::nullopt;
                const auto sid = field(v, "sessionId");
                if (content && content->type() == dom::element_type::ARRAY && sid) {
                    for (Json item : dom::array(*content)) {
                        if (text_member(item, "type") != "tool_result") continue;
                        const auto tool = field(item, "tool_use_id");
                        if (!tool) continue;
                        std::string outcome = "completed";
                        if (is_true(item, "is_error")) {
                            const auto result = member(v, "toolUseResult");
                            const bool denied =
                                (result && text_member(*result, "type") == "permission_denied") ||
                                (field(v, "sourceToolAssistantUUID") && result &&
                                 as_text(*result) == kDeniedResult &&
                                 text_member(item, "content") == kDeniedContent);
                            outcome = denied ? "denied" : "failed";
                        }
                        auto [it, fresh] =
                            outcomes.try_emplace({std::string(*sid), std::string(*tool)}, outcome);
                        if (!fresh && it->second != outcome) it->second.reset();
                    }
                }
                if (is_true(v, "isMeta") && uuid && content) {
                    std::vector<std::string_view> texts;
                    if (auto s = as_text(*content)) {
                        texts.push_back(*s);
                    } else if (content->type() == dom::element_type::ARRAY) {
                        for (Json item : dom::array(*content))
                            if (auto t = field(item, "text")) texts.push_back(*t);
                    }
                    for (std::string_view text : texts) {
                        const std::string_view head = first_line(text);
                        if (!head.starts_with(kSkillPrefix)) continue;
                        const std::string_view dir = head.substr(kSkillPrefix.size());
                        candidates[std::string(*uuid)].push_back(
                            Candidate{"skill", std::string(util::last_name(dir).value_or("")),
                                      std::string(text)});
                    }
                }
            } else if (*type == "assistant") {
                const auto message = member(v, "message");
                if (message && text_member(*message, "model") == "<synthetic>") continue;
                if (is_true(v, "isApiErrorMessage") || !uuid) continue;
                Assistant a;
                a.line = rec->line;
                a.session_id = owned(text_member(v, "sessionId"));
                a.request_id = owned(text_member(v, "requestId"));
                a.request_ref = owned(field(v, "requestRef"));
                if (message) {
                    a.message_id = owned(field(*message, "id"));
                    a.fallback = response_items(member(*message, "content"));
                } else {
                    a.fallback = response_items(std::nullopt);
                }
                assistants[std::string(*uuid)] = std::move(a);
            } else if (*type == "attachment") {
                const auto attachment = member(v, "attachment");
                const auto kind = attachment ? typed_context(*attachment) : std::nullopt;
                const auto rendered = field(v, "rendered");
                if (kind && uuid && rendered)
                    candidates[std::string(*uuid)].push_back(
                        Candidate{std::string(*kind), owned(text_member(*attachment, "name")),
                                  std::string(*rendered)});
            } else if (*type == "api-request") {
                const auto id = field(v, "id");
                const auto timestamp = field(v, "timestamp");
                if (id && timestamp) request_times[std::string(*id)] = *timestamp;
            }
        }
    }
    if (assistants.empty()) return std::nullopt;

    auto index = bounded_file(root, "index.jsonl");
    if (!index) return std::nullopt;
    Capped capped(index->get(), kMaxReadBytes);
    util::LineReader index_lines(capped, 64 * 1024);
    Records entries(index_lines);

    Trace trace;
    trace.review = review;
    std::unordered_set<std::string> seen;
    util::json::Parser request_parser;
    util::json::Parser response_parser;
    while (auto rec = entries.next()) {
        const Json v = rec->value;
        const auto message_uuid = field(v, "message_uuid");
        if (!message_uuid) continue;
        const auto found = assistants.find(std::string(*message_uuid));
        if (found == assistants.end()) continue;
        const Assistant& a = found->second;
        const auto session_id = field(v, "session_id");
        const auto request_id = field(v, "request_id");
        const auto message_id = field(v, "message_id");
        const auto request_file = field(v, "request_file");
        if (!session_id || *session_id != a.session_id) continue;
        if (!request_id || *request_id != a.request_id) continue;
        if (!message_id || a.message_id.empty() || *message_id != a.message_id) continue;
        if (!request_file || !request_file->ends_with(".request.json")) continue;
        const auto body = json_file(request_parser, root, *request_file);
        if (!body) continue;
        if (!seen.insert(std::string(*request_id)).second) continue;

        Call call;
        call.id = *request_id;
        call.line = a.line;
        call.anchor_lines = {a.line};
        call.anchor_ids = {std::string(*message_uuid)};
        if (auto model = field(v, "model")) call.model = std::string(*model);
        if (!a.request_ref.empty())
            if (auto at = request_times.find(a.request_ref); at != request_times.end())
                if (auto ms = util::parse_rfc3339_ms(at->second); ms && *ms >= 0)
                    call.started_at_ms = static_cast<std::uint64_t>(*ms);
        call.sequence = rec->line;
        add_body(trace, call, *body);

        // Background of the ancestors, oldest first, when the request really sent it.
        std::vector<std::string> chain;
        std::unordered_set<std::string> collected;
        for (auto at = parents.find(std::string(*message_uuid)); at != parents.end();
             at = parents.find(at->second)) {
            if (!collected.insert(at->second).second) break;
            chain.push_back(at->second);
        }
        for (auto ancestor = chain.rbegin(); ancestor != chain.rend(); ++ancestor) {
            const auto list = candidates.find(*ancestor);
            if (list == candidates.end()) continue;
            for (const Candidate& context : list->second)
                if (request_sent(*body, context.text))
                    call.evidence.push_back(trace.add(call.line, "request", context.kind,
                                                      context.label,
                                                      trace.review_string(context.text)));
        }

        std::optional<Response> response;
        if (const auto response_file = field(v, "response_file");
            response_file && response_file->ends_with(".response.json")) {
            if (auto object = json_file(response_parser, root, *response_file);
                object && object->type() == dom::element_type::OBJECT &&
                field(*object, "id") == *message_id) {
                if (auto content = member(*object, "content")) response = response_items(*content);
            }
        }
        call.response = response ? std::move(*response) : a.fallback;
        for (ToolSelection& tool : call.response->tools) {
            const auto outcome = outcomes.find({std::string(*session_id), tool.id});
            if (outcome != outcomes.end() && outcome->second) tool.status = outcome->second;
        }
        trace.calls.push_back(std::move(call));
    }
    if (trace.calls.empty()) return std::nullopt;
    return trace;
}

}  // namespace llm_trace::native::claude
