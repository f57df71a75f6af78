#include "llm_trace/model.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "engine/ranges.hpp"
#include "llm_trace/native/native.hpp"
#include "types/json_fields.hpp"

namespace llm_trace {

using types::fields::member;
using types::fields::or_null;
using types::fields::or_omit;
using util::json::Writer;

void Response::append(const Response& other) {
    if (!text) text = other.text;
    for (const ToolSelection& tool : other.tools) {
        bool known = false;
        for (const ToolSelection& have : tools) known = known || have.id == tool.id;
        if (!known) tools.push_back(tool);
    }
}

std::size_t Trace::add(std::uint64_t line, std::string_view scope, std::string_view kind,
                       std::string_view label, std::string text) {
    evidence.push_back(
        Evidence{line, std::string(scope), std::string(kind), std::string(label), std::move(text)});
    return evidence.size() - 1;
}

namespace {

std::size_t evidence_hash(const Evidence& item) {
    std::size_t h = std::hash<std::string_view>{}(item.text);
    for (const std::string* part : {&item.scope, &item.kind, &item.label})
        h = (h ^ std::hash<std::string_view>{}(*part)) * 0x9E3779B97F4A7C15ull;
    return h;
}

}  // namespace

std::size_t Trace::share(std::uint64_t line, std::string_view scope, std::string_view kind,
                         std::string_view label, std::string text) {
    return share(
        Evidence{line, std::string(scope), std::string(kind), std::string(label), std::move(text)});
}

std::size_t Trace::share(Evidence item) {
    const std::size_t hash = evidence_hash(item);
    const auto [first, last] = shared.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const Evidence& have = evidence[it->second];
        if (have.text == item.text && have.kind == item.kind && have.label == item.label &&
            have.scope == item.scope)
            return it->second;
    }
    evidence.push_back(std::move(item));
    shared.emplace(hash, evidence.size() - 1);
    return evidence.size() - 1;
}

std::string Trace::review_text(Json value) const {
    if (!review) return native::preview(value);
    if (auto text = util::json::as_text(value)) return std::string(*text);
    return util::json::value_text(value, Writer::Indent::two_spaces);
}

std::string Trace::review_string(std::string_view text) const {
    return review ? std::string(text) : native::preview_text(text);
}

void Trace::merge(Trace native) {
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> anchors;
    for (const Call& call : native.calls) {
        if (call.native_key) keys.insert(*call.native_key);
        for (const std::string& id : call.anchor_ids) anchors.insert(id);
    }
    std::erase_if(calls, [&](const Call& call) {
        if (!keys.empty() && keys.contains(call.id)) return true;
        if (!anchors.empty())
            for (const std::string& id : call.anchor_ids)
                if (anchors.contains(id)) return true;
        return false;
    });
    partial = partial || native.partial;
    std::vector<bool> was_shared(native.evidence.size());
    for (const auto& [hash, index] : native.shared) was_shared[index] = true;
    std::vector<std::uint64_t> moved(native.evidence.size());
    for (std::size_t i = 0; i < native.evidence.size(); ++i) {
        if (was_shared[i]) {
            moved[i] = share(std::move(native.evidence[i]));
        } else {
            evidence.push_back(std::move(native.evidence[i]));
            moved[i] = evidence.size() - 1;
        }
    }
    for (Call& call : native.calls) {
        for (std::uint64_t& index : call.evidence)
            if (index < moved.size()) index = moved[index];
        calls.push_back(std::move(call));
    }
}

namespace {

// What a record costs a read whatever it holds: its own size with the slack of the list that
// holds it, the small allocations of its texts, the lines converted ahead of it, and its keys
// and punctuation in the answer. Measured on Claude Code sessions of short records: the trace,
// its answer and the lines converted ahead grow the process by about what this charges at
// 100 MB, and a 320 MB one, cut, grows it by half of what it charged; real-shaped sessions
// charge about their size.
constexpr std::uint64_t kRecordCost = 448;

// A text is held, then written.
std::uint64_t text_cost(const std::string& text) {
    return 2 * text.size();
}
std::uint64_t text_cost(const std::optional<std::string>& text) {
    return text ? 2 * text->size() : 0;
}

}  // namespace

