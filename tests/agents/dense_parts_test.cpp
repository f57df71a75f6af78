// Lines made of many tiny values: what a line becomes is bounded by how many parts a reader
// keeps, whatever the line's length, and a message that lost parts ends with the cut marker.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/reader.hpp"
#include "agents/claude/record.hpp"
#include "agents/codex/apply_patch.hpp"
#include "agents/codex/format.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/json_fields.hpp"
#include "support/codex_home.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "util/json_value.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using agents::json::kCutMarker;
using agents::json::kMaxParts;
using agents::json::kMaxValues;

// A JSON array of `n` copies of `part`.
std::string repeated(std::string_view part, std::size_t n) {
    std::string out = "[";
    out.reserve(n * (part.size() + 1) + 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += part;
    }
    return out + "]";
}

constexpr std::string_view kText = R"({"type":"text","text":"x"})";

std::optional<types::Msg> claude_msg(const std::string& line) {
    agents::claude::RecordParser parser;
    agents::claude::Record* r = parser.parse(line);
    if (r == nullptr) return std::nullopt;
    return agents::claude::record_to_msg(*r);
}

bool ends_cut(const types::Msg& m) {
    return !m.blocks.empty() && m.blocks.back().kind == "text" &&
           m.blocks.back().text == kCutMarker;
}

TEST(DenseParts, ClaudeRecordsKeepTheirFirstParts) {
    const std::size_t n = kMaxParts;
    const std::string patch_lines = repeated(R"("+a")", agents::claude::kMaxPatchValues - 1);
    const auto tool_results = [&](std::size_t results, const std::string& lines) {
        return R"({"type":"user","uuid":"u","message":{"content":)" +
               repeated(R"({"type":"tool_result","tool_use_id":"t","content":"ok"})", results) +
               R"(},"toolUseResult":{"structuredPatch":[{"oldStart":1,"newStart":1,"lines":)" +
               lines + "}]}}";
    };
    struct Case {
        const char* name;
        std::string line;
        std::size_t blocks;  // the marker included
        bool cut;
    };
    const Case cases[] = {
        {"a prompt of as many parts as are kept",
         R"({"type":"user","uuid":"u","message":{"content":)" + repeated(kText, n) + "}}", n,
         false},
        {"a prompt of one part more",
         R"({"type":"user","uuid":"u","message":{"content":)" + repeated(kText, n + 1) + "}}",
         n + 1, true},
        {"an answer whose kept parts give no block",
         R"({"type":"assistant","uuid":"a","message":{"model":"<synthetic>","content":)" +
             repeated(R"({"type":"text","text":" "})", n + 1) + "}}",
         1, true},
        {"a queued prompt of one part more",
         R"({"type":"attachment","uuid":"q","attachment":{"type":"queued_command","prompt":)" +
             repeated(kText, n + 1) + "}}",
         n + 1, true},
        // The patch fills the bound once: the second result cannot show it as well.
        {"two results of one patch", tool_results(2, patch_lines), 3, true},
        // Only a result shows the patch, so only a result can lose part of it.
        {"a cut patch beside no result",
         R"({"type":"assistant","uuid":"a","message":{"content":"ok"},"toolUseResult":{"structuredPatch":[{"lines":)" +
             repeated(R"("+a")", agents::claude::kMaxPatchValues) + "}]}}",
         1, false},
        {"a patch of one line more than is kept",
         tool_results(1, repeated(R"("+a")", agents::claude::kMaxPatchValues)), 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto msg = claude_msg(c.line);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->blocks.size(), c.blocks);
        EXPECT_EQ(ends_cut(*msg), c.cut);
        for (const types::Block& b : msg->blocks) {
            if (b.diff) {
                std::size_t values = 0;
                for (const auto& hunk : *b.diff) values += 1 + hunk.lines.size();
                EXPECT_LE(values, agents::claude::kMaxPatchValues);
            }
        }
    }
    // The first of the two results shows the whole patch.
    const auto shared = claude_msg(tool_results(2, patch_lines));
    ASSERT_TRUE(shared && shared->blocks[0].diff);
    EXPECT_EQ((*shared->blocks[0].diff)[0].lines.size(), agents::claude::kMaxPatchValues - 1);
    EXPECT_FALSE(shared->blocks[1].diff);
}

