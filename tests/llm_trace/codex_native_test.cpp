#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/session_budget.hpp"
#include "llm_trace/native/codex.hpp"
#include "llm_trace/native/codex_payload.hpp"
#include "llm_trace/native/codex_tools.hpp"
#include "llm_trace/read.hpp"
#include "support/codex_trace.hpp"
#include "support/session_budget.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = test_support::codex_trace;
namespace nc = llm_trace::native::codex;
using ct::json;
using llm_trace::Trace;

std::string noise(std::size_t n) {
    std::mt19937 rng(7);
    std::string out(n, 'a');
    for (char& c : out) c = "0123456789abcdef"[rng() % 16];
    return out;
}

// Each shard case: the ids that resolve after loading it (nothing: the load fails).
TEST(CodexShards, HostileShardTable) {
    test_support::TempDir dir;
    const fs::path bundle = fs::canonical(dir.path());
    const std::string one = ct::entry("a", "{\"v\":1}");
    const std::string big = ct::entry("big", "\"" + noise(400'000) + "\"");
    std::string cut_frame = ct::compress(one + big);
    cut_frame.resize(cut_frame.size() * 6 / 10);
    std::string flipped = ct::compress(one + ct::entry("b", "[" + noise(5000) + "]"));
    flipped[flipped.size() / 2] ^= 0x5A;
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::vector<std::string>> resolves;
    };
    const std::vector<Case> cases = {
        {"two entries, empty id, empty data",
         ct::compress(one + ct::entry("", "2") + ct::entry("e", "")),
         std::vector<std::string>{"a"}},
        {"last entry longer than what remains", ct::compress(one + ct::entry("x", "{}", 100)),
         std::vector<std::string>{"a"}},
        {"ends inside an entry header", ct::compress(one + std::string(7, '\1')),
         std::vector<std::string>{"a"}},
        {"overflowing data length", ct::compress(one + ct::entry("x", "{}", UINT64_MAX - 4)),
         std::vector<std::string>{"a"}},
        {"frame cut off mid-way", cut_frame, std::vector<std::string>{"a"}},
        {"flipped byte", flipped, std::nullopt},
        {"window log 27", ct::compress(one, 27), std::nullopt},
        {"duplicate id", ct::compress(one + one), std::nullopt},
        {"id not UTF-8", ct::compress(one + ct::entry("\xff\xfe", "1")), std::nullopt},
        {"not zstd at all", "plain bytes", std::nullopt},
    };
    util::json::Parser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ct::Bundle(bundle, "b").shard(5, c.file);
        std::optional<nc::PayloadShard> cache = nc::PayloadShard{4, {}, {}};
        const auto look = [&](const std::string& id) {
            auto ref = parser.parse(ct::ref(5, id).dump());
            auto v = nc::read_payload(parser, bundle / "b", 3, *ref, cache);
            return v.has_value();
        };
        if (!c.resolves) {
            EXPECT_FALSE(look("a"));
            EXPECT_FALSE(cache);  // a failed load clears the cache
            continue;
        }
        for (const std::string& id : *c.resolves) EXPECT_TRUE(look(id)) << id;
        // An empty id is recorded, though no reference can name it.
        if (c.name == cases.front().name) {
            const auto shard = nc::load_shard(bundle / "b", 5);
            ASSERT_TRUE(shard);
            EXPECT_TRUE(shard->index.contains("") && shard->index.contains("e"));
        }
        EXPECT_FALSE(look("e"));  // empty data does not parse
        EXPECT_FALSE(look("missing"));
        EXPECT_TRUE(cache && cache->shard == 5);
    }
}

