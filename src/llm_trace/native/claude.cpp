/*
 * Rebuilds model calls from recorded request and response files by matching the lines of
 * index.jsonl with what the session's history says about the same messages. collect turns one
 * history record into HistoryFacts, HistoryIndex::take folds those facts into lookup tables, and
 * read_recordings reads the tables to check each index entry and complete its call. The tables
 * must be filled before read_recordings starts: its entries point into them, and pool threads read
 * them without a lock. Each entry first becomes a small trace of its own, and one thread then
 * joins these in index order.
 */
#include "llm_trace/native/claude.hpp"

#include <tbb/enumerable_thread_specific.h>

#include <atomic>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/ranges.hpp"
#include "engine/session_budget.hpp"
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

// Both denial texts are compared whole, so an error with any other wording counts as "failed", not
// "denied".
constexpr std::string_view kDeniedResult =
    "Error: File is in a directory that is denied by your permission settings.";
constexpr std::string_view kDeniedContent =
    "<tool_use_error>File is in a directory that is denied by your permission "
    "settings.</tool_use_error>";
constexpr std::string_view kSkillPrefix = "Base directory for this skill: ";

// A missing key and a value of another type, such as the string "true", both count as false. The
// type is tested before the conversion to bool.
bool is_true(Json value, std::string_view key) {
    auto v = member(value, key);
    return v && v->type() == dom::element_type::BOOL && bool(*v);
}

// Absent text becomes an empty string, so an empty id in an Assistant means the record had none.
// Code that uses message_id or request_ref tests for that.
std::string owned(std::optional<std::string_view> text) {
    return text ? std::string(*text) : std::string();
}

// Caps what is read of the index.
class Capped final : public util::ByteSource {
  public:
    Capped(int fd, std::uint64_t cap) : file_(fd), left_(cap) {}
    // Once the cap is used up this answers 0, as at the end of a file, so the reader above sees a
    // normal end and not an error. With 10 bytes left and n = 4096 it asks for 10. The minimum is
    // taken in 64 bits before the cast; it is at most n, so the cast loses nothing.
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

// The answer is a view into text. "a\r\nb" gives "a", while a text without a line feed comes back
// whole, with any final '\r' kept.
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
        // The match is on the whole text, byte for byte: a context that is only part of a longer
        // message does not count as sent.
        if (as_text(*content) == text) return true;
        if (content->type() == dom::element_type::ARRAY)
            for (Json item : dom::array(*content))
                if (field(item, "text") == text) return true;
    }
    return false;
}

}  // namespace

// Only adds to out and never clears it, so the caller passes fresh facts for each record. A given
// fallback is used as the assistant's response in place of parsing the message content here.
void collect(Json v, std::uint64_t line, HistoryFacts& out, const Response* fallback) {
    const auto uuid = field(v, "uuid");
    // The uuid is set before any branch runs. Candidates and assistants are added only when it is
    // present, and take relies on that when it dereferences facts.uuid.
    if (uuid) {
        out.uuid = std::string(*uuid);
        if (auto parent = field(v, "parentUuid")) out.parent = std::string(*parent);
    }
    const auto type = text_member(v, "type");
    if (!type) return;
    if (*type == "user") {
        const auto message = member(v, "message");
        const auto content = message ? member(*message, "content") : std::nullopt;
        // Outcomes are keyed by session id and tool id together, so a record without a session id
        // yields none.
        const auto sid = field(v, "sessionId");
        if (content && content->type() == dom::element_type::ARRAY && sid) {
            for (Json item : dom::array(*content)) {
                if (text_member(item, "type") != "tool_result") continue;
                const auto tool = field(item, "tool_use_id");
                if (!tool) continue;
                std::string outcome = "completed";
                if (is_true(item, "is_error")) {
                    const auto result = member(v, "toolUseResult");
                    // A denial is recognised either by the result's type, or by three signs at
                    // once: a source assistant uuid, the exact result text and the exact content
                    // text. An error with only some of the three is "failed".
                    const bool denied =
                        (result && text_member(*result, "type") == "permission_denied") ||
                        (field(v, "sourceToolAssistantUUID") && result &&
                         as_text(*result) == kDeniedResult &&
                         text_member(item, "content") == kDeniedContent);
                    outcome = denied ? "denied" : "failed";
                }
                out.outcomes.push_back({{std::string(*sid), std::string(*tool)}, outcome});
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
                // The candidate keeps the full text, not just its first line, because request_sent
                // later compares it with whole messages. The label is empty when the directory
                // yields no last name.
                out.candidates.push_back(Candidate{
                    "skill", std::string(util::last_name(dir).value_or("")), std::string(text)});
            }
        }
    } else if (*type == "assistant") {
        const auto message = member(v, "message");
        // A synthetic message leaves no assistant, so no index entry can match it. Its uuid and
        // parent are already noted, so ancestor chains still pass through it.
        if (message && text_member(*message, "model") == "<synthetic>") return;
        if (is_true(v, "isApiErrorMessage") || !uuid) return;
        Assistant a;
        a.line = line;
        a.session_id = owned(text_member(v, "sessionId"));
        a.request_id = owned(text_member(v, "requestId"));
        a.request_ref = owned(field(v, "requestRef"));
        if (message) {
            a.message_id = owned(field(*message, "id"));
            a.fallback = fallback ? *fallback : response_items(member(*message, "content"));
        } else {
            a.fallback = response_items(std::nullopt);
        }
        out.assistant = std::move(a);
    } else if (*type == "attachment") {
        // The rendered text is kept as the candidate, since that is what gets compared with the
        // request's messages.
        const auto attachment = member(v, "attachment");
        const auto kind = attachment ? typed_context(*attachment) : std::nullopt;
        const auto rendered = field(v, "rendered");
        if (kind && uuid && rendered)
            out.candidates.push_back(Candidate{std::string(*kind),
                                               owned(text_member(*attachment, "name")),
                                               std::string(*rendered)});
    } else if (*type == "api-request") {
        // An assistant record finds this time through its requestRef, which is looked up among
        // these ids.
        const auto id = field(v, "id");
        const auto timestamp = field(v, "timestamp");
        if (id && timestamp) out.request_time.emplace(std::string(*id), std::string(*timestamp));
    }
}

