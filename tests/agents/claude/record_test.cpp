/*
 * Checks how one line of a session log becomes a chat message, from raw JSON text to the blocks
 * that get shown. Lines pass through two helpers: one gives back a message or nothing, the other
 * reports a failure when nothing comes out. The tests then look at block kinds, texts, file
 * references, diffs and meta kinds, with the JSON written inline so that each input stands beside
 * its expected result. A few cases also ask the real file system whether a path is a directory, so
 * they need a /tmp directory on the machine.
 */
#include "agents/claude/record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agents/claude/prompt_refs.hpp"
#include "transcript/msg_builders.hpp"

namespace {

using agents::claude::RecordParser;

// Nothing comes back both when the line does not parse and when the parsed record yields no
// message, so a test on an empty result cannot tell the two apart. The record is converted while
// its parser is still in scope, and only the finished message leaves.
std::optional<types::Msg> convert(const std::string& line) {
    RecordParser parser;
    agents::claude::Record* r = parser.parse(line);
    if (!r) return std::nullopt;
    return agents::claude::record_to_msg(*r);
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure the
// caller goes on with a default message, which is why most callers assert the block count before
// they index.
types::Msg must_convert(const std::string& line) {
    auto m = convert(line);
    EXPECT_TRUE(m) << line;
    return m.value_or(types::Msg{});
}

TEST(Record, ParserRejectsWhatIsNotOneJsonObject) {
    RecordParser parser;
    // The closing brace is missing, as in a line that was cut off while being written.
    EXPECT_FALSE(parser.parse(R"({"type":"user")"));
    // Two complete objects on one line are refused as a whole; the first is not taken alone.
    EXPECT_FALSE(parser.parse(R"({"type":"user"} {"type":"user"})"));
    EXPECT_FALSE(parser.parse(R"([1,2])"));
    EXPECT_FALSE(parser.parse(""));
    EXPECT_TRUE(parser.parse(R"(  {"type":"user"}  )"));
    // Ill-formed UTF-8 is read with U+FFFD in its place.
    const auto* r = parser.parse("{\"type\":\"user\",\"uuid\":\"a\xff\"}");
    // The same parser has just refused four inputs, so this also shows that a failed parse does
    // not spoil the next one.
    ASSERT_TRUE(r);
    // The one bad byte grows to the three bytes of U+FFFD, and the rest of the record stays
    // readable.
    EXPECT_EQ(*r->uuid, "a\xef\xbf\xbd");
}

TEST(Record, BlankContentGivesNoMessage) {
    // Whitespace alone counts as no content. The lines below are whole JSON objects too, but have
    // a message that is no object, a type that gives no message, or no type.
    EXPECT_FALSE(convert(R"({"type":"user","message":{"content":"   "}})"));
    EXPECT_FALSE(convert(R"({"type":"user","message":"text"})"));
    EXPECT_FALSE(convert(R"({"type":"summary","summary":"x"})"));
    EXPECT_FALSE(convert(R"({"message":{"content":"no type"}})"));
}

TEST(Record, ToolUseInputIsIndentedWithSortedKeys) {
    auto m = must_convert(
        R"({"type":"assistant","uuid":"a","message":{"model":"m1","content":[{"type":"tool_use","input":{"b":[1,2.5,{}],"a":"x\ny","c":[]}}]}})");
    ASSERT_EQ(m.blocks.size(), 1u);
    // The part has no name and no id: the name falls back to a fixed word, while the id stays
    // unset.
    EXPECT_EQ(m.blocks[0].tool_name, "tool");
    EXPECT_FALSE(m.blocks[0].tool_id);
    // Keys given as b, a, c come out as a, b, c with two spaces per level. Empty arrays and
    // objects stay on one line, and the newline inside the string stays escaped, so the result is
    // still valid JSON.
    EXPECT_EQ(*m.blocks[0].tool_input,
              "{\n  \"a\": \"x\\ny\",\n  \"b\": [\n    1,\n    2.5,\n    {}\n  ],\n  \"c\": []\n}");
    EXPECT_EQ(m.model, "m1");
    EXPECT_FALSE(m.meta_kind);
}

TEST(Record, ToolResultShapes) {
    struct Case {
        std::string content;
        std::string text;
    };
    // A string is taken as it is, and any other non-array value here becomes compact JSON with
    // sorted keys. An array is joined by newlines: of the five parts in the last case, the text
    // that is a number and the unknown type are skipped, and the image leaves a marker.
    const std::vector<Case> cases = {
        {R"("plain")", "plain"},
        {R"(42)", "42"},
        {R"(null)", "null"},
        {R"({"z":1,"a":{"y":true,"b":null}})", R"({"a":{"b":null,"y":true},"z":1})"},
        {R"([{"type":"text","text":"one"},{"type":"image","source":{}},{"type":"text","text":7},{"type":"other"},{"type":"text","text":"two"}])",
         "one\n[image]\ntwo"},
    };
    for (const Case& c : cases) {
        auto m = must_convert(
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":)" +
            c.content + "}]}}");
        ASSERT_EQ(m.blocks.size(), 1u) << c.content;
        EXPECT_EQ(m.blocks[0].text, c.text) << c.content;
        EXPECT_EQ(m.blocks[0].tool_id, "t1");
    }
    // Absent content gives an empty text, unlike an explicit null, which gives the word null
    // above.
    auto missing = must_convert(
        R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true}]}})");
    EXPECT_EQ(missing.blocks[0].text, "");
    EXPECT_TRUE(missing.blocks[0].is_error);
}

