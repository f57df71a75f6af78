#pragma once

// The message that marks where a transcript cut short by engine::SessionBudget leaves entries
// out: an assistant's text of json::kCutMarker alone, the word every cut list of parts
// already ends with, so that the transcript says where it is cut in the words it uses
// elsewhere. A session too large to show whole shows its newest part, which begins with it.
//
// NewestPart finds where that part begins, from the costs the reader charges for each line:
// the oldest place a part may begin (a turn's start, a prompt) from which the rest of the file
// costs no more than the room given. Costs are those of the file's bytes alone, so the same
// file begins its part at the same line every time.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/json_fields.hpp"
#include "transcript/msg_builders.hpp"
#include "types/transcript.hpp"

namespace agents {

// Its identity where the reader gives it none of its own: no message of an agent's file is
// named so.
inline constexpr std::string_view kCutMessageId = "session-cut";

inline types::Msg session_cut_message() {
    types::Msg msg = transcript::simple_msg("assistant", std::nullopt,
                                            transcript::text_block("text", json::kCutMarker));
    msg.msg_id = kCutMessageId;
    return msg;
}

// Dates the marker, where `msgs` holds it at either end, with the time of the entry beside it:
// the first one shown after entries left out before it, the last one shown before entries left
// out after it. It stands for no record, so it has no time of its own, and one beside its
// neighbours keeps the transcript's order of times.
inline void date_session_cut(std::vector<types::Msg>& msgs) {
    if (msgs.size() < 2) return;
    const auto dated = [](const types::Msg& m) { return m.timestamp.has_value(); };
    if (msgs.front().msg_id == kCutMessageId) {
        const auto next = std::find_if(msgs.begin() + 1, msgs.end(), dated);
        if (next != msgs.end()) msgs.front().timestamp = next->timestamp;
    } else if (msgs.back().msg_id == kCutMessageId) {
        const auto prev = std::find_if(msgs.rbegin() + 1, msgs.rend(), dated);
        if (prev != msgs.rend()) msgs.back().timestamp = prev->timestamp;
    }
}

class NewestPart {
  public:
    // `room`: what the kept part may cost; `spacing`: how much must lie between two places a
    // part may begin (so that what is kept of them stays small whatever the records).
    explicit NewestPart(std::uint64_t room)
        : room_(room), spacing_(room / kPlaces), fallback_spacing_(room / kFallbackPlaces) {}

    // Before the cost of line `line` is added: whether a part may begin there in the reader's
    // eyes (`meaningful`: a turn's start, a prompt), and whether it makes an entry at all. A
    // file without such places (or whose last one begins a part too large) begins its part
    // at an entry instead.
    void line(std::uint64_t line, bool meaningful, bool entry) {
        const std::uint64_t since = total_ - last_place_;
        if ((meaningful && since >= spacing_) || (entry && since >= fallback_spacing_) ||
            places_.empty()) {
            if (entry || meaningful) {
                places_.push_back(Place{line, total_, entries_, meaningful});
                last_place_ = total_;
            }
        }
    }
    // After: what the line cost, and how many entries it made.
    void add(std::uint64_t cost, std::uint64_t entries) {
        total_ += cost;
        entries_ += entries;
        while (!places_.empty() && total_ - places_.front().before > room_) {
            if (places_.front().meaningful) last_meaningful_ = places_.front();
            places_.pop_front();
        }
    }

    struct Start {
        std::uint64_t line = 0;
        std::uint64_t left_out = 0;  // entries before it
        bool meaningful = false;
        bool fits = false;  // what follows it costs no more than the room asked for
    };
    // Where the newest part begins: the oldest meaningful place that fits, else the oldest
    // place that fits, else the newest meaningful place (whose part is then cut again).
    std::optional<Start> start() const { return start_within(room_); }
    // The same for a part that may cost only `room` (at most the room given), as the oldest
    // file of a part that spans several has: the files after it take the rest.
    std::optional<Start> start_within(std::uint64_t room) const {
        const Place* oldest = nullptr;
        const Place* over = last_meaningful_ ? &*last_meaningful_ : nullptr;
        for (const Place& p : places_) {
            if (total_ - p.before > room) {
                if (p.meaningful) over = &p;
                continue;
            }
            if (p.meaningful) return Start{p.line, p.entries, true, true};
            if (oldest == nullptr) oldest = &p;
        }
        if (oldest != nullptr) return Start{oldest->line, oldest->entries, false, true};
        if (over != nullptr) return Start{over->line, over->entries, true, false};
        return std::nullopt;
    }
    // What all the lines told cost, and the entries they made.
    std::uint64_t total() const { return total_; }
    std::uint64_t entries() const { return entries_; }

  private:
    static constexpr std::uint64_t kPlaces = std::uint64_t{1} << 16;
    static constexpr std::uint64_t kFallbackPlaces = 1024;
    struct Place {
        std::uint64_t line;
        std::uint64_t before;   // cost of the lines before it
        std::uint64_t entries;  // entries before it
        bool meaningful;
    };
    std::uint64_t room_;
    std::uint64_t spacing_;
    std::uint64_t fallback_spacing_;
    std::uint64_t total_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t last_place_ = 0;
    std::deque<Place> places_;
    std::optional<Place> last_meaningful_;
};

// What the newest part of a session may cost of the budget a read is cut at: the rest is room
// for what a reader builds beside its messages.
inline std::uint64_t newest_part_room(std::uint64_t budget) {
    return budget / 4 * 3;
}

}  // namespace agents
