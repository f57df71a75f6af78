/*
 * Checks how Codex token counts go from raw JSON to counted requests. Counters parses one usage
 * object, and normalized turns it into a summary plus the values really observed. RolloutUsage
 * takes token_count events in rollout order and works out what each adds, from the running total,
 * the last usage and the base kept for the event's rate limit bucket. finish_page closes a
 * segment, so the order of calls on one state matters and expectations build on the events before
 * them. The other tests cover the keys that tell requests apart and the walk up a chain of
 * parents.
 */
#include "agents/codex/usage.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace agents::codex::usage {
namespace {

using C = Counters;
constexpr auto kNone = std::nullopt;

Json usage_json(std::string_view text) {
    return Json::parse(text);
}

// A missing total or last leaves its key out instead of writing null. An empty limit or request
// does the same, so a test that needs a request id but no bucket passes "" for the limit.
Json token_count_payload(std::optional<Json> total, std::optional<Json> last,
                         std::string_view limit = "", std::string_view request = "") {
    Json info = Json::object();
    if (total) info["total_token_usage"] = *total;
    if (last) info["last_token_usage"] = *last;
    Json payload = {{"type", "token_count"}, {"info", info}};
    if (!limit.empty()) payload["rate_limits"] = {{"limit_id", limit}};
    if (!request.empty()) payload["request_id"] = request;
    return payload;
}

// The total stays optional because a restart is detected differently with and without
// total_tokens.
Json io(std::uint64_t input, std::uint64_t output, std::optional<std::uint64_t> total = kNone) {
    Json j = {{"input_tokens", input}, {"output_tokens", output}};
    if (total) j["total_tokens"] = *total;
    return j;
}

TEST(CodexUsage, CountersParse) {
    struct Case {
        const char* json;
        std::optional<C> expected;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // A count must be a non-negative JSON integer; 5.0, -1 and "3" are passed over. The cache
    // counts have two spellings, and the second is used when the first gives no count: 5.0 beside
    // 3 reads 3, -2 beside 4 writes 4, but 7 beside 4 writes 7. An explicit 0 is a value, while an
    // object with no usable count gives nullopt.
    const Case cases[] = {
        {R"({"cached_input_tokens":5.0,"cache_read_input_tokens":3})", C{.read = 3}},
        {R"({"cached_input_tokens":5.0})", kNone},
        {R"({"total_tokens":0})", C{.total = 0}},
        {R"({})", kNone},
        {R"([1,2])", kNone},
        {R"(null)", kNone},
        {R"({"input_tokens":-1,"output_tokens":"3"})", kNone},
        {R"({"input_tokens":18446744073709551615})", C{.input = max}},
        // Beyond 64 bits nlohmann reads a float: no count.
        {R"({"input_tokens":18446744073709551616})", kNone},
        {R"({"cache_write_input_tokens":-2,"cache_creation_input_tokens":4})", C{.write = 4}},
        {R"({"cache_write_input_tokens":7,"cache_creation_input_tokens":4})", C{.write = 7}},
        {R"({"input_tokens":10,"output_tokens":5,"cached_input_tokens":2,"reasoning_output_tokens":1,"total_tokens":15})",
         C{10, 5, 2, kNone, 1, 15}},
    };
    for (const auto& c : cases) EXPECT_EQ(C::parse(usage_json(c.json)), c.expected) << c.json;
}

TEST(CodexUsage, Normalized) {
    struct Case {
        // Positional counters run input, output, read, write, reasoning, total.
        C in;
        ::usage::types::UsageSummary usage;
        ::usage::types::ObservedUsage observed;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // In the first row the input of 100 includes 30 read and 10 written, so 60 is uncached and the
    // total is 60 + 20 + 10 + 30 = 120. An absent output is taken from the total, 150 - 100 = 50,
    // or is 0 when the total of 90 lies below the input; the summary then says 100 while observed
    // keeps 90. In the last row the sum would pass 64 bits and stays at max.
    const Case cases[] = {
        {C{100, 20, 30, 10, kNone, kNone},
         {60, 20, 10, 0, 30, 0, 120},
         {.input = 60, .output = 20, .cache_read = 30, .cache_creation = 10, .total = 120}},
        // Without "read" the uncached input cannot be observed; write still comes off.
        {C{100, 20, kNone, 10, kNone, kNone},
         {90, 20, 10, 0, 0, 0, 120},
         {.output = 20, .cache_creation = 10, .total = 30}},
        {C{100, kNone, kNone, kNone, kNone, 150},
         {100, 50, 0, 0, 0, 0, 150},
         {.output = 50, .total = 150}},
        {C{100, kNone, kNone, kNone, kNone, 90}, {100, 0, 0, 0, 0, 0, 100}, {.total = 90}},
        // Subtractions floor at 0; reasoning is part of the output, observed only.
        {C{5, 7, 30, 10, 3, kNone},
         {0, 7, 10, 0, 30, 0, 47},
         {.input = 0,
          .output = 7,
          .cache_read = 30,
          .cache_creation = 10,
          .reasoning = 3,
          .total = 47}},
        {C{kNone, kNone, kNone, kNone, 4, kNone}, {}, {.reasoning = 4}},
        {C{max, max, max, kNone, kNone, kNone},
         {0, max, 0, 0, max, 0, max},
         {.input = 0, .output = max, .cache_read = max, .total = max}},
    };
    for (const auto& c : cases) {
        const auto n = c.in.normalized();
        // The two results differ on purpose: the summary fills an unknown count with 0, observed
        // leaves it absent.
        EXPECT_EQ(n.usage, c.usage);
        EXPECT_EQ(n.observed, c.observed);
    }
}

TEST(CodexUsage, RequestIdOrder) {
    // The order is response_id before request_id, and the payload's own ids before those in info.
    // An empty string or a number is no id and lets the search go on, as "" and 3 show.
    EXPECT_EQ(request_id(Json{{"request_id", "r"}, {"response_id", "s"}}), "s");
    EXPECT_EQ(request_id(Json{{"response_id", ""}, {"request_id", "r"}}), "r");
    EXPECT_EQ(request_id(Json{{"info", {{"response_id", "i"}}}, {"request_id", "r"}}), "r");
    EXPECT_EQ(request_id(Json{{"info", {{"request_id", "i"}}}, {"response_id", 3}}), "i");
    EXPECT_EQ(request_id(Json{{"request_id", ""}}), kNone);
}

TEST(CodexUsage, ReplayKeysTellPresenceFromValue) {
    // All three hold nothing but zeros, so the keys can differ only by which counters are present.
    const auto a = replay_key("t", "ts", C{.input = 0});
    const auto b = replay_key("t", "ts", C{.output = 0});
    const auto c = replay_key("t", "ts", C{.input = 0, .output = 0});
    // The keys are optional and dereferenced below, so a missing one must end the test here.
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_EQ(a, replay_key("t", "ts", C{.input = 0}));
    EXPECT_TRUE(a->starts_with("codex:rollout:t:ts:"));
    // Equal counters in the first or the second half of a snapshot are different events, and a
    // snapshot with one half is not the same as bare counters.
    EXPECT_NE(replay_key("t", "ts", Snapshot{C{.input = 1}, kNone}),
              replay_key("t", "ts", Snapshot{kNone, C{.input = 1}}));
    EXPECT_NE(replay_key("t", "ts", Snapshot{C{.input = 1}, kNone}),
              replay_key("t", "ts", C{.input = 1}));
    // An empty id or timestamp gives no key, so unrelated events cannot meet under a half-filled
    // one.
    EXPECT_EQ(replay_key("", "ts", C{.input = 1}), kNone);
    EXPECT_EQ(replay_key("t", "", C{.input = 1}), kNone);
    EXPECT_EQ(replay_key("t", kNone, Snapshot{}), kNone);
}

TEST(CodexUsage, SameRequest) {
    const C a{10, 5, 2, kNone, kNone, 15};
    // Two request keys settle the matter alone: different keys part equal counters, and equal keys
    // join the inputs 1 and 9.
    EXPECT_FALSE(same_codex_request(a, "codex:request:x", a, "codex:request:y"));
    EXPECT_TRUE(
        same_codex_request(C{.input = 1}, "codex:request:x", C{.input = 9}, "codex:request:x"));
    // One key absent: counters decide, total ignored.
    EXPECT_TRUE(same_codex_request(a, kNone, C{10, 5, kNone, kNone, kNone, 99}, "codex:request:y"));
    // A read count missing on one side was ignored above, but 2 against 3 is a contradiction. A
    // missing output is not forgiven, though input and read agree.
    EXPECT_FALSE(same_codex_request(a, kNone, C{10, 5, 3, kNone, kNone, kNone}, kNone));
    EXPECT_FALSE(same_codex_request(a, kNone, C{10, kNone, 2, kNone, kNone, kNone}, kNone));
    EXPECT_FALSE(same_codex_request(a, kNone, kNone, kNone));
    // A replay key is no request key.
    EXPECT_TRUE(same_codex_request(a, "codex:rollout:t:1:x", a, "codex:request:y"));
}

TEST(CodexUsage, TokenCountWithoutUsageLeavesStateAlone) {
    RolloutUsage state;
    const Json first = token_count_payload(io(100, 10), kNone);
    ASSERT_TRUE(state.token_count(first, false));
    // Four ways to carry no usage: no info, a null info, an info without usage objects, and two
    // empty usage objects.
    for (const Json& payload :
         {Json{{"type", "token_count"}}, Json{{"type", "token_count"}, {"info", nullptr}},
          Json{{"type", "token_count"}, {"info", {{"model_context_window", 5}}}},
          token_count_payload(Json::object(), Json::object())}) {
        EXPECT_FALSE(state.token_count(payload, false)) << payload.dump();
    }
    // `current` still holds the first snapshot: the same event again is a repeat.
    auto again = state.token_count(first, false);
    ASSERT_TRUE(again);
    // The event is recognised, so a result comes back, but its request is empty because it adds
    // nothing.
    EXPECT_EQ(again->request, kNone);
}

TEST(CodexUsage, TokenCountSequence) {
    RolloutUsage state;
    // Fresh thread, no last usage: the whole running total is the first request.
    auto first = state.token_count(token_count_payload(io(1000, 50), kNone), false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request, (C{.input = 1000, .output = 50}));
    // request_counters reflects the event's last usage alone; a request worked out from totals
    // does not fill it.
    EXPECT_EQ(first->request_counters(), kNone);
    // Identical event: a repeat.
    auto repeat = state.token_count(token_count_payload(io(1000, 50), kNone), false);
    EXPECT_EQ(repeat->request, kNone);
    // Difference to the previous total, with last's counters winning.
    auto next =
        state.token_count(token_count_payload(io(1500, 80), Json{{"input_tokens", 400}}), false);
    // The totals give 1500 - 1000 = 500 and 80 - 50 = 30; last names an input of 400, which
    // replaces the 500, and the output stays 30.
    EXPECT_EQ(next->request, (C{.input = 400, .output = 30}));
    EXPECT_EQ(next->request_counters(), (C{.input = 400}));
    // A total below the previous one is a restart: its whole total counts.
    auto restart = state.token_count(token_count_payload(io(300, 20, 320), kNone), false);
    EXPECT_EQ(restart->request, (C{.input = 300, .output = 20, .total = 320}));
    auto after = state.token_count(token_count_payload(io(200, 30, 230), kNone), false);
    // The total fell from 320 to 230, so the output counts as 30 although it rose by just 10.
    EXPECT_EQ(after->request, (C{.input = 200, .output = 30, .total = 230}));
    // Without totals on both sides, a smaller input is a restart.
    RolloutUsage inputs;
    inputs.token_count(token_count_payload(io(500, 5), kNone), false);
    // Output rose from 5 to 9, yet the input fell from 500 to 400, so both counts are taken whole.
    EXPECT_EQ(inputs.token_count(token_count_payload(io(400, 9), kNone), false)->request,
              (C{.input = 400, .output = 9}));
}

TEST(CodexUsage, EventsWithRequestIdsAreNeverRepeats) {
    RolloutUsage state;
    const Json payload = token_count_payload(io(10, 1), io(10, 1), "", "req-1");
    ASSERT_TRUE(state.token_count(payload, false)->request);
    auto again = state.token_count(payload, false);
    // Not a repeat here (its key catches it); the difference is zero but last is not.
    EXPECT_EQ(again->request, (C{.input = 10, .output = 1}));
}

TEST(CodexUsage, RateLimitBucketsKeepTheirOwnBase) {
    RolloutUsage state;
    // The first events set the bases, 100 for "a" and 1000 for "b". With one shared base, the 150
    // that follows would look like a restart and count whole instead of as 50.
    state.token_count(token_count_payload(io(100, 10), kNone, "a"), false);
    state.token_count(token_count_payload(io(1000, 100), kNone, "b"), false);
    EXPECT_EQ(state.token_count(token_count_payload(io(150, 12), kNone, "a"), false)->request,
              (C{.input = 50, .output = 2}));
    EXPECT_EQ(state.token_count(token_count_payload(io(1100, 110), kNone, "b"), false)->request,
              (C{.input = 100, .output = 10}));
}

TEST(CodexUsage, ReplayingSegments) {
    RolloutUsage state;
    state.token_count(token_count_payload(io(100, 10), io(100, 10), "a"), false);
    state.token_count(token_count_payload(io(300, 30), io(200, 20), "a"), false);
    state.finish_page();
    // Finishing the page keeps each bucket's last snapshot, here 300 and 30 for "a", which the
    // replayed event below is compared with.
    EXPECT_TRUE(state.has_finished_snapshots());
    // The replayed last snapshot of the earlier segment counts nothing.
    EXPECT_EQ(state.token_count(token_count_payload(io(300, 30), io(200, 20), "a"), true)->request,
              kNone);
    // The next event takes its base from the replayed one within the segment.
    EXPECT_EQ(state.token_count(token_count_payload(io(350, 35), kNone, "a"), true)->request,
              (C{.input = 50, .output = 5}));
    // A bucket no finished segment saw contributes only its last usage.
    EXPECT_EQ(state.token_count(token_count_payload(io(9000, 900), io(7, 1), "z"), true)->request,
              (C{.input = 7, .output = 1}));
    // Neither an earlier snapshot nor a last usage exists for "y", so its running total of 9999
    // cannot be assigned to a request and is not counted.
    EXPECT_EQ(state.token_count(token_count_payload(io(9999, 999), kNone, "y"), true)->request,
              kNone);
    // Not replaying, the first event of a segment is a fresh running total.
    state.finish_page();
    EXPECT_EQ(state.token_count(token_count_payload(io(50, 5), kNone, "q"), false)->request,
              (C{.input = 50, .output = 5}));
}

TEST(CodexUsage, KeysSpanSegments) {
    RolloutUsage state;
    // The first call answers false and records the key, which is why the same call answers true
    // after the page is finished.
    EXPECT_FALSE(state.seen_request("codex:request:a"));
    state.finish_page();
    EXPECT_TRUE(state.seen_request("codex:request:a"));
    EXPECT_TRUE(state.known("codex:request:a"));
    EXPECT_FALSE(state.known("codex:request:b"));
}

TEST(CodexUsage, Ancestors) {
    // Maps a child to its parent. The result lists the nearest ancestor first and leaves out the
    // start itself. A chain that loops gives an empty list, not a part of the loop, and a parent
    // without an entry of its own, like "missing", is still listed.
    const std::unordered_map<std::string, std::string> parents = {
        {"s", "p"}, {"p", "q"}, {"a", "b"}, {"b", "a"}, {"self", "self"}, {"o", "missing"}};
    EXPECT_EQ(ancestors("s", parents), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(ancestors("p", parents), (std::vector<std::string>{"q"}));
    EXPECT_EQ(ancestors("q", parents), std::vector<std::string>{});
    EXPECT_EQ(ancestors("a", parents), std::vector<std::string>{});
    EXPECT_EQ(ancestors("self", parents), std::vector<std::string>{});
    EXPECT_EQ(ancestors("o", parents), (std::vector<std::string>{"missing"}));
}

}  // namespace
}  // namespace agents::codex::usage
