/*
 * Checks how Codex items parsed from JSON turn into display blocks, and how a turn id and a phase
 * name are picked out. Reasoning, feedback, turn ids and phases are checked mainly by input and
 * expected result, most of them in tables whose rows share no state, so a row can be added or
 * moved without touching the others. Feedback gets the most cases, because its text may be wrapped
 * in an envelope that is removed only when type, task, sender and author fit together.
 */
#include "agents/codex/reader.hpp"

#include <gtest/gtest.h>

#include "support/codex_json.hpp"

namespace agents::codex::reader {
namespace {

using test_support::codex::parse;

// A summary may be a string, kept with its outer spaces, or an array whose usable parts are joined
// by a blank line. In the long row "c" is dropped for its unknown type, while "d" without a type
// and "e" with a numeric one stay, and the blank last part goes, which leaves a, b, d and e.
TEST(CodexItems, Reasoning) {
    struct Case {
        std::string item;
        std::optional<std::string> text;
    } cases[] = {
        {R"({})", std::nullopt},
        {R"({"summary":"   "})", std::nullopt},
        {R"({"summary":"  word  "})", "  word  "},
        {R"({"summary":{"text":"x"}})", std::nullopt},
        {R"({"summary":["a",{"type":"summary_text","text":"b"},{"type":"other","text":"c"},
            {"text":"d"},{"type":5,"text":"e"},{"type":"text","text":" "}]})",
         "a\n\nb\n\nd\n\ne"},
        {R"({"summary":[" ",{"type":"text","text":7}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto block = reasoning(parse(c.item));
        EXPECT_EQ(block.kind, "thinking");
        EXPECT_EQ(block.text, c.text) << c.item;
        // The flag is either true or unset: with text it must be nullopt, and an explicit false
        // would fail here.
        EXPECT_EQ(block.thinking_unavailable, c.text ? std::nullopt : std::optional(true));
    }
}

// Builds the header lines and the payload with one line ending throughout, so the same helper
// covers "\n" and "\r\n" input.
std::string envelope(std::string_view type, std::string_view task, std::string_view sender,
                     std::string_view payload, std::string_view eol = "\n") {
    std::string out = std::string(type) + std::string(eol) + "Task name: " + std::string(task) +
                      std::string(eol) + "Sender: " + std::string(sender) + std::string(eol) +
                      "Payload:";
    // An empty payload leaves the text ending right at "Payload:", while a payload of three spaces
    // still gets a line of its own. The table has a row for each, and both must give a block
    // without text.
    if (!payload.empty()) out += std::string(eol) + std::string(payload);
    return out;
}

// The envelope comes off only if the sender equals the author exactly, case included, and the task
// name starts with a slash. NEW_TASK also needs the task below the author's own path:
// "/root/worker/w" passes for "/root/worker", "/elsewhere" does not, and neither does "/bob/w" for
// the author "bob". If a condition fails, the whole text is kept as it came.
TEST(CodexItems, FeedbackUnwrapsTheEnvelopeOfItsAuthor) {
    const std::string a = "/root/worker";
    struct Case {
        std::optional<std::string> author;
        std::string text;
        std::optional<std::string> block_text;  // nullopt: a block without text
        // False where author and text are both missing or blank. An author alone still gives a
        // block, just without text.
        bool block = true;
    } cases[] = {
        {std::nullopt, "hello", "hello"},
        {a, "", std::nullopt},
        {std::nullopt, "", std::nullopt, false},
        {"  ", "  ", std::nullopt, false},
        {a, envelope("Message Type: MESSAGE", a + "/w", a, "p1\r\np2", "\r\n"), "p1\r\np2"},
        {a, envelope("Message Type: NEW_TASK", "/elsewhere", a, "p"),
         envelope("Message Type: NEW_TASK", "/elsewhere", a, "p")},
        {a, envelope("Message Type: NEW_TASK", a + "/w", a, "p"), "p"},
        {a, envelope("Message Type: NEW_TASK", a + "/", a, "p"), "p"},
        {a, envelope("Message Type: FINAL_ANSWER", "/t", a, ""), std::nullopt},
        {a, envelope("Message Type: FINAL_ANSWER", "/t", a, "   "), std::nullopt},
        {a, envelope("Message Type: MESSAGE", "/t", "/ROOT/WORKER", "p"),
         envelope("Message Type: MESSAGE", "/t", "/ROOT/WORKER", "p")},
        {a, envelope("Message Type: MESSAGE", "t", a, "p"),
         envelope("Message Type: MESSAGE", "t", a, "p")},
        {a, envelope("Message Type: MESSAGE", "", a, "p"),
         envelope("Message Type: MESSAGE", "", a, "p")},
        {a, "Message Type: MESSAGE\nTask name: /t\nSender: " + a + "\nPayload: x\np",
         "Message Type: MESSAGE\nTask name: /t\nSender: " + a + "\nPayload: x\np"},
        {std::nullopt, envelope("Message Type: MESSAGE", "/t", "x", "p"),
         envelope("Message Type: MESSAGE", "/t", "x", "p")},
        {"bob", envelope("Message Type: NEW_TASK", "/bob/w", "bob", "p"),
         envelope("Message Type: NEW_TASK", "/bob/w", "bob", "p")},
        {"bob", envelope("Message Type: MESSAGE", "/t", "bob", "p"), "p"},
    };
    for (const auto& c : cases) {
        Json item = Json::object();
        // An absent author or an empty text leaves its key out of the item, so those rows test a
        // missing key and not an empty string.
        if (c.author) item["author"] = *c.author;
        if (!c.text.empty()) item["text"] = c.text;
        const auto block = feedback(item);
        ASSERT_EQ(block.has_value(), c.block) << item.dump();
        // Rows that expect no block end here, before the block is dereferenced.
        if (!block) continue;
        EXPECT_EQ(block->kind, "agent_event");
        EXPECT_EQ(block->text, c.block_text) << item.dump();
        EXPECT_EQ(block->agent_author, c.author && non_blank(*c.author) ? c.author : std::nullopt);
        EXPECT_FALSE(block->agent_activity);
    }
}