// Ask for this before take, which moves the texts out of the facts. A uuid and a parent of 36
// bytes each cost 96 + 72 = 168; either one alone costs nothing, as take stores only the pair.
std::uint64_t held_cost(const HistoryFacts& facts) {
    // A table entry: its node, its key and its value, each a small allocation.
    constexpr std::uint64_t kEntry = 96;
    std::uint64_t n = 0;
    if (facts.uuid && facts.parent) n += kEntry + facts.uuid->size() + facts.parent->size();
    for (const auto& [key, outcome] : facts.outcomes)
        n += kEntry + key.first.size() + key.second.size() + outcome.size();
    for (const Candidate& c : facts.candidates)
        n += kEntry + c.kind.size() + c.label.size() + c.text.size();
    if (facts.assistant) {
        const Assistant& a = *facts.assistant;
        n += kEntry + sizeof(Assistant) + a.session_id.size() + a.request_id.size() +
             a.message_id.size() + a.request_ref.size() + read_cost(a.fallback);
    }
    if (facts.request_time)
        n += kEntry + facts.request_time->first.size() + facts.request_time->second.size();
    return n;
}

void HistoryIndex::take(HistoryFacts& facts) {
    // A later record with the same uuid replaces the earlier parent, and likewise the assistant
    // below. The uuid itself is copied, not moved, because the later steps still need it.
    if (facts.uuid && facts.parent) parents[*facts.uuid] = std::move(*facts.parent);
    for (auto& [key, outcome] : facts.outcomes) {
        // The outcome is copied in so that it can still be compared on the next line. Two
        // different outcomes for one tool cancel out for good: after "completed" and "failed" the
        // entry is empty, and a further "completed" differs from empty and leaves it so.
        auto [it, fresh] = outcomes.try_emplace(std::move(key), outcome);
        if (!fresh && it->second != outcome) it->second.reset();
    }
    if (!facts.candidates.empty()) {
        auto& list = candidates[*facts.uuid];
        for (Candidate& c : facts.candidates) list.push_back(std::move(c));
    }
    if (facts.assistant) assistants[*facts.uuid] = std::move(*facts.assistant);
    if (facts.request_time)
        request_times[std::move(facts.request_time->first)] = std::move(facts.request_time->second);
}