TEST(Record, EveryToolResultCarriesTheRecordsFileAndDiff) {
    // The file path and patch sit on the record, outside the message, so both results must receive
    // a copy. The line breaks inside the raw string fall between JSON tokens and are plain
    // whitespace.
    auto m =
        must_convert(R"({"type":"user","toolUseResult":{"filePath":"/p/a.ts","structuredPatch":[
        {"oldStart":10,"newStart":4294967297,"lines":["-x"," y","+z","ctx",3]},{"oldStart":-1,"lines":"none"}]},
        "message":{"content":[{"type":"tool_result","content":"a"},{"type":"tool_result","content":"b"}]}})");
    ASSERT_EQ(m.blocks.size(), 2u);
    for (const auto& b : m.blocks) {
        EXPECT_EQ(b.file_path, "/p/a.ts");
        ASSERT_TRUE(b.diff);
        ASSERT_EQ(b.diff->size(), 2u);
    }
    // Looks at the second block, since a diff attached to the first result alone would otherwise
    // go unnoticed.
    const types::DiffHunk& h = (*m.blocks[1].diff)[0];
    EXPECT_EQ(h.old_start, 10u);
    // 4294967297 is 2^32 + 1, so 1 remains.
    EXPECT_EQ(h.new_start, 1u);  // low 32 bits
    ASSERT_EQ(h.lines.size(), 5u);
    EXPECT_EQ(h.lines[0], (types::DiffLine{"del", 10u, std::nullopt, "x"}));
    EXPECT_EQ(h.lines[1], (types::DiffLine{"ctx", 11u, 1u, "y"}));
    EXPECT_EQ(h.lines[2], (types::DiffLine{"add", std::nullopt, 2u, "z"}));
    // A line without a marker is context and keeps its whole text; nothing is cut from its front.
    EXPECT_EQ(h.lines[3], (types::DiffLine{"ctx", 12u, 3u, "ctx"}));
    // The entry that is a number becomes an empty context line and still advances both counters.
    EXPECT_EQ(h.lines[4], (types::DiffLine{"ctx", 13u, 4u, ""}));
    // A malformed hunk is kept rather than dropped: the negative start becomes 0, the missing one
    // is not checked, and lines that are no array give an empty list.
    const types::DiffHunk& empty = (*m.blocks[1].diff)[1];
    EXPECT_EQ(empty.old_start, 0u);
    EXPECT_TRUE(empty.lines.empty());

    auto no_patch = must_convert(R"({"type":"user","toolUseResult":{"structuredPatch":[]},
        "message":{"content":[{"type":"tool_result","content":"a"}]}})");
    // An empty patch leaves the diff unset instead of giving an empty list.
    EXPECT_FALSE(no_patch.blocks[0].diff);
}

TEST(Record, ImagesAndThinking) {
    auto m = must_convert(R"({"type":"assistant","message":{"content":[
        {"type":"image","source":{"type":"base64","data":"QUJD"}},
        {"type":"image","source":{"type":"url","url":"https://x/i.png"}},
        {"type":"image","source":{"type":"file","file_id":"f"}},
        {"type":"thinking","thinking":"  "},{"type":"thinking","thinking":"hmm"},{"type":"redacted_thinking","data":"x"}]}})");
    // Six parts give four blocks, because the blank thinking and the redacted thinking are
    // dropped.
    ASSERT_EQ(m.blocks.size(), 4u);
    // The source names no media type, so PNG is assumed.
    EXPECT_EQ(m.blocks[0].image_src, "data:image/png;base64,QUJD");
    EXPECT_EQ(m.blocks[1].image_src, "https://x/i.png");
    // A file id gives nothing to load the picture from, so a text marker takes its place.
    EXPECT_EQ(m.blocks[2].kind, "text");
    EXPECT_EQ(m.blocks[2].text, "[image]");
    EXPECT_EQ(m.blocks[3].kind, "thinking");
}

