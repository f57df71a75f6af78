/*
 * Pins down how Codex JSON becomes text, blocks and thread ids, using literal inputs and no files
 * or shared state, so the tests can run in any order. Most cases go through the parse helper,
 * while inputs that must be rejected go straight to parse_json_lossy, whose result can be tested
 * for failure.
 */
#include "agents/codex/format.hpp"

#include <gtest/gtest.h>

#include "agents/codex/reader.hpp"
#include "agents/codex/usage.hpp"
#include "support/codex_json.hpp"
#include "transcript/msg_builders.hpp"

namespace agents::codex {
namespace {

using test_support::codex::parse;

TEST(CodexFormat, ContentText) {
    const Json mixed = parse(R"([{"type":"input_text","text":"a"},{"type":"text"},
        {"type":"output_text","text":"  "},{"type":"Text","text":"b"},{"type":"image","text":"c"},
        "loose",{"type":"text","text":" keep spaces "}])");
    // Three of the seven entries survive, joined by newlines. An entry is dropped for missing
    // text, blank text, a type in the wrong case, a non-text type or not being an object. Spaces
    // around text that is kept stay.
    EXPECT_EQ(content_text(&mixed), "a\nb\n keep spaces ");
    const Json empty = Json::array(), text = "plain";
    // No usable text is nullopt, not an empty string, and a bare string does not count as content.
    EXPECT_EQ(content_text(&empty), std::nullopt);
    EXPECT_EQ(content_text(&text), std::nullopt);
    EXPECT_EQ(content_text(nullptr), std::nullopt);
}

TEST(CodexFormat, OutputTextWritesMembersInByteOrder) {
    const Json three = 3, text = "as is", object = parse(R"({"b":1,"a":{"z":[],"B":2}})");
    EXPECT_EQ(output_text(&three), "3");
    // A string comes out without JSON quotes; other values are serialized.
    EXPECT_EQ(output_text(&text), "as is");
    EXPECT_EQ(output_text(nullptr), "");
    EXPECT_EQ(output_text(&object), R"({"a":{"B":2,"z":[]},"b":1})");
    EXPECT_EQ(pretty_json(object),
              "{\n  \"a\": {\n    \"B\": 2,\n    \"z\": []\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(pretty_json(Json::object()), "{}");
    // Byte order, not code point or locale order: "Z" < "z" < "é".
    EXPECT_EQ(compact_json(parse(R"({"é":1,"z":2,"Z":3})")), R"({"Z":3,"z":2,"é":1})");
}

// Damaged bytes read as U+FFFD instead of costing the line; what is not JSON, or nests
// absurdly deep, gives nothing.
TEST(CodexFormat, LossyParsing) {
    // The literal is split because a hex escape takes every hex digit after it, so the b would
    // otherwise join \xff.
    EXPECT_EQ(parse("{\"t\":\"a\xff"
                    "b\"}")["t"],
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(parse(R"({"t":"x\ud800y"})")["t"],
              "x\xEF\xBF\xBD"
              "y");
    EXPECT_EQ(parse(R"({"t":"\udc00"})")["t"], "\xEF\xBF\xBD");
    // A complete surrogate pair is one character, U+1F600, and must not be replaced like the lone
    // halves above.
    EXPECT_EQ(parse(R"({"t":"\ud83d\ude00"})")["t"], "\xF0\x9F\x98\x80");
    // Here the backslash itself is escaped, so ud800 is ordinary text and stays.
    EXPECT_EQ(parse(R"({"t":"\\ud800"})")["t"], "\\ud800");
    EXPECT_FALSE(parse_json_lossy("{\"t\":"));
    EXPECT_FALSE(parse_json_lossy(""));
    // The brackets balance, so only the depth can cause the rejection; 100 levels still parse.
    EXPECT_FALSE(parse_json_lossy(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_TRUE(parse_json_lossy(std::string(100, '[') + std::string(100, ']')));
}

TEST(CodexFormat, SplitThinkingBlocks) {
    using types::Block;
    const auto text = [](std::string_view t) { return transcript::text_block("text", t); };
    const auto thinking = [](std::string_view t) { return transcript::text_block("thinking", t); };
    // Pieces are trimmed and blank ones dropped. An unclosed block runs to the end, and a second
    // opening tag inside it is plain text. Tags match in lower case only.
    struct Case {
        std::string in;
        std::vector<Block> out;
    } cases[] = {
        {"a<thinking>b</thinking>c", {text("a"), thinking("b"), text("c")}},
        {" a <thinking> b <thinking> c", {text("a"), thinking("b <thinking> c")}},
        {"   ", {}},
        {"<thinking>  </thinking>", {}},
        {"<thinking>x</thinking><thinking>y</thinking> z ",
         {thinking("x"), thinking("y"), text("z")}},
        {"<THINKING>x</THINKING>", {text("<THINKING>x</THINKING>")}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_thinking_blocks(c.in), c.out) << c.in;
}

TEST(CodexFormat, ParentThread) {
    // An empty forked_from_id yields to the spawn parent, but two different ids give no parent at
    // all. A single space counts as an id.
    struct Case {
        std::string payload;
        std::optional<std::string> parent;
    } cases[] = {
        {R"({"forked_from_id":"","source":{"subagent":{"thread_spawn":{"parent_thread_id":"t1"}}}})",
         "t1"},
        {R"({"forked_from_id":"t1","source":{"subagent":{"thread_spawn":{"parent_thread_id":"t2"}}}})",
         std::nullopt},
        {R"({"forked_from_id":"t1","source":{"subagent":{"thread_spawn":{"parent_thread_id":"t1"}}}})",
         "t1"},
        {R"({"forked_from_id":" "})", " "},
        {R"({"forked_from_id":7})", std::nullopt},
        {R"({"source":"cli"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json payload = parse(c.payload);
        const auto parent = usage::parent_thread(payload);
        EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, c.parent)
            << c.payload;
    }
}

TEST(CodexFormat, ValidThreadId) {
    // 128 characters is the longest id accepted.
    EXPECT_TRUE(reader::valid_thread_id(std::string(128, 'a')));
    EXPECT_FALSE(reader::valid_thread_id(std::string(129, 'a')));
    EXPECT_FALSE(reader::valid_thread_id(""));
    EXPECT_FALSE(reader::valid_thread_id("a.b"));
    // Letters outside ASCII are refused.
    EXPECT_FALSE(reader::valid_thread_id("ä"));
    EXPECT_TRUE(reader::valid_thread_id("Ab_9-z"));
}

}  // namespace
}  // namespace agents::codex