TEST(CodexShards, SizeLimitsPathsAndCache) {
    EXPECT_EQ(nc::shard_path(0), "payloads/000000.zst");
    EXPECT_EQ(nc::shard_path(12), "payloads/000012.zst");
    EXPECT_EQ(nc::shard_path(1234567), "payloads/1234567.zst");

    test_support::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const ct::Bundle b(root, "b");
    // Decoded size of exactly 64 MiB, then one byte more.
    const std::size_t limit = 67'108'864;
    const std::string head = "1";
    b.shard(1, ct::compress(ct::entry("a", head + std::string(limit - 11 - head.size(), ' '))));
    b.shard(2, ct::compress(ct::entry("a", head + std::string(limit - 10 - head.size(), ' '))));
    EXPECT_TRUE(nc::load_shard(root / "b", 1));
    EXPECT_FALSE(nc::load_shard(root / "b", 2));

    // Schema 1 references name files inside the bundle only.
    ct::write_text(root / "outside.json", "{}");
    b.file("p/req.json", R"({"ok":true})");
    util::json::Parser parser;
    std::optional<nc::PayloadShard> cache;
    for (const auto& [path, ok] :
         std::vector<std::pair<std::string, bool>>{{"p/req.json", true},
                                                   {"../outside.json", false},
                                                   {(root / "outside.json").string(), false}}) {
        auto ref = parser.parse(json({{"path", path}}).dump());
        EXPECT_EQ(nc::read_payload(parser, root / "b", 1, *ref, cache).has_value(), ok) << path;
    }

    // The cache follows the shard named last.
    b.shard(5, ct::compress(ct::entry("x", "1") + ct::entry("y", "2")));
    b.shard(6, ct::compress(ct::entry("z", "3")));
    std::vector<std::uint64_t> held;
    for (const auto& [shard, id] :
         std::vector<std::pair<int, std::string>>{{5, "x"}, {5, "y"}, {6, "z"}, {5, "x"}}) {
        auto ref = parser.parse(ct::ref(shard, id).dump());
        EXPECT_TRUE(nc::read_payload(parser, root / "b", 3, *ref, cache));
        held.push_back(cache->shard);
    }
    EXPECT_EQ(held, (std::vector<std::uint64_t>{5, 5, 6, 5}));
}

struct Root {
    test_support::TempDir dir;
    fs::path path = fs::canonical(dir.path());
};

std::vector<std::string> ids(const std::optional<Trace>& t) {
    std::vector<std::string> out;
    if (t)
        for (const auto& c : t->calls) out.push_back(c.id);
    return out;
}

json started(const std::string& thread, const std::string& id, json extra = json::object(),
             json payload = json::object()) {
    payload["inference_call_id"] = id;
    payload["model"] = "gpt-x";
    return ct::ev(thread, "inference_started", payload, extra);
}

// Which bundles are read, and in which order.
TEST(CodexBundles, DiscoveryAndManifests) {
    Root r;
    const auto bundle = [&](const std::string& name, const std::string& call, int schema = 3,
                            const std::string& rollout = "roll-1") {
        ct::Bundle b(r.path, name, schema, rollout);
        b.events({started("T", call), started("S", call + "-sub"),
                  ct::ev("T", "inference_started", {{"inference_call_id", call + "-r"}}, {},
                         "other-rollout")});
    };
    bundle("trace-b-T", "b");
    bundle("trace-a-T", "a");
    bundle("trace-c-U", "c");
    bundle("trace-d-T", "d", 2);
    bundle("trace-e-T", "e", 3, "");
    bundle("trace-f-P", "f");
    fs::create_directory_symlink(r.path / "trace-a-T", r.path / "trace-z-T");
    EXPECT_EQ(ids(nc::read_codex(r.path, "T", std::nullopt, {}, false)),
              (std::vector<std::string>{"a", "b"}));
    // A sub-agent thread: direct matches (its own, its parent's) first, then the rest.
    EXPECT_EQ(ids(nc::read_codex(r.path, "S", "P", {}, false)),
              (std::vector<std::string>{"f-sub", "a-sub", "b-sub", "c-sub"}));
    EXPECT_FALSE(nc::read_codex(r.path, "nobody", std::nullopt, {}, false));
}