namespace {

// One index entry that names an accepted assistant record, as far as it was checked
// before its files are read.
struct Entry {
    std::uint64_t sequence = 0;
    // Points into HistoryIndex::assistants, so the index must outlive the entries and stay
    // unchanged while they are used.
    const Assistant* assistant = nullptr;
    std::string message_uuid;
    std::string request_id;
    std::string message_id;
    std::string request_file;
    std::optional<std::string> response_file;
    std::optional<std::string> model;
};

// The call of one entry, its evidence numbered from 0; nothing when its request body
// could not be read.
struct Recorded {
    Trace part;
    Call call;
};

// A parsed simdjson document lives in its parser's memory and is lost at that parser's next parse,
// so threads cannot share one; each gets its own pair.
struct Parsers {
    util::json::Parser request;
    util::json::Parser response;
};

std::optional<Recorded> record_entry(const fs::path& root, const Entry& e,
                                     const HistoryIndex& index, Parsers& parsers, bool review) {
    const auto body = json_file(parsers.request, root, e.request_file);
    if (!body) return std::nullopt;
    const Assistant& a = *e.assistant;
    Recorded out;
    out.part.review = review;
    Call& call = out.call;
    call.id = e.request_id;
    call.line = a.line;
    call.anchor_lines = {a.line};
    call.anchor_ids = {e.message_uuid};
    call.model = e.model;
    // The start time stays unset when the reference is unknown, the time does not parse or it lies
    // before 1970. The sign check matters because a negative value would turn into a huge unsigned
    // one.
    if (!a.request_ref.empty())
        if (auto at = index.request_times.find(a.request_ref); at != index.request_times.end())
            if (auto ms = util::parse_rfc3339_ms(at->second); ms && *ms >= 0)
                call.started_at_ms = static_cast<std::uint64_t>(*ms);
    call.sequence = e.sequence;
    Trace& trace = out.part;
    add_body(trace, call, *body);

    // Background of the ancestors, oldest first, when the request really sent it.
    std::vector<const std::string*> chain;
    std::unordered_set<std::string_view> collected;
    for (auto at = index.parents.find(e.message_uuid); at != index.parents.end();
         at = index.parents.find(at->second)) {
        // Stops on a uuid already collected, so a loop in the parent links ends. With a→b, b→c,
        // c→a and a start at a, the chain is b, c, a, and the second b breaks out.
        if (!collected.insert(at->second).second) break;
        chain.push_back(&at->second);
    }
    for (auto ancestor = chain.rbegin(); ancestor != chain.rend(); ++ancestor) {
        const auto list = index.candidates.find(**ancestor);
        if (list == index.candidates.end()) continue;
        // The comparison uses the full text, but the evidence holds review_string's form of it,
        // which is a preview outside review. Comparing the stored form instead could miss long
        // texts.
        for (const Candidate& context : list->second)
            if (request_sent(*body, context.text))
                call.evidence.push_back(trace.share(call.line, "request", context.kind,
                                                    context.label,
                                                    trace.review_string(context.text)));
    }

    std::optional<Response> response;
    if (e.response_file) {
        // The response file counts only if its id is the entry's message id. If it is unreadable,
        // belongs to another message or has no content, the response taken from the history stands
        // in.
        if (auto object = json_file(parsers.response, root, *e.response_file);
            object && object->type() == dom::element_type::OBJECT &&
            field(*object, "id") == e.message_id) {
            if (auto content = member(*object, "content")) response = response_items(*content);
        }
    }
    call.response = response ? std::move(*response) : a.fallback;
    for (ToolSelection& tool : call.response->tools) {
        const auto outcome = index.outcomes.find({a.session_id, tool.id});
        // An outcome emptied by conflicting records leaves the tool's status as it was.
        if (outcome != index.outcomes.end() && outcome->second) tool.status = outcome->second;
    }
    return out;
}

}  // namespace

