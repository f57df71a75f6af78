/*
 * Works out what each reported token count adds to a thread's usage, and builds the text keys by
 * which a report without an id is recognised again. A payload is first reduced to a TokenReport,
 * which needs no shared state; RolloutUsage::token_count then sets its totals against the
 * snapshots kept for the same rate limit and yields the request's counters. Those snapshots change
 * with every report that carries totals, so reports must come in reading order, with finish_page
 * between two segments. Counters stay optional throughout, so that a missing count is never taken
 * for a zero.
 */
#include "agents/codex/usage.hpp"

#include <charconv>
#include <limits>

#include "util/saturating.hpp"

namespace agents::codex::usage {

namespace {

using Count64 = std::optional<std::uint64_t>;

constexpr std::string_view kRequestPrefix = "codex:request:";

using util::saturating_add;

// Counts from a log need not be consistent; the floor keeps an unsigned difference from wrapping
// to a huge number.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// A JSON integer that is not negative; a float (5.0 included), a negative number or any
// other value is no count.
Count64 count_of(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // Reached only for signed values: the unsigned test comes first, so counts above the int64
    // maximum are not forced through a signed type.
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// The fallback also serves when `key` is there but holds no valid count, such as -1. A valid 0
// under `key` wins, since presence is tested and not the value.
Count64 count_with_fallback(const Json& value, std::string_view key, std::string_view fallback) {
    if (auto first = count_of(member(value, key))) return first;
    return count_of(member(value, fallback));
}

// Field by field: `over`'s value where it carries the count, else `under`'s.
Counters overlay(const Counters& over, const Counters& under) {
    // Tests presence, not value: a 0 in `over` beats a 7 in `under`.
    const auto pick = [](const Count64& a, const Count64& b) { return a ? a : b; };
    return Counters{pick(over.input, under.input),         pick(over.output, under.output),
                    pick(over.read, under.read),           pick(over.write, under.write),
                    pick(over.reasoning, under.reasoning), pick(over.total, under.total)};
}

// Field by field total minus base, floored at 0, present only where both carry it.
Counters difference(const Counters& total, const Counters& base) {
    const auto sub = [](const Count64& a, const Count64& b) -> Count64 {
        if (!a || !b) return std::nullopt;
        return floored_sub(*a, *b);
    };
    return Counters{sub(total.input, base.input),         sub(total.output, base.output),
                    sub(total.read, base.read),           sub(total.write, base.write),
                    sub(total.reasoning, base.reasoning), sub(total.total, base.total)};
}

void render_count(std::string& out, const Count64& value) {
    if (value) {
        // The largest 64-bit count has 20 digits, so to_chars cannot run out of room and its error
        // code is not looked at.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *value).ptr;
        out.append(digits, end);
    } else {
        out.push_back('-');
    }
}

// "{input,output,read,write,reasoning,total}" with "-" for an absent count: equal values
// render alike, different ones never do.
void render(std::string& out, const Counters& c) {
    out.push_back('{');
    for (const Count64* v : {&c.input, &c.output, &c.read, &c.write, &c.reasoning, &c.total}) {
        // The last character is '{' only before the first value, so every later value gets its
        // comma, absent ones included.
        if (out.back() != '{') out.push_back(',');
        render_count(out, *v);
    }
    out.push_back('}');
}

void render(std::string& out, const std::optional<Counters>& c) {
    if (c) {
        render(out, *c);
    } else {
        out.push_back('-');
    }
}

// Differs from kRequestPrefix, so same_codex_request does not take a replay key for a request's
// identity.
constexpr std::string_view kReplayPrefix = "codex:rollout:";

// The start shared by both replay tails, ":{timestamp}:". The reserve allows 20 digits and a comma
// for each count: 6 * 21 + 2 braces = 128 characters per Counters, twice for a Snapshot, plus two
// colons and the two letters that mark its parts.
std::optional<std::string> tail_head(std::optional<std::string_view> timestamp) {
    if (!timestamp || timestamp->empty()) return std::nullopt;
    std::string tail;
    // Room for the counts as well, so that rendering them never grows the text.
    tail.reserve(timestamp->size() + 2 + 2 * (6 * 21 + 2) + 2);
    tail.push_back(':');
    tail.append(*timestamp).push_back(':');
    return tail;
}

}  // namespace

std::optional<std::string_view> parent_thread(const Json& payload) {
    auto forked = text_member(payload, "forked_from_id");
    // Empty texts are dropped before the comparison, so that an empty field neither contradicts a
    // real parent in the other one nor is returned itself.
    if (forked && forked->empty()) forked.reset();
    auto spawned = text_at(payload, {"source", "subagent", "thread_spawn", "parent_thread_id"});
    if (spawned && spawned->empty()) spawned.reset();
    if (forked && spawned) return *forked == *spawned ? forked : std::nullopt;
    return forked ? forked : spawned;
}

std::vector<std::string> ancestors(std::string_view id,
                                   const std::unordered_map<std::string, std::string>& parents) {
    std::vector<std::string> chain;
    // The starting thread counts as visited, so a loop back to it is found too: with a -> b and b
    // -> a, the walk from a collects b, meets a again and returns an empty chain.
    std::unordered_set<std::string> visited{std::string(id)};
    std::string current(id);
    for (;;) {
        const auto it = parents.find(current);
        if (it == parents.end()) return chain;
        if (!visited.insert(it->second).second) return {};
        chain.push_back(it->second);
        current = it->second;
    }
}

std::optional<Counters> Counters::parse(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Counters c;
    c.input = count_of(member(value, "input_tokens"));
    c.output = count_of(member(value, "output_tokens"));
    c.read = count_with_fallback(value, "cached_input_tokens", "cache_read_input_tokens");
    c.write = count_with_fallback(value, "cache_write_input_tokens", "cache_creation_input_tokens");
    c.reasoning = count_of(member(value, "reasoning_output_tokens"));
    c.total = count_of(member(value, "total_tokens"));
    // An object with none of the known counts is no usage at all, while {"input_tokens": 0} is a
    // usage whose input is zero.
    if (!c.input && !c.output && !c.read && !c.write && !c.reasoning && !c.total) {
        return std::nullopt;
    }
    return c;
}

bool Counters::any_nonzero() const {
    for (const Count64* v : {&input, &output, &read, &write, &reasoning, &total}) {
        if (*v && **v != 0) return true;
    }
    return false;
}

// Splits the input into parts that don't overlap, so that they can be added up. With input 100,
// read 60, write 10, total 130 and no output, the uncached input is 100 - 60 - 10 = 30, the output
// is derived as 130 - 100 = 30, and the summary's total is 30 + 30 + 10 + 60 = 130. The summary
// turns absent counts into 0; the observed usage keeps them absent.
Counters::Normalized Counters::normalized() const {
    const std::uint64_t r = read.value_or(0);
    const std::uint64_t w = write.value_or(0);
    // Subtracted one after the other, since read + write could overflow before a single
    // subtraction.
    const std::uint64_t uncached = floored_sub(floored_sub(input.value_or(0), r), w);
    Count64 out = output;
    if (!out && input && total && *total >= *input) out = *total - *input;

    Normalized n;
    ::usage::types::UsageSummary& u = n.usage;
    u.input_tokens = input ? uncached : 0;
    u.output_tokens = out.value_or(0);
    u.cache_creation_input_tokens = w;
    u.cache_creation_1h_input_tokens = 0;
    u.cache_read_input_tokens = r;
    // Reasoning tokens are already part of the output.
    u.reasoning_output_tokens = 0;
    u.total =
        saturating_add(saturating_add(u.input_tokens, u.output_tokens),
                       saturating_add(u.cache_creation_input_tokens, u.cache_read_input_tokens));

    ::usage::types::ObservedUsage& o = n.observed;
    // Without the cached part the uncached input cannot be told.
    const Count64 observed_input = input && read ? Count64(uncached) : std::nullopt;
    o.input = observed_input;
    o.output = out;
    o.cache_read = read;
    o.cache_creation = write;
    o.cache_creation_1h = std::nullopt;
    o.reasoning = reasoning;
    // A reported total is kept as it is, even where it differs from the sum of the parts.
    // Otherwise the known parts are added up; reasoning is left out because the output contains
    // it. Input alone gives no total, as observed_input needs the read count.
    if (total) {
        o.total = total;
    } else if (read || out || write) {
        std::uint64_t sum = 0;
        for (const Count64* v :
             std::initializer_list<const Count64*>{&observed_input, &out, &read, &write}) {
            if (*v) sum = saturating_add(sum, **v);
        }
        o.total = sum;
    }
    return n;
}

// Gives `last` and not `request`, whose absent fields token_count may have filled from the growth
// of the totals.
std::optional<Counters> Count::request_counters() const {
    if (request && snapshot.last && snapshot.last->any_nonzero()) return snapshot.last;
    return std::nullopt;
}

std::optional<std::string_view> request_id(const Json& payload) {
    for (const auto path : {std::initializer_list<std::string_view>{keys::response_id},
                            std::initializer_list<std::string_view>{keys::request_id},
                            std::initializer_list<std::string_view>{"info", keys::response_id},
                            std::initializer_list<std::string_view>{"info", keys::request_id}}) {
        auto text = text_at(payload, path);
        // An empty text does not end the search; the next path is tried.
        if (text && !text->empty()) return text;
    }
    return std::nullopt;
}

std::optional<std::string> replay_tail(std::optional<std::string_view> timestamp,
                                       const Counters& value) {
    auto tail = tail_head(timestamp);
    if (!tail) return std::nullopt;
    // 'u' here against 't' in the Snapshot overload keeps the two kinds of tail apart. With
    // timestamp T, input 5 and output 2 the tail is ":T:u{5,2,-,-,-,-}".
    tail->push_back('u');
    render(*tail, value);
    return tail;
}

std::optional<std::string> replay_tail(std::optional<std::string_view> timestamp,
                                       const Snapshot& value) {
    auto tail = tail_head(timestamp);
    if (!tail) return std::nullopt;
    tail->push_back('t');
    render(*tail, value.total);
    tail->push_back('l');
    render(*tail, value.last);
    return tail;
}

// A fixed word stands where the timestamp would, so equal snapshots get equal keys whenever they
// were written. As that word is not empty, the key is always present.
std::optional<std::string> copy_key(const Snapshot& value) {
    auto key = replay_tail(std::string_view("copied"), value);
    if (key) key->insert(0, "codex:copy");
    return key;
}

std::optional<std::string> replay_key(std::string_view owner,
                                      const std::optional<std::string>& tail) {
    if (owner.empty() || !tail) return std::nullopt;
    std::string key;
    key.reserve(kReplayPrefix.size() + owner.size() + tail->size());
    // The tail brings its own leading ':', so none is added after the owner.
    key.append(kReplayPrefix).append(owner).append(*tail);
    return key;
}

std::optional<std::string> replay_key(std::string_view owner,
                                      std::optional<std::string_view> timestamp,
                                      const Counters& value) {
    // Checked here as well, to avoid rendering a tail that would be dropped.
    if (owner.empty()) return std::nullopt;
    return replay_key(owner, replay_tail(timestamp, value));
}

std::optional<std::string> replay_key(std::string_view owner,
                                      std::optional<std::string_view> timestamp,
                                      const Snapshot& value) {
    if (owner.empty()) return std::nullopt;
    return replay_key(owner, replay_tail(timestamp, value));
}

bool same_codex_request(const Counters& a, std::optional<std::string_view> key_a,
                        const std::optional<Counters>& b, std::optional<std::string_view> key_b) {
    const auto request_key = [](std::optional<std::string_view> key) {
        return key && key->size() >= kRequestPrefix.size() && key->starts_with(kRequestPrefix);
    };
    // Two request keys settle the matter alone: if they differ, equal counts don't make the
    // reports one request. With any other kind of key on either side the counts decide.
    if (request_key(key_a) && request_key(key_b)) return *key_a == *key_b;
    if (!b) return false;
    if (!a.input || !a.output || !b->input || !b->output) return false;
    if (*a.input != *b->input || *a.output != *b->output) return false;
    // A count missing on one side is no contradiction: read 60 matches an absent read but not a
    // read of 0. The match is therefore not transitive, as an absent read matches both 60 and 50.
    const auto differ = [](const Count64& x, const Count64& y) { return x && y && *x != *y; };
    return !differ(a.read, b->read) && !differ(a.write, b->write) &&
           !differ(a.reasoning, b->reasoning);
}

TokenReport TokenReport::read(const Json& payload) {
    TokenReport report;
    const Json* info = member(payload, "info");
    if (info == nullptr || !info->is_object()) return report;
    report.has_info = true;
    Snapshot& snap = report.snapshot;
    if (const Json* t = member(*info, "total_token_usage")) snap.total = Counters::parse(*t);
    if (const Json* l = member(*info, "last_token_usage")) snap.last = Counters::parse(*l);
    // token_count ignores a report without either usage, so the limit and request id are not
    // looked up for it.
    if (!snap.total && !snap.last) return report;
    report.limit = text_at(payload, {"rate_limits", "limit_id"}).value_or("");
    report.has_request_id = request_id(payload).has_value();
    return report;
}

std::optional<Count> RolloutUsage::token_count(const Json& payload, bool replaying) {
    return token_count(TokenReport::read(payload), replaying);
}

// Returns nothing when the event carries no usage, but a Count without `request` when it carries
// usage that adds no request, as for a repeat. The caller still gets the snapshot then.
std::optional<Count> RolloutUsage::token_count(const TokenReport& report, bool replaying) {
    if (!report.has_info) return std::nullopt;
    Snapshot snap = report.snapshot;
    if (!snap.total && !snap.last) return std::nullopt;

    const std::uint64_t limit = util::string_hash(report.limit);
    const auto page = page_.find(limit);
    const Snapshot* prev = page != page_.end() ? &page->second : nullptr;
    const Snapshot* prior = nullptr;
    // An earlier segment's snapshot serves only while replaying, and only until this segment has
    // totals of its own for the limit.
    if (replaying && prev == nullptr) {
        if (auto it = seen_.find(limit); it != seen_.end()) prior = &it->second;
    }
    const bool has_id = report.has_request_id;

    bool repeat = false;
    // Equal non-zero totals and last usage mean the same event written again, unless the report
    // has an id to be told apart by. `current_` holds the event just before, whatever its limit,
    // and so catches a repeat under another limit id.
    if (!has_id && snap.total && snap.total->any_nonzero()) {
        repeat =
            (prev && *prev == snap) || (prior && *prior == snap) || (current_ && *current_ == snap);
    }
    // Read before this snapshot takes the page's place.
    std::optional<Counters> base;
    if (prev) {
        base = prev->total;
    } else if (prior) {
        base = prior->total;
    }
    current_ = snap;
    // Only snapshots with totals are stored, so an event with just a last usage leaves the base
    // for the next difference in place.
    if (snap.total) {
        if (page != page_.end()) {
            page->second = snap;
        } else {
            page_.emplace(limit, snap);
        }
    }
    if (repeat) return Count{std::nullopt, std::move(snap)};

    std::optional<Counters> d;
    if (snap.total) {
        const Counters& total = *snap.total;
        if (!base) {
            // Replayed history without a base: only the last request is new here.
            if (!replaying) d = total;
        } else {
            // A running total that fell means counting began anew, and the new totals are all
            // growth: after 1000, a total of 200 gives 200, while 1200 gives a difference of 200.
            // Input is compared only when a total is missing on either side.
            const bool both_totals = total.total && base->total;
            const bool restarted =
                both_totals ? *total.total < *base->total
                            : (total.input && base->input && *base->input > *total.input);
            d = restarted ? total : difference(total, *base);
        }
    }

    std::optional<Counters> request;
    // The event's own last usage comes first, and the growth only fills the counts it lacks. If it
    // is absent or all zero, the growth alone stands for the request.
    if (snap.last && snap.last->any_nonzero()) {
        request = d ? overlay(*snap.last, *d) : *snap.last;
    } else {
        request = d;
    }
    if (request && !request->any_nonzero()) request.reset();
    return Count{std::move(request), std::move(snap)};
}

// Must run between segments. Newer snapshots replace older ones of the same limit, while limits
// not met in this segment keep theirs. Clearing `current_` keeps the next segment's first event
// from passing as a repeat of this one's last, unless it is replaying and matches in `seen_`.
void RolloutUsage::finish_page() {
    for (auto& [limit, snap] : page_) seen_.insert_or_assign(limit, std::move(snap));
    page_.clear();
    current_.reset();
}

}  // namespace agents::codex::usage
