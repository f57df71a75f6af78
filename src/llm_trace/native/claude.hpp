#pragma once

// Claude Code's native recordings: with raw API body logging on, every model request
// leaves a request file and usually a response file in the recording directory, listed in
// its "index.jsonl". read_claude turns each recorded request that belongs to an accepted
// assistant record of the session's history into a call: the request body becomes its
// evidence, the recorded response (or the history record) its response, and background
// items of the history (skill instructions, typed attachments) join the evidence when the
// recorded request shows they were really sent.
//
// What the recordings need of the history is gathered record by record (collect, apart
// from every other record, so that lines convert on the data-parallel pool) and taken in
// file order into a HistoryIndex; the history trace's own reading shares that one parse.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llm_trace/model.hpp"
#include "util/line_reader.hpp"

namespace llm_trace::native::claude {

// What the index checks and the fallback response need of an accepted assistant record.
struct Assistant {
    std::uint64_t line = 0;
    std::string session_id;
    std::string request_id;
    std::string message_id;
    std::string request_ref;
    Response fallback;
};

// A background item of the history that joins a call when its request sent the text.
struct Candidate {
    std::string kind;
    std::string label;
    std::string text;
};

// What one history record tells the recordings.
struct HistoryFacts {
    std::optional<std::string> uuid;
    std::optional<std::string> parent;
    // (session id, tool use id, outcome) of each tool result.
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> outcomes;
    std::vector<Candidate> candidates;
    std::optional<Assistant> assistant;
    std::optional<std::pair<std::string, std::string>> request_time;  // (id, timestamp)
};

// The facts of one parsed record. `fallback`, when given, is the response of the record's
// message content already worked out by the caller.
void collect(Json record, std::uint64_t line, HistoryFacts& out,
             const Response* fallback = nullptr);

// What taking `facts` into a HistoryIndex holds, for the read's budget
// (engine/session_budget.hpp).
std::uint64_t held_cost(const HistoryFacts& facts);

// The facts of a history, taken in file order.
struct HistoryIndex {
    void take(HistoryFacts& facts);

    std::unordered_map<std::string, std::string> parents;
    // An ambiguous outcome is held as nothing.
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> outcomes;
    std::unordered_map<std::string, std::vector<Candidate>> candidates;
    std::unordered_map<std::string, Assistant> assistants;
    std::unordered_map<std::string, std::string> request_times;
};

// The calls recorded under `root` for the history `index` describes; nothing when none was
// found. Never an error: damaged or misplaced recordings are skipped. Request bodies are
// read side by side and joined in index order. What their calls hold is charged to the
// calling thread's read of the session (engine/session_budget.hpp); past its part of the
// budget the calls stop before the first that did not fit, and the trace says it is partial.
std::optional<Trace> read_recordings(const std::filesystem::path& root, const HistoryIndex& index,
                                     bool review);

// The calls recorded for the session whose history `history` reads (consumed); nothing
// when none was found. A read error of the history ends its scan: what was read counts.
std::optional<Trace> read_claude(const std::filesystem::path& root, util::LineReader& history,
                                 bool review);

}  // namespace llm_trace::native::claude
