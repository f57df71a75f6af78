/*
 * Writes hand-built history records to a temporary JSONL file, parses them as a Claude session and
 * checks the calls, evidence, gaps and events that come out. A call holds indices into the trace's
 * evidence list, so its texts and labels are looked up there. Request records name their input by
 * hash and may build on a base request, blob records supply the text behind a hash, and assistant
 * records attach their output to a request by ref. Gaps are compared as exact lists in most
 * checks, so their order counts as much as their wording.
 */
#include "llm_trace/claude.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "support/trace_fixture.hpp"
#include "util/io.hpp"

namespace {

namespace tf = test_support::trace;
using llm_trace::Call;
using llm_trace::Trace;
using tf::json;

// The directory, descriptor and reader all end with this function, so the returned trace has to
// stand without them. A failed parse is recorded and gives an empty trace, which lets the calling
// test go on to its own assertions.
Trace parse(const std::vector<json>& records, bool review = false) {
    test_support::TempDir dir;
    const auto file = dir.path() / "s.jsonl";
    tf::write_lines(file, records);
    util::UniqueFd fd = util::open_fd(file.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    auto trace = llm_trace::claude::parse_mode(lines, review);
    EXPECT_TRUE(trace) << trace.error();
    return trace ? std::move(*trace) : Trace{};
}

// Returns the first match, or null when no call has the id, so tests assert on the pointer before
// using it. It points into the trace's own vector and is valid only while that trace lives
// unchanged. Calls of different sessions can share an id; then this finds just one of them.
const Call* call_named(const Trace& t, const std::string& id) {
    for (const Call& c : t.calls)
        if (c.id == id) return &c;
    return nullptr;
}

// Keeps the call's evidence order, which the base chain table relies on: input items first, the
// answer last.
std::vector<std::string> texts(const Trace& t, const Call& c) {
    std::vector<std::string> out;
    for (auto i : c.evidence) out.push_back(t.evidence[i].text);
    return out;
}

// Requests, blobs and the answer to "r": the input rebuilt along the base chain, and the
// gaps each broken chain gives.
TEST(ClaudeTrace, BaseChainTable) {
    // The expected input leaves out the closing answer, and the expected gaps leave out the one
    // about the unknown shape, because both are the same for every row and are handled in the
    // loop.
    struct Case {
        const char* name;
        std::vector<json> requests;
        std::vector<std::string> input;
        std::vector<std::string> gaps;
    };
    // The hashes cycle through h0, h1 and h2, so an item's text tells its position modulo three.
    std::vector<json> tail100;
    for (int i = 0; i < 100; ++i) tail100.push_back("h" + std::to_string(i % 3));
    // A request's input is the first keep items of its base followed by its own tail. In "prefix
    // of base", keep 2 takes m0 and m1 from the base and the tail adds m1 again. When the base has
    // fewer items than keep asks for, nothing of the prefix is used and only the tail remains. An
    // invalid list gives no input at all, not even its readable items.
    const Case cases[] = {
        {"keep 0", {tf::request("r", 0, {"h0", "h1", "h2"})}, {"m0", "m1", "m2"}, {}},
        {"prefix of base",
         {tf::request("b", 0, {"h0", "h1", "h2"}), tf::request("r", 2, {"h1"}, "b")},
         {"m0", "m1", "m1"},
         {}},
        {"prefix longer than base",
         {tf::request("b", 0, {"h0"}), tf::request("r", 2, {"h1"}, "b")},
         {"m1"},
         {"请求引用的前缀长于基线输入，缺少历史材料"}},
        {"self base",
         {tf::request("r", 1, {"h1"}, "r")},
         {"m1"},
         {"请求基线循环或过深，历史输入未完整还原"}},
        {"missing base",
         {tf::request("r", 1, {"h1"}, "zz")},
         {"m1"},
         {"找不到唯一的请求基线，历史输入未完整还原"}},
        {"no base named",
         {tf::request("r", 1, {"h1"})},
         {"m1"},
         {"请求沿用前缀但缺少明确基线标识"}},
        {"bad keep", {tf::request("r", -1, {"h1"})}, {}, {"请求缺少有效的 keep/tail 输入清单"}},
        {"fractional keep",
         {tf::request("r", 1.5, {"h1"})},
         {},
         {"请求缺少有效的 keep/tail 输入清单"}},
        {"number in tail",
         {tf::request("r", 0, {"h1", 3})},
         {},
         {"请求缺少有效的 keep/tail 输入清单"}},
        {"missing blobs",
         {tf::request("r", 0, {"h0", "x", "y"})},
         {"m0"},
         {"2 条请求消息缺少可唯一关联的内容记录"}},
    };
    for (const Case& c : cases) {
        std::vector<json> records = {tf::blob("h0", "m0"), tf::blob("h1", "m1"),
                                     tf::blob("h2", "m2")};
        records.insert(records.end(), c.requests.begin(), c.requests.end());
        // The ref joins this answer to request "r", so each row's call ends with the evidence
        // "ok", even when its input could not be rebuilt.
        records.push_back(tf::assistant("a1", {{"ref", "r"}}, tf::text_parts("ok")));
        const Trace t = parse(records);
        const Call* call = call_named(t, "r");
        ASSERT_NE(call, nullptr) << c.name;
        std::vector<std::string> got = texts(t, *call);
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.back(), "ok") << c.name;
        // With the answer removed, what is left is exactly the rebuilt input.
        got.pop_back();
        EXPECT_EQ(got, c.input) << c.name;
        // None of the rows names a shape, so this gap opens each list, ahead of the row's own.
        std::vector<std::string> expected_gaps = {
            "找不到唯一关联的请求形态，系统提示和候选工具未知"};
        expected_gaps.insert(expected_gaps.end(), c.gaps.begin(), c.gaps.end());
        EXPECT_EQ(call->gaps, expected_gaps) << c.name;
    }
    // A hundred tail items: the last 64 and a note.
    const Trace t = parse({tf::blob("h0", "m0"), tf::blob("h1", "m1"), tf::blob("h2", "m2"),
                           tf::request("r", 0, tail100)});
    // There is no assistant record this time, so all 64 evidence items are input and the missing
    // output becomes the last gap.
    const Call* call = call_named(t, "r");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->evidence.size(), 64u);
    EXPECT_EQ(t.evidence[call->evidence.front()].text, "m0");  // item 36
    EXPECT_EQ(call->gaps[1], "输入清单过长，仅展示最近 64 条");
    EXPECT_EQ(call->gaps.back(), "未找到带对应标识的模型输出");
}

