/*
 * Exercises the trace model in memory, with no files read: how a trace becomes JSON, how a
 * recorded trace is merged into one built from history, and how long text is shortened. Evidence
 * sits in one list per trace and calls refer to it by index, so a merge has to shift those
 * indexes. The last test holds to_json to the bytes that write_json gives with a single writer.
 */
#include "llm_trace/model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace llm_trace;

TEST(TraceModel, JsonFormKeysAndOmissions) {
    Trace t;
    EXPECT_EQ(to_json(t), R"({"calls":[],"evidence":[],"events":[]})");
    Call bare;
    bare.id = "c";
    bare.line = 3;
    Call full = bare;
    full.turn_id = "t";
    full.model = "m";
    full.started_at_ms = 5;
    full.sequence = 6;
    full.response = Response{};
    full.previous_tools_call_id = "p";
    // The native key serves merging only and must not reach the JSON: "hidden" is absent from the
    // expected text.
    full.native_key = "hidden";
    // The arguments string holds JSON text and is written as a nested value, so {"a":1} appears
    // without quotes around it.
    full.response->tools.push_back(ToolSelection{"i", "n", R"({"a":1})", "completed"});
    t.calls = {bare, full};
    t.add(1, "turn", "input", "user", "hi <b>");
    t.events.emplace_back(CompactionEvent{4, std::nullopt, Summary{4, "s"}});
    // A change without a value drops that key. Calls treat turnId and model differently: the bare
    // call writes both as null.
    t.events.emplace_back(
        BackgroundEvent{5, "t1", true, {BackgroundChange{5, "tools", "x", std::nullopt, "d"}}});
    EXPECT_EQ(
        to_json(t),
        R"({"calls":[{"id":"c","line":3,"anchorLines":[],"anchorIds":[],"turnId":null,"model":null,"evidence":[],"gaps":[]},)"
        R"({"id":"c","line":3,"anchorLines":[],"anchorIds":[],"turnId":"t","model":"m","evidence":[],"gaps":[],"startedAtMs":5,"sequence":6,)"
        R"("response":{"tools":[{"id":"i","name":"n","arguments":{"a":1},"status":"completed"}]},"previousToolsCallId":"p"}],)"
        R"("evidence":[{"line":1,"scope":"turn","kind":"input","label":"user","text":"hi <b>"}],)"
        R"("events":[{"kind":"compaction","line":4,"summary":{"line":4,"text":"s"}},)"
        R"({"kind":"background","line":5,"turnId":"t1","initial":true,"changes":[{"line":5,"kind":"tools","label":"x","delta":"d"}]}]})");
}

TEST(TraceModel, MergeAndAppend) {
    Trace history;
    for (int i = 0; i < 5; ++i) history.add(i, "turn", "input", "", "h");
    Call kept{.id = "keep", .anchor_ids = {"u9"}};
    Call by_key{.id = "resp-1"};
    Call by_anchor{.id = "other", .anchor_ids = {"u1", "u2"}};
    history.calls = {kept, by_key, by_anchor};
    Trace native;
    native.add(1, "request", "tools", "", "n0");
    native.add(1, "request", "tools", "", "n1");
    native.add(1, "request", "tools", "", "n2");
    // Replaces two history calls: by_key, whose id equals this native_key, and by_anchor, which
    // shares the anchor u2. History already holds five evidence items, so indexes 0 and 2 become 5
    // and 7.
    native.calls.push_back(
        Call{.id = "n", .anchor_ids = {"u2"}, .evidence = {0, 2}, .native_key = "resp-1"});
    native.events.emplace_back(CompactionEvent{});
    history.merge(std::move(native));
    ASSERT_EQ(history.calls.size(), 2u);
    EXPECT_EQ(history.calls[0].id, "keep");
    EXPECT_EQ(history.calls[1].evidence, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_TRUE(history.events.empty());

    Trace plain;
    plain.calls = {kept};
    // An equal id alone replaces nothing: with no native key and no shared anchor, both calls
    // stay.
    plain.merge(Trace{.calls = {Call{.id = "keep"}}});
    EXPECT_EQ(plain.calls.size(), 2u);

    Response a{std::nullopt, {ToolSelection{"t1", "first"}}};
    // Appending fills in the missing text and adds t2, but a tool id already held keeps its first
    // entry.
    a.append(Response{"text", {ToolSelection{"t1", "second"}, ToolSelection{"t2", "x"}}});
    EXPECT_EQ(a.text, "text");
    ASSERT_EQ(a.tools.size(), 2u);
    EXPECT_EQ(a.tools[0].name, "first");
}

TEST(TraceModel, ReviewTextPreviewOrFull) {
    util::json::Parser p;
    const std::string big(100'000, 'a');
    auto v = p.parse("\"" + big + "\"");
    ASSERT_TRUE(v);
    Trace ui;
    Trace review{.review = true};
    EXPECT_EQ(review.review_text(*v), big);
    EXPECT_EQ(ui.review_text(*v), big.substr(0, 65536) + "…");
    // A cut inside a character falls before it.
    auto wide = p.parse("\"" + std::string(65535, 'a') + "é\"");
    EXPECT_EQ(ui.review_text(*wide), std::string(65535, 'a') + "…");
    // A value that is not a string is shown as indented JSON, with its keys sorted.
    auto obj = p.parse(R"({"b":1,"a":[]})");
    EXPECT_EQ(ui.review_text(*obj), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

}  // namespace

namespace {

// A large answer is written in pieces side by side: the bytes must be those of one writer,
// escapes, calls, events and the flag of a trace read in part included.
TEST(TraceModel, LargeAnswerSameAsOneWriter) {
    using namespace llm_trace;
    Trace t;
    // 1,500 texts of at least 8,000 bytes make 12,000,000 bytes, which clears the 10 MiB asserted
    // below.
    for (int i = 0; i < 1500; ++i) {
        std::string text(8000 + i % 97, 'x');
        // The four positions stay below 1,100, inside even the shortest text. They can coincide,
        // as at i = 0, where the backslash is written last and wins.
        text[i % 500] = '"';
        text[(i * 7) % 900] = '\n';
        text[(i * 13) % 1000] = '\x01';
        text[(i * 17) % 1100] = '\\';
        t.add(static_cast<std::uint64_t>(i), i % 2 ? "turn" : "request", "input", "标签", text);
    }
    Call call;
    call.id = "c";
    call.evidence = {0, 1, 1499};
    call.gaps = {"缺少"};
    t.calls = {call, call};
    t.events.emplace_back(CompactionEvent{4, std::nullopt, Summary{4, "s"}});
    std::string one;
    {
        util::json::Writer w(one);
        write_json(w, t);
    }
    const std::string answer = to_json(t);
    EXPECT_GT(answer.size(), std::size_t{10} << 20);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both huge strings.
    EXPECT_TRUE(answer == one);
    t.partial = true;
    one.clear();
    {
        util::json::Writer w(one);
        write_json(w, t);
    }
    EXPECT_TRUE(one.ends_with(",\"partial\":true}"));
    EXPECT_TRUE(to_json(t) == one);
    // Evidence alone stays large here, with empty calls and events around it.
    t.partial = false;
    t.events.clear();
    t.calls.clear();
    one.clear();
    {
        util::json::Writer w(one);
        write_json(w, t);
    }
    EXPECT_TRUE(to_json(t) == one);
}

}  // namespace
