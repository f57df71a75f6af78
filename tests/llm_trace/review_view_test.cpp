#include "llm_trace/review_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace llm_trace;
using review::Context;

BackgroundChange change(std::uint64_t line, const std::string& kind, const std::string& label,
                        std::optional<std::string> value, std::optional<std::string> delta = {}) {
    return BackgroundChange{line, kind, label, std::move(value), std::move(delta)};
}

types::Msg msg(const std::string& path, std::uint64_t line, const std::string& id,
               const std::string& role = "assistant", bool text = false) {
    types::Msg m;
    m.msg_id = id;
    m.role = role;
    m.source_locator = types::JsonlLocator{path, line};
    if (text) m.blocks.push_back(types::Block{.kind = "text"});
    return m;
}

// File a: base instructions and skills, a skills delta, the working directory set and
// then removed, a memory item, and one call with tool definitions and a catalogue.
Trace trace_a() {
    Trace t;
    t.events.emplace_back(BackgroundEvent{
        2,
        std::nullopt,
        true,
        {change(2, "instruction", "baseInstructions", "base"),
         change(2, "skillCatalog", "skills", "S0"), change(2, "memory", "m", "ignored")}});
    t.events.emplace_back(CompactionEvent{3, std::nullopt, std::nullopt});
    t.events.emplace_back(
        BackgroundEvent{3, std::nullopt, false, {change(3, "environment", "cwd", "/w")}});
    t.events.emplace_back(BackgroundEvent{
        5, std::nullopt, false, {change(5, "skillCatalog", "skills", std::nullopt, "D1")}});
    t.events.emplace_back(
        BackgroundEvent{8, std::nullopt, false, {change(8, "environment", "cwd", std::nullopt)}});
    t.add(4, "request", "tools", "shell", "T");
    t.add(4, "turn", "skillCatalog", "x", "SC");
    t.add(4, "response", "output", "", "out");
    Call c;
    c.id = "c1";
    c.anchor_ids = {"m-a2"};
    c.evidence = {0, 1, 0, 2};
    t.calls.push_back(c);
    Call silent = c;
    silent.id = "c0";
    silent.anchor_ids.clear();
    t.calls.push_back(silent);
    return t;
}

std::vector<std::string> texts(const std::vector<review::SegmentEntry>& entries, bool start) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.start == start) out.push_back(e.entry->text + "@" + std::to_string(e.message));
    return out;
}

TEST(ReviewView, EntriesKeysAndLabels) {
    const Context a = Context::from_trace("/nowhere/a.jsonl", trace_a());
    ASSERT_EQ(a.entries().size(), 7u);  // 5 history entries (memory skipped), 2 call entries
    EXPECT_EQ(a.entries()[3].label, "context · skillCatalog · skills · 背景增量原文");
    EXPECT_EQ(a.entries()[4].text, "历史记录移除此字段");
    EXPECT_EQ(a.entries()[4].label, "context · environment · cwd · 背景记录");
    EXPECT_TRUE(a.updates()[4].removed);
    EXPECT_EQ(a.entries()[5].label, "context · 已关联请求 · tools · shell · c1");
    EXPECT_EQ(a.entries()[6].label, "context · 轮次记录 · skillCatalog · x · c1");
    EXPECT_EQ(a.entries()[5].category, review::Category::tools);
    EXPECT_EQ(a.entries()[6].category, review::Category::skills);
    EXPECT_EQ(a.entries()[0].path, "/nowhere/a.jsonl");
    EXPECT_TRUE(a.entries()[5].key.starts_with("call:c1:4:request:tools:"));
    EXPECT_EQ(a.entries()[5].key.size(), std::string("call:c1:4:request:tools:").size() + 64);
    ASSERT_EQ(a.call_contexts().size(), 1u);  // the call without anchors gives nothing
    EXPECT_EQ(a.call_contexts()[0].entries, (std::vector<std::size_t>{5, 6}));
}

// Two files of one session: a segment of the first file after a real prompt, and a
// segment of the second, whose opening background replays the first file's changes.
TEST(ReviewView, SegmentsOverTwoFiles) {
    const Context a = Context::from_trace("/nowhere/a.jsonl", trace_a());
    Trace tb;
    tb.events.emplace_back(BackgroundEvent{
        1, std::nullopt, true, {change(1, "instruction", "developerInstructions", "dev")}});
    tb.events.emplace_back(BackgroundEvent{
        9, std::nullopt, false, {change(9, "instruction", "developerInstructions", "dev2")}});
    const Context b = Context::from_trace("/nowhere/b.jsonl", tb);

    const types::Msg prompt = msg("/nowhere/a.jsonl", 1, "m-a1", "user", true);
    const types::Msg answer = msg("/nowhere/a.jsonl", 4, "m-a2");
    const types::Msg later = msg("/nowhere//a.jsonl", 9, "m-a3");  // same path by components
    const types::Msg other = msg("/nowhere/b.jsonl", 6, "m-b1");
    const auto seg_a = a.segment({{10, &prompt}, {11, &answer}, {12, &later}, {13, &other}}, {});
    // Background before the assistant's reply opens the segment, at the prompt.
    EXPECT_EQ(texts(seg_a, true), (std::vector<std::string>{"base@10", "S0@10", "/w@10"}));
    EXPECT_EQ(texts(seg_a, false),
              (std::vector<std::string>{"D1@12", "历史记录移除此字段@12", "T@11", "SC@11"}));

    const auto seg_b = b.segment({{20, &other}}, {&a});
    EXPECT_EQ(texts(seg_b, true),
              (std::vector<std::string>{"base@20", "S0@20", "D1@20", "dev@20"}));
    EXPECT_TRUE(texts(seg_b, false).empty());  // line 9 lies after the segment's last line

    // Messages of another file only: nothing from this context.
    EXPECT_TRUE(b.segment({{30, &prompt}}, {}).empty());
    // An identity shared by two selected messages anchors no call.
    types::Msg twin = answer;
    EXPECT_TRUE(texts(a.segment({{11, &answer}, {14, &twin}}, {}), false).empty());
}

}  // namespace