TEST(ClaudeTrace, ShapesDuplicatesAndParts) {
    // This shape has no system prompt, which becomes a gap, and its second tool has no name, which
    // gets a placeholder label.
    json tools_only = {{"tools", {{{"name", "Read"}}, {{"description", "x"}}}}};
    // Seventy blocks are more than the preview of one message takes, so a single note stands for
    // the excess.
    json parts = json::array();
    for (int i = 0; i < 70; ++i)
        parts.push_back({{"type", "text"}, {"text", "p" + std::to_string(i)}});
    const Trace t = parse({
        tf::shape("sh", tools_only),
        tf::shape("empty", {{"system", "sys"}, {"tools", json::array()}}),
        tf::request("r", 0, json::array(), "", "sh"),
        tf::request("e", 0, json::array(), "", "empty"),
        tf::user("u1", "hello"),
        // Same content, other key order: no second evidence.
        json::parse(
            R"({"message":{"content":"hello","role":"user"},"sessionId":"s1","uuid":"u1","type":"user"})"),
        tf::user("u2", parts, "u1"),
        tf::user("u2", "different", "u1"),
        tf::assistant("a1", {{"ref", "r"}}, tf::text_parts("answer"), "u2"),
        tf::assistant("a2", {{"ref", "e"}}, tf::text_parts("answer e"), "u1"),
    });
    const Call* r = call_named(t, "r");
    ASSERT_NE(r, nullptr);
    // u2 was voided by its second record, so the parent chain of a1 stops there.
    EXPECT_EQ(r->gaps, (std::vector<std::string>{"请求记录未列出系统提示",
                                                 "父消息标识对应多条不同记录，轮次背景不完整"}));
    // Without a system prompt the tools come first in the evidence, in the order the shape lists
    // them.
    EXPECT_EQ(t.evidence[r->evidence[0]].label, "Read");
    EXPECT_EQ(t.evidence[r->evidence[1]].label, "未记录名称");
    const Call* e = call_named(t, "e");
    ASSERT_NE(e, nullptr);
    // An empty tool list that was recorded is a known fact: it is shown as "[]" and leaves no gap,
    // unlike a list that is absent.
    EXPECT_TRUE(e->gaps.empty());
    EXPECT_EQ(t.evidence[e->evidence[1]].text, "[]");
    std::size_t hello = 0, note = 0;
    for (const auto& item : t.evidence) {
        hello += item.text == "hello";
        note += item.text == "单条消息的内容块过多，已限制预览";
    }
    EXPECT_EQ(hello, 1u);
    EXPECT_EQ(note, 1u);
    // Streamed pieces of one response: one call, every piece anchored, tools by id.
    const Trace s = parse({
        tf::assistant(
            "p1", {{"ref", "q"}},
            json::array(
                {{{"type", "text"}, {"text", "first\nsecond"}},
                 {{"type", "tool_use"}, {"id", "t1"}, {"name", "A"}, {"input", {{"x", 1}}}}})),
        tf::assistant("p2", {{"ref", "q"}},
                      json::array({{{"type", "text"}, {"text", "later"}},
                                   {{"type", "tool_use"}, {"id", "t1"}, {"name", "B"}},
                                   {{"type", "tool_use"}, {"id", "t2"}, {"name", "C"}}})),
    });
    ASSERT_EQ(s.calls.size(), 1u);
    const Call& q = s.calls[0];
    // Both records name ref "q", so they form one call even though no request record exists for
    // it.
    EXPECT_EQ(q.anchor_ids, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(q.gaps,
              std::vector<std::string>{"缺少与这次响应明确关联的请求记录，实际输入和候选工具未知"});
    // The response text is the first line of the first piece; neither "second" nor the later piece
    // is added to it.
    EXPECT_EQ(q.response->text, "first");
    // Tool id t1 appears in both pieces and the first record of it wins, keeping name A and its
    // arguments; t2 is new and makes the second entry.
    ASSERT_EQ(q.response->tools.size(), 2u);
    EXPECT_EQ(q.response->tools[0].name, "A");
    EXPECT_EQ(q.response->tools[0].arguments, R"({"x":1})");
}

TEST(ClaudeTrace, IdentityConflictsCompactionAndSessions) {
    const Trace t = parse({
        // requestId P1 maps to ref A, message id M1 to ref B.
        tf::assistant("x1", {{"ref", "A"}, {"rid", "P1"}}, tf::text_parts("a")),
        tf::assistant("x2", {{"ref", "B"}, {"mid", "M1"}}, tf::text_parts("b")),
        tf::assistant("x3", {{"rid", "P1"}, {"mid", "M1"}}, tf::text_parts("conflicted")),
        tf::assistant("x4", {}, tf::text_parts("loose")),
        {{"type", "system"}, {"subtype", "compact_boundary"}, {"uuid", "cb"}, {"sessionId", "s1"}},
        {{"type", "user"},
         {"isCompactSummary", true},
         {"parentUuid", "cb"},
         {"uuid", "cs"},
         {"sessionId", "s1"},
         {"message", {{"role", "user"}, {"content", "  summary text  "}}}},
        {{"type", "user"},
         {"isCompactSummary", true},
         {"parentUuid", "cb"},
         {"uuid", "cs2"},
         {"sessionId", "s1"},
         {"message", {{"role", "user"}, {"content", "second"}}}},
        {{"type", "user"},
         {"isCompactSummary", true},
         {"uuid", "cs3"},
         {"sessionId", "s2"},
         {"message", {{"role", "user"}, {"content", "   "}}}},
        tf::user("p", "other session parent", "", "s2"),
        tf::assistant("y1", {{"ref", "A"}}, tf::text_parts("s2 answer"), "cs", "s2"),
    });
    for (const auto& item : t.evidence) {
        if (item.text == "conflicted") {
            // The request id leads to call A and the message id to call B, so the text is labelled
            // as a conflict.
            EXPECT_EQ(item.label, "标识冲突，所属调用未知");
        }
        if (item.text == "loose") {
            // With no ref, request id or message id there is no call to join, so the text belongs
            // to the session.
            EXPECT_EQ(item.scope, "session");
        }
    }
    // One boundary and three summaries give two events. The first carries the trimmed text of
    // "cs", the second has no summary, and the text "second" appears in neither.
    ASSERT_EQ(t.events.size(), 2u);
    const auto& first = std::get<llm_trace::CompactionEvent>(t.events[0]);
    ASSERT_TRUE(first.summary);
    EXPECT_EQ(first.summary->text, "summary text");
    EXPECT_FALSE(std::get<llm_trace::CompactionEvent>(t.events[1]).summary);
    // Two sessions with the same request ref stay two calls; the s2 chain never reaches s1.
    std::size_t named_a = 0;
    for (const Call& c : t.calls) named_a += c.id == "A";
    EXPECT_EQ(named_a, 2u);
}

}  // namespace
