#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm_trace/codex.hpp"
#include "llm_trace/codex_turns.hpp"
#include "support/codex_trace.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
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
constexpr const char* kNoResponseId =
    "历史未记录本次请求的响应 ID：请求按其令牌计数识别，响应为上一次请求之后模型返回的内容。";
constexpr const char* kNoOutputSince = "上一次请求之后历史未记录模型返回的内容。";

Trace parse_file(const std::filesystem::path& file) {
    util::UniqueFd fd = util::open_fd(file.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    auto trace = llm_trace::codex::parse_mode(lines, false);
    EXPECT_TRUE(trace) << trace.error();
    return trace ? std::move(*trace) : Trace{};
}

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

// Real-shaped rollouts whose records carry no response id (CLI 0.104, and 0.148 with its
// usage records): one call per model request, anchored on the token count whose running total
// grew, its response what the model returned since the request before, its turn's background
// as seen before the request began.
TEST(CodexHistory, RequestsToldByTokenCounts) {
    const auto dir = test_paths::fixtures() / "llm_trace" / "codex_counted";
    struct Expected {
        std::string id;
        std::uint64_t line;
        std::string turn;
        std::optional<std::string> text;
        std::vector<std::string> tools;
        std::vector<std::string> gaps;
    };
    const std::string t1 = "019c6a31-8c02-7a13-b6e4-0d2f9a7c3e15";
    const std::string t2 = "019c6a33-1e47-7c88-a2b9-64e0d1f7b3c2";
    const std::string u1 = "01a8f2c4-4a10-7f25-9c3e-7b1d5e2a8f64";
    const struct {
        const char* file;
        std::vector<Expected> calls;
    } cases[] = {
        {"rollout-2026-02-14T10-00-00-019c6a31-7b20-7e51-9d3a-5f1c2e8b4a90.jsonl",
         {{"line-14",
           14,
           t1,
           "I'll look at how the total is summed.",
           {"exec_command"},
           {kNoResponseId, kUnknown}},
          // The rate-limit update at line 15 repeats the total: no request of its own.
          {"line-21",
           21,
           t1,
           "Prices are floats; I'll switch to cents.",
           {"apply_patch"},
           {kNoResponseId, kUnknown}},
          {"line-24",
           24,
           t1,
           "Fixed: the total is summed in cents.",
           {},
           {kNoResponseId, kUnknown}},
          {"line-33", 33, t2, "You're welcome.", {}, {kNoResponseId, kUnknown}}}},
        {"rollout-2026-08-20T16-00-00-01a8f2c4-3d51-7b60-8e17-2c9a4f6b1d03.jsonl",
         {{"line-8", 8, u1, std::nullopt, {"exec_command"}, {kNoResponseId, kUnknown}},
          // Usage record and token count of one request: one call, by its response id.
          {"resp_0a1b2c3d4e5f", 11, u1, std::nullopt, {"apply_patch"}, {kUnknown}},
          {"resp_6f7e8d9c0b1a", 15, u1, "Added GET /health returning ok.", {}, {kUnknown}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Trace t = parse_file(dir / c.file);
        ASSERT_EQ(t.calls.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = t.calls[i];
            const Expected& want = c.calls[i];
            SCOPED_TRACE(want.id);
            EXPECT_EQ(call.id, want.id);
            EXPECT_EQ(call.line, want.line);
            EXPECT_EQ(call.turn_id, want.turn);
            EXPECT_EQ(call.gaps, want.gaps);
            ASSERT_TRUE(call.response);
            EXPECT_EQ(call.response->text, want.text);
            std::vector<std::string> tools;
            for (const auto& tool : call.response->tools) tools.push_back(tool.name);
            EXPECT_EQ(tools, want.tools);
            // Every call sees the session's base instructions and its turn's run settings.
            const auto l = labels(t, call);
            ASSERT_FALSE(l.empty());
            EXPECT_EQ(l.front(), "会话基础指令");
            EXPECT_NE(std::find(l.begin(), l.end(), "本轮运行设置"), l.end());
        }
    }
    // The prompt is the first request's input; the tool output its own call produced lies
    // after the request began and goes to the next request instead.
    const Trace t = parse_file(dir / cases[0].file);
    const auto first = labels(t, t.calls[0]);
    EXPECT_NE(std::find(first.begin(), first.end(), "本轮最近的用户角色消息"), first.end());
    EXPECT_EQ(std::find(first.begin(), first.end(), "本轮最近的工具返回（入模未知）"), first.end());
    const auto second = labels(t, t.calls[1]);
    EXPECT_NE(std::find(second.begin(), second.end(), "本轮最近的工具返回（入模未知）"),
              second.end());
    EXPECT_EQ(t.calls[0].model, "gpt-5.3-codex");
}

// Both forms of one request, in either order, make one call known by its response id; a
// token count with the total of the one before, and one without usage, make none; a request
// that returned nothing says so; counts that start again tell a request.
TEST(CodexHistory, BothFormsCountedOnce) {
    const auto count = [](std::uint64_t total) {
        return ct::rec(
            "event_msg",
            {{"type", "token_count"},
             {"info",
              {{"total_token_usage",
                {{"input_tokens", total - 10}, {"output_tokens", 10}, {"total_tokens", total}}},
               {"last_token_usage", {{"input_tokens", 90}, {"output_tokens", 10}}}}}});
    };
    const auto record = [](const std::string& id, std::uint64_t total) {
        return ct::rec(
            "token_usage_record",
            {{"turn_id", "t1"},
             {"response_id", id},
             {"usage", {{"input_tokens", 90}, {"output_tokens", 10}}},
             {"thread_token_usage",
              {{"input_tokens", total - 10}, {"output_tokens", 10}, {"total_tokens", total}}}});
    };
    const auto said = [](const std::string& text) {
        return ct::rec("response_item", {{"type", "message"},
                                         {"role", "assistant"},
                                         {"content", {{{"type", "output_text"}, {"text", text}}}}});
    };
    const Trace t = parse_history({
        ct::meta("s1"), ct::turn_context("t1", {{"model", "gpt-x"}}),
        ct::rec("event_msg", {{"type", "token_count"}, {"info", nullptr}}), said("one"),
        record("r1", 100),  // the usage record first
        count(100), said("two"),
        count(200),  // the token count first
        record("r2", 200),
        count(200),  // a repeat
        count(300),  // nothing returned since the request before
        said("four"), ct::reply("t1", "r4", "four, named"),  // named outputs keep their call
        count(400), said("five"),
        count(50),  // counts that started again
    });
    ASSERT_EQ(t.calls.size(), 5u);
    EXPECT_EQ(t.calls[0].id, "r1");
    EXPECT_EQ(t.calls[0].response->text, "one");
    EXPECT_EQ(t.calls[1].id, "r2");
    EXPECT_EQ(t.calls[1].line, 8u);
    EXPECT_EQ(t.calls[1].response->text, "two");
    EXPECT_EQ(t.calls[1].gaps, std::vector<std::string>{kUnknown});
    EXPECT_EQ(t.calls[2].id, "line-11");
    EXPECT_FALSE(t.calls[2].response);
    EXPECT_EQ(t.calls[2].gaps, (std::vector<std::string>{kNoResponseId, kUnknown, kNoOutputSince}));
    EXPECT_EQ(t.calls[3].id, "r4");
    EXPECT_EQ(t.calls[3].response->text, "four, named");
    EXPECT_EQ(t.calls[4].id, "line-16");
    EXPECT_EQ(t.calls[4].response->text, "five");
    for (const Call& call : t.calls) EXPECT_EQ(call.turn_id, "t1");

    // Two rate-limit buckets taking turns, each repeating its own total, tell two requests.
    const auto bucket_count = [&](std::uint64_t total, std::string_view bucket) {
        json r = count(total);
        r["payload"]["rate_limits"] = {{"limit_id", bucket}};
        return r;
    };
    std::vector<json> alternating = {ct::meta("s1"), ct::turn_context("t1", {})};
    for (int i = 0; i < 4; ++i) {
        alternating.push_back(bucket_count(100, "codex"));
        alternating.push_back(bucket_count(50, "codex_other"));
    }
    EXPECT_EQ(parse_history(alternating).calls.size(), 2u);
}

}  // namespace