std::uint64_t read_cost(const Evidence& item) {
    return kRecordCost + sizeof(Evidence) + text_cost(item.scope) + text_cost(item.kind) +
           text_cost(item.label) + text_cost(item.text);
}

std::uint64_t read_cost(const Response& response) {
    std::uint64_t n = sizeof(Response) + text_cost(response.text);
    for (const ToolSelection& tool : response.tools)
        n += kRecordCost + sizeof(ToolSelection) + text_cost(tool.id) + text_cost(tool.name) +
             text_cost(tool.arguments) + text_cost(tool.status);
    return n;
}

std::uint64_t read_cost(const Call& call) {
    std::uint64_t n = 2 * kRecordCost + sizeof(Call) + text_cost(call.id) +
                      text_cost(call.turn_id) + text_cost(call.model) +
                      text_cost(call.previous_tools_call_id) +
                      (call.anchor_lines.size() + call.evidence.size()) * 16;
    for (const std::string& id : call.anchor_ids) n += 32 + text_cost(id);
    for (const std::string& gap : call.gaps) n += 32 + text_cost(gap);
    if (call.response) n += read_cost(*call.response);
    return n;
}

std::uint64_t read_cost(const HistoryEvent& event) {
    std::uint64_t n = kRecordCost + sizeof(HistoryEvent);
    if (const auto* c = std::get_if<CompactionEvent>(&event)) {
        n += text_cost(c->turn_id);
        if (c->summary) n += kRecordCost + text_cost(c->summary->text);
    } else {
        const auto& b = std::get<BackgroundEvent>(event);
        n += text_cost(b.turn_id);
        for (const BackgroundChange& change : b.changes)
            n += kRecordCost + sizeof(BackgroundChange) + text_cost(change.kind) +
                 text_cost(change.label) + text_cost(change.value) + text_cost(change.delta);
    }
    return n;
}

namespace {

void write_json(Writer& w, const ToolSelection& tool) {
    w.begin_object();
    member(w, "id", tool.id);
    member(w, "name", tool.name);
    w.key("arguments");
    w.raw_value(tool.arguments);
    or_omit(w, "status", tool.status);
    w.end_object();
}

void write_json(Writer& w, const Response& response) {
    w.begin_object();
    or_omit(w, "text", response.text);
    w.key("tools");
    w.begin_array();
    for (const ToolSelection& tool : response.tools) write_json(w, tool);
    w.end_array();
    w.end_object();
}

void write_json(Writer& w, const Call& call) {
    w.begin_object();
    member(w, "id", call.id);
    member(w, "line", call.line);
    member(w, "anchorLines", call.anchor_lines);
    member(w, "anchorIds", call.anchor_ids);
    or_null(w, "turnId", call.turn_id);
    or_null(w, "model", call.model);
    member(w, "evidence", call.evidence);
    member(w, "gaps", call.gaps);
    or_omit(w, "startedAtMs", call.started_at_ms);
    or_omit(w, "sequence", call.sequence);
    if (call.response) {
        w.key("response");
        write_json(w, *call.response);
    }
    or_omit(w, "previousToolsCallId", call.previous_tools_call_id);
    w.end_object();
}

void write_json(Writer& w, const Evidence& item) {
    w.begin_object();
    member(w, "line", item.line);
    member(w, "scope", item.scope);
    member(w, "kind", item.kind);
    member(w, "label", item.label);
    member(w, "text", item.text);
    w.end_object();
}

void write_json(Writer& w, const BackgroundChange& change) {
    w.begin_object();
    member(w, "line", change.line);
    member(w, "kind", change.kind);
    member(w, "label", change.label);
    or_omit(w, "value", change.value);
    or_omit(w, "delta", change.delta);
    w.end_object();
}

void write_json(Writer& w, const HistoryEvent& event) {
    w.begin_object();
    if (const auto* c = std::get_if<CompactionEvent>(&event)) {
        w.key("kind");
        w.string("compaction");
        member(w, "line", c->line);
        or_omit(w, "turnId", c->turn_id);
        if (c->summary) {
            w.key("summary");
            w.begin_object();
            member(w, "line", c->summary->line);
            member(w, "text", c->summary->text);
            w.end_object();
        }
    } else {
        const auto& b = std::get<BackgroundEvent>(event);
        w.key("kind");
        w.string("background");
        member(w, "line", b.line);
        or_omit(w, "turnId", b.turn_id);
        member(w, "initial", b.initial);
        w.key("changes");
        w.begin_array();
        for (const BackgroundChange& change : b.changes) write_json(w, change);
        w.end_array();
    }
    w.end_object();
}

}  // namespace

