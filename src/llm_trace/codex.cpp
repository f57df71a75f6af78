#include "llm_trace/codex.hpp"

#include <algorithm>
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
#include "util/flat_string_map.hpp"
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
constexpr std::string_view kNoResponseIdGap =
    "历史未记录本次请求的响应 ID：请求按其令牌计数识别，响应为上一次请求之后模型返回的内容。";
constexpr std::string_view kNoOutputSinceGap = "上一次请求之后历史未记录模型返回的内容。";
// The identity of a request the history names by no response id: the line of its token count.
constexpr std::string_view kCountedIdPrefix = "line-";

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

std::optional<std::uint64_t> count_value(std::optional<Json> value) {
    if (!value) return std::nullopt;
    if (value->type() == dom::element_type::UINT64) return std::uint64_t(*value);
    if (value->type() == dom::element_type::INT64) {
        const std::int64_t n = std::int64_t(*value);
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// The running total of a thread's usage object: its "total_tokens", else its input and output
// (a sum past 64 bits is no total).
std::optional<std::uint64_t> usage_total(std::optional<Json> usage) {
    if (!usage || usage->type() != dom::element_type::OBJECT) return std::nullopt;
    if (auto total = count_value(member(*usage, "total_tokens"))) return total;
    const auto input = count_value(member(*usage, "input_tokens"));
    const auto output = count_value(member(*usage, "output_tokens"));
    if (!input && !output) return std::nullopt;
    if (input.value_or(0) > UINT64_MAX - output.value_or(0)) return std::nullopt;
    return input.value_or(0) + output.value_or(0);
}

// What the model returned that no response id names yet: the response of the next request
// that the session's usage records count.
struct Output {
    std::uint64_t line = 0;
    std::string text;
    Response item;
    std::optional<std::string> id;
};

// The requests of one session as its usage records count them. The Codex CLI writes a
// token count after every model request, whose running total grows (a repeat with the same
// total is no new request); newer versions write a usage record with the response id just
// before it. Either may be missing, so a request is one call whichever of them name it.
struct Requests {
    std::optional<std::uint64_t> total;  // the latest running total seen, of any bucket
    // The latest running total of each rate-limit bucket, by the hash of its id: the counts
    // of two buckets may take turns, each repeating its own total.
    std::map<std::uint64_t, std::uint64_t> bucket_totals;
    std::optional<std::size_t> last;  // the call of the latest request
    // The latest request was named by its response id; its token count may still follow.
    bool awaits_count = false;
    // The latest request was told by a token count alone; a usage record of it may follow.
    bool awaits_id = false;
    std::vector<Output> outputs;  // since the latest request
    // The call of the request those outputs came from, with the background its turn showed
    // when the request began (before a later tool output or message replaced it).
    std::optional<Call> opening;
};

class Parser {
  public:
    explicit Parser(bool review) : context_(review) { trace_.review = review; }

    void record(std::uint64_t line, Json value);
    Trace finish();
    // A record before the part read: a token count there tells the running total the part
    // begins after, so that the part's first count, which repeats it, makes no request.
    void before_part(Json value);
    // Notes a count's running total; whether it moved from the one before it.
    bool note_total(Requests& requests, Json payload, std::uint64_t total);
    // What the records taken since the last call built (engine/session_budget.hpp): the
    // evidence, calls and events they added, and the outputs joined to calls already made.
    // The live turns' background is bounded apart.
    std::uint64_t take_built();

  private:
    void response(std::uint64_t line, std::string_view type, const std::optional<Json>& payload,
                  const std::string& session, const std::optional<std::string>& turn,
                  bool turn_consistent);
    // A record that names no response id: output of the next request, or a token count.
    void unnamed(std::uint64_t line, const std::optional<Json>& payload, const std::string& session,
                 const std::optional<std::string>& turn, CallRecord record);
    // Gives the call the background its live turn showed up to the call's line.
    void attach_turn(Call& call, const std::string& session,
                     const std::optional<std::string>& turn);
    void add_output(Call& call, std::uint64_t line, std::string text, const Response& item,
                    std::optional<std::string> id);
    // The outputs since the latest request become the response of `index`.
    void hand_outputs(Requests& requests, std::size_t index);
    // The session's requests; a session's first costs its entry in the table.
    Requests& requests_of(const std::string& session) {
        auto [it, fresh] = requests_.try_emplace(session);
        if (fresh) built_ += 128 + 2 * session.size();
        return it->second;
    }
    void follow_turn(std::string_view type, const std::optional<Json>& payload,
                     const std::optional<std::string>& turn);

    Trace trace_;
    codex_context::Context context_;
    Turns turns_;
    std::string current_;
    std::map<std::string, std::uint64_t> base_instructions_;
    std::map<std::pair<std::string, std::string>, std::size_t> calls_;
    std::set<std::size_t> conflicted_;
    std::map<std::string, Requests> requests_;
    std::set<std::size_t> counted_;  // calls told by a token count alone
    // The turn of the current session that has begun and not ended: the older records of a
    // turn name it only where it begins.
    std::optional<std::string> open_turn_;
    std::uint64_t built_ = 0;
    std::uint64_t credit_ = 0;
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
    const std::uint64_t credit = std::min(credit_, n);
    credit_ = 0;
    built_ = 0;
    return n - credit;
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
        open_turn_.reset();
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
    if (!turn.value && sid == current_) tid = open_turn_;
    if (turn.consistent && sid == current_) follow_turn(type, payload, tid);
    if (turn.consistent && tid && turns_.handle({sid, *tid}, type, payload, line)) return;
    response(line, type, payload, sid, tid, turn.consistent);
}

bool Parser::note_total(Requests& requests, Json payload, std::uint64_t total) {
    const std::uint64_t bucket =
        util::string_hash(non_blank(at(payload, {"rate_limits", "limit_id"})).value_or(""));
    auto [it, fresh] = requests.bucket_totals.try_emplace(bucket, total);
    if (fresh) built_ += 64;
    // A count that repeats its bucket's total, or (the bucket's first) the latest total of
    // any, tells no new request.
    const bool moved = fresh ? requests.total != total : it->second != total;
    it->second = total;
    requests.total = total;
    return moved;
}

void Parser::before_part(Json value) {
    if (non_blank(member(value, "type")) != "event_msg") return;
    const auto payload = member(value, "payload");
    if (!payload || text_member(*payload, "type") != "token_count") return;
    const auto total = usage_total(at(payload, {"info", "total_token_usage"}));
    if (!total) return;
    auto sid = non_blank(at(payload, {"session_id"}));
    if (!sid) sid = non_blank(member(value, "session_id"));
    Requests& requests = requests_of(sid ? std::string(*sid) : current_);
    (void)note_total(requests, *payload, *total);
    requests.awaits_count = false;
    requests.awaits_id = false;
}

void Parser::follow_turn(std::string_view type, const std::optional<Json>& payload,
                         const std::optional<std::string>& turn) {
    const auto item = payload ? text_member(*payload, "type") : std::nullopt;
    if (type == "event_msg" &&
        (item == "turn_aborted" || item == "task_complete" || item == "turn_complete")) {
        if (turn && open_turn_ == turn) open_turn_.reset();
        return;
    }
    const bool begins = type == "turn_context" ||
                        (type == "event_msg" && (item == "task_started" || item == "turn_started"));
    if (begins && turn) open_turn_ = turn;
}

void Parser::attach_turn(Call& call, const std::string& session,
                         const std::optional<std::string>& turn) {
    if (call.turn_id || !turn) return;
    Turn* live = turns_.find({session, *turn});
    if (live == nullptr) return;
    call.turn_id = *turn;
    if (turns_.evicted() && live->links.empty() && live->pending.empty())
        call.gaps.push_back(eviction_gap());
    live->attach(call, trace_);
    if (live->model && !call.model && call.line >= live->model_line) call.model = live->model;
}

void Parser::add_output(Call& call, std::uint64_t line, std::string text, const Response& item,
                        std::optional<std::string> id) {
    const std::size_t e = trace_.add(line, "response", "output", "响应输出", std::move(text));
    call.evidence.push_back(e);
    call.anchor_lines.push_back(line);
    if (!call.response) call.response = Response{};
    call.response->append(item);
    if (id) call.anchor_ids.push_back(std::move(*id));
}

void Parser::hand_outputs(Requests& requests, std::size_t index) {
    if (!conflicted_.contains(index)) {
        for (Output& out : requests.outputs) {
            // Its text was charged while it waited; as evidence it is charged again.
            credit_ += out.text.size();
            add_output(trace_.calls[index], out.line, std::move(out.text), out.item,
                       std::move(out.id));
        }
    }
    requests.outputs.clear();
    requests.opening.reset();
}

void Parser::unnamed(std::uint64_t line, const std::optional<Json>& payload,
                     const std::string& session, const std::optional<std::string>& turn,
                     CallRecord record) {
    Requests& requests = requests_of(session);
    if (record.output) {
        if (!requests.opening) {
            Call& call = requests.opening.emplace();
            call.line = line;
            if (auto base = base_instructions_.find(session); base != base_instructions_.end())
                call.evidence.push_back(base->second);
            attach_turn(call, session, turn);
        }
        Output& out = requests.outputs.emplace_back();
        out.line = line;
        out.text = std::move(*record.output);
        out.item = native::response_item(*payload);
        if (auto id = non_blank(at(payload, {"id"}))) out.id = std::string(*id);
        // Held until its request is counted: charged now, as a call's output would be.
        built_ += read_cost(out.item) + out.text.size() + 64 + (out.id ? 2 * out.id->size() : 0);
        // Output of the next request: what counts the previous one has been written.
        requests.awaits_id = false;
        requests.awaits_count = false;
        return;
    }
    // A token count without response id; only its running total tells a new request: one
    // that repeats the total before it tells none (one that falls, a thread whose counts
    // started again, tells one).
    const auto total = usage_total(at(payload, {"info", "total_token_usage"}));
    if (!total) return;
    const bool moved = note_total(requests, *payload, *total);
    if (requests.awaits_count) {
        // The count of the request its usage record named just before.
        requests.awaits_count = false;
        if (requests.last) hand_outputs(requests, *requests.last);
        return;
    }
    if (!moved) return;

    Call call;
    if (requests.opening) {
        call = std::move(*requests.opening);
        requests.opening.reset();
    } else {
        call.line = line;
        if (auto base = base_instructions_.find(session); base != base_instructions_.end())
            call.evidence.push_back(base->second);
        attach_turn(call, session, turn);
    }
    call.id = std::string(kCountedIdPrefix) + std::to_string(line);
    call.line = line;
    trace_.calls.push_back(std::move(call));
    const std::size_t index = trace_.calls.size() - 1;
    counted_.insert(index);
    requests.last = index;
    requests.awaits_id = true;
    hand_outputs(requests, index);
}

void Parser::response(std::uint64_t line, std::string_view type, const std::optional<Json>& payload,
                      const std::string& session, const std::optional<std::string>& turn,
                      bool turn_consistent) {
    auto response_id = non_blank(at(payload, {"response_id"}));
    if (!response_id) response_id = non_blank(at(payload, {"info", "response_id"}));
    auto record = call_record(type, payload);
    if (!record) return;
    if (!response_id) {
        if (turn_consistent) unnamed(line, payload, session, turn, std::move(*record));
        return;
    }
    const bool usage = !record->output;
    Requests& requests = requests_of(session);

    const auto key = std::make_pair(session, std::string(*response_id));
    auto found = calls_.find(key);
    if (found == calls_.end() && usage && requests.awaits_id && requests.last) {
        // The usage record of the request its token count told just before: one call,
        // known by its response id from here on.
        Call& counted = trace_.calls[*requests.last];
        counted.id = key.second;
        counted_.erase(*requests.last);
        found = calls_.emplace(key, *requests.last).first;
        requests.awaits_id = false;
    }
    const bool created = found == calls_.end();
    if (created) {
        Call call;
        call.id = key.second;
        call.line = line;
        if (auto base = base_instructions_.find(session); base != base_instructions_.end())
            call.evidence.push_back(base->second);
        trace_.calls.push_back(std::move(call));
        found = calls_.emplace(key, trace_.calls.size() - 1).first;
    }
    const std::size_t index = found->second;
    if (created || !record->output) {
        // A request named by its response id; the token count that follows counts it again.
        if (created || requests.last != index) {
            requests.last = index;
            requests.awaits_count = true;
            requests.awaits_id = false;
        }
    }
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
    attach_turn(call, session, turn);
    // What the model returned under no response id since the previous request is this one's.
    if (usage) hand_outputs(requests, index);
    if (record->output) {
        const Response item = native::response_item(*payload);
        built_ += read_cost(item);
        std::optional<std::string> id;
        if (auto item_id = non_blank(at(payload, {"id"}))) {
            id = std::string(*item_id);
            built_ += 32 + 2 * id->size();
        }
        add_output(call, line, std::move(*record->output), item, std::move(id));
    }
}

Trace Parser::finish() {
    context_.finish(trace_.events);
    turns_.finish(trace_);
    for (std::size_t i = 0; i < trace_.calls.size(); ++i) {
        Call& call = trace_.calls[i];
        const bool counted = counted_.contains(i);
        if (counted) call.gaps.emplace_back(kNoResponseIdGap);
        call.gaps.emplace_back(kUnknownInputGap);
        if (call.anchor_lines.empty())
            call.gaps.emplace_back(counted ? kNoOutputSinceGap : kNoOutputGap);
    }
    return std::move(trace_);
}

}  // namespace

std::expected<Trace, std::string> parse_mode(util::LineReader& lines, bool review,
                                             std::uint64_t from_line) {
    // What the trace holds is held to the read's part of the process's budget: a rollout of
    // millions of responses makes as many calls. Past it no more records are read, and the
    // trace says it stops there (engine/session_budget.hpp).
    const engine::SessionBudget::Scope budget(0);
    engine::SessionBudget::Read& account = *budget;
    Parser parser(review);
    Records records(lines);
    // A part read from its newest turn still knows its session and base instructions.
    records.start_at(from_line, [&parser](Json value) {
        if (util::json::text_member(value, "type") == std::string_view("session_meta")) return true;
        parser.before_part(value);
        return false;
    });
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
