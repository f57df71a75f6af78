#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm_trace/codex.hpp"
#include "llm_trace/codex_turns.hpp"
#include "support/codex_trace.hpp"
#include "support/temp_env.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"

namespace {

namespace ct = test_support::codex_trace;
using ct::json;
using llm_trace::Call;
using llm_trace::Trace;

constexpr const char* kUnknown = "本次请求的完整输入、候选工具定义和实际入模的工具反馈未知。";
constexpr const char* kNoOutput = "缺少能通过响应 ID 关联到本次调用的输出。";
constexpr const char* kConflict = "同一响应的轮次标识有冲突，无法确认输出或适用背景。";
constexpr const char* kEvicted = "仅保留最近 64 个活动轮次，更早的背景可能缺失。";

Trace parse_history(const std::vector<json>& records) {
    test_support::TempDir dir;
    const auto file = dir.path() / "r.jsonl";
    ct::write_text(file, ct::lines(records));
    util::UniqueFd fd = util::open_fd(file.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    auto trace = llm_trace::codex::parse_mode(lines, false);
    EXPECT_TRUE(trace) << trace.error();
    return trace ? std::move(*trace) : Trace{};
}

std::vector<std::string> labels(const Trace& t, const Call& c) {
    std::vector<std::string> out;
    for (auto i : c.evidence) out.push_back(t.evidence[i].label);
    return out;
}

// One turn with every kind of background, then its call: the call takes what came before
// it, in line order after the session's base instructions.
TEST(CodexHistory, CallTakesItsTurnBackground) {
    const Trace t = parse_history({
        ct::meta("s1", "base rules"),
        ct::turn_context("t1", {{"model", "gpt-x"}, {"cwd", "/w"}}),
        ct::message("developer", "t1", {{"generic.developer_instructions", "dev A"}}),
        ct::message("user", "t1", {{"environments.environment_context", "<env/>"}, {"", "hello"}}),
        ct::tool_output("t1", json::array({"out 1", "out 2"})),
        ct::reply("t1", "r1", "answer", "msg-1"),
        ct::message("developer", "t1", {{"", "dev B"}}),
        ct::reply("t1", "r2", "again"),
        ct::event("task_complete", "t1"),
    });
    ASSERT_EQ(t.calls.size(), 2u);
    const Call& c = t.calls[0];
    EXPECT_EQ(c.id, "r1");
    EXPECT_EQ(c.turn_id, "t1");
    EXPECT_EQ(c.model, "gpt-x");
    EXPECT_EQ(labels(t, c),
              (std::vector<std::string>{"会话基础指令", "本轮运行设置", "本轮记录的指令",
                                        "本轮环境上下文", "本轮最近的用户角色消息",
                                        "本轮最近的工具返回（入模未知）", "响应输出"}));
    EXPECT_EQ(t.evidence[c.evidence[1]].text, R"({"cwd":"/w","model":"gpt-x"})");
    EXPECT_EQ(t.evidence[c.evidence[5]].text, "out 1\nout 2");
    EXPECT_EQ(c.anchor_ids, std::vector<std::string>{"msg-1"});
    EXPECT_EQ(c.anchor_lines, std::vector<std::uint64_t>{6});
    ASSERT_TRUE(c.response);
    EXPECT_EQ(c.response->text, "answer");
    EXPECT_EQ(c.gaps, std::vector<std::string>{kUnknown});
    // The second developer message replaced the first for later calls.
    const Call& d = t.calls[1];
    std::vector<std::string> texts;
    for (auto i : d.evidence) texts.push_back(t.evidence[i].text);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "dev A"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "dev B"), 1);
}

