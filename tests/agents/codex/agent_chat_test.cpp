/*
 * Checks how one JSON item of the Codex app server becomes a chat message made of blocks. An item
 * goes through codex_item_to_msg, and the helpers reduce the blocks to shapes that can be compared
 * as whole lists. A tool call gives a tool_use block, followed by a tool_result or image blocks
 * when there is something to show, so tests read blocks by position and first make sure of the
 * count where it could vary. Some tests call the smaller steps directly: cutting long text,
 * reading one file change and generating a diff.
 */
#include "agents/codex/agent_chat.hpp"

#include <gtest/gtest.h>

#include "support/codex_json.hpp"
#include "util/diff.hpp"
#include "util/text.hpp"

namespace agents::codex::agent_chat {
namespace {

using test_support::codex::parse;

std::optional<types::Msg> convert(std::string_view item) {
    return codex_item_to_msg(parse(item));
}

// Kind, tool name, tool id, text and error flag of each block, for compact expectations.
struct Shape {
    std::string kind;
    std::optional<std::string> tool_name, tool_id, text;
    bool is_error = false;
    // Lets EXPECT_EQ compare whole vectors of shapes, order included.
    bool operator==(const Shape&) const = default;
    // GoogleTest finds this by argument-dependent lookup when a comparison fails. The text goes
    // through PrintToString so that an absent text and an empty one look different in the output.
    friend void PrintTo(const Shape& s, std::ostream* os) {
        *os << "{" << s.kind << ", " << s.tool_name.value_or("-") << ", " << s.tool_id.value_or("-")
            << ", " << testing::PrintToString(s.text) << ", " << s.is_error << "}";
    }
};

std::vector<Shape> shapes(const std::optional<types::Msg>& msg) {
    std::vector<Shape> out;
    // No message and a message without blocks both come out as an empty list; a test that cares
    // about the difference must look at the optional itself.
    if (!msg) return out;
    // Checked here so that each test using this helper also covers the role.
    EXPECT_EQ(msg->role, "assistant");
    for (const auto& b : msg->blocks)
        out.push_back({b.kind, b.tool_name, b.tool_id, b.text, b.is_error});
    return out;
}

// An agent message is read from its text field only: blank text, or text found only under content,
// gives no message. A type that is empty, missing or not a string gives none either.
TEST(CodexAppItems, TextsAndSkippedTypes) {
    for (std::string_view item :
         {R"({"type":"agentMessage","text":"   "})",
          R"({"type":"agentMessage","content":[{"type":"text","text":"x"}]})",
          R"({"type":"reasoning","text":"x"})", R"({"type":"userMessage","text":"x"})",
          R"({"type":""})", R"({"type":5})", R"({"text":"x"})"}) {
        EXPECT_FALSE(convert(item)) << item;
    }
    // Blankness decides whether text is shown, but the text itself keeps its outer spaces.
    EXPECT_EQ(shapes(convert(R"({"type":"plan","text":" step "})")),
              (std::vector<Shape>{{"text", {}, {}, " step "}}));
}

// A result block appears once there is an outcome to show: an integer exit code, a final status or
// output that is not blank. A nonzero exit code marks an error, and a failed status does so even
// when the exit code is 0.
TEST(CodexAppItems, CommandExecutions) {
    // The use block never carries the error flag here, unlike the tool calls in the next test,
    // where a failure marks both blocks.
    const auto use = Shape{"tool_use", "shell", "c", std::nullopt};
    const auto result = [](std::string text, bool error) {
        return Shape{"tool_result", std::nullopt, "c", std::move(text), error};
    };
    // Only a JSON integer within signed 64 bits counts as an exit code. So 1.5, 2.0 and
    // 9223372036854775808, one past the largest such value, are treated as absent and leave the
    // use block alone.
    struct Case {
        std::string fields;
        std::vector<Shape> blocks;
    } cases[] = {
        {R"("aggregatedOutput":"","exitCode":0,"status":"completed")", {use, result("", false)}},
        {R"("exitCode":2)", {use, result("", true)}},
        {R"("aggregatedOutput":"  ")", {use}},
        {R"("status":"declined")", {use, result("", true)}},
        {R"("status":"failed","aggregatedOutput":"boom","exitCode":0)",
         {use, result("boom", true)}},
        {R"("exitCode":1.5)", {use}},
        {R"("exitCode":2.0)", {use}},
        {R"("exitCode":9223372036854775808)", {use}},
        {R"("exitCode":-1,"aggregatedOutput":" out ")", {use, result(" out ", true)}},
    };
    for (const auto& c : cases) {
        const std::string item =
            R"({"type":"commandExecution","command":"ls -la","id":"c",)" + c.fields + "}";
        const auto msg = convert(item);
        EXPECT_EQ(shapes(msg), c.blocks) << item;
        if (msg) {
            EXPECT_EQ(msg->blocks[0].tool_input, "ls -la");
        }
        // The code shows up only as the error flag; the block's own exit_code stays unset even for
        // 2 or -1.
        if (msg && msg->blocks.size() > 1) {
            EXPECT_FALSE(msg->blocks[1].exit_code);
        }
    }
    EXPECT_FALSE(convert(R"({"type":"commandExecution","command":"  "})"));
    // The type is matched by exact case here. The capitalised form falls through to the generic
    // conversion, which names the tool after the type.
    EXPECT_EQ(shapes(convert(R"({"type":"CommandExecution","command":"ls"})"))[0].tool_name,
              "CommandExecution");
}

// A title in the arguments beats the name, and a name that is present beats tool even when empty,
// which is why one case expects an empty tool name. With none of these the name is "tool". While
// the call is in progress its result is held back, and an error object replaces whatever content
// came with it.
TEST(CodexAppItems, ToolCalls) {
    // Content parts are joined by blank lines: blank texts and nulls drop out, strings go in as
    // they are, other objects are printed as indented JSON, and structuredContent comes last. If
    // no part can be shown, the whole result object is printed instead, as with the text of two
    // spaces.
    struct Case {
        std::string item;
        std::vector<Shape> blocks;
    } cases[] = {
        {R"({"type":"mcpToolCall","id":"m","status":"completed"})",
         {{"tool_use", "tool", "m", {}}}},
        {R"({"type":"mcpToolCall","arguments":{"title":"Titled"},"name":"n","status":"inProgress",
            "result":{"content":[{"text":"x"}]}})",
         {{"tool_use", "Titled", {}, {}}}},
        {R"({"type":"dynamicToolCall","name":"","tool":"t","error":{"code":1},
            "result":{"content":[{"text":"ignored"}]}})",
         {{"tool_use", "", {}, {}, true}, {"tool_result", {}, {}, "{\n  \"code\": 1\n}", true}}},
        {R"({"type":"mcpToolCall","tool":"t","result":{"content":[{"text":"a"},{"text":" "},null,
            {"type":"image","data":"d"},"s"],"structuredContent":{"k":1},"isError":true}})",
         {{"tool_use", "t", {}, {}, true},
          {"tool_result",
           {},
           {},
           "a\n\n{\n  \"data\": \"d\",\n  \"type\": \"image\"\n}\n\ns\n\n{\n  \"k\": 1\n}",
           true}}},
        {R"({"type":"McpToolCall","result":{"content":[{"text":"# Selected Browser\nrest"}]}})",
         {{"tool_use", "tool", {}, {}}, {"tool_result", {}, {}, "Chrome connected."}}},
        {R"({"type":"mcpToolCall","result":{"content":[{"text":"  "}]}})",
         {{"tool_use", "tool", {}, {}},
          {"tool_result",
           {},
           {},
           "{\n  \"content\": [\n    {\n      \"text\": \"  \"\n    }\n  ]\n}"}}},
        {R"({"type":"mcpToolCall","result":null})", {{"tool_use", "tool", {}, {}}}},
        {R"({"type":"mcpToolCall","result":{"content":[],"other":true}})",
         {{"tool_use", "tool", {}, {}},
          {"tool_result", {}, {}, "{\n  \"content\": [],\n  \"other\": true\n}"}}},
        {R"({"type":"mcpToolCall","status":"interrupted"})", {{"tool_use", "tool", {}, {}, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(shapes(convert(c.item)), c.blocks) << c.item;

    // A key that is present wins even when its value is null, so the input is the word null and
    // params is not consulted.
    auto msg = convert(R"({"type":"mcpToolCall","input":null,"params":{"b":1}})");
    EXPECT_EQ(msg->blocks[0].tool_input, "null");
    // Keys come out sorted, whatever their order in the item.
    msg = convert(R"({"type":"mcpToolCall","params":{"b":[],"a":{}}})");
    EXPECT_EQ(msg->blocks[0].tool_input, "{\n  \"a\": {},\n  \"b\": []\n}");
    // No arguments at all give an empty input, not an absent one.
    msg = convert(R"({"type":"mcpToolCall"})");
    EXPECT_EQ(msg->blocks[0].tool_input, "");
}

// The limit itself still fits; one character more cuts back to the limit and adds the marker on
// top, so a cut text is longer than the limit.
TEST(CodexAppItems, Truncation) {
    const std::string exact(20'000, 'x');
    EXPECT_EQ(truncate_for_chat_block(exact, 20'000), exact);
    EXPECT_EQ(truncate_for_chat_block(exact + "y", 20'000), exact + "\n\n[truncated]");
    EXPECT_EQ(truncate_for_chat_block("ééé", 2), "éé\n\n[truncated]");
    // A plain string argument is used without JSON quotes. With 20,001 characters it is one over
    // the limit for tool input.
    const auto msg = codex_item_to_msg(Json{{"type", "mcpToolCall"}, {"arguments", exact + "é"}});
    EXPECT_EQ(msg->blocks[0].tool_input, exact + "\n\n[truncated]");
    // Results have a lower limit than inputs: 12,000 characters, so 12,001 are cut.
    const auto big =
        codex_item_to_msg(Json{{"type", "mcpToolCall"},
                               {"result", {{"content", {{{"text", std::string(12'001, 'r')}}}}}}});
    EXPECT_EQ(big->blocks[1].text, std::string(12'000, 'r') + "\n\n[truncated]");
}

// The limit counts characters, whatever the bytes: a text longer in bytes than the limit
// but not in characters stays whole, on either side of the limit.
TEST(CodexAppItems, TruncationCountsCharacters) {
    // The first text is 6 bytes but 3 characters, the second 6 bytes but 2. Bytes that are not
    // valid UTF-8 count as one character each, so "a\xff\xfe" has 3.
    const std::pair<std::string, std::size_t> whole[] = {{"\xc3\xa9\xc3\xa9\xc3\xa9", 3},
                                                         {"\xe2\x82\xac\xe2\x82\xac", 2},
                                                         {"a\xff\xfe", 3},
                                                         {"", 0}};
    for (const auto& [text, limit] : whole) EXPECT_EQ(truncate_for_chat_block(text, limit), text);
    // The cut falls between characters: all three bytes of the first one are kept.
    EXPECT_EQ(truncate_for_chat_block("\xe2\x82\xac\xe2\x82\xac", 1),
              "\xe2\x82\xac\n\n[truncated]");
    EXPECT_EQ(truncate_for_chat_block("abcd", 3), "abc\n\n[truncated]");
}

// Each change gives its own use and result pair, so two changes make four blocks. With more than
// one change the ids get a suffix counting from 1, which keeps the pairs apart.
TEST(CodexAppItems, FileChanges) {
    const std::string diff = "@@ -1 +1 @@\n-a\n+b";
    Json item = {
        {"type", "fileChange"},
        {"id", "c"},
        {"status", "completed"},
        {"changes", Json::array({{{"path", "/x"}, {"diff", diff}, {"kind", "update"}},
                                 {{"path", "/y"}, {"type", "add"}, {"content", "1\r\n2\n"}}})}};
    auto msg = codex_item_to_msg(item);
    ASSERT_EQ(msg->blocks.size(), 4u);
    EXPECT_EQ(msg->blocks[0].tool_id, "c:1");
    EXPECT_EQ(msg->blocks[0].tool_input,
              "{\n  \"filePath\": \"/x\",\n  \"status\": \"completed\"\n}");
    EXPECT_EQ(msg->blocks[1].kind, "tool_result");
    EXPECT_EQ(msg->blocks[1].tool_name, "fileChange");
    EXPECT_EQ(msg->blocks[1].file_path, "/x");
    EXPECT_EQ(msg->blocks[1].file_change_type, "update");
    EXPECT_TRUE(msg->blocks[1].diff && !msg->blocks[1].diff->empty());
    // A diff takes the place of the text; the summary is for changes that have no diff to show.
    EXPECT_FALSE(msg->blocks[1].text);
    EXPECT_EQ(msg->blocks[3].tool_id, "c:2");
    EXPECT_EQ(msg->blocks[3].file_change_type, "add");
    ASSERT_TRUE(msg->blocks[3].diff);
    // "1\r\n2\n" is two lines: the carriage return is dropped and the final line feed does not
    // open a third.
    EXPECT_EQ((*msg->blocks[3].diff)[0].lines.size(), 2u);

    // Back to a single change, so the id below has no suffix.
    item["changes"] = Json::array({item["changes"][0]});
    item["status"] = "declined";
    msg = codex_item_to_msg(item);
    ASSERT_EQ(msg->blocks.size(), 2u);
    EXPECT_EQ(msg->blocks[0].tool_id, "c");
    EXPECT_TRUE(msg->blocks[1].is_error);

    // A map keyed by path, in ascending key order; an object with a path is one change.
    msg = convert(
        R"({"type":"patchApplyEnd","call_id":"p","changes":{"/b":{"diff":"@@ -1 +1 @@\n-x\n+y"},
        "/a":{"type":"modified","text":" note "},"/skip":"text"}})");
    // Two pairs only: "/skip" holds a string instead of an object and is passed over.
    ASSERT_EQ(msg->blocks.size(), 4u);
    EXPECT_EQ(msg->blocks[1].file_path, "/a");
    // There is neither a diff nor content here, so the entry's own text is shown, outer spaces
    // kept.
    EXPECT_EQ(msg->blocks[1].text, " note ");
    EXPECT_EQ(msg->blocks[1].file_change_type, "update");
    EXPECT_EQ(msg->blocks[3].file_path, "/b");
    msg = convert(
        R"({"type":"file_change","fileChanges":{"path":"/one","diff":"@@ -1 +1 @@\n-x\n+y"}})");
    ASSERT_EQ(msg->blocks.size(), 2u);
    // With no id in the item, the fixed word serves as the id.
    EXPECT_EQ(msg->blocks[0].tool_id, "fileChange");

    // While the change is in progress only the use block is made; the result waits for a final
    // status.
    msg = convert(R"({"type":"fileChange","status":"inProgress","changes":[{"path":"/q"}]})");
    EXPECT_EQ(shapes(msg), (std::vector<Shape>{{"tool_use", "fileChange", "fileChange", {}}}));
    // A numeric id is ignored like a missing one. With no changes there is no path to report, so
    // the input holds the status alone.
    msg = convert(R"({"type":"fileChange","status":"completed","id":7})");
    ASSERT_EQ(msg->blocks.size(), 1u);
    EXPECT_EQ(msg->blocks[0].tool_input, "{\n  \"status\": \"completed\"\n}");
    EXPECT_EQ(msg->blocks[0].tool_id, "fileChange");
}

// Each entry carries either a diff or a summary. Content becomes a diff only when the type is
// known to be an add, and oldContent does the same for a delete; the same content under "modified"
// gives just the stock summary.
TEST(CodexAppItems, FileChangeEntries) {
    // Types are matched through synonyms and without regard to case, so Remove becomes delete, but
    // they are not trimmed: " add" gives no type and therefore no diff. Text without a hunk header
    // is not accepted as a diff.
    struct Case {
        std::string value;
        std::optional<std::string> path, type, summary;
        bool diff = false;
        // False where no usable path is found, as with a blank path beside a numeric filePath.
        bool entry = true;
    } cases[] = {
        {R"({"type":"created","path":"/n","content":"a\nb"})", "/n", "add", {}, true},
        {R"({"type":"modified","path":"/n","content":"a\nb"})", "/n", "update", "File changed."},
        {R"({"type":" add","path":"/n","content":"a"})", "/n", {}, "File changed."},
        {R"({"operation":"Remove","filename":"/d","oldContent":"z"})", "/d", "delete", {}, true},
        {R"({"path":"  ","filePath":7,"name":"/later"})", {}, {}, {}, false, false},
        {R"({"filePath":"/f","diff":"no hunk here","summary":"  ","message":"m"})",
         "/f",
         {},
         "File changed."},
        {R"({"path":"/f","stdout":"out"})", "/f", {}, "out"},
    };
    for (const auto& c : cases) {
        const auto entry = codex_file_change_entry_from_value(std::nullopt, parse(c.value));
        ASSERT_EQ(entry.has_value(), c.entry) << c.value;
        // The assertion above has already confirmed that no entry was expected.
        if (!entry) continue;
        EXPECT_EQ(entry->path, c.path) << c.value;
        EXPECT_EQ(entry->change_type, c.type) << c.value;
        EXPECT_EQ(entry->summary, c.summary) << c.value;
        EXPECT_EQ(entry->diff.has_value(), c.diff) << c.value;
    }
    // The header counts lines without their endings: two lines added to an empty file give -0,0
    // +1,2.
    EXPECT_EQ(codex_generated_file_change_diff("add", "a\r\nb\n"), "@@ -0,0 +1,2 @@\n+a\n+b");
    EXPECT_EQ(codex_generated_file_change_diff("delete", "x"), "@@ -1,1 +0,0 @@\n-x");
    // Absent path and empty status are both left out, which leaves an empty object.
    EXPECT_EQ(codex_file_change_tool_input(std::nullopt, ""), "{}");
}

// The app server's own shape of a change: the kind as an object, the whole file in "diff"
// for an added or deleted file.
TEST(CodexAppItems, FileChangeKindObjects) {
    // For an add or delete the diff field is taken as file content, so in the first case even a
    // line that looks like a hunk header becomes an added line. For an update it is parsed as a
    // unified diff, and the move note is lifted out into the text, where it appears once whether
    // it came from the diff, from move_path or from both.
    struct Case {
        std::string change;
        std::optional<std::string> type;
        std::vector<std::string> lines;  // kind and text of each diff line
        std::optional<std::string> text;
    } cases[] = {
        {R"({"path":"/n","kind":{"type":"add"},"diff":"@@ -1 +1 @@\n-x"})",
         "add",
         {"add @@ -1 +1 @@", "add -x"},
         {}},
        {R"({"path":"/n","kind":{"type":"add"},"diff":""})", "add", {}, {}},
        {R"({"path":"/d","kind":{"type":"delete"},"diff":"a\r\nb\n"})",
         "delete",
         {"del a", "del b"},
         {}},
        {R"({"path":"/u","kind":{"type":"update","move_path":null},"diff":"@@ -1 +1 @@\n-a\n+b\n"})",
         "update",
         {"del a", "add b"},
         {}},
        {R"({"path":"/u","kind":{"type":"update","move_path":"/v"},"diff":"@@ -1 +1 @@\n-a\n+b\n\n\nMoved to: /v"})",
         "update",
         {"del a", "add b"},
         "Moved to: /v"},
        {R"({"path":"/u","kind":{"type":"update","move_path":"/v"},"diff":""})",
         "update",
         {},
         "File changed.\n\nMoved to: /v"},
        {R"({"path":"/k","kind":"delete","diff":"gone"})", "delete", {"del gone"}, {}},
        {R"({"path":"/k","kind":{"update":{"move_path":"/m"}},"diff":"@@ -1 +1 @@\n-a\n+b"})",
         "update",
         {"del a", "add b"},
         "Moved to: /m"},
    };
    for (const auto& c : cases) {
        const auto msg = convert(
            R"({"type":"fileChange","id":"f","status":"completed","changes":[)" + c.change + "]}");
        // The completed status in the item is what brings the second block; the checks below index
        // it.
        ASSERT_TRUE(msg && msg->blocks.size() == 2) << c.change;
        const auto& result = msg->blocks[1];
        EXPECT_EQ(result.file_change_type, c.type) << c.change;
        EXPECT_EQ(result.text, c.text) << c.change;
        std::vector<std::string> lines;
        // An absent diff and one without lines both leave the list empty, so the cases with no
        // lines accept either.
        if (result.diff) {
            for (const auto& hunk : *result.diff)
                for (const auto& line : hunk.lines) lines.push_back(line.kind + " " + line.text);
        }
        EXPECT_EQ(lines, c.lines) << c.change;
    }
}

// A whole file in one change is a diff line for each of its lines: past util::kMaxDiffValues
// (hunks and lines together) the diff keeps its first lines and says how many it left out,
// whichever way the item gives the change.
TEST(CodexAppItems, WholeFileDiffsAreBounded) {
    // Far enough past the bound that each shape must be cut.
    constexpr std::size_t kLines = util::kMaxDiffValues + 1000;
    std::string content;
    for (std::size_t i = 0; i < kLines; ++i) content += "x\n";
    // One deleted line comes before the content, so this diff has kLines + 1 lines. The last line
    // feed is taken off next so that the text does not end in an empty line.
    std::string unified = "@@ -1,1 +1," + std::to_string(kLines) + " @@\n-x\n" + content;
    unified.pop_back();
    // This local name hides the shapes() helper for the rest of the test.
    const Json shapes[] = {
        {{"path", "/a"}, {"type", "add"}, {"content", content}},
        {{"path", "/a"}, {"kind", {{"type", "add"}}}, {"diff", content}},
        {{"path", "/d"}, {"kind", "delete"}, {"diff", content}},
        {{"path", "/u"}, {"kind", {{"type", "update"}}}, {"unified_diff", unified}},
    };
    for (const Json& change : shapes) {
        const Json item = {
            {"type", "fileChange"}, {"status", "completed"}, {"changes", Json::array({change})}};
        const auto msg = codex_item_to_msg(item);
        ASSERT_TRUE(msg && msg->blocks.size() == 2) << change["path"];
        const auto& result = msg->blocks[1];
        ASSERT_TRUE(result.diff);
        std::size_t kept = 0;
        // The hunk header uses up one place of the bound, in addition to its lines.
        for (const auto& hunk : *result.diff) kept += 1 + hunk.lines.size();
        EXPECT_EQ(kept, util::kMaxDiffValues) << change["path"];
        const std::uint64_t total = change["path"] == "/u" ? kLines + 1 : kLines;
        // The one hunk is taken off again to count lines only. An added file keeps kMaxDiffValues
        // - 1 lines and so leaves out 1001, the update 1002.
        const std::uint64_t left_out = total - (kept - 1);
        EXPECT_EQ(result.text,
                  std::to_string(left_out) + " more lines of the diff not shown\n\n[truncated]")
            << change["path"];
    }
    // One line fewer than the bound is kept whole, and says nothing.
    std::string lines;
    // The loop makes kMaxDiffValues - 1 lines; with the one hunk that fills the bound exactly.
    for (std::size_t i = 0; i + 1 < util::kMaxDiffValues; ++i) lines += "y\n";
    const auto whole = codex_item_to_msg(
        Json{{"type", "fileChange"},
             {"status", "completed"},
             {"changes", Json::array({{{"path", "/a"}, {"type", "add"}, {"content", lines}}})}});
    ASSERT_TRUE(whole && whole->blocks.size() == 2);
    EXPECT_FALSE(whole->blocks[1].text);
    EXPECT_EQ(whole->blocks[1].diff->at(0).lines.size(), util::kMaxDiffValues - 1);
}

// A success of false marks an error even though the status is completed. Blank texts and blank
// image addresses drop out, and each image left becomes a block of its own with the call's id and
// no error flag.
TEST(CodexAppItems, DynamicToolOutputs) {
    auto msg = convert(
        R"({"type":"dynamicToolCall","id":"d","tool":"t","arguments":{"q":1},"status":"completed",
            "success":false,"contentItems":[{"type":"inputText","text":"no such ticket"},
            {"type":"inputText","text":"  "},{"type":"inputImage","imageUrl":"data:image/png;base64,AA"},
            {"type":"inputImage","imageUrl":" "},{"type":"input_image","image_url":"data:x"}]})");
    EXPECT_EQ(shapes(msg), (std::vector<Shape>{{"tool_use", "t", "d", {}, true},
                                               {"tool_result", {}, "d", "no such ticket", true},
                                               {"image", {}, "d", {}},
                                               {"image", {}, "d", {}}}));
    // The snake_case spelling of the type and the address is read just like the camelCase one.
    EXPECT_EQ(msg->blocks[3].image_src, "data:x");
    msg = convert(
        R"({"type":"dynamicToolCall","id":"d","tool":"t","status":"inProgress","contentItems":null})");
    EXPECT_EQ(shapes(msg), (std::vector<Shape>{{"tool_use", "t", "d", {}}}));
}

TEST(CodexAppItems, KindsTheRolloutsRecordToo) {
    // For use blocks the last text column holds the tool input, not the block's text. An empty
    // list means nothing worth showing, such as a blank image path or a hook prompt without text.
    struct Case {
        std::string item;
        std::vector<Shape> blocks;
    } cases[] = {
        // A search without an action searches for the item's query.
        {R"({"type":"webSearch","id":"w","query":"fmt"})", {{"tool_use", "web_search", {}, "fmt"}}},
        {R"({"type":"imageGeneration","id":"g","status":"failed","revisedPrompt":"fox","result":""})",
         {{"tool_use", "image_generation", "g", "fox"}}},
        {R"({"type":"imageView","id":"v","path":" "})", {}},
        {R"({"type":"collabAgentToolCall","id":"c","tool":"wait","status":"inProgress",
            "receiverThreadIds":[],"agentsStates":{}})",
         {{"tool_use", "wait", "c", ""}}},
        {R"({"type":"collabAgentToolCall","id":"c","tool":"closeAgent","status":"failed",
            "receiverThreadIds":["a/b","ok-1"],"agentsStates":{"ok-1":{"status":"errored","message":"boom"}}})",
         {{"tool_use", "close_agent", "c", ""},
          {"tool_result", {}, "c", "ok-1: errored\nboom", true}}},
        {R"({"type":"functionCallOutput","id":"o","name":"n","output":[{"type":"input_text","text":"t"},
            {"type":"input_image","image_url":"data:image/png;base64,AA"}]})",
         {{"tool_use", "n", "o", ""}, {"tool_result", {}, "o", "t"}, {"image", {}, "o", {}}}},
        {R"({"type":"hookPrompt","id":"h","fragments":[{"text":" "},{"hookRunId":"r"}]})", {}},
        // The CLI's record of a command's output, as a rollout shows it.
        {R"({"type":"functionCallOutput","id":"o","name":"shell",
            "output":"{\"output\":\"no\\n\",\"metadata\":{\"exit_code\":2}}"})",
         {{"tool_use", "shell", "o", ""}, {"tool_result", {}, "o", "no\n", true}}},
    };
    // Shapes are built by hand here because shapes() would leave out the input. The last case also
    // shows a JSON string being unpacked: its inner output becomes the text and exit code 2 sets
    // the error flag.
    for (const auto& c : cases) {
        const auto msg = convert(c.item);
        std::vector<Shape> got;
        if (msg) {
            for (const auto& b : msg->blocks)
                got.push_back({b.kind, b.tool_name, b.tool_id,
                               b.kind == "tool_use" ? b.tool_input : b.text, b.is_error});
        }
        EXPECT_EQ(got, c.blocks) << c.item;
    }
    // A review that names nothing is still a review started, as in a rollout: a note alone.
    const auto review = convert(R"({"type":"enteredReviewMode","id":"r","review":""})");
    // Must hold before the note is read; an empty block list alone would not tell this apart from
    // no message.
    ASSERT_TRUE(review);
    EXPECT_EQ(review->note, (types::Note{"reviewStarted", {}}));
    EXPECT_TRUE(review->blocks.empty());
    const auto spawned = convert(
        R"({"type":"collabAgentToolCall","id":"c","tool":"closeAgent","status":"failed",
            "receiverThreadIds":["a/b","ok-1"],"agentsStates":{}})");
    // An id with a slash is not accepted as a thread id, so only the second one is linked. The
    // result block exists even though no agent state was given, since the call has failed.
    EXPECT_EQ(spawned->blocks[1].child_thread_ids, std::vector<std::string>{"ok-1"});
}

// A type without a conversion of its own becomes a use block named after the type, with the whole
// item as compact JSON for its input.
TEST(CodexAppItems, GenericItemsAreCompactSortedAndCut) {
    const auto msg = convert(R"({"type":"sleep","z":1,"a":"x"})");
    EXPECT_EQ(shapes(msg), (std::vector<Shape>{{"tool_use", "sleep", {}, {}}}));
    EXPECT_EQ(msg->blocks[0].tool_input, R"({"a":"x","type":"sleep","z":1})");
    const auto long_item = codex_item_to_msg(Json{{"type", "x"}, {"v", [] {
                                                                      std::string s;
                                                                      for (int i = 0; i < 3000; ++i)
                                                                          s += "é";
                                                                      return s;
                                                                  }()}});
    // The value alone is 3000 characters, or 6000 bytes. The cut is at 1200 characters in total,
    // JSON syntax included, and nothing is added beyond that.
    EXPECT_EQ(util::char_count(*long_item->blocks[0].tool_input), 1200u);
}

}  // namespace
}  // namespace agents::codex::agent_chat