void write_json(Writer& w, const Trace& trace) {
    w.begin_object();
    w.key("calls");
    w.begin_array();
    for (const Call& call : trace.calls) write_json(w, call);
    w.end_array();
    w.key("evidence");
    w.begin_array();
    for (const Evidence& item : trace.evidence) write_json(w, item);
    w.end_array();
    w.key("events");
    w.begin_array();
    for (const HistoryEvent& event : trace.events) write_json(w, event);
    w.end_array();
    if (trace.partial) member(w, "partial", true);
    if (trace.newest_part) member(w, "newestPart", true);
    w.end_object();
}

namespace {

// About the size of the trace's JSON, texts unescaped: an answer of tens of megabytes is
// written into one block of about its size instead of growing by doubling, which copies and
// touches every page of it again at each step.
std::size_t json_size_estimate(const Trace& trace) {
    constexpr std::size_t kFields = 160;  // keys, punctuation and numbers of one record
    std::size_t n = 64;
    const auto text = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
    for (const Call& call : trace.calls) {
        n += kFields + call.id.size() + text(call.turn_id) + text(call.model) +
             text(call.previous_tools_call_id) + call.anchor_lines.size() * 8 +
             call.evidence.size() * 8;
        for (const std::string& id : call.anchor_ids) n += id.size() + 3;
        for (const std::string& gap : call.gaps) n += gap.size() + 3;
        if (call.response) {
            n += kFields + text(call.response->text);
            for (const ToolSelection& tool : call.response->tools) {
                n += kFields + tool.id.size() + tool.name.size() + tool.arguments.size() +
                     text(tool.status);
            }
        }
    }
    for (const Evidence& item : trace.evidence) {
        n += kFields + item.scope.size() + item.kind.size() + item.label.size() + item.text.size();
    }
    return n + trace.events.size() * kFields * 2;
}

}  // namespace

namespace {

// Evidence items per piece of a parallel answer: about this many bytes of text.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// Below this many bytes of evidence text the answer is written in one go.
constexpr std::size_t kParallelBytes = std::size_t{8} << 20;

std::size_t evidence_estimate(const Evidence& item) {
    constexpr std::size_t kFields = 160;
    return kFields + item.scope.size() + item.kind.size() + item.label.size() + item.text.size();
}

// What the writer adds to a string's bytes: the escapes of '"', '\\' and control bytes.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
    std::array<std::uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (char c : {'\b', '\t', '\n', '\f', '\r'}) extra[static_cast<unsigned char>(c)] = 1;
    extra['"'] = 1;
    extra['\\'] = 1;
    return extra;
}();

std::size_t escape_extra(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += kEscapeExtra[c];
    return n;
}

std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// The size of an item's text as the writer writes it, from the size of an item with empty
// texts and line 0.
std::size_t evidence_size(const Evidence& item, std::size_t empty_item) {
    return empty_item - 1 + decimal_digits(item.line) + item.scope.size() + item.kind.size() +
           item.label.size() + item.text.size() + escape_extra(item.scope) +
           escape_extra(item.kind) + escape_extra(item.label) + escape_extra(item.text);
}

// Takes a writer's bytes into a fixed place of the answer; notes whether they filled it
// exactly.
class Slot final : public util::json::Sink {
  public:
    Slot(char* at, std::size_t size) : at_(at), left_(size) {}
    std::expected<void, std::string> consume(std::string_view bytes) override {
        if (bytes.size() > left_) {
            overflow_ = true;
            return std::unexpected(std::string("answer piece overflow"));
        }
        std::memcpy(at_, bytes.data(), bytes.size());
        at_ += bytes.size();
        left_ -= bytes.size();
        return {};
    }
    bool exact() const { return !overflow_ && left_ == 0; }