TEST(DenseParts, ClaudeToolInputsOfManyValuesEndAsACutText) {
    const auto input_of = [](std::size_t values) {
        const auto msg = claude_msg(
            R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Run","input":{"v":)" +
            repeated("0", values) + "}}]}}");
        EXPECT_TRUE(msg && msg->blocks.size() == 1 && msg->blocks[0].tool_input);
        return msg && !msg->blocks.empty() ? msg->blocks[0].tool_input.value_or("") : "";
    };
    const std::string small = input_of(1000);
    EXPECT_FALSE(small.ends_with(kCutMarker));
    EXPECT_TRUE(small.starts_with("{\n  \"v\": [\n    0,"));
    const std::string huge = input_of(std::size_t{1} << 20);
    EXPECT_TRUE(huge.ends_with("\n\n" + std::string(kCutMarker)));
    // The values kept: far fewer than the line held.
    EXPECT_LT(std::count(huge.begin(), huge.end(), '0'), std::ptrdiff_t{1} << 19);
}

// A session with one prompt of 300,000 tiny parts reads as the same transcript every time:
// the kept parts and the marker, with identities and turns as for any prompt.
TEST(DenseParts, ClaudeSessionWithALineOfTinyParts) {
    claude_test::ClaudeHome home;
    const fs::path f = home.session("-srv-dense", "dense.jsonl");
    test_support::write_file(
        f, R"({"type":"user","uuid":"p","message":{"role":"user","content":)" +
               repeated(kText, 300'000) +
               "}}\n"
               R"({"type":"assistant","uuid":"a","parentUuid":"p","message":{"content":"ok"}})"
               "\n");
    const auto first = agents::claude::read_session(f.string());
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].blocks.size(), kMaxParts + 1);
    EXPECT_TRUE(ends_cut((*first)[0]));
    EXPECT_EQ((*first)[1].turn_id, "p");
    const auto second = agents::claude::read_session(f.string());
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
}

// A rollout whose user message holds 300,000 images and whose reasoning summary and tool output
// hold 300,000 text parts, in the order the agent writes them, read straight from the parser and
// through the JSON values alike.
TEST(DenseParts, CodexPromptImagesAndToolOutputsKeepTheirFirstParts) {
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    const std::size_t n = 300'000;
    const std::string envelope =
        R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"response_item","payload":)";
    const std::vector<std::string> lines = {
        tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-000000000001", "/home/dev/proj"),
        tc::turn_context("gpt-5", "turn-1"),
        envelope + R"({"type":"message","role":"user","content":)" +
            repeated(R"({"type":"input_image","image_url":"https://example.test/a.png"})", n) +
            "}}",
        tc::user_message("what do these show?"),
        envelope + R"({"type":"reasoning","summary":)" +
            repeated(R"({"type":"summary_text","text":"x"})", n) + "}}",
        tc::response(
            "function_call",
            {{"name", "exec_command"}, {"arguments", R"({"cmd":"ls"})"}, {"call_id", "call_1"}}),
        envelope + R"({"type":"function_call_output","call_id":"call_1","output":)" +
            repeated(R"({"type":"input_text","text":"x"})", n) + "}}",
        tc::agent_reply("Nothing."),
        tc::response_message("assistant",
                             tc::Json::array({tc::text_item("Nothing.", "output_text")})),
    };
    const fs::path path = home.write_rollout("rollout-dense.jsonl", lines);
    std::vector<std::vector<types::Msg>> reads;
    for (bool directly : {true, false}) {
        agents::codex::detail::read_records_directly(directly);
        auto parsed = agents::codex::parse_rollout(path);
        agents::codex::detail::read_records_directly(true);
        ASSERT_TRUE(parsed) << parsed.error();
        reads.push_back(std::move(parsed->messages));
    }
    EXPECT_EQ(reads[0], reads[1]);
    const std::vector<types::Msg>& msgs = reads[0];
    const auto prompt = std::find_if(msgs.begin(), msgs.end(),
                                     [](const types::Msg& m) { return m.role == "user"; });
    ASSERT_NE(prompt, msgs.end());
    const auto images = std::count_if(prompt->blocks.begin(), prompt->blocks.end(),
                                      [](const types::Block& b) { return b.kind == "image"; });
    EXPECT_EQ(static_cast<std::size_t>(images), kMaxParts);
    const auto marker = std::find_if(prompt->blocks.begin(), prompt->blocks.end(),
                                     [](const types::Block& b) { return b.text == kCutMarker; });
    EXPECT_NE(marker, prompt->blocks.end());
    EXPECT_EQ(prompt->blocks.back().text, "what do these show?");

    const auto thought = std::find_if(msgs.begin(), msgs.end(), [](const types::Msg& m) {
        return !m.blocks.empty() && m.blocks[0].kind == "thinking";
    });
    ASSERT_NE(thought, msgs.end());
    const std::string thinking = thought->blocks[0].text.value_or("");
    EXPECT_EQ(static_cast<std::size_t>(std::count(thinking.begin(), thinking.end(), 'x')),
              kMaxParts);
    EXPECT_TRUE(thinking.ends_with("x\n\n" + std::string(kCutMarker)));

    const auto call = std::find_if(msgs.begin(), msgs.end(), [](const types::Msg& m) {
        return std::any_of(m.blocks.begin(), m.blocks.end(),
                           [](const types::Block& b) { return b.kind == "tool_result"; });
    });
    ASSERT_NE(call, msgs.end());
    const auto results =
        std::count_if(call->blocks.begin(), call->blocks.end(),
                      [](const types::Block& b) { return b.kind == "tool_result"; });
    EXPECT_EQ(static_cast<std::size_t>(results), kMaxParts + 1);
    EXPECT_EQ(call->blocks.back().kind, "tool_result");
    EXPECT_EQ(call->blocks.back().text, kCutMarker);
    EXPECT_EQ(call->blocks.back().tool_id, "call_1");
}

