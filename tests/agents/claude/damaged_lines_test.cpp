// Damaged and hostile lines in Claude Code session files: each reader reads on past them,
// counts only what parsed whole, and reads a damaged character as U+FFFD.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/reader.hpp"
#include "agents/claude/record.hpp"
#include "agents/claude/scan.hpp"
#include "agents/claude/turns.hpp"
#include "agents/claude/usage.hpp"

namespace {

namespace fs = std::filesystem;
using claude_test::ClaudeHome;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view kFffd = "\xef\xbf\xbd";

// Replaces a file of the same name, so loops can reuse one path. Binary mode keeps the bytes as
// given, and the stream closes at the end of its statement, before a reader opens the file.
fs::path write_session(const ClaudeHome& home, const std::string& name, const std::string& text) {
    const fs::path p = home.session("-p", name);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(DamagedUsage, CountsOnlyLinesThatParseWhole) {
    ClaudeHome home;
    const std::string good =
        R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":1}}})";
    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        // A structural error inside a skipped value, before the key looked up next.
        {"bracket mismatch", R"({"message":{"content":[}],"usage":{}}})"},
        {"last brace missing", R"({"message":{"id":"m2","usage":{"input_tokens":5}})"},
        {"garbage behind", R"({"message":{"id":"m3","usage":{"input_tokens":5}}} x)"},
        {"bad count token", R"({"message":{"id":"m4","usage":{"input_tokens":-}}})"},
        {"mismatched usage", R"({"usage":{"input_tokens":5]})"},
    };
    // The damaged line comes first: a reader that stopped at it would answer 0, and one that
    // counted a 5 from it would answer 6. The good line alone gives 1.
    for (const Case& c : cases) {
        const fs::path p = write_session(home, "u.jsonl", c.line + "\n" + good + "\n");
        auto sum = agents::claude::usage_summary(p.string());
        ASSERT_TRUE(sum) << c.what;
        EXPECT_EQ(sum->input_tokens, 1u) << c.what;
        EXPECT_EQ(sum->total, 1u) << c.what;
    }
}

TEST(DamagedUsage, UnpairedSurrogateStillCounts) {
    ClaudeHome home;
    // Unlike the lines above, this one is well-formed in structure; the fault is confined to the
    // text of a string no count depends on, so the usage of 3 is kept.
    const fs::path p = write_session(
        home, "s.jsonl",
        R"({"type":"assistant","message":{"id":"m","content":"cut \ud83d","usage":{"input_tokens":3}}})"
        "\n");
    auto sum = agents::claude::usage_summary(p.string());
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->input_tokens, 3u);
}

// "\ud83d" alone (a string cut inside an emoji), a low half alone, and a raw ill-formed
// byte: each reads as U+FFFD in every reader, and the record is kept.
TEST(DamagedText, UnpairedSurrogatesReadAsReplacementEverywhere) {
    ClaudeHome home;
    struct Case {
        std::string raw;       // as written in the JSON string
        std::string expected;  // the text read back
    };
    const Case cases[] = {
        {R"(hi \ud83d)", "hi " + std::string(kFffd)},
        {R"(\ude00 x)", std::string(kFffd) + " x"},
        {R"(\ud83d\ud83d\ude00)", std::string(kFffd) + "\xf0\x9f\x98\x80"},
        {"a\xff", "a" + std::string(kFffd)},
        {R"(\\ud83d)", R"(\ud83d)"},  // an escaped backslash: no escape at all
    };
    for (const Case& c : cases) {
        const std::string prompt =
            R"({"type":"user","uuid":"u1","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":")" +
            c.raw + R"("}})";
        const std::string reply =
            R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"id":"m","model":"claude-sonnet-4-5","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":2}}})";
        const fs::path p = write_session(home, "t.jsonl", prompt + "\n" + reply + "\n");

        auto msgs = agents::claude::read_session(p.string());
        ASSERT_TRUE(msgs) << c.raw;
        ASSERT_EQ(msgs->size(), 2u) << c.raw;
        ASSERT_FALSE((*msgs)[0].blocks.empty()) << c.raw;
        EXPECT_EQ((*msgs)[0].blocks[0].text.value_or(""), c.expected) << c.raw;

        auto last = agents::claude::last_prompt(p.string());
        ASSERT_TRUE(last) << c.raw;
        EXPECT_EQ(last->value_or(""), c.expected) << c.raw;

        auto turns = agents::claude::read_turns(p.string());
        ASSERT_TRUE(turns) << c.raw;
        ASSERT_EQ(turns->size(), 1u) << c.raw;
        EXPECT_EQ((*turns)[0].prompt, c.expected) << c.raw;

        // The file is rewritten under one name in every round, so the scan cache is emptied to
        // keep a result of the previous round from answering.
        agents::claude::clear_scan_cache();
        const types::SessionMeta meta = agents::claude::scan(p);
        EXPECT_EQ(meta.title, c.expected) << c.raw;
        EXPECT_EQ(meta.message_count, 2u) << c.raw;
    }
}