TEST(Record, AdviceAttachedDocumentsAndFoundTools) {
    struct Case {
        const char* name;
        std::string part;  // one content part of an assistant's or a user's message
        std::string kind;
        std::string text;
        bool is_error = false;
    };
    // The 12 base64 characters carry no padding and stand for 12 * 3 / 4 = 9 bytes, the size
    // expected in the labels below.
    const std::string pdf_source =
        R"("source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0xLjQK"})";
    // Sizes of base64 data are those of the decoded bytes: 2,000,000 characters make 1,500,000
    // bytes, and divided by 1024 * 1024 that shows as 1.4 MB. Plain text counts as it stands, so
    // hello is 5 B. Titles are trimmed. Advice that arrives as a string is not parsed even if it
    // holds JSON, so its key order stays, while an unknown advice object is printed with sorted
    // keys.
    const std::vector<Case> cases = {
        {"advice",
         R"({"type":"advisor_tool_result","tool_use_id":"s1","content":{"type":"advisor_result","text":"Split it.","stop_reason":"end_turn"}})",
         "tool_result", "Split it."},
        {"advice redacted",
         R"({"content":{"encrypted_content":"U2VjcmV0","type":"advisor_redacted_result"},"tool_use_id":"s1","type":"advisor_tool_result"})",
         "tool_result", "[advice redacted]"},
        {"advisor failed",
         R"({"type":"advisor_tool_result","tool_use_id":"s1","content":{"type":"advisor_tool_result_error","error_code":"max_uses_exceeded"}})",
         "tool_result", "[advisor error: max_uses_exceeded]", true},
        {"advisor failed without a code",
         R"({"type":"advisor_tool_result","content":{"type":"advisor_tool_result_error"}})",
         "tool_result", "[advisor error]", true},
        {"advice of another kind",
         R"({"type":"advisor_tool_result","content":{"type":"later","b":1,"a":2}})", "tool_result",
         R"({"a":2,"b":1,"type":"later"})"},
        {"advice as a plain string",
         R"({"type":"advisor_tool_result","content":"{\"type\":\"advisor_result\",\"text\":\"x\"}"})",
         "tool_result", R"({"type":"advisor_result","text":"x"})"},
        {"a titled PDF", R"({"type":"document",)" + pdf_source + R"(,"title":" a.pdf "})", "text",
         "[PDF: a.pdf, 9 B]"},
        {"a PDF without a title", R"({"type":"document",)" + pdf_source + "}", "text",
         "[PDF, 9 B]"},
        {"a text document",
         R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"hello"},"title":"n.txt"})",
         "text", "[document: n.txt, 5 B]"},
        {"a document by reference",
         R"({"type":"document","source":{"type":"url","url":"https://x/y.pdf"}})", "text",
         "[document]"},
        {"a large PDF",
         R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":")" +
             std::string(2'000'000, 'A') + R"("}})",
         "text", "[PDF, 1.4 MB]"},
        {"tools found and a document read",
         R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"tool_reference","tool_name":"mcp__gh__create_issue"},{"type":"tool_reference"},{"type":"document",)" +
             pdf_source + R"(},{"type":"tool_reference","tool_name":"WebFetch"}]})",
         "tool_result", "mcp__gh__create_issue\n[PDF, 9 B]\nWebFetch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same part must give the same block under either role, so the conversion of these
        // parts may not depend on who sent them.
        for (const char* role : {"user", "assistant"}) {
            auto m = must_convert(std::string(R"({"type":")") + role +
                                  R"(","message":{"content":[)" + c.part + "]}}");
            ASSERT_EQ(m.blocks.size(), 1u);
            EXPECT_EQ(m.blocks[0].kind, c.kind);
            EXPECT_EQ(m.blocks[0].text, c.text);
            EXPECT_EQ(m.blocks[0].is_error, c.is_error);
        }
    }
    // The advisor's call is a call of its own, as any the model makes.
    auto call = must_convert(
        R"({"type":"assistant","message":{"content":[{"type":"server_tool_use","id":"s1","name":"advisor","input":{}}]}})");
    ASSERT_EQ(call.blocks.size(), 1u);
    EXPECT_EQ(call.blocks[0].kind, "tool_use");
    EXPECT_EQ(call.blocks[0].tool_name, "advisor");
    EXPECT_EQ(call.blocks[0].tool_id, "s1");
    // An empty input object is still printed, not left unset.
    EXPECT_EQ(call.blocks[0].tool_input, "{}");
    // A document's title is no file reference of the prompt, and a queued prompt shows its
    // documents too.
    auto prompt =
        must_convert(R"({"type":"user","cwd":"/","message":{"content":[{"type":"document",)" +
                     pdf_source + R"(,"title":"@\"tmp\""},{"type":"text","text":"read it"}]}})");
    // With cwd set to the root, the title would name an existing directory if it were read as a
    // reference, and a lifted reference would add a third block.
    ASSERT_EQ(prompt.blocks.size(), 2u);
    EXPECT_EQ(prompt.blocks[0].text, "[PDF: @\"tmp\", 9 B]");
    auto queued = must_convert(
        R"({"type":"attachment","attachment":{"type":"queued_command","prompt":[{"type":"document",)" +
        pdf_source + "}]}}");
    ASSERT_EQ(queued.blocks.size(), 1u);
    EXPECT_EQ(queued.blocks[0].text, "[PDF, 9 B]");
}

