#pragma once

// The background of a Codex session as its rollout records tell it: which base, developer
// and project instructions were in force, which skills were announced, which extra tools
// were offered, and the environment. Context follows it record by record and emits what
// changed as background events of the trace; the background in force before the first
// model exchange is collected and emitted as one opening event.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm_trace/model.hpp"

namespace llm_trace::codex_context {

// One background item seen in a record.
struct Observation {
    std::string label;
    std::string kind;
    std::optional<Json> value;  // nothing: JSON null
};

// One observation per tool definition, namespaces flattened into "ns.tool" labels.
void tool_fields(Json tools, std::string_view prefix, std::vector<Observation>& out);

class Context {
  public:
    explicit Context(bool review) : review_(review) {}

    // Processes one rollout record of type `record_type`.
    void read(std::vector<HistoryEvent>& events, std::uint64_t line,
              const std::optional<std::string>& turn_id, std::string_view record_type, Json record);
    // Appends one background event made of `changes`; nothing for none.
    void push(std::vector<HistoryEvent>& events, std::uint64_t line,
              const std::optional<std::string>& turn_id, std::vector<BackgroundChange> changes);
    // End of input: the opening background, when still pending, becomes its event.
    void finish(std::vector<HistoryEvent>& events);

    // The text of a value: the 8 KiB preview for the page, the full text for review.
    static std::string text(bool review, Json value);

  private:
    void flush(std::vector<HistoryEvent>& events);

    bool review_;
    bool flushed_ = false;
    bool baseline_ = false;
    std::vector<BackgroundChange> pending_;
    // (kind, label) -> compact JSON of the last value ("null" for a removed item).
    std::map<std::pair<std::string, std::string>, std::string> last_;
};

}  // namespace llm_trace::codex_context