TEST(DamagedText, SurrogateInAKeyDoesNotDropTheRecord) {
    agents::claude::RecordParser parser;
    const auto* r = parser.parse(R"({"\ud800":1,"type":"user","uuid":"k"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->uuid.value_or(""), "k");
}

std::string tool_use_line(const std::string& input) {
    return R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","name":"T","id":"t1","input":)" +
           input + "}]}}";
}

// Fatal gtest assertions need a function returning void, so failures are recorded with EXPECT and
// the function leaves early with an empty string before a null or empty result is used.
std::string tool_input_of(const std::string& line) {
    agents::claude::RecordParser parser;
    agents::claude::Record* r = parser.parse(line);
    EXPECT_TRUE(r);
    if (!r) return {};
    auto msg = agents::claude::record_to_msg(*r);
    EXPECT_TRUE(msg);
    if (!msg || msg->blocks.empty()) return {};
    return msg->blocks[0].tool_input.value_or("");
}

TEST(ToolInputRendering, DeepNestingShowsTheDeeperValueRaw) {
    // 40,000 nested objects in one line: the first 1,024 levels are rendered, the rest is
    // shown as it was written.
    constexpr std::size_t kLevels = 40'000;
    const std::string deep = repeat(R"({"a":)", kLevels) + "1" + repeat("}", kLevels);
    const std::string text = tool_input_of(tool_use_line(deep));
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.starts_with("{\n  \"a\": {\n    \"a\": {")) << text.substr(0, 40);
    // The rendered part puts a space behind each colon and a newline behind each opening brace, so
    // this compact run can come from the raw remainder alone.
    const std::size_t raw_at = text.find(R"({"a":{"a":)");
    ASSERT_NE(raw_at, std::string::npos);
    EXPECT_TRUE(text.ends_with("}"));
    // The rendered part holds 1,024 levels of indentation at most.
    EXPECT_EQ(text.find(std::string(2 * 1024 + 2, ' ')), std::string::npos);
}

TEST(ToolInputRendering, RenderedSizeIsBounded) {
    // 20,000 nested arrays around many numbers: indenting every level would take hundreds
    // of megabytes; the answer falls back to compact text.
    constexpr std::size_t kLevels = 20'000;
    // Level k would be indented by 2k spaces, so the opening brackets alone would need about
    // 20,000 x 20,001 = 400 million bytes.
    const std::string deep = repeat("[", kLevels) + "1" + repeat("]", kLevels);
    const std::string text = tool_input_of(tool_use_line(deep));
    EXPECT_LT(text.size(), 4u << 20);
    EXPECT_NE(text.find("1"), std::string::npos);

    // Here the depth of 1,000 stays below the 1,024 rendered levels, so a limit on depth alone
    // would not help: 200,000 numbers on lines of their own, each indented by 2,000 spaces, would
    // take about 400 MB. The compact form is about 402,000 bytes.
    std::string wide = repeat("[", 1000);
    for (int i = 0; i < 200'000; ++i) wide += i == 0 ? "1" : ",1";
    wide += repeat("]", 1000);
    const std::string wide_text = tool_input_of(tool_use_line(wide));
    EXPECT_LT(wide_text.size(), 8u << 20);
    EXPECT_EQ(wide_text.front(), '[');
}

TEST(ToolInputRendering, SortedKeysLastDuplicateWinsAndOrdinaryShape) {
    // The keys arrive as b, a, a, c and leave as a, b, c; the second a replaces the first. An
    // empty object stays on one line, and strings are escaped again.
    EXPECT_EQ(tool_input_of(tool_use_line(R"({"b":1,"a":{"x":null},"a":[true,"q\"\n"],"c":{}})")),
              "{\n  \"a\": [\n    true,\n    \"q\\\"\\n\"\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
    EXPECT_EQ(tool_input_of(tool_use_line(R"("just text")")), "\"just text\"");
    // Thirty digits do not fit a 64-bit integer, so the number is shown as the nearest double.
    EXPECT_EQ(tool_input_of(tool_use_line(R"(123456789012345678901234567890)")),
              "1.2345678901234568e29");
}

TEST(ToolInputRendering, TextReadersLeaveToolInputsOut) {
    ClaudeHome home;
    const fs::path p =
        write_session(home, "i.jsonl",
                      R"({"type":"user","uuid":"u","message":{"role":"user","content":"go"}})"
                      "\n" +
                          tool_use_line(R"({"command":"ls"})") + "\n");
    auto full = agents::claude::read_session(p.string());
    // The false argument leaves out the tool input but not its block or message, so both lists
    // keep the same length and positions.
    auto texts = agents::claude::read_session(p.string(), false);
    ASSERT_TRUE(full && texts);
    ASSERT_EQ(full->size(), 2u);
    ASSERT_EQ(texts->size(), 2u);
    EXPECT_TRUE((*full)[1].blocks[0].tool_input);
    EXPECT_FALSE((*texts)[1].blocks[0].tool_input);
    EXPECT_EQ((*texts)[0].blocks[0].text, (*full)[0].blocks[0].text);
}

TEST(MessageCount, CountsByTheRecordsOwnType) {
    ClaudeHome home;
    // Real assistant records hold "type":"message" inside "message", before their own.
    const std::string user =
        R"({"parentUuid":null,"cwd":"/w","type":"user","message":{"role":"user","content":"hello"},"uuid":"u%"})";
    const std::string reply =
        R"({"parentUuid":"u1","cwd":"/w","message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}]},"type":"assistant","uuid":"a%"})";
    std::string text;
    for (char n : {'1', '2'}) {
        std::string u = user, a = reply;
        u.replace(u.find('%'), 1, 1, n);
        a.replace(a.find('%'), 1, 1, n);
        text += u + "\n" + a + "\n";
    }
    const fs::path p = write_session(home, "c.jsonl", text);
    agents::claude::clear_scan_cache();
    // Two prompts and two replies. Taking the first type found in a reply would yield message
    // instead of assistant and miss both, leaving 2.
    EXPECT_EQ(agents::claude::scan(p).message_count, 4u);
}

