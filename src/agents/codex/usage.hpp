#pragma once

// Token usage of Codex threads. The Codex CLI reports a request's tokens in two kinds of
// record: "token_count" events (the thread's running totals and the last request's usage)
// and "token_usage_record" lines (one request's usage). One request may be reported by
// both, by several events that repeat the same totals, and again in later segments of the
// thread or in a fork that replays earlier history. The accounting here turns those reports
// into exactly one set of counters per request and recognises a request counted before;
// the statistics reader (turns.hpp) owns one RolloutUsage per thread read.
//
// Absent and zero are different states everywhere in this module. Nothing here reads files
// or fails.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/codex/format.hpp"
#include "usage/types.hpp"
#include "util/flat_string_map.hpp"

namespace agents::codex::usage {

// The parent of a thread, from its "session_meta" payload: "forked_from_id" and
// "/source/subagent/thread_spawn/parent_thread_id" (each only when a non-empty text); two
// different parents give none. A view into the payload.
std::optional<std::string_view> parent_thread(const Json& payload);

// The threads a thread descends from, nearest first, through a map of thread id to parent
// id. A chain that loops gives none at all.
std::vector<std::string> ancestors(std::string_view id,
                                   const std::unordered_map<std::string, std::string>& parents);

// One usage object's counts. A count is a JSON integer that is not negative and fits 64
// bits; anything else (5.0, -1, "3") is absent.
struct Counters {
    std::optional<std::uint64_t> input;      // input tokens, cached ones included
    std::optional<std::uint64_t> output;     // output tokens, reasoning included
    std::optional<std::uint64_t> read;       // cached input tokens read
    std::optional<std::uint64_t> write;      // cache-creation input tokens
    std::optional<std::uint64_t> reasoning;  // reasoning output tokens
    std::optional<std::uint64_t> total;

    // Absent when the value is no object or carries none of the six counts.
    static std::optional<Counters> parse(const Json& value);

    // Whether some count is present and not zero.
    bool any_nonzero() const;

    // The call record's token usage and observed usage.
    struct Normalized {
        ::usage::types::UsageSummary usage;
        ::usage::types::ObservedUsage observed;
    };
    Normalized normalized() const;

    bool operator==(const Counters&) const = default;
};

// The running totals and the last request of one "token_count" event.
struct Snapshot {
    std::optional<Counters> total;
    std::optional<Counters> last;

    bool operator==(const Snapshot&) const = default;
};

// What one "token_count" event reports.
struct Count {
    std::optional<Counters> request;  // the counters of the request it reports, if any
    Snapshot snapshot;

    // The event's last usage, when it reports a request and that usage is not all zero:
    // what a usage record of the same request would carry.
    std::optional<Counters> request_counters() const;
};

// What the accounting reads of one "token_count" payload, taken apart ahead of it (on any
// thread).
struct TokenReport {
    bool has_info = false;  // "info" is an object
    Snapshot snapshot;      // its "total_token_usage" and "last_token_usage"
    std::string limit;      // "/rate_limits/limit_id" when a text, else empty
    bool has_request_id = false;

    static TokenReport read(const Json& payload);
};

// The request identity of a record payload: the first non-empty text of "/response_id",
// "/request_id", "/info/response_id", "/info/request_id". A view into the payload.
std::optional<std::string_view> request_id(const Json& payload);

// "codex:rollout:{owner}:{timestamp}:{counts}", the identity of a report without request
// identity; absent without owner or timestamp text. The rendering tells presence from value.
std::optional<std::string> replay_key(std::string_view owner,
                                      std::optional<std::string_view> timestamp,
                                      const Counters& value);
std::optional<std::string> replay_key(std::string_view owner,
                                      std::optional<std::string_view> timestamp,
                                      const Snapshot& value);
// The same in two steps, the second of which alone needs the owner: ":{timestamp}:{counts}"
// (absent without timestamp text), then the key of an owner and such a tail.
std::optional<std::string> replay_tail(std::optional<std::string_view> timestamp,
                                       const Counters& value);
std::optional<std::string> replay_tail(std::optional<std::string_view> timestamp,
                                       const Snapshot& value);
std::optional<std::string> replay_key(std::string_view owner,
                                      const std::optional<std::string>& tail);

// Whether two reports describe the same request: by their request keys when both have one,
// else by their counts (total not compared).
bool same_codex_request(const Counters& a, std::optional<std::string_view> key_a,
                        const std::optional<Counters>& b, std::optional<std::string_view> key_b);

// The accounting state of one thread read, shared by its segments in reading order.
class RolloutUsage {
  public:
    // Digests one "token_count" payload. `replaying`: the segment replays history that an
    // earlier segment (or the parent thread) already reported.
    std::optional<Count> token_count(const Json& payload, bool replaying);
    std::optional<Count> token_count(const TokenReport& report, bool replaying);

    // Records `key`; true when it had been recorded before. `hash`: util::string_hash
    // of the key, worked out beforehand.
    bool seen_request(std::string_view key) { return !keys_.insert(key); }
    bool seen_request(std::string_view key, std::uint64_t hash) { return !keys_.insert(key, hash); }
    // Records a key without asking.
    void remember(std::string_view key) { keys_.insert(key); }
    void remember(std::string_view key, std::uint64_t hash) { keys_.insert(key, hash); }
    bool known(std::string_view key) const { return keys_.contains(key); }
    // What was counted so far, and a read that starts knowing what another counted (the
    // requests a fork copied from its parent, which are the parent's).
    const util::FlatStringSet& keys() const { return keys_; }
    void count_as_seen(const util::FlatStringSet& keys) {
        keys_ = keys;
        copies_ = Copies::known;
    }
    // A parent read for its forks also keeps each token count's totals apart from its time:
    // a fork's copy of a count is known by them, whenever the copy was written.
    void keep_copies() { copies_ = Copies::kept; }
    bool keeps_copies() const { return copies_ == Copies::kept; }
    bool knows_copies() const { return copies_ == Copies::known; }
    // The last line whose request had been counted before (by the parent, for a fork).
    void counted_before_at(std::uint64_t line) {
        counted_before_ = std::max(counted_before_, line);
    }
    std::uint64_t last_counted_before() const { return counted_before_; }

    // Closes one segment: its snapshots become the prior state of the next.
    void finish_page();

    // Whether finished segments left snapshots behind.
    bool has_finished_snapshots() const { return !seen_.empty(); }

  private:
    std::optional<Snapshot> current_;
    // Snapshots by the hash of their rate limit's id (util::string_hash), and keys by theirs
    // (util::FlatStringSet): what a thread read keeps for each costs the same however long a
    // file makes its ids. Keys live as long as the thread read and are many (one or two per
    // request).
    std::map<std::uint64_t, Snapshot> page_;
    std::map<std::uint64_t, Snapshot> seen_;
    util::FlatStringSet keys_;
    enum class Copies : std::uint8_t { none, kept, known };
    Copies copies_ = Copies::none;
    std::uint64_t counted_before_ = 0;
};

// The key of a token count's totals apart from its time and owner (RolloutUsage::keep_copies).
std::optional<std::string> copy_key(const Snapshot& value);

}  // namespace agents::codex::usage