// Starts, endings, tool outcomes and previous responses within one bundle.
TEST(CodexBundles, CallsResponsesAndStatuses) {
    Root r;
    ct::Bundle b(r.path, "trace-x-T");
    const json out = {{"output_items",
                       {{{"type", "message"},
                         {"role", "assistant"},
                         {"id", "msg-1"},
                         {"content", {{{"type", "output_text"}, {"text", "done"}}}}},
                        {{"type", "function_call"},
                         {"call_id", "vis-1"},
                         {"name", "shell"},
                         {"arguments", "{}"}}}}};
    const json request = {{"previous_response_id", "resp-0"},
                          {"tools", {{{"type", "function"}, {"name", "shell"}}}},
                          {"input", json::array()}};
    b.shard(0, ct::compress(ct::entry("req", request.dump()) + ct::entry("out", out.dump())));
    const json turn = {{"codex_turn_id", "u1"}};
    b.events({
        started("T", "i1", {{"codex_turn_id", "u1"}, {"wall_time_unix_ms", 1000}, {"seq", 3}},
                {{"request_payload", ct::ref(0, "req")}}),
        started("T", "i1", turn),  // a repeated start is ignored
        ct::ev("T", "tool_call_started",
               {{"tool_call_id", "tc-1"}, {"model_visible_call_id", "vis-1"}}, turn),
        ct::ev("T", "tool_call_ended", {{"tool_call_id", "tc-1"}, {"status", "completed"}}, turn),
        ct::ev("T", "inference_completed",
               {{"inference_call_id", "i1"},
                {"response_id", "resp-9"},
                {"response_payload", ct::ref(0, "nope")}},
               {{"codex_turn_id", "other"}}),  // another turn: ignored
        ct::ev("T", "inference_failed",
               {{"inference_call_id", "i1"},
                {"response_id", "resp-1"},
                {"partial_response_payload", ct::ref(0, "out")}},
               turn),
        ct::ev("T", "inference_completed",
               {{"inference_call_id", "i1"},
                {"response_id", "resp-2"},
                {"response_payload", ct::ref(0, "out")}},
               turn),
        started("T", "i2", {}, {{"request_payload", ct::ref(0, "missing")}}),
        ct::ev("T", "inference_completed",
               {{"inference_call_id", "i2"}, {"response_payload", ct::ref(0, "out")}}, turn),
    });
    for (bool review : {false, true}) {
        SCOPED_TRACE(review);
        const auto t = nc::read_codex(r.path, "T", std::nullopt, {}, review);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->calls.size(), 2u);
        const auto& c = t->calls[0];
        EXPECT_EQ(c.turn_id, "u1");
        EXPECT_EQ(c.model, "gpt-x");
        EXPECT_EQ(c.started_at_ms, 1000u);
        EXPECT_EQ(c.sequence, 3u);
        EXPECT_EQ(c.native_key, "resp-1");
        EXPECT_EQ(c.anchor_ids, std::vector<std::string>{"msg-1"});
        ASSERT_TRUE(c.response);
        EXPECT_EQ(c.response->text, "done");
        ASSERT_EQ(c.response->tools.size(), 1u);
        EXPECT_EQ(c.response->tools[0].status, "completed");
        EXPECT_EQ(c.native_link, review ? std::nullopt : std::optional<std::string>("resp-0"));
        EXPECT_EQ(c.previous_tools_call_id,
                  review ? std::nullopt : std::optional<std::string>("i1"));
        // The second call has no request evidence and, its ending carrying a turn it was
        // not started with, no response.
        EXPECT_TRUE(t->calls[1].evidence.empty());
        EXPECT_FALSE(t->calls[1].response);
    }
}

std::string tool_listing(const std::string& name, const std::string& declared) {
    const json tool = {
        {"name", name},
        {"description", "Runs.\nexec tool declaration:\n```ts\ndeclare const tools: { " + declared +
                            "(args: {}): Promise<void>; }\n```"}};
    return json::array({tool}).dump();
}