TEST(MessageCount, TopLevelText) {
    using agents::claude::top_level_text;
    struct Case {
        const char* line;
        std::optional<std::string> type;
    };
    // In the third case type appears as an array element, as a key of a nested object and inside
    // an escaped string before the real key. In the esc case the backslash before the closing
    // quote is itself escaped, so the string does end there.
    const Case cases[] = {
        {R"({"type":"user"})", "user"},
        {R"({"message":{"type":"message"},"type":"assistant"})", "assistant"},
        {R"({"a":["type",{"type":"x"}],"b":"\"type\":\"y\"","type" : "z"})", "z"},
        {R"({"k":"type","type":"w"})", "w"},  // a value that reads like the key
        {R"({"message":{"type":"message"}})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"({"type":"cut)", std::nullopt},
        {R"({"x":"a\\","type":"esc"})", "esc"},
        {R"({"type":"\ud83d"})", std::string(kFffd)},
        {R"(["type","user"])", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(top_level_text(c.line, "type"), c.type) << c.line;
}

// The strings before the type are passed over whatever escapes they hold and wherever those
// stand against the blocks the walk looks at; a line cut anywhere before the type's closing
// quote gives none.
TEST(MessageCount, TopLevelTextPassesEveryEscape) {
    using agents::claude::top_level_text;
    // Each piece holds whole escapes, so any sequence of them is a valid string body. The last one
    // spells a type entry with escaped quotes, which a walk that loses count of backslashes would
    // take for the real one.
    const std::string_view pieces[] = {"a", "\\\\", "\\\"", "\\n", "\\\"type\\\":\\\"x"};
    std::uint64_t state = 7;
    for (int round = 0; round < 400; ++round) {
        std::string body;
        const int count = round % 40;
        for (int k = 0; k < count; ++k) {
            // A fixed seed repeats the same lines in every run, and unsigned overflow simply
            // wraps. The upper bits pick the piece because the low bits of such a generator repeat
            // after short periods.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            body += pieces[(state >> 33) % std::size(pieces)];
        }
        const std::string line = R"({"k":")" + body + R"(","type":"user"})";
        EXPECT_EQ(top_level_text(line, "type"), "user") << line;
        // The shortest prefix tried is empty; the longest is three characters short of the line
        // and ends inside the word user.
        for (std::size_t cut = 0; cut + 2 < line.size(); ++cut)
            EXPECT_EQ(top_level_text(line.substr(0, cut), "type"), std::nullopt)
                << line.substr(0, cut);
    }
}

}  // namespace