// Lines that cannot be read straight from the parser are read as JSON values: a line with a
// byte that is no UTF-8 (repaired), and a session's first record. Their lists keep the same
// first parts, so a damaged line of millions of tiny parts costs no more than a clean one.
TEST(DenseParts, CodexLinesReadAsJsonValuesKeepTheirFirstParts) {
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    const std::size_t n = 5 * kMaxParts;
    const std::string envelope =
        R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"response_item","payload":)";
    const std::string damaged = "\xff";
    const std::vector<std::string> lines = {
        tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-000000000002", "/home/dev/proj"),
        tc::turn_context("gpt-5", "turn-1"),
        envelope + R"({"type":"message","role":"user","content":)" +
            repeated(R"({"type":"input_image","image_url":"https://example.test/a.png"})", n) +
            R"(,"note":")" + damaged + R"("}})",
        tc::user_message("what do these show?"),
        envelope + R"({"type":"reasoning","summary":)" +
            repeated(R"({"type":"summary_text","text":"x"})", n) + R"(,"note":")" + damaged +
            R"("}})",
        tc::response(
            "function_call",
            {{"name", "exec_command"}, {"arguments", R"({"cmd":"ls"})"}, {"call_id", "call_1"}}),
        envelope + R"({"type":"function_call_output","call_id":"call_1","output":)" +
            repeated(R"({"type":"input_text","text":"x"})", n) + R"(,"note":")" + damaged +
            R"("}})",
        tc::agent_reply("Nothing."),
        tc::response_message("assistant",
                             tc::Json::array({tc::text_item("Nothing.", "output_text")})),
    };
    const fs::path path = home.write_rollout("rollout-damaged.jsonl", lines);
    const auto first = agents::codex::parse_rollout(path);
    ASSERT_TRUE(first) << first.error();
    const std::vector<types::Msg>& msgs = first->messages;
    const auto count = [](const types::Msg& m, std::string_view kind) {
        return static_cast<std::size_t>(
            std::count_if(m.blocks.begin(), m.blocks.end(),
                          [&](const types::Block& b) { return b.kind == kind; }));
    };
    const auto with = [&](std::string_view kind) {
        return std::find_if(msgs.begin(), msgs.end(),
                            [&](const types::Msg& m) { return count(m, kind) > 0; });
    };

    const auto prompt = with("image");
    ASSERT_NE(prompt, msgs.end());
    EXPECT_EQ(count(*prompt, "image"), kMaxParts);
    EXPECT_TRUE(std::any_of(prompt->blocks.begin(), prompt->blocks.end(),
                            [](const types::Block& b) { return b.text == kCutMarker; }));

    const auto thought = with("thinking");
    ASSERT_NE(thought, msgs.end());
    const std::string& thinking = thought->blocks.front().text.value_or("");
    EXPECT_EQ(static_cast<std::size_t>(std::count(thinking.begin(), thinking.end(), 'x')),
              kMaxParts);
    EXPECT_TRUE(thinking.ends_with("x\n\n" + std::string(kCutMarker)));

    const auto call = with("tool_result");
    ASSERT_NE(call, msgs.end());
    EXPECT_EQ(count(*call, "tool_result"), kMaxParts + 1);
    EXPECT_EQ(call->blocks.back().text, kCutMarker);

    // The same cut every time, so identities and digests stay as they were.
    const auto second = agents::codex::parse_rollout(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->messages, second->messages);
}