std::optional<Trace> read_recordings(const fs::path& root_in, const HistoryIndex& index,
                                     bool review) {
    if (index.assistants.empty()) return std::nullopt;
    std::error_code ec;
    // The error_code form makes a missing directory answer nothing instead of throwing.
    const fs::path root = fs::canonical(root_in, ec);
    if (ec) return std::nullopt;

    auto file = bounded_file(root, "index.jsonl");
    if (!file) return std::nullopt;
    std::vector<Entry> entries;
    {
        Capped capped(file->get(), kMaxReadBytes);
        util::LineReader index_lines(capped, 64 * 1024);
        Records records(index_lines);
        while (auto rec = records.next()) {
            const Json v = rec->value;
            const auto message_uuid = field(v, "message_uuid");
            if (!message_uuid) continue;
            const auto found = index.assistants.find(std::string(*message_uuid));
            if (found == index.assistants.end()) continue;
            const Assistant& a = found->second;
            const auto session_id = field(v, "session_id");
            const auto request_id = field(v, "request_id");
            const auto message_id = field(v, "message_id");
            const auto request_file = field(v, "request_file");
            // Session, request and message ids must all agree with the history record; a matching
            // message uuid alone is not enough. The message id must also be non-empty, as it later
            // identifies the response file.
            if (!session_id || *session_id != a.session_id) continue;
            if (!request_id || *request_id != a.request_id) continue;
            if (!message_id || a.message_id.empty() || *message_id != a.message_id) continue;
            // A request file with another ending rules out the entry, whereas an unsuitable
            // response file below only costs the recorded response.
            if (!request_file || !request_file->ends_with(".request.json")) continue;
            Entry e;
            // The sequence is the line in index.jsonl, while the call's own line is that of the
            // assistant record in the history.
            e.sequence = rec->line;
            e.assistant = &a;
            e.message_uuid = *message_uuid;
            e.request_id = *request_id;
            e.message_id = *message_id;
            e.request_file = *request_file;
            if (const auto response_file = field(v, "response_file");
                response_file && response_file->ends_with(".response.json"))
                e.response_file = std::string(*response_file);
            if (auto model = field(v, "model")) e.model = std::string(*model);
            entries.push_back(std::move(e));
        }
    }

    // Each request body is read and turned into its call on the data-parallel pool; the
    // calls join in index order, an entry whose request id was already taken left out, so
    // the answer is the one a reading in turn gives.
    // Past the read's part of the budget no more bodies are read, and the calls end before
    // the first entry that did not fit, wherever the others were on the pool.
    const engine::SessionBudget::Scope budget(0);
    engine::SessionBudget::Read& account = *budget;
    std::vector<std::optional<Recorded>> found(entries.size());
    // Equal to the number of entries as long as nothing was dropped.
    std::atomic<std::size_t> first_dropped = entries.size();
    const auto drop = [&](std::size_t i) {
        std::size_t seen = first_dropped.load();
        // Keeps the smallest dropped index whatever order the threads arrive in: drops of 5 and 3
        // leave 3. A failed exchange reloads seen, so the loop ends once a smaller or equal index
        // is stored.
        while (i < seen && !first_dropped.compare_exchange_weak(seen, i)) {
        }
    };
    {
        tbb::enumerable_thread_specific<Parsers> parsers;
        engine::parallel_ranges(entries.size(), 1, [&](std::size_t begin, std::size_t end) {
            Parsers& mine = parsers.local();
            for (std::size_t i = begin; i != end; ++i) {
                if (account.cut()) {
                    drop(i);
                    continue;
                }
                found[i] = record_entry(root, entries[i], index, mine, review);
                // An unreadable body is a gap, not a cut: later entries still join and the trace
                // is not marked partial for it.
                if (!found[i]) continue;
                // Charged before items are shared between calls, so an input repeated in several
                // requests is counted for each of them.
                std::uint64_t cost = read_cost(found[i]->call);
                for (const Evidence& item : found[i]->part.evidence) cost += read_cost(item);
                if (!account.charge(cost)) {
                    found[i].reset();
                    drop(i);
                }
            }
        });
    }

    Trace trace;
    trace.review = review;
    trace.partial = first_dropped.load() < entries.size();
    std::unordered_set<std::string_view> seen;
    // Entries after the first dropped one are left out even if they were read. If entry 4 of 6 did
    // not fit but entry 5 did, only 0 to 3 can join.
    for (std::size_t i = 0; i < first_dropped.load(); ++i) {
        // Tested before the request id is claimed, so an entry whose body could not be read does
        // not shut out a later one with the same id.
        if (!found[i]) continue;
        if (!seen.insert(entries[i].request_id).second) continue;
        Recorded& r = *found[i];
        // A request carries the conversation so far: what an earlier one sent is its item.
        std::vector<std::uint64_t> joined(r.part.evidence.size());
        // Maps the entry's own numbering to the joined trace's. If its items 0 and 1 are already
        // held as 4 and 5, and item 2 is new to a trace of 9 items, joined is {4, 5, 9}.
        for (std::size_t k = 0; k < r.part.evidence.size(); ++k)
            joined[k] = trace.share(std::move(r.part.evidence[k]));
        for (std::uint64_t& at : r.call.evidence) at = joined[at];
        trace.calls.push_back(std::move(r.call));
        found[i].reset();
    }
    // A cut read answers even without calls, so that the caller still learns the trace is partial.
    if (trace.calls.empty() && !trace.partial) return std::nullopt;
    return trace;
}

// The whole history is scanned before any recording is read, because a tool's outcome stands in a
// record after the assistant message that called it.
std::optional<Trace> read_claude(const fs::path& root, util::LineReader& history, bool review) {
    HistoryIndex index;
    {
        Records records(history);
        // A read error ends the scan: what was read so far still counts.
        while (auto rec = records.next()) {
            HistoryFacts facts;
            collect(rec->value, rec->line, facts);
            index.take(facts);
        }
    }
    return read_recordings(root, index, review);
}

}  // namespace llm_trace::native::claude