  private:
    char* at_;
    std::size_t left_;
    bool overflow_ = false;
};

std::string serial_json(const Trace& trace) {
    std::string out;
    // A little room for escapes; more grows the block as usual.
    const std::size_t estimate = json_size_estimate(trace);
    util::json::reserve_buffer(out, estimate + estimate / 32);
    {
        Writer w(out);
        write_json(w, trace);
    }
    return out;
}

}  // namespace

std::string to_json(const Trace& trace) {
    std::size_t evidence_bytes = 0;
    for (const Evidence& item : trace.evidence) evidence_bytes += evidence_estimate(item);
    if (evidence_bytes < kParallelBytes) return serial_json(trace);

    // A large answer is mostly evidence. Each item's size is known before it is written, so
    // pieces of items are written side by side straight into their places in the answer,
    // and the touching of its fresh memory is spread over the pool too. The bytes are
    // those write_json gives: in compact form a separator is a plain comma.
    std::string head;
    {
        Writer w(head);
        w.begin_object();
        w.key("calls");
        w.begin_array();
        for (const Call& call : trace.calls) write_json(w, call);
        w.end_array();
        w.key("evidence");
        w.begin_array();
    }
    std::string tail;
    {
        Writer w(tail);
        w.raw("],");
        w.key("events");
        w.begin_array();
        for (const HistoryEvent& event : trace.events) write_json(w, event);
        w.end_array();
        // This writer never saw the object begin, so it would not put the comma.
        if (trace.partial) w.raw(",\"partial\":true");
        if (trace.newest_part) w.raw(",\"newestPart\":true");
        w.raw("}");
    }
    std::size_t empty_item = 0;
    {
        std::string text;
        Writer w(text);
        write_json(w, Evidence{});
        (void)w.flush();
        empty_item = text.size();
    }
    std::vector<std::size_t> starts{0};
    {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < trace.evidence.size(); ++i) {
            bytes += evidence_estimate(trace.evidence[i]);
            if (bytes >= kPieceBytes) {
                starts.push_back(i + 1);
                bytes = 0;
            }
        }
        if (starts.back() != trace.evidence.size()) starts.push_back(trace.evidence.size());
    }
    const std::size_t pieces = starts.size() - 1;
    std::vector<std::size_t> sizes(pieces);
    engine::parallel_ranges(pieces, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p != end; ++p) {
            std::size_t n = starts[p] == 0 ? 0 : 1;
            for (std::size_t i = starts[p]; i < starts[p + 1]; ++i)
                n += evidence_size(trace.evidence[i], empty_item);
            sizes[p] = n + (starts[p + 1] - starts[p] - 1);
        }
    });
    std::vector<std::size_t> offsets(pieces + 1);
    offsets[0] = head.size();
    for (std::size_t p = 0; p < pieces; ++p) offsets[p + 1] = offsets[p] + sizes[p];
    const std::size_t total = offsets[pieces] + tail.size();

    std::atomic<bool> exact = true;
    std::string out;
    util::json::reserve_buffer(out, total);
    out.resize_and_overwrite(total, [&](char* bytes, std::size_t n) {
        std::memcpy(bytes, head.data(), head.size());
        engine::parallel_ranges(pieces, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p != end; ++p) {
                Slot slot(bytes + offsets[p], sizes[p]);
                {
                    Writer w(slot);
                    for (std::size_t i = starts[p]; i < starts[p + 1]; ++i) {
                        if (i != 0) w.raw(",");
                        write_json(w, trace.evidence[i]);
                    }
                }
                if (!slot.exact()) exact = false;
            }
        });
        std::memcpy(bytes + offsets[pieces], tail.data(), tail.size());
        return n;
    });
    // Sizes and writer disagree only if the writer's rules changed: the plain way then.
    if (!exact) return serial_json(trace);
    return out;
}

}  // namespace llm_trace