// A JSON object of `n` members "<letter>NNNNNNN":`value`, in the order of their numbers.
std::string wide(char letter, std::string_view value, std::size_t n) {
    std::string out = "{";
    char key[32];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(key, sizeof key, "%s\"%c%07zu\":", i ? "," : "", letter, i);
        out += key;
        out += value;
    }
    return out + "}";
}

std::string wide_key(char letter, std::size_t i) {
    char key[16];
    std::snprintf(key, sizeof key, "%c%07zu", letter, i);
    return key;
}

// The texts a rollout's tool calls show: each tool block's name, input and result.
std::string tool_texts(const std::vector<types::Msg>& msgs) {
    std::string out;
    for (const types::Msg& m : msgs) {
        for (const types::Block& b : m.blocks) {
            if (b.kind == "tool_use")
                out += "use " + b.tool_name.value_or("") + "\n" + b.tool_input.value_or("") + "\n";
            if (b.kind == "tool_result") out += "result\n" + b.text.value_or("") + "\n";
        }
    }
    return out;
}

// The tool texts of a rollout read with its records straight from the parser, then through
// JSON values of whole lines: the two routes must show the same.
std::vector<std::string> tool_texts_both_routes(const fs::path& path) {
    std::vector<std::string> texts;
    for (const bool directly : {true, false}) {
        agents::codex::detail::read_records_directly(directly);
        auto parsed = agents::codex::parse_rollout(path);
        agents::codex::detail::read_records_directly(true);
        EXPECT_TRUE(parsed) << parsed.error();
        texts.push_back(parsed ? tool_texts(parsed->messages) : parsed.error());
    }
    return texts;
}

// A rollout of one turn: its head, then `before`, then the case's lines (each "@END@" closing
// the line, with a stray byte in it when `damaged`), then the agent's reply in real order.
fs::path write_case_rollout(tc::CodexHome& home, const std::string& kind,
                            const std::string& id_prefix, int file, std::vector<std::string> before,
                            const std::vector<std::string>& case_lines, bool damaged) {
    std::vector<std::string> lines = {
        tc::session_meta(id_prefix + std::to_string(file % 10), "/home/dev/proj"),
        tc::turn_context("gpt-5", "turn-1")};
    for (std::string& line : before) lines.push_back(std::move(line));
    for (std::string line : case_lines) {
        if (const auto at = line.find("@END@"); at != std::string::npos)
            line.replace(at, 5, damaged ? ",\"note\":\"\xff\"}}" : "}}");
        lines.push_back(std::move(line));
    }
    lines.push_back(tc::agent_reply("Done."));
    lines.push_back(tc::response_message("assistant",
                                         tc::Json::array({tc::text_item("Done.", "output_text")})));
    return home.write_rollout("rollout-" + kind + "-" + std::to_string(file) + ".jsonl", lines);
}