// Content, as an array or a plain string, wins over "text", which is used only when content is
// blank. Thread ids are filtered on the way: "bad id" with its space is dropped and "kid-1" stays.
TEST(CodexItems, FeedbackTextSourcesAndChildren) {
    auto block = feedback(parse(R"({"content":[{"type":"input_text","text":"from content"}],
        "text":"ignored","agent_thread_id":"bad id","child_thread_id":"kid-1"})"));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->text, "from content");
    EXPECT_EQ(block->child_thread_ids, std::vector<std::string>{"kid-1"});
    block = feedback(parse(R"({"content":"plain content","text":"ignored"})"));
    EXPECT_EQ(block->text, "plain content");
    // The id of 129 characters must not show up as a child thread.
    block = feedback(parse(R"({"content":" ","text":"fallback","author_thread_id":")" +
                           std::string(129, 'a') + R"("})"));
    EXPECT_EQ(block->text, "fallback");
    EXPECT_TRUE(block->child_thread_ids.empty());
}

TEST(CodexItems, Activity) {
    // Kinds are matched by exact case, and an unknown kind such as "running" gives no block at
    // all.
    EXPECT_FALSE(activity(parse(R"({"kind":"Started"})")));
    EXPECT_FALSE(activity(parse(R"({"kind":"running"})")));
    auto block = activity(parse(R"({"kind":"completed"})"));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->agent_activity, "completed");
    EXPECT_FALSE(block->agent_author);
    EXPECT_FALSE(block->text);
    // The agent path becomes the author and the thread id the only child.
    block = activity(parse(R"({"kind":"started","agent_path":"/root/a","agent_thread_id":"c"})"));
    EXPECT_EQ(block->agent_author, "/root/a");
    EXPECT_EQ(block->child_thread_ids, std::vector<std::string>{"c"});
}

// An id in the payload, even one nested in its item, goes before one in the record. An empty
// string counts as missing and falls through to "rec", but a single space is returned as it is.
// Numbers and null are passed over.
TEST(CodexItems, ExplicitTurnId) {
    struct Case {
        std::string record, payload;
        std::optional<std::string> turn;
    } cases[] = {
        {R"({"turn_id":"rec"})", R"({"turn_id":""})", "rec"},
        {R"({"turn_id":"rec"})", R"({"item":{"turn_id":"item"}})", "item"},
        {R"({"turn_attribution":{"turn_id":"ra"}})", R"({"turn_attribution":{"turn_id":"pa"}})",
         "pa"},
        {R"({"turn_attribution":{"turn_id":"ra"}})", R"({})", "ra"},
        {R"({})", R"({"internal_chat_message_metadata_passthrough":{"turn_id":" "}})", " "},
        {R"({"turn_id":5})", R"({"turn_id":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explicit_turn_id(parse(c.record), parse(c.payload)), c.turn) << c.payload;
    }
}

// Matching is exact, without trimming or case folding: "final_answer" and "final" both become
// "final", and "final_answer " with its trailing space becomes nothing.
TEST(CodexItems, NormalizedPhase) {
    EXPECT_EQ(normalized_phase("commentary"), "commentary");
    EXPECT_EQ(normalized_phase("final_answer"), "final");
    EXPECT_EQ(normalized_phase("final"), "final");
    EXPECT_EQ(normalized_phase("Final"), std::nullopt);
    EXPECT_EQ(normalized_phase("final_answer "), std::nullopt);
    EXPECT_EQ(normalized_phase(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace agents::codex::reader