// Identity and output rules: each case's calls as (id, evidence count, gaps).
TEST(CodexHistory, IdentityAndOutputTable) {
    struct Case {
        const char* name;
        std::vector<json> records;
        std::vector<std::string> ids;
        std::vector<std::vector<std::string>> gaps;
        std::string first_output;  // text of the first call's last evidence, "" for none
    };
    json fn = ct::rec("response_item", {{"type", "function_call"},
                                        {"name", "shell"},
                                        {"arguments", {{"b", 1}, {"a", "x"}}},
                                        {"response_id", "r1"},
                                        {"turn_id", "t1"}});
    json bare_fn = ct::rec(
        "response_item", {{"type", "custom_tool_call"}, {"name", "apply"}, {"response_id", "r1"}});
    json usage = ct::rec("event_msg", {{"type", "token_count"}, {"info", {{"response_id", "r1"}}}});
    json blank = ct::rec("response_item", {{"type", "message"},
                                           {"role", "assistant"},
                                           {"content", {{{"type", "output_text"}, {"text", "  "}}}},
                                           {"response_id", "r1"}});
    json two_sessions = ct::reply("t1", "r1", "x");
    two_sessions["session_id"] = "other";
    two_sessions["payload"]["session_id"] = "s1";
    json split_turn = ct::reply("t1", "r1", "x");
    split_turn["turn_id"] = "t2";
    const std::vector<Case> cases = {
        {"function call with object arguments",
         {ct::meta("s1"), fn},
         {"r1"},
         {{kUnknown}},
         "shell\n{\"a\":\"x\",\"b\":1}"},
        {"tool call without arguments", {ct::meta("s1"), bare_fn}, {"r1"}, {{kUnknown}}, "apply"},
        {"usage only", {ct::meta("s1"), usage}, {"r1"}, {{kUnknown, kNoOutput}}, ""},
        {"blank assistant text", {ct::meta("s1"), blank}, {}, {}, ""},
        {"session ids disagree", {ct::meta("s1"), two_sessions}, {}, {}, ""},
        {"turn ids disagree",
         {ct::meta("s1"), split_turn},
         {"r1"},
         {{kConflict, kUnknown, kNoOutput}},
         ""},
        {"same response in two turns",
         {ct::meta("s1", "base"), ct::reply("t1", "r1", "x"), ct::reply("t2", "r1", "y"),
          ct::reply("t1", "r1", "z")},
         {"r1"},
         {{kConflict, kUnknown, kNoOutput}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Trace t = parse_history(c.records);
        ASSERT_EQ(t.calls.size(), c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(t.calls[i].id, c.ids[i]);
            EXPECT_EQ(t.calls[i].gaps, c.gaps[i]);
        }
        if (!c.first_output.empty()) {
            ASSERT_FALSE(t.calls[0].evidence.empty());
            EXPECT_EQ(t.evidence[t.calls[0].evidence.back()].text, c.first_output);
        }
    }
    // The conflicted call's output stays in the trace as session evidence.
    const Trace t = parse_history(cases.back().records);
    EXPECT_TRUE(t.calls[0].evidence.empty());
    EXPECT_FALSE(t.calls[0].turn_id);
    EXPECT_FALSE(t.calls[0].response);
    std::size_t outputs = 0;
    for (const auto& e : t.evidence) outputs += e.kind == "output" && e.scope == "session";
    EXPECT_EQ(outputs, 1u);
}

// 65 turns: the first is evicted; its instruction survives as session evidence, its user
// message does not, and a call of the evicted turn named again carries the eviction gap.
TEST(CodexHistory, SixtyFiveTurns) {
    std::vector<json> records = {ct::meta("s1")};
    for (int i = 0; i < 65; ++i) {
        const std::string turn = "t" + std::to_string(i);
        records.push_back(ct::message("developer", turn, {{"", "dev " + turn}}));
        records.push_back(ct::message("user", turn, {{"", "ask " + turn}}));
    }
    records.push_back(ct::reply("t0", "r0", "late"));
    const Trace t = parse_history(records);
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].gaps, (std::vector<std::string>{kEvicted, kUnknown}));
    // The turn evicted by t0's return keeps its instruction as session evidence; t0's own
    // first instruction was the earliest of 65 untaken lines and fell out of the store.
    std::size_t unlinked = 0;
    bool dev0 = false, dev1 = false, asks = false;
    for (const auto& e : t.evidence) {
        if (e.scope != "session") continue;
        ++unlinked;
        dev0 = dev0 || e.text == "dev t0";
        dev1 = dev1 || e.text == "dev t1";
        asks = asks || e.text.starts_with("ask");
    }
    EXPECT_TRUE(dev1);
    EXPECT_FALSE(dev0);
    EXPECT_FALSE(asks);  // user messages are never kept
    EXPECT_EQ(unlinked, 64u);
    // Before any eviction no call carries the gap.
    const Trace short_one = parse_history(
        {ct::meta("s1"), ct::message("user", "t1", {{"", "hi"}}), ct::reply("t1", "r1", "ok")});
    EXPECT_EQ(short_one.calls[0].gaps, std::vector<std::string>{kUnknown});
}

// A call first named without a turn takes the turn's background at its first record with
// a live turn; a call does not take items that lie after its own line.
TEST(CodexHistory, LateTurnAndLaterItems) {
    const Trace t = parse_history({
        ct::meta("s1"),
        ct::message("developer", "t1", {{"", "dev"}}),
        ct::reply("", "r1", "first"),
        ct::message("user", "t1", {{"", "after"}}),
        ct::reply("t1", "r1", "second"),
    });
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].turn_id, "t1");
    // The user message lies after the call's first line (3), so it stays pending.
    EXPECT_EQ(labels(t, t.calls[0]),
              (std::vector<std::string>{"本轮记录的指令", "响应输出", "响应输出"}));
}

TEST(CodexHistory, PreviewAndRenderedText) {
    using llm_trace::codex::preview;
    const std::string cut = "…（预览已截断）";
    EXPECT_EQ(preview(std::string(8192, 'a')), std::string(8192, 'a'));
    EXPECT_EQ(preview(std::string(8193, 'a')), std::string(8192, 'a') + cut);
    // A three-byte character across the limit is left out whole.
    const std::string wide = std::string(8190, 'a') + "中b";
    EXPECT_EQ(preview(wide), std::string(8190, 'a') + cut);
    EXPECT_EQ(preview(std::vector<std::string_view>{"ab", "cd"}), "ab\ncd");
    EXPECT_EQ(preview(std::vector<std::string_view>{std::string(8192, 'a'), "x"}),
              std::string(8192, 'a') + cut);

    util::json::Parser p;
    const auto rendered = [&](const char* text) {
        return llm_trace::codex::rendered_text(*p.parse(text));
    };
    EXPECT_EQ(rendered(R"(["a",{"text":"b"},{"text":"  "},3," "])"), "a\nb\n ");
    EXPECT_FALSE(rendered(R"([{"text":" "}])"));
    EXPECT_EQ(rendered(R"("")"), "");
    EXPECT_FALSE(rendered("{}"));
}

}  // namespace
