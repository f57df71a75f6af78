// The rollout reader's answers over generated rollouts that mix every record type the
// reader handles, pinned by digest: the digests were taken from the reader as it was
// before lines were built ahead of the reading state, so any change in what it answers
// (a message, a field, an order) shows here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/codex/rollout_transcript.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace agents::codex {
namespace {

namespace tc = test_support::codex;

// A small deterministic generator, the same on every platform.
struct Lcg {
    std::uint64_t state;
    std::uint32_t next(std::uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33) % bound;
    }
};

// One line of a mixed rollout: calls and their outputs with ids drawn from a small pool (so
// outputs, completed items and applied patches meet calls, repeat and miss), turns that
// start and end, every item type, images, MCP names, and damaged lines.
std::string mixed_line(Lcg& rng, std::size_t n) {
    const std::string id = "c" + std::to_string(rng.next(24));
    const std::string turn = "t" + std::to_string(rng.next(4));
    const std::string ts = "2025-03-01T10:" + std::to_string(10 + rng.next(50)) + ":00.000Z";
    const std::string text =
        "line " + std::to_string(n) + (rng.next(5) == 0 ? " patch FAILED" : "");
    const tc::Json image = {{"type", "input_image"},
                            {"image_url", "data:image/png;base64,iVBORw0KGgo="}};
    switch (rng.next(30)) {
        case 0:
            return tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/p", ts);
        case 1:
            return tc::turn_context(rng.next(2) ? "gpt-5" : "gpt-5-codex", turn);
        case 2:
            return tc::event(rng.next(2) ? "task_started" : "turn_started", {{"turn_id", turn}});
        case 3:
            return tc::event(rng.next(2) ? "task_complete" : "turn_aborted", {{"turn_id", turn}});
        case 4:
            return tc::event("user_message", {{"message", "do " + text}});
        case 5:
            return tc::response("message",
                                {{"role", "user"}, {"id", id}, {"content", {image, image}}});
        case 6:
            return tc::event("agent_message", {{"message", "<thinking>hm</thinking>" + text},
                                               {"phase", rng.next(2) ? "commentary" : "final"}});
        case 7:
            return tc::response(
                "reasoning",
                {{"id", id}, {"summary", {{{"type", "summary_text"}, {"text", text}}}}});
        case 8:
            return tc::response("function_call",
                                {{"name", "shell"},
                                 {"call_id", id},
                                 {"arguments", R"({"command":["ls"],"path":"/a"})"}});
        case 9:
            return tc::response(
                "custom_tool_call",
                {{"name", "exec"},
                 {"call_id", id},
                 {"input", "const p = \"*** Begin Patch\\n*** Update File: f" +
                               std::to_string(rng.next(3)) +
                               ".rs\\n@@\\n-a\\n+b\\n*** End Patch\";\ntools.apply_patch(p)"}});
        case 10:
            return tc::response(
                "function_call",
                {{"name", "mcp__docs__search"}, {"call_id", id}, {"arguments", {{"q", n}}}});
        case 11:
            return tc::response("function_call", {{"name", "apply_patch"},
                                                  {"call_id", id},
                                                  {"arguments",
                                                   "*** Begin Patch\n*** Add File: "
                                                   "g.rs\n+x\n*** End Patch"}});
        case 12:
            return tc::response("function_call_output", {{"call_id", id}, {"output", text}});
        case 13:
            return tc::response(
                "custom_tool_call_output",
                {{"call_id", id},
                 {"output",
                  {{{"type", "input_text"}, {"text", text}}, image, "plain", {{"k", 1}}}}});
        case 14:
            return tc::response("web_search_call", {{"action", {{"query", text}}}});
        case 15:
            return tc::item_completed({{"type", "commandExecution"},
                                       {"id", rng.next(2) ? id : "k" + std::to_string(n)},
                                       {"command", "ls -la"},
                                       {"aggregatedOutput", text},
                                       {"exitCode", static_cast<int>(rng.next(3))},
                                       {"parent_call_id", "c" + std::to_string(rng.next(24))}});
        case 16:
            return tc::item_completed(
                {{"type", "mcpToolCall"},
                 {"id", id},
                 {"server", "docs"},
                 {"tool", "search"},
                 {"status", rng.next(2) ? "completed" : "failed"},
                 {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
        case 17:
            return tc::item_completed({{"type", "agentMessage"},
                                       {"id", id},
                                       {"text", text},
                                       {"content", {{{"type", "text"}, {"text", text}}}}});
        case 18:
            return tc::item_completed(
                {{"type", "reasoning"}, {"id", id}, {"summary", {text}}, {"content", {text}}});
        case 19:
            return tc::item_completed({{"type", rng.next(2) ? "Plan" : "plan"}, {"text", text}});
        case 20:
            return tc::item_completed({{"type", "userMessage"},
                                       {"id", id},
                                       {"content", {{{"type", "text"}, {"text", text}}}}});
        case 21:
            return tc::event("patch_apply_end",
                             {{"call_id", id},
                              {"success", true},
                              {"changes",
                               {{"f" + std::to_string(rng.next(3)) + ".rs",
                                 {{"type", "update"}, {"unified_diff", "@@\n-a\n+c\n"}}}}}});
        case 22:
            return tc::event("thread_name_updated", {{"thread_name", rng.next(3) ? text : " "}});
        case 23:
            return tc::response("agent_message",
                                {{"id", id}, {"author", "sub"}, {"message", text}});
        case 24:
            return tc::item_completed({{"type", "subAgentActivity"}, {"id", id}, {"text", text}});
        case 25:
            return "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
                   "\"call_id\":\"" +
                   id + "\",\"output\":\"bad \xff\xfe bytes\"}}";
        case 26:
            return rng.next(2) ? "" : "{not json";
        case 27:
            return tc::event("token_count", {{"info", nullptr}});
        case 28:
            return tc::response(
                "function_call_output",
                {{"call_id", id}, {"output", {{"content", text}, {"success", rng.next(2) == 0}}}});
        default:
            return tc::response("function_call", {{"name", "exec"},
                                                  {"call_id", id},
                                                  {"namespace", "mcp__tools"},
                                                  {"arguments", nullptr},
                                                  {"input", {{"cmd", text}}}});
    }
}

std::vector<std::string> mixed_rollout(std::uint64_t seed, std::size_t lines) {
    Lcg rng{seed};
    std::vector<std::string> out;
    out.reserve(lines);
    for (std::size_t n = 0; n < lines; ++n) out.push_back(mixed_line(rng, n));
    return out;
}

// Everything the reader answers, as one digest.
std::string digest(const ParsedRollout& r) {
    std::string text;
    {
        util::json::Writer w(text);
        w.begin_array();
        for (const auto& msg : r.messages) types::write_json(w, msg);
        for (const auto& block : r.pending_images) types::write_json(w, block);
        if (r.pending_user) types::write_json(w, r.pending_user->locator);
        w.end_array();
    }
    text += "|" + r.title + "|" + r.thread_id.value_or("-") + "|" +
            (r.started_ms ? std::to_string(*r.started_ms) : "-") + "|" +
            (r.pending_user ? r.pending_user->uuid.value_or("-") : "none") + "|" +
            (r.rename_noted ? "renamed" : "");
    return util::hex_lower(util::sha256(text));
}

TEST(RolloutEquivalence, GeneratedRolloutsReadAsBefore) {
    struct Case {
        std::uint64_t seed;
        std::size_t lines;
        std::size_t messages;
        std::string_view digest;
    };
    const Case cases[] = {
        {1, 200, 114, "43fc1411f35f4aab06d87d953db5826d37c3ea109d544e1e5bf3b5248983b198"},
        {2, 3000, 1374, "90985e2863dcf852fc4f808a6ab6f48fdeac9c6df2d360b10abd3a38de4be5cc"},
        {3, 20000, 8879, "0edfb0c67e689903f99857e6060b7b19591e186b2cf17cba8622d740c9796179"},
    };
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    for (const Case& c : cases) {
        const auto lines = mixed_rollout(c.seed, c.lines);
        for (bool compressed : {false, true}) {
            const std::string name = "r" + std::to_string(c.seed) + ".jsonl";
            const auto path =
                compressed ? home.write_zst(name, lines) : home.write_rollout(name, lines);
            const auto parsed = parse_rollout(path);
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            // Locators name the file, which lies in a fresh directory on every run.
            auto plain = *parsed;
            const auto fixed = [](types::TranscriptLocator& at) {
                std::uint64_t line = 0;
                std::visit(
                    [&](auto& l) {
                        if constexpr (requires { l.line; }) line = l.line;
                    },
                    at);
                at = types::JsonlLocator{"r.jsonl", line};
            };
            for (auto& msg : plain.messages) {
                if (msg.source_locator) fixed(*msg.source_locator);
            }
            if (plain.pending_user) fixed(plain.pending_user->locator);
            if (c.seed == 3 && !compressed) {
                // The mix reaches every builder: calls of each kind and their pairings,
                // outputs with images, reasoning, replies, items, renames and prompts.
                std::set<std::string> seen;
                for (const auto& msg : plain.messages) {
                    for (const auto& b : msg.blocks) {
                        seen.insert(b.kind + ":" + b.tool_name.value_or("") +
                                    (b.code_mode_parent_id ? ":wrapped" : "") +
                                    (b.is_error ? ":error" : ""));
                    }
                }
                for (std::string_view kind :
                     {"agent_event:", "image:", "text:", "thinking:", "tool_result:",
                      "tool_result::error", "tool_use:apply_patch", "tool_use:apply_patch:error",
                      "tool_use:docs.search", "tool_use:exec_command:wrapped:error",
                      "tool_use:shell", "tool_use:tools.exec", "tool_use:web_search"}) {
                    EXPECT_TRUE(seen.contains(std::string(kind))) << kind;
                }
            }
            EXPECT_EQ(plain.messages.size(), c.messages) << c.seed << (compressed ? " zst" : "");
            EXPECT_EQ(digest(plain), c.digest) << c.seed << (compressed ? " zst" : "");
        }
    }
}

// The rollout read from `lines`, locators fixed to one name but line numbers kept, as one
// digest.
std::string read_digest(tc::CodexHome& home, const std::string& name,
                        const std::vector<std::string>& lines) {
    const auto parsed = parse_rollout(home.write_rollout(name, lines));
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    if (!parsed) return {};
    auto fixed = *parsed;
    std::string numbers;
    const auto fix = [&](types::TranscriptLocator& at) {
        std::visit(
            [&](const auto& l) {
                if constexpr (requires { l.line; }) numbers += "," + std::to_string(l.line);
            },
            at);
        at = types::JsonlLocator{"r.jsonl", 0};
    };
    for (auto& msg : fixed.messages) {
        if (msg.source_locator) fix(*msg.source_locator);
    }
    if (fixed.pending_user) fix(fixed.pending_user->locator);
    return digest(fixed) + "|" + std::to_string(fixed.messages.size()) + numbers;
}

// Members the reader never reads are left out of the JSON value of session_meta,
// turn_context and reasoning lines. Such a member changes nothing, however large; one that
// would have failed the conversion (a bad escape, nesting beyond the limit) still sends the
// line to the lossy parser, which refuses it, as when it was converted.
TEST(RolloutEquivalence, UnreadMembersChangeNothing) {
    const std::string meta =
        R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta"__T__,"payload":{"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2025-03-01T10:00:00.000Z","cwd":"/w/p","model":"gpt-5"__X__}})";
    const std::string context =
        R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"turn_context"__T__,"payload":{"model":"gpt-5-codex","turn_id":"t1"__X__}})";
    const std::string started =
        R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"event_msg","payload":{"type":"task_started","turn_id":"t1"}})";
    const std::string reasoning =
        R"({"timestamp":"2025-03-01T10:00:03.000Z","type":"response_item"__T__,"payload":{"type":"reasoning","id":"rs1","summary":[{"type":"summary_text","text":"**Plan**\n\nlook"}]__X__}})";
    const std::string prompt =
        R"({"timestamp":"2025-03-01T10:00:04.000Z","type":"event_msg","payload":{"type":"user_message","message":"hello"}})";
    const std::string ended =
        R"({"timestamp":"2025-03-01T10:00:05.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1"}})";
    const auto with = [](std::string line, std::string_view top, std::string_view extra) {
        line.replace(line.find("__T__"), 5, top);
        line.replace(line.find("__X__"), 5, extra);
        return line;
    };
    const auto rollout = [&](std::string_view top, std::string_view extra,
                             std::optional<std::string> third = std::nullopt) {
        std::vector<std::string> lines = {with(meta, top, extra),
                                          with(context, top, extra),
                                          started,
                                          with(reasoning, top, extra),
                                          prompt,
                                          ended};
        if (third) lines[3] = *third;
        return lines;
    };
    const std::string big(300000, 'Q');
    const std::string deep = std::string(600, '[') + std::string(600, ']');

    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    const std::string base = read_digest(home, "base.jsonl", rollout("", ""));
    struct Case {
        std::string_view label;
        std::string top;
        std::string extra;
    };
    const Case same[] = {
        {"large unread members", "",
         R"(,"encrypted_content":")" + big +
             R"(","content":[{"type":"reasoning_text","text":"x"}],"base_instructions":{"text":")" +
             big + R"("},"user_instructions":")" + big +
             R"(","sandbox_policy":{"mode":"workspace-write"})"},
        {"unread envelope members", R"(,"extra":{"a":[1,2,{"b":null}]},"id":"x")", ""},
        {"a number beyond 64 bits, which the lossy parser reads", "",
         R"(,"encrypted_content":123456789012345678901234567890)"},
        {"an unpaired surrogate escape, which the lossy parser repairs", "",
         R"(,"encrypted_content":"\ud800")"},
        {"a repeated member, the last one counts", "",
         R"(,"summary":[{"type":"summary_text","text":"first"}],"summary":[{"type":"summary_text","text":"**Plan**\n\nlook"}])"},
    };
    for (const Case& c : same) {
        EXPECT_EQ(read_digest(home, "v.jsonl", rollout(c.top, c.extra)), base) << c.label;
    }

    const std::string without = read_digest(home, "w.jsonl", rollout("", "", std::string()));
    EXPECT_NE(without, base);
    for (const std::string& bad :
         {std::string(R"(,"encrypted_content":"a\x")"), R"(,"encrypted_content":)" + deep}) {
        EXPECT_EQ(read_digest(home, "bad.jsonl", rollout("", "", with(reasoning, "", bad))),
                  without)
            << bad.substr(0, 40);
    }
}

}  // namespace
}  // namespace agents::codex