// Rollouts whose applied patch names more files, and whose calls' arguments, custom input and
// output hold more members, than a reader keeps, in the order the agent writes them. Read
// straight from the parser, through the JSON values, and with a byte that is no UTF-8 in each
// wide line (the lossy parse), each shows the first members, the marker, and nothing past them.
TEST(DenseParts, CodexObjectsOfManyMembersKeepTheirFirstMembers) {
    const std::size_t n = 3 * kMaxParts;
    const std::string envelope_event =
        R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"event_msg","payload":)";
    const std::string envelope =
        R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"response_item","payload":)";
    struct Case {
        const char* name;
        char letter;                     // of the wide object's keys
        std::vector<std::string> lines;  // the wide line holds "@END@" where it ends
    };
    const std::string members = wide('k', "0", n);
    const std::vector<Case> cases = {
        {"an applied patch's changes",
         'p',
         {tc::user_message("add the files"),
          tc::response("custom_tool_call", {{"status", "completed"},
                                            {"call_id", "call_p"},
                                            {"name", "apply_patch"},
                                            {"input",
                                             "*** Begin Patch\n*** Add File: p0000000\n+x\n*** "
                                             "End Patch\n"}}),
          envelope_event +
              R"({"type":"patch_apply_end","call_id":"call_p","stdout":"","stderr":"","success":true,"changes":)" +
              wide('p', R"({"type":"add","content":"x"})", n) + "@END@",
          tc::response("custom_tool_call_output", {{"call_id", "call_p"}, {"output", "ok"}})}},
        {"a call's arguments",
         'k',
         {tc::user_message("run it"),
          envelope +
              R"({"type":"function_call","name":"exec_command","call_id":"call_a","arguments":)" +
              members + "@END@",
          tc::response("function_call_output", {{"call_id", "call_a"}, {"output", "ok"}})}},
        {"a call's arguments as a text",
         'k',
         {tc::user_message("run it"),
          tc::response("function_call",
                       {{"name", "exec_command"}, {"call_id", "call_t"}, {"arguments", members}}),
          tc::response("function_call_output", {{"call_id", "call_t"}, {"output", "ok"}})}},
        {"a custom tool's input",
         'k',
         {tc::user_message("run it"),
          envelope +
              R"({"type":"custom_tool_call","status":"completed","name":"run","call_id":"call_c","input":)" +
              members + "@END@",
          tc::response("custom_tool_call_output", {{"call_id", "call_c"}, {"output", "ok"}})}},
        {"a call's output",
         'k',
         {tc::user_message("run it"),
          tc::response(
              "function_call",
              {{"name", "exec_command"}, {"arguments", R"({"cmd":"ls"})"}, {"call_id", "call_o"}}),
          envelope + R"({"type":"function_call_output","call_id":"call_o","output":)" + members +
              "@END@"}},
    };
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        for (const bool damaged : {false, true}) {
            const fs::path path = write_case_rollout(
                home, "wide", "0199a1b2-c3d4-7e5f-8a9b-00000000000", file++, {}, c.lines, damaged);
            for (std::string& text : tool_texts_both_routes(path)) texts.push_back(std::move(text));
        }
        for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], texts[0]) << i;
        const std::string& shown = texts[0];
        EXPECT_NE(shown.find(wide_key(c.letter, 0)), std::string::npos);
        EXPECT_NE(shown.find(wide_key(c.letter, kMaxParts - 1)), std::string::npos);
        EXPECT_EQ(shown.find(wide_key(c.letter, kMaxParts)), std::string::npos);
        EXPECT_NE(shown.find(kCutMarker), std::string::npos);
    }
}

// The applied patch shows the sections of the files it kept, in order, and ends with the
// marker after the patch.
TEST(DenseParts, CodexPatchOfManyFilesEndsWithTheMarker) {
    namespace cx = agents::codex;
    tc::Json changes = tc::Json::object();
    for (std::size_t i = 0; i < kMaxParts; ++i)
        changes[wide_key('p', i)] = {{"type", "add"}, {"content", "x"}};
    const auto whole = cx::augment_apply_patch_input("", changes);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->ends_with(kCutMarker));
    changes[std::string(kCutMarker)] = std::string(kCutMarker);
    const auto cut = cx::augment_apply_patch_input("", changes);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->starts_with(*whole));
    EXPECT_EQ(cut->substr(whole->size()), "\n\n" + std::string(kCutMarker));
}

// The JSON value of a text as the lines read straight from the parser convert it.
std::optional<tc::Json> converted(const std::string& text) {
    simdjson::ondemand::parser parser;
    const simdjson::padded_string padded(text);
    simdjson::ondemand::document doc;
    simdjson::ondemand::value value;
    tc::Json out;
    if (parser.iterate(padded).get(doc) || doc.get_value().get(value) ||
        util::json::ondemand_to_nlohmann(value, out, 1, 512, agents::codex::part_bound())) {
        return std::nullopt;
    }
    return out;
}

