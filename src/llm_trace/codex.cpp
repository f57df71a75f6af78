#include "llm_trace/codex.hpp"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/session_budget.hpp"
#include "llm_trace/codex_context.hpp"
#include "llm_trace/codex_turns.hpp"
#include "llm_trace/native/native.hpp"
#include "llm_trace/read.hpp"
#include "util/json_value.hpp"

namespace llm_trace::codex {

namespace {

namespace dom = simdjson::dom;
using util::json::member;
using util::json::text_member;

constexpr std::string_view kConflictGap = "同一响应的轮次标识有冲突，无法确认输出或适用背景。";
constexpr std::string_view kUnknownInputGap =
    "本次请求的完整输入、候选工具定义和实际入模的工具反馈未知。";
constexpr std::string_view kNoOutputGap = "缺少能通过响应 ID 关联到本次调用的输出。";

std::string eviction_gap() {
    return "仅保留最近 " + std::to_string(kLiveTurns) + " 个活动轮次，更早的背景可能缺失。";
}

// The first present candidate, and whether every other present one equals it.
struct Identity {
    std::optional<std::string_view> value;
    bool consistent = true;

    void offer(std::optional<std::string_view> candidate) {
        if (!candidate) return;
        if (!value)
            value = candidate;
        else if (*value != *candidate)
            consistent = false;
    }
};

// What one record makes the model say: nothing for a usage record.
struct CallRecord {
    std::optional<std::string> output;
};

std::optional<CallRecord> call_record(std::string_view type, const std::optional<Json>& payload) {
    const auto item = payload ? text_member(*payload, "type") : std::nullopt;
    if (type == "token_usage_record" ||
        (type == "event_msg" && (item == "token_count" || item == "token_usage_record")))
        return CallRecord{};
    if (type != "response_item" || !payload) return std::nullopt;
    if (item == "message") {
        if (field(*payload) != "assistant") return std::nullopt;
        const auto content = member(*payload, "content");
        if (!content) return std::nullopt;
        auto text = rendered_text(*content);
        if (!text) return std::nullopt;
        return CallRecord{std::move(text)};
    }
    if (item == "function_call" || item == "custom_tool_call") {
        const auto name = non_blank(member(*payload, "name"));
        if (!name) return std::nullopt;
        auto args = member(*payload, "arguments");
        if (!args) args = member(*payload, "input");
        if (!args) return CallRecord{preview(*name)};
        if (auto text = util::json::as_text(*args)) return CallRecord{preview({*name, *text})};
        const std::string json = util::json::value_text(*args);
        return CallRecord{preview({*name, json})};
    }
    return std::nullopt;
}

class Parser {
  public:
    explicit Parser(bool review) : context_(review) { trace_.review = review; }

    void record(std::uint64_t line, Json value);
    Trace finish();
    // What the records taken since the last call built (engine/session_budget.hpp): the
    // evidence, calls and events they added, and the outputs joined to calls already made.
    // The live turns' background is bounded apart.
    std::uint64_t take_built();

  private:
    void response(std::uint64_t line, std::string_view type, const std::optional<Json>& payload,
                  const std::string& session, const std::optional<std::string>& turn,
                  bool turn_consistent);