// Discovered tools from listing cells, and the links of tool definitions along the chain
// of previous responses.
TEST(CodexBundles, DiscoveredToolsAndLinks) {
    EXPECT_TRUE(nc::lists_all_tools("print(ALL_TOOLS)"));
    EXPECT_TRUE(nc::lists_all_tools("x=ALL_TOOLS;"));
    EXPECT_FALSE(nc::lists_all_tools("ALL_TOOLS_X"));
    EXPECT_FALSE(nc::lists_all_tools("MY_ALL_TOOLS"));
    EXPECT_FALSE(nc::lists_all_tools("ALL_TOOLS2"));

    Root r;
    ct::Bundle b(r.path, "trace-x-T");
    const std::string listing = tool_listing("mcp__fs__read", "mcp__fs__read") + "\n" +
                                tool_listing("mcp__fs__read", "mcp__fs__read") + "\n" +
                                tool_listing("mcp__a__b", "mcp__other") + "\n" +
                                tool_listing("fs__read", "fs__read") + "\n" +
                                tool_listing("mcp__late", "mcp__late") + " trailing";
    const json with_listing = {
        {"input",
         {{{"type", "custom_tool_call_output"}, {"call_id", "cell-1"}, {"output", listing}}}}};
    const auto body = [](const std::string& prev, json tools) {
        json j = {{"input", json::array()}};
        if (!prev.empty()) j["previous_response_id"] = prev;
        if (!tools.is_null()) j["tools"] = tools;
        return j;
    };
    std::string shard =
        ct::entry("q1", with_listing.dump()) + ct::entry("q2", body("r1", nullptr).dump()) +
        ct::entry("q3", body("r2", nullptr).dump()) +
        ct::entry("q4", body("r3", json::array()).dump()) +
        ct::entry("q5", body("dup", nullptr).dump()) + ct::entry("q6", body("r7", nullptr).dump());
    b.shard(0, ct::compress(shard));
    const json turn = {{"codex_turn_id", "u"}};
    std::vector<json> events = {
        ct::ev("T", "code_cell_started",
               {{"model_visible_call_id", "cell-1"}, {"source_js", "log(ALL_TOOLS)"}}, turn)};
    const std::vector<std::tuple<std::string, std::string, std::string, int>> calls = {
        {"c1", "q1", "r1", 1},  {"c2", "q2", "r2", 2},  {"c3", "q3", "r3", 3},
        {"c4", "q4", "dup", 4}, {"c5", "q5", "dup", 5}, {"c6", "q6", "r6", 6},
        {"c7", "q2", "r7", 9}};
    for (const auto& [id, req, resp, ms] : calls) {
        events.push_back(started("T", id, {{"codex_turn_id", "u"}, {"wall_time_unix_ms", ms}},
                                 {{"request_payload", ct::ref(0, req)}}));
        events.push_back(ct::ev("T", "inference_completed",
                                {{"inference_call_id", id}, {"response_id", resp}}, turn));
    }
    b.events(events);
    const auto t = nc::read_codex(r.path, "T", std::nullopt, {}, false);
    ASSERT_TRUE(t);
    std::vector<std::string> discovered;
    for (auto i : t->calls[0].evidence)
        if (t->evidence[i].kind == "discoveredTool") discovered.push_back(t->evidence[i].label);
    EXPECT_EQ(discovered, std::vector<std::string>{"mcp__fs__read"});
    std::vector<std::optional<std::string>> links;
    for (const auto& c : t->calls) links.push_back(c.previous_tools_call_id);
    // c1 defines; c2, c3 follow the chain; c4 sends an empty list; "dup" is ambiguous; c6
    // names a response of a call that starts later.
    EXPECT_EQ(links, (std::vector<std::optional<std::string>>{"c1", "c1", "c1", std::nullopt,
                                                              std::nullopt, std::nullopt, "c1"}));
}