// The two ways a Codex line becomes a JSON value (the conversion from the parser and the lossy
// parse of a damaged line) keep the same first elements and members, a member named again past
// the bound included, mark the same cuts, and refuse the same broken values; under the bound
// both give what nlohmann's own parser gives.
TEST(DenseParts, CodexJsonRoutesKeepTheSameMembers) {
    const std::size_t n = kMaxParts + 3;
    const std::string marker = std::string(kCutMarker);
    struct Case {
        const char* name;
        std::string text;
        bool cut;
    };
    const std::string many = wide('k', R"({"x":[1,{"y":2}]})", n);
    const Case cases[] = {
        {"an object of nested values", many, true},
        {"an object inside an object", R"({"o":)" + many + R"(,"z":1})", true},
        {"a list of objects", repeated(R"({"t":"x","n":[1]})", n), true},
        {"a member named again past the bound",
         R"({"a":1,)" + wide('k', "0", n).substr(1, 13 * n - 1) + R"(,"a":2})", true},
        {"as many members as are kept", wide('k', "-0", kMaxParts), false},
        {"repeated members under the bound", R"({"b":1,"c":[1,2.5,-0],"b":{"c":null}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& text = c.text;
        const auto lossy = agents::codex::parse_json_lossy(text);
        const auto direct = converted(text);
        ASSERT_TRUE(lossy && direct);
        EXPECT_EQ(*lossy, *direct);
        EXPECT_EQ(lossy->dump().find(marker) != std::string::npos, c.cut);
        if (!c.cut) {
            EXPECT_EQ(*lossy, tc::Json::parse(text));
        }
        if (lossy->is_object() && lossy->contains("a")) {
            EXPECT_EQ((*lossy)["a"], 1);
        }
        // A broken value past the bound is still found.
        std::string broken = text;
        broken.insert(broken.size() - 1, R"(,"late":tru)");
        if (text.front() == '[') broken = text.substr(0, text.size() - 1) + ",tru]";
        EXPECT_FALSE(agents::codex::parse_json_lossy(broken));
        EXPECT_FALSE(converted(broken));
    }
}

// A value nested as `shape` says from the outside in ('o' an object, 'a' an array), each level
// `width` wide, with a number at the bottom: "oa" is an object of `width` arrays of `width`
// numbers. The keys are "k" and seven digits; `stray` goes into the first text, a member
// "s" of the outermost object, or the first element of the outermost array.
std::string nested(std::string_view shape, std::size_t width, std::string_view stray = "") {
    if (shape.empty()) return "7";
    const std::string inner = nested(shape.substr(1), width);
    std::string out(1, shape[0] == 'o' ? '{' : '[');
    out.reserve(width * (inner.size() + 12) + 16);
    if (shape[0] == 'o') out += "\"s\":\"" + std::string(stray) + "\",";
    if (shape[0] == 'a') out += "\"" + std::string(stray) + "\",";
    char key[32];
    for (std::size_t i = 0; i < width; ++i) {
        if (i) out += ',';
        if (shape[0] == 'o') {
            std::snprintf(key, sizeof key, "\"k%07zu\":", i);
            out += key;
        }
        out += inner;
    }
    out += shape[0] == 'o' ? '}' : ']';
    return out;
}

// The values (elements and members, at every level) of a JSON value, and how many of its
// lists and objects hold the marker.
struct Tally {
    std::size_t values = 0;
    std::size_t marked = 0;
};
void tally(const tc::Json& v, Tally& t) {
    if (!v.is_structured()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.is_object() ? it.key() == kCutMarker
                          : it + 1 == v.end() && *it == agents::codex::cut_part()) {
            ++t.marked;
            continue;
        }
        ++t.values;
        tally(*it, t);
    }
}