TEST(Record, SyntheticNoResponseIsDroppedOnlyAlone) {
    // Three things must hold for the drop: the synthetic model, this exact text after trimming,
    // and no other text beside it. The next two cases each break one of them.
    EXPECT_FALSE(convert(
        R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":" No response requested. "}]}})"));
    EXPECT_TRUE(convert(
        R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"No response requested."},{"type":"text","text":"more"}]}})"));
    EXPECT_TRUE(convert(
        R"({"type":"assistant","message":{"model":"claude","content":[{"type":"text","text":"No response requested."}]}})"));
}

TEST(Record, ImageNotesOfMetaPromptsAreDropped) {
    // Both known note forms are dropped, and with them the whole message. Another bracketed image
    // text, or the same note without the meta flag, is kept.
    EXPECT_FALSE(convert(
        R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"[Image: source: /a.png]"},{"type":"text","text":"[Image: original 10x10]"}]}})"));
    EXPECT_TRUE(convert(
        R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"[Image: other]"}]}})"));
    EXPECT_TRUE(convert(
        R"({"type":"user","message":{"content":[{"type":"text","text":"[Image: source: /a.png]"}]}})"));
}

TEST(Record, MetaKinds) {
    struct Case {
        // Spliced in just before the message key, so a value that is not empty must end with a
        // comma.
        std::string extra;
        std::string text;
        std::optional<std::string> kind;
    };
    // The first five cases are decided by record fields, and the compact flag wins over the meta
    // flag. The others rely on the text alone: leading blanks before the output tag are ignored,
    // and the teammate tag counts even after other words.
    const std::vector<Case> cases = {
        {R"("isCompactSummary":true,"isMeta":true,)", "x", "compact"},
        {R"("isMeta":true,)", "x", "meta"},
        {R"("sourceToolUseID":"t",)", "x", "meta"},
        {R"("origin":{"kind":"task-notification"},)", "x", "task-notification"},
        {R"("promptSource":"system",)", "x", "system"},
        {"", "  <bash-stdout>ok</bash-stdout>", "command-output"},
        {"", "<task-notification>t</task-notification>", "task-notification"},
        {"", "This session is being continued from a previous conversation.", "compact"},
        {"", "Base directory for this skill: /s", "meta"},
        {"", "Another Claude session sent a message: hi", "teammate-message"},
        {"", "hi <teammate-message from=x>", "teammate-message"},
        {"", "plain", std::nullopt},
    };
    for (const Case& c : cases) {
        auto m = must_convert(R"({"type":"user",)" + c.extra + R"("message":{"content":")" +
                              c.text + R"("}})");
        EXPECT_EQ(m.meta_kind, c.kind) << c.text;
    }
    // A meta prompt keeps its file references in the text.
    auto compact = must_convert(
        R"({"type":"user","message":{"content":"This session is being continued from a previous conversation @\"a.md\""}})");
    // A lifted reference would have made a separate file block here.
    ASSERT_EQ(compact.blocks.size(), 1u);
    EXPECT_EQ(compact.blocks[0].kind, "text");
}