    Trace trace_;
    codex_context::Context context_;
    Turns turns_;
    std::string current_;
    std::map<std::string, std::uint64_t> base_instructions_;
    std::map<std::pair<std::string, std::string>, std::size_t> calls_;
    std::set<std::size_t> conflicted_;
    std::uint64_t built_ = 0;
    std::size_t evidence_seen_ = 0;
    std::size_t calls_seen_ = 0;
    std::size_t events_seen_ = 0;
};

std::uint64_t Parser::take_built() {
    std::uint64_t n = built_;
    for (; evidence_seen_ < trace_.evidence.size(); ++evidence_seen_)
        n += read_cost(trace_.evidence[evidence_seen_]) + 16;
    // A call's key in the table of calls.
    for (; calls_seen_ < trace_.calls.size(); ++calls_seen_)
        n += read_cost(trace_.calls[calls_seen_]) + 128 + 2 * trace_.calls[calls_seen_].id.size();
    for (; events_seen_ < trace_.events.size(); ++events_seen_)
        n += read_cost(trace_.events[events_seen_]);
    built_ = 0;
    return n;
}

void Parser::record(std::uint64_t line, Json value) {
    const std::string_view type = non_blank(member(value, "type")).value_or("");
    const auto payload = member(value, "payload");

    Identity session;
    session.offer(non_blank(at(payload, {"session_id"})));
    session.offer(non_blank(member(value, "session_id")));
    if (type == "session_meta") session.offer(non_blank(at(payload, {"id"})));

    if (type == "session_meta") {
        current_ = session.consistent && session.value ? std::string(*session.value) : "";
        if (!session.consistent) return;
        context_.read(trace_.events, line, std::nullopt, type, value);
        auto base = non_blank(at(payload, {"base_instructions", "text"}));
        if (!base) base = non_blank(at(payload, {"base_instructions"}));
        if (base)
            base_instructions_[current_] =
                trace_.add(line, "session", "instruction", "会话基础指令", preview(*base));
        return;
    }
    if (!session.consistent) return;
    const std::string sid = session.value ? std::string(*session.value) : current_;

    Identity turn;
    turn.offer(non_blank(at(payload, {"turn_id"})));
    turn.offer(non_blank(at(payload, {"turn_attribution", "turn_id"})));
    turn.offer(non_blank(at(value, {"turn_attribution", "turn_id"})));
    turn.offer(non_blank(at(payload, {"internal_chat_message_metadata_passthrough", "turn_id"})));
    turn.offer(non_blank(at(payload, {"item", "turn_id"})));
    turn.offer(non_blank(member(value, "turn_id")));
    std::optional<std::string> tid;
    if (turn.value) tid = std::string(*turn.value);

    if (turn.consistent && sid == current_) context_.read(trace_.events, line, tid, type, value);
    if (turn.consistent && tid && turns_.handle({sid, *tid}, type, payload, line)) return;
    response(line, type, payload, sid, tid, turn.consistent);
}

void Parser::response(std::uint64_t line, std::string_view type, const std::optional<Json>& payload,
                      const std::string& session, const std::optional<std::string>& turn,
                      bool turn_consistent) {
    auto response_id = non_blank(at(payload, {"response_id"}));
    if (!response_id) response_id = non_blank(at(payload, {"info", "response_id"}));
    if (!response_id) return;
    auto record = call_record(type, payload);
    if (!record) return;

    const auto key = std::make_pair(session, std::string(*response_id));
    auto found = calls_.find(key);
    if (found == calls_.end()) {
        Call call;
        call.id = key.second;
        call.line = line;
        if (auto base = base_instructions_.find(session); base != base_instructions_.end())
            call.evidence.push_back(base->second);
        trace_.calls.push_back(std::move(call));
        found = calls_.emplace(key, trace_.calls.size() - 1).first;
    }
    const std::size_t index = found->second;
    Call& call = trace_.calls[index];

    if (conflicted_.contains(index)) return;
    if (!turn_consistent || (call.turn_id && turn && *call.turn_id != *turn)) {
        call.anchor_lines.clear();
        call.anchor_ids.clear();
        call.response.reset();
        for (std::uint64_t e : call.evidence)
            if (trace_.evidence[e].scope == "response") trace_.evidence[e].scope = "session";
        call.evidence.clear();
        call.turn_id.reset();
        call.model.reset();
        call.gaps.emplace_back(kConflictGap);
        conflicted_.insert(index);
        return;
    }

    if (auto model = non_blank(at(payload, {"model"}))) call.model = std::string(*model);
    if (!call.turn_id && turn) {
        if (Turn* live = turns_.find({session, *turn})) {
            call.turn_id = *turn;
            if (turns_.evicted() && live->links.empty() && live->pending.empty())
                call.gaps.push_back(eviction_gap());
            live->attach(call, trace_);
            if (live->model && !call.model && call.line >= live->model_line)
                call.model = live->model;
        }
    }
    if (record->output) {
        const std::size_t e =
            trace_.add(line, "response", "output", "响应输出", std::move(*record->output));
        call.evidence.push_back(e);
        call.anchor_lines.push_back(line);
        if (!call.response) call.response = Response{};
        const Response item = native::response_item(*payload);
        built_ += read_cost(item);
        call.response->append(item);
        if (auto id = non_blank(at(payload, {"id"}))) {
            call.anchor_ids.emplace_back(*id);
            built_ += 32 + 2 * id->size();
        }
    }
}

Trace Parser::finish() {
    context_.finish(trace_.events);
    turns_.finish(trace_);
    for (Call& call : trace_.calls) {
        call.gaps.emplace_back(kUnknownInputGap);
        if (call.anchor_lines.empty()) call.gaps.emplace_back(kNoOutputGap);
    }
    return std::move(trace_);
}

}  // namespace

std::expected<Trace, std::string> parse_mode(util::LineReader& lines, bool review) {
    // What the trace holds is held to the read's part of the process's budget: a rollout of
    // millions of responses makes as many calls. Past it no more records are read, and the
    // trace says it stops there (engine/session_budget.hpp).
    const engine::SessionBudget::Scope budget(0);
    engine::SessionBudget::Read& account = *budget;
    Parser parser(review);
    Records records(lines);
    while (!account.cut()) {
        auto rec = records.next();
        if (!rec) break;
        parser.record(rec->line, rec->value);
        if (!account.charge(parser.take_built())) break;
    }
    if (auto error = records.error()) return std::unexpected(*error);
    Trace trace = parser.finish();
    trace.partial = account.cut();
    return trace;
}

}  // namespace llm_trace::codex