// Nested lists and objects of many more values than a conversion keeps, on each way a Codex
// value becomes JSON: converted from the parser (a clean line), repaired by the lossy parse (a
// line with a byte that is no UTF-8), and through the JSON-value road's member conversion. Each
// keeps its first values whole in order, stops near kMaxValues values, and marks every
// container it cut; the two text roads agree on what they keep.
TEST(DenseParts, CodexNestedValuesStopAtTheBoundOfAllValues) {
    struct Case {
        const char* shape;
        std::size_t width;
    };
    const Case cases[] = {
        {"oo", 1024}, {"aa", 1024}, {"oa", 1024}, {"ao", 1024},
        {"ooo", 96},  {"aaa", 96},  {"aoa", 96},  {"oao", 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        const std::string clean = nested(c.shape, c.width);
        const std::string damaged = nested(c.shape, c.width, "\xff");
        const auto direct = converted(clean);
        const auto lossy = agents::codex::parse_json_lossy(damaged);
        ASSERT_TRUE(direct && lossy);
        for (const tc::Json* v : {&*direct, &*lossy}) {
            Tally t;
            tally(*v, t);
            EXPECT_EQ(t.values, kMaxValues);
            EXPECT_GE(t.marked, 1u);
            // The first inner value is whole, as the line had it.
            const tc::Json& first = v->is_object() ? (*v)["k0000000"] : (*v)[1];
            EXPECT_EQ(first, tc::Json::parse(nested(std::string_view(c.shape).substr(1), c.width)));
            // The outermost list or object is cut too, past its first kept elements.
            EXPECT_LT(v->size(), c.width + 2);
            EXPECT_TRUE(v->is_object() ? v->contains(kCutMarker)
                                       : v->back() == agents::codex::cut_part());
        }
        // The damaged line's stray byte is read as U+FFFD; past it both keep the same values.
        tc::Json repaired = *lossy;
        if (repaired.is_object()) {
            repaired["s"] = "";
        } else {
            repaired[0] = "";
        }
        EXPECT_EQ(repaired, *direct);
    }
}

// A rollout whose call's arguments (as an object and as a text) and output are nested values of
// a million numbers, and whose arguments text nests 300 lists deep around 100,000 numbers, in the
// order the agent writes them. Read straight from the parser and through the JSON values, clean
// and with a byte that is no UTF-8 in each such line, every call shows its first values and the
// marker, and what it shows stays within a few times the line: the deep arguments, which
// indented would take tens of megabytes, are shown compact.
TEST(DenseParts, CodexCallsOfNestedValuesShowABoundedText) {
    const std::string envelope =
        R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"response_item","payload":)";
    const std::string shape = nested("oa", 1024);
    std::string deep = std::string(300, '[') + repeated("0", 100'000).substr(1);
    deep += std::string(299, ']');
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // a nested line holds "@END@" where it ends
        std::size_t shown;               // at most this many bytes shown
    };
    const std::vector<Case> cases = {
        {"arguments",
         {envelope +
              R"({"type":"function_call","name":"exec_command","call_id":"call_a","arguments":)" +
              shape + "@END@",
          tc::response("function_call_output", {{"call_id", "call_a"}, {"output", "ok"}})},
         8u << 20},
        {"arguments as a text",
         {tc::response("function_call",
                       {{"name", "exec_command"}, {"call_id", "call_t"}, {"arguments", shape}}),
          tc::response("function_call_output", {{"call_id", "call_t"}, {"output", "ok"}})},
         8u << 20},
        {"output",
         {tc::response(
              "function_call",
              {{"name", "exec_command"}, {"arguments", R"({"cmd":"ls"})"}, {"call_id", "call_o"}}),
          envelope + R"({"type":"function_call_output","call_id":"call_o","output":)" + shape +
              "@END@"},
         8u << 20},
        {"deep arguments as a text",
         {tc::response("function_call",
                       {{"name", "exec_command"}, {"call_id", "call_d"}, {"arguments", deep}}),
          tc::response("function_call_output", {{"call_id", "call_d"}, {"output", "ok"}})},
         4u << 20},
    };
    test_support::TempDir dir;
    tc::CodexHome home(dir.path() / "codex");
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool damaged : {false, true}) {
            const fs::path path =
                write_case_rollout(home, "nested", "0199a1b2-c3d4-7e5f-8a9b-00000000001", file++,
                                   {tc::user_message("run it")}, c.lines, damaged);
            const std::vector<std::string> texts = tool_texts_both_routes(path);
            EXPECT_EQ(texts[0], texts[1]);
            const std::string& shown = texts[0];
            EXPECT_LT(shown.size(), c.shown);
            if (c.name == std::string_view("deep arguments as a text")) {
                EXPECT_NE(shown.find("[[[[0,0,0"), std::string::npos);
            } else {
                EXPECT_NE(shown.find("k0000000"), std::string::npos);
                EXPECT_EQ(shown.find("k0001000"), std::string::npos);
                EXPECT_NE(shown.find(kCutMarker), std::string::npos);
            }
        }
    }
}

}  // namespace