std::optional<nc::History> identity(const std::vector<json>& records) {
    test_support::TempDir dir;
    const auto file = dir.path() / "r.jsonl";
    ct::write_text(file, ct::lines(records));
    util::UniqueFd fd = util::open_fd(file.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    return nc::codex_identity(lines);
}

json marked(const std::string& id,
            const std::vector<std::tuple<std::string, std::string, std::string>>& items) {
    json content = json::array(), kinds = json::array(), meta = json::array();
    for (const auto& [text, provenance, kind] : items) {
        content.push_back({{"type", "input_text"}, {"text", text}});
        kinds.push_back(kind);
        meta.push_back({{"provenance", {{"type", provenance}}}});
    }
    return ct::rec("response_item",
                   {{"type", "message"},
                    {"id", id},
                    {"role", "user"},
                    {"content", content},
                    {"internal_chat_message_metadata_passthrough",
                     {{"content_item_kinds", kinds}, {"content_item_metadata", meta}}}});
}

// The identity scan keeps the contexts of a rollout's messages within the read's part of the
// session budget: past it the scan stops, says so, and what it kept is what the whole scan
// keeps of the first messages.
TEST(CodexBundles, IdentityScanStopsPastTheBudget) {
    std::vector<json> records{ct::rec("session_meta", {{"id", "T"}})};
    for (int i = 0; i < 200; ++i)
        records.push_back(marked("m" + std::to_string(1000 + i),
                                 {{std::string(1000, 'a' + i % 26), "retrieval", ""}}));
    const auto whole = identity(records);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->cut);
    ASSERT_EQ(whole->contexts.size(), 200u);
    test_support::TempDir dir;
    const auto file = dir.path() / "r.jsonl";
    ct::write_text(file, ct::lines(records));
    const test_support::ScopedSessionBudget small(32 * 1024);
    {
        engine::SessionBudget::Read account(0);
        util::UniqueFd fd = util::open_fd(file.c_str(), O_RDONLY);
        util::LineReader lines(fd.get());
        const auto cut = nc::codex_identity(lines, &account);
        ASSERT_TRUE(cut);
        EXPECT_TRUE(cut->cut);
        EXPECT_GT(cut->contexts.size(), 0u);
        EXPECT_LT(cut->contexts.size(), 200u);
        for (const auto& [id, items] : cut->contexts) {
            ASSERT_EQ(items.size(), 1u) << id;
            EXPECT_EQ(items[0].text, whole->contexts.at(id)[0].text) << id;
            EXPECT_LT(id, "m" + std::to_string(1000 + cut->contexts.size())) << id;
        }
    }
}

// The identity scan and the confirmed contexts it feeds into a recorded request.
TEST(CodexBundles, IdentityAndConfirmedContexts) {
    EXPECT_FALSE(identity({ct::rec("session_meta", {{"cwd", "/"}}), ct::meta("late")}));
    const std::string skill = "Skill text\n<name>deploy</name>\nbody";
    const auto h = identity({
        ct::rec("session_meta",
                {{"id", "T"},
                 {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "P"}}}}}}}}),
        ct::meta("ignored"),
        marked("m1", {{"doc", "retrieval", ""},
                      {skill, "skills", "skills.selected_skill_instructions"},
                      {"first <name>x</name>", "skills", "skills.selected_skill_instructions"},
                      {"mem", "memories", ""},
                      {"plain", "user", ""}}),
        marked("m2", {{"a", "memory", ""}}),
        marked("m2", {{"b", "memory", ""}}),
    });
    ASSERT_TRUE(h);
    EXPECT_EQ(h->thread_id, "T");
    EXPECT_EQ(h->parent_thread_id, "P");
    ASSERT_EQ(h->contexts.at("m1").size(), 4u);
    EXPECT_TRUE(h->contexts.at("m2").empty());  // a repeated message id keeps nothing

    Trace t;
    llm_trace::Call call;
    util::json::Parser p;
    const json input = {{"input",
                         {{{"id", "m1"},
                           {"content",
                            {{{"text", "doc"}},
                             {{"text", skill}},
                             {{"text", "first <name>x</name>"}},
                             {{"text", "mem!"}}}}}}}};
    nc::add_confirmed_contexts(t, call, *p.parse(input.dump()), h->contexts);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto i : call.evidence) got.emplace_back(t.evidence[i].kind, t.evidence[i].label);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"rag", ""}, {"skill", "deploy"}, {"skill", ""}}));
}

}  // namespace

