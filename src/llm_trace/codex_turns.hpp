#pragma once

// The background of each live turn of a Codex rollout: the instructions, skill catalogue
// and environment context of the turn's messages, its latest user-role message and tool
// output, and its run settings. A call of the turn takes what was seen up to its own line
// (Turn::attach); what no call took is kept when the turn ends, except user messages and
// tool outputs, which only ever describe one request. Both stores are bounded: at most 64
// live turns and 64 lines of untaken background, however long the rollout.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm_trace/model.hpp"

namespace llm_trace::codex {

inline constexpr std::size_t kLiveTurns = 64;
inline constexpr std::size_t kUnlinkedLines = 64;
inline constexpr std::size_t kPreviewBytes = 8192;

// Untaken background of ended turns, by line.
using Unlinked = std::map<std::uint64_t, std::vector<Evidence>>;

struct Turn {
    std::uint64_t model_line = 0;
    std::optional<std::string> model;
    std::uint64_t last_line = 0;
    // Background key -> evidence indices handed to the turn's calls.
    std::map<std::string, std::vector<std::uint64_t>> links;
    // Background key -> items no call has taken yet (never an empty list).
    std::map<std::string, std::vector<Evidence>> pending;

    void attach(Call& call, Trace& trace);
    void replace_pending(const std::string& key, std::vector<Evidence> items);
    // Ends the turn: its untaken instructions, catalogue, environment and settings go to
    // the store, which then keeps only its 64 latest lines.
    void preserve_unlinked(Unlinked& store) &&;
};

using TurnKey = std::pair<std::string, std::string>;  // (session id, turn id)

class Turns {
  public:
    // Handles one record of a known, consistent turn. Answers whether the record ended
    // its turn.
    bool handle(const TurnKey& key, std::string_view record_type, std::optional<Json> payload,
                std::uint64_t line);
    Turn* find(const TurnKey& key);
    bool evicted() const { return evicted_; }
    // End of input: every live turn ends, and all untaken background joins the trace as
    // session evidence, in line order.
    void finish(Trace& trace);

  private:
    std::map<TurnKey, Turn> live_;
    bool evicted_ = false;
    Unlinked unlinked_;
};

// Up to 8,192 bytes of the pieces joined by line feeds, cut at a character boundary and
// marked "…（预览已截断）" when they do not fit.
std::string preview(const std::vector<std::string_view>& pieces);
inline std::string preview(std::string_view piece) {
    return preview(std::vector<std::string_view>{piece});
}

// The text of a tool output or message content: a string's preview; of a list, its
// strings and the non-blank "text" of its objects; nothing for anything else or an
// empty result.
std::optional<std::string> rendered_text(Json value);

// The role of a message item when it is a non-blank text.
std::optional<std::string_view> field(Json payload);

// The run settings of a "turn_context" payload, as compact JSON of an object; nothing when
// the payload names none of them.
std::optional<std::string> record_background(Json payload);

// A value's non-blank text.
std::optional<std::string_view> non_blank(std::optional<Json> value);
// The value under a chain of member names.
std::optional<Json> at(std::optional<Json> value, std::initializer_list<std::string_view> keys);

}  // namespace llm_trace::codex
