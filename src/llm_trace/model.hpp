#pragma once

// The LLM trace of one agent session: the model requests rebuilt from its history and
// from native request recordings, the input items (evidence) they were sent with, what the
// model answered, what could not be established (gaps), and the session's compaction and
// background events. Calls refer to evidence by index; evidence is only ever appended, so
// an index stays valid once given out. Several calls may refer to one item: a recorded request
// carries the whole conversation so far, and each input it sent again is the item the first
// request that sent it made (Trace::share), so a thread of n calls holds n inputs, not n².
//
// The JSON form is the answer of read_llm_trace; its keys and their order are written in
// model.cpp and nowhere else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/json_value.hpp"
#include "util/json_writer.hpp"

namespace llm_trace {

using Json = util::json::Value;

struct Evidence {
    std::uint64_t line = 0;
    std::string scope;  // "turn", "request", "response" or "session"
    std::string kind;
    std::string label;
    std::string text;
};

struct ToolSelection {
    std::string id;
    std::string name;
    // The arguments as parsed, held as their compact JSON text (members in byte order).
    std::string arguments = "null";
    std::optional<std::string> status;
};

struct Response {
    std::optional<std::string> text;
    std::vector<ToolSelection> tools;

    // Merges a later piece of the same model output: the first text set wins, and a tool
    // joins only when no tool of this response has its id yet.
    void append(const Response& other);
};

struct Call {
    std::string id;
    std::uint64_t line = 0;
    std::vector<std::uint64_t> anchor_lines;
    std::vector<std::string> anchor_ids;
    std::optional<std::string> turn_id;
    std::optional<std::string> model;
    std::vector<std::uint64_t> evidence;
    std::vector<std::string> gaps;
    std::optional<std::uint64_t> started_at_ms;
    std::optional<std::uint64_t> sequence;
    std::optional<Response> response;
    std::optional<std::string> previous_tools_call_id;
    // Never written: the native recording's response identity, and the previous response
    // its request names.
    std::optional<std::string> native_key;
    std::optional<std::string> native_link;
};

struct Summary {
    std::uint64_t line = 0;
    std::string text;
};

struct CompactionEvent {
    std::uint64_t line = 0;
    std::optional<std::string> turn_id;
    std::optional<Summary> summary;
};

struct BackgroundChange {
    std::uint64_t line = 0;
    std::string kind;
    std::string label;
    std::optional<std::string> value;
    std::optional<std::string> delta;
};

struct BackgroundEvent {
    std::uint64_t line = 0;
    std::optional<std::string> turn_id;
    bool initial = false;
    std::vector<BackgroundChange> changes;
};

using HistoryEvent = std::variant<CompactionEvent, BackgroundEvent>;

struct Trace {
    std::vector<Call> calls;
    std::vector<Evidence> evidence;
    std::vector<HistoryEvent> events;
    // Full texts for review material; previews for the page. Never written.
    bool review = false;
    // The session's read was cut past its part of the process's budget
    // (engine/session_budget.hpp): what the trace holds stops where reading stopped. Written
    // only when set, so that every trace read whole answers as before.
    bool partial = false;
    // Partial, and what it holds is the newest part of the session, from where the session
    // reader's newest part begins (agents/session_cut.hpp). Written only when set.
    bool newest_part = false;

    // Appends one evidence item and answers its index.
    std::size_t add(std::uint64_t line, std::string_view scope, std::string_view kind,
                    std::string_view label, std::string text);
    // The index of the item that share() made before with the same scope, kind, label and
    // text, else of this one appended: an input sent again by a later request. A shared
    // item keeps the line of the first call that sent it.
    std::size_t share(std::uint64_t line, std::string_view scope, std::string_view kind,
                      std::string_view label, std::string text);
    std::size_t share(Evidence item);
    // The text under which a recorded value becomes evidence: a string's own text, any other
    // value indented by two spaces; for the page cut by native::preview.
    std::string review_text(Json value) const;
    // The same for a value that is a JSON string with this text.
    std::string review_string(std::string_view text) const;
    // Joins the trace of native recordings into this history trace: history calls that the
    // native ones stand for (same native key as id, or a shared anchor id) are dropped, the
    // native evidence and calls are appended, their indices shifted; an item the native trace
    // shared is shared here too, so a later bundle's repeated inputs are the earlier ones.
    // Never re-sorts.
    void merge(Trace native);

    // Never written: hash of an item made by share() -> its index.
    std::unordered_multimap<std::size_t, std::size_t> shared;
};

// What share() keeps for an item beside the item itself, for the read's charge.
inline constexpr std::uint64_t kSharedEntryCost = 64;

// What a read of a trace is charged for each thing it keeps (engine/session_budget.hpp): the
// record with its texts, and its part of the answer, which is written while the trace is
// still held.
std::uint64_t read_cost(const Evidence& item);
std::uint64_t read_cost(const Call& call);
std::uint64_t read_cost(const Response& response);
std::uint64_t read_cost(const HistoryEvent& event);

void write_json(util::json::Writer& w, const Trace& trace);
std::string to_json(const Trace& trace);

}  // namespace llm_trace