namespace {

// A rollout with its schema-1 bundle: history calls replaced by the recorded ones, a tool
// outcome, a confirmed retrieval context, a discovered tool and a tool-definition link.
TEST(CodexBundles, GoldenTrace) {
    test_support::ScopedEnv env;
    const fs::path home = test_paths::fixtures() / "llm_trace" / "codex_home";
    env.set("FENNELWICK_TEST_HOME", home.string());
    env.unset("CODEX_HOME");
    env.unset("CODEX_ROLLOUT_TRACE_ROOT");
    const fs::path rollout =
        home / ".codex" / "sessions" / "2025" / "01" / "01" /
        "rollout-2025-01-01T00-00-00-11111111-1111-4111-8111-111111111111.jsonl";
    auto trace = llm_trace::read_mode("codex", rollout.string(), false);
    ASSERT_TRUE(trace) << trace.error();
    std::ifstream in(test_paths::fixtures() / "llm_trace" / "codex_golden.json", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    const std::string actual = llm_trace::to_json(*trace);
    EXPECT_EQ(actual, expected);
    if (actual != expected) std::ofstream("/tmp/codex_golden.actual.json") << actual;
}

}  // namespace

namespace {

// A recorded thread of `calls` inferences in `bundles` bundles (the calls split between them),
// each request the instructions, three tools and the whole input so far: one tool output of a
// kilobyte per call. The last `repeats` records name the last request again.
void recorded_thread(const fs::path& root, int calls, int bundles = 1, int repeats = 0) {
    json input = json::array();
    std::string shard;
    std::vector<json> requests;
    for (int i = 0; i < calls; ++i) {
        input.push_back({{"type", "function_call_output"},
                         {"call_id", "c" + std::to_string(i)},
                         {"output", std::to_string(i) + noise(1000)}});
        const json request = {{"instructions", "Be brief."},
                              {"tools",
                               {{{"type", "function"}, {"name", "read"}},
                                {{"type", "function"}, {"name", "write"}},
                                {{"type", "function"}, {"name", "shell"}}}},
                              {"input", input}};
        shard += ct::entry("q" + std::to_string(i), request.dump());
    }
    const int per_bundle = (calls + bundles - 1) / bundles;
    for (int b = 0; b < bundles; ++b) {
        ct::Bundle bundle(root, "trace-" + std::to_string(b) + "-T");
        bundle.shard(0, ct::compress(shard));
        std::vector<json> events;
        for (int i = b * per_bundle; i < std::min(calls, (b + 1) * per_bundle); ++i)
            events.push_back(started("T", "i" + std::to_string(i), {{"seq", i}},
                                     {{"request_payload", ct::ref(0, "q" + std::to_string(i))}}));
        if (b == bundles - 1)
            for (int k = 0; k < repeats; ++k)
                events.push_back(
                    started("T", "again" + std::to_string(k), {},
                            {{"request_payload", ct::ref(0, "q" + std::to_string(calls - 1))}}));
        bundle.events(events);
    }
}

Trace read_thread(int calls, int bundles = 1, int repeats = 0) {
    Root r;
    recorded_thread(r.path, calls, bundles, repeats);
    auto t = nc::read_codex(r.path, "T", std::nullopt, {}, false);
    return t ? std::move(*t) : Trace{};
}

// Each input a later request sends again is held once and named by every call that sent it,
// across bundles too, so what a thread holds and answers grows with its calls, not their square.
TEST(RecordedThread, InputsSentAgainAreHeldOnce) {
    for (int bundles : {1, 3}) {
        SCOPED_TRACE(bundles);
        const Trace t = read_thread(24, bundles);
        ASSERT_EQ(t.calls.size(), 24u);
        // The instructions, three tools and one output per call.
        EXPECT_EQ(t.evidence.size(), 4u + 24u);
        for (std::size_t i = 0; i < t.calls.size(); ++i) {
            const auto& call = t.calls[i];
            ASSERT_EQ(call.evidence.size(), 4u + i + 1) << i;
            // The first four items, and every earlier call's inputs, are the earlier items.
            for (std::size_t k = 0; k + 1 < call.evidence.size(); ++k)
                EXPECT_EQ(call.evidence[k], t.calls.back().evidence[k]) << i;
            const llm_trace::Evidence& own = t.evidence[call.evidence.back()];
            EXPECT_EQ(own.kind, "toolResult");
            EXPECT_EQ(own.label, "c" + std::to_string(i));
            // A shared item names the line of the first request that sent it.
            EXPECT_EQ(own.line, call.line);
        }
        EXPECT_EQ(t.evidence[t.calls.back().evidence[0]].line, t.calls.front().line);
    }
    // Twice the calls answer about twice as much (each input once; the lists of indices
    // grow with the square but are a few bytes an entry): the whole input for every call
    // would answer about four times as much.
    const double small = static_cast<double>(llm_trace::to_json(read_thread(20)).size());
    const double large = static_cast<double>(llm_trace::to_json(read_thread(40)).size());
    EXPECT_LT(large / small, 2.2);
    EXPECT_GT(large / small, 1.8);
}

// A payload named by many records is read once: every call that names it takes the items of
// the first, and what the read is charged grows by a call's own record, not the payload.
TEST(RecordedThread, APayloadNamedManyTimesIsChargedOnce) {
    const auto charged = [](int repeats, Trace& out) {
        Root r;
        recorded_thread(r.path, 30, 1, repeats);
        engine::SessionBudget::Read account(0);
        auto t = nc::read_codex(r.path, "T", std::nullopt, {}, false, &account);
        if (t) out = std::move(*t);
        return account.charged();
    };
    Trace once;
    Trace many;
    const std::uint64_t one = charged(1, once);
    const std::uint64_t all = charged(31, many);
    ASSERT_EQ(many.calls.size(), 30u + 31u);
    EXPECT_EQ(many.evidence.size(), once.evidence.size());
    for (std::size_t i = 30; i < many.calls.size(); ++i)
        EXPECT_EQ(many.calls[i].evidence, many.calls[29].evidence) << i;
    // The payload holds some 30 KB of inputs; 30 more calls that name it add their records.
    EXPECT_LT(all - one, 30u * 4096u);
    EXPECT_GT(one, 30u * 1000u);
}

// Bundles are charged to the read: past its part of the budget no more records are read and
// the trace says so, its calls the first of the whole read and every index among its items.
// Through the history (the rollout beside its bundles) and through the thread's id alike, for
// the page and for review material.
TEST(RecordedThread, BundlesAreCutPastTheBudget) {
    Root r;
    recorded_thread(r.path, 60, 4);
    const auto whole = nc::read_codex(r.path, "T", std::nullopt, {}, false);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->calls.size(), 60u);
    EXPECT_FALSE(whole->partial);
    const test_support::ScopedSessionBudget small(64 * 1024);
    std::optional<Trace> cut;
    {
        engine::SessionBudget::Read account(0);
        cut = nc::read_codex(r.path, "T", std::nullopt, {}, false, &account);
    }
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->partial);
    EXPECT_GT(cut->calls.size(), 0u);
    EXPECT_LT(cut->calls.size(), 30u);
    for (std::size_t i = 0; i < cut->calls.size(); ++i) {
        EXPECT_EQ(cut->calls[i].id, whole->calls[i].id);
        for (std::uint64_t e : cut->calls[i].evidence) ASSERT_LT(e, cut->evidence.size());
    }
    EXPECT_TRUE(llm_trace::to_json(*cut).ends_with(",\"partial\":true}"));

    test_support::ScopedEnv env;
    env.set("FENNELWICK_TEST_HOME", r.path.string());
    env.set("CODEX_HOME", (r.path / "codex").string());
    env.set("CODEX_ROLLOUT_TRACE_ROOT", r.path.string());
    const fs::path rollout = r.path / "codex" / "sessions" / "2025" / "01" / "01" /
                             "rollout-2025-01-01T00-00-00-T.jsonl";
    ct::write_text(rollout, ct::lines({ct::meta("T")}));
    // Review material reads the same trace with whole texts.
    for (bool review : {false, true})
        for (const std::string& path : {rollout.string(), std::string("codex://T")}) {
            SCOPED_TRACE(path + (review ? " review" : ""));
            const engine::SessionBudget::Read account(0);
            const auto traced = llm_trace::read_mode("codex", path, review);
            ASSERT_TRUE(traced) << traced.error();
            EXPECT_TRUE(traced->partial);
            EXPECT_LT(traced->calls.size(), 30u);
        }
}

}  // namespace