TEST(Record, SystemAndAttachmentRecords) {
    auto sys = must_convert(
        R"({"type":"system","subtype":"local_command","content":"<local-command-stdout>x</local-command-stdout>","uuid":"s","isSidechain":true})");
    // Local command output is stored as a system record but comes out in the user role; its meta
    // kind follows from the tag in the text.
    EXPECT_EQ(sys.role, "user");
    EXPECT_EQ(sys.meta_kind, "command-output");
    EXPECT_TRUE(sys.sidechain);
    EXPECT_FALSE(sys.model);
    EXPECT_FALSE(convert(R"({"type":"system","subtype":"api_error","content":"x"})"));
    EXPECT_FALSE(convert(R"({"type":"system","subtype":"local_command","content":" "})"));

    auto queued = must_convert(
        R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"task-notification",
        "prompt":[{"type":"text","text":"go"},{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}},{"type":"text","text":" "}]}})");
    // The blank third part is dropped. The command mode of the attachment supplies the meta kind,
    // although the text itself says nothing about it.
    ASSERT_EQ(queued.blocks.size(), 2u);
    EXPECT_EQ(queued.blocks[1].image_src, "data:image/gif;base64,R0");
    EXPECT_EQ(queued.meta_kind, "task-notification");
    EXPECT_FALSE(convert(
        R"({"type":"attachment","attachment":{"type":"queued_command","prompt":[{"type":"text","text":"  "}]}})"));

    auto file = must_convert(
        R"({"type":"attachment","attachment":{"type":"file","content":{"file":{"filePath":"  /tmp  "}}}})");
    ASSERT_EQ(file.blocks.size(), 1u);
    // The path is trimmed before use, so the directory check sees /tmp and not the padded string.
    EXPECT_EQ(file.blocks[0].file_path, "/tmp");
    EXPECT_EQ(file.blocks[0].is_dir, true);
    // A "filePath" of another type in "content" hides the nested one.
    EXPECT_FALSE(convert(
        R"({"type":"attachment","attachment":{"type":"file","content":{"filePath":3,"file":{"filePath":"/tmp"}}}})"));
}

TEST(Record, UserPromptsLiftFileReferencesAndBindImages) {
    auto m = must_convert(R"({"type":"user","cwd":"/","message":{"content":[
        {"type":"text","text":"@\"tmp\" explain   \n\n\n\n@\"b.txt\""},
        {"type":"image","source":{"type":"base64","data":"AA"}},{"type":"text","text":"and [Image #1]"}]}})");
    // Two references, the text left over, the image and the last text make five blocks. References
    // come before the text they were lifted from, and the blanks and newlines around them are
    // trimmed away.
    ASSERT_EQ(m.blocks.size(), 5u);
    EXPECT_EQ(m.blocks[0].file_path, "tmp");
    EXPECT_EQ(m.blocks[0].is_dir, true);  // resolved against the record's cwd
    EXPECT_EQ(m.blocks[1].file_path, "b.txt");
    EXPECT_FALSE(m.blocks[1].is_dir);
    EXPECT_EQ(m.blocks[2].text, "explain");
    // The marker in the later text is bound to the first image by number, and the text keeps the
    // marker as well.
    EXPECT_EQ(m.blocks[3].inline_placeholder, "[Image #1]");
    EXPECT_EQ(m.blocks[4].text, "and [Image #1]");
}

TEST(Record, UserTextIsTheStringOrTheFirstTextPart) {
    RecordParser parser;
    // Copies the text into a string before the shared parser reads another line. The record is
    // used without a check, so each line given here must be a valid JSON object.
    auto text_of = [&](const std::string& line) -> std::optional<std::string> {
        const auto* r = parser.parse(line);
        auto t = agents::claude::user_text(*r);
        return t ? std::optional<std::string>(*t) : std::nullopt;
    };
    EXPECT_EQ(text_of(R"({"message":{"content":"hi"}})"), "hi");
    // The image and the text part whose value is a number are passed over, so the first usable
    // text is the third part.
    EXPECT_EQ(
        text_of(
            R"({"message":{"content":[{"type":"image"},{"type":"text","text":5},{"type":"text","text":"b"}]}})"),
        "b");
    // Content that is neither a string nor an array gives no text, not an empty one.
    EXPECT_EQ(text_of(R"({"message":{"content":7}})"), std::nullopt);
}

}  // namespace
