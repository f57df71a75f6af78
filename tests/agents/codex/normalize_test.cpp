/*
 * Checks the passes that tidy a Codex message list in place: dropping repeated reasoning, turning
 * a tagged user text into question replies linked to the request they answer, and keeping just the
 * child thread ids that the home's rollouts and databases bear out. Small builders make the
 * messages, a pass runs over the list, and the test then looks at places, texts and links. Order
 * in a list matters, since a reply links only to a request that comes before it. The first two
 * passes can also share one vector of marks, which has to keep one entry per message. The child
 * tests work on a temporary Codex home with real rollout and SQLite files.
 */
#include "agents/codex/normalize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "transcript/msg_builders.hpp"

namespace agents::codex::reader {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;
using types::Block;
using types::Msg;

// Without a text the block is flagged as unavailable thinking, the form that a later copy with
// text may fill in. The line number goes into the locator, so a test can tell which copy a
// surviving message was taken from.
Msg thinking(std::string uuid, std::optional<std::string> turn, std::optional<std::string> text,
             std::uint64_t line) {
    Block block;
    block.kind = "thinking";
    block.text = text;
    if (!text) block.thinking_unavailable = true;
    Msg msg = transcript::simple_msg("assistant", std::nullopt, block);
    msg.uuid = std::move(uuid);
    msg.turn_id = std::move(turn);
    msg.source_locator = types::JsonlLocator{"/r.jsonl", line};
    return msg;
}

TEST(DeduplicateReasoning, KeepsFirstPlaceTakesBetterText) {
    std::vector<Msg> list = {thinking("r", "t", std::nullopt, 1), thinking("r", "t", "full", 2),
                             thinking("r", "t", "third", 3)};
    deduplicate_reasoning(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].blocks[0].text, "full");
    EXPECT_EQ(list[0].source_locator, types::TranscriptLocator(types::JsonlLocator{"/r.jsonl", 2}));

    // A first copy that already has text is not replaced by a later one.
    list = {thinking("r", "t", "first", 1), thinking("r", "t", "second", 2)};
    deduplicate_reasoning(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].blocks[0].text, "first");

    Msg two_blocks = thinking("r", "t", "x", 5);
    two_blocks.blocks.push_back(two_blocks.blocks[0]);
    Msg no_uuid = thinking("", std::nullopt, "y", 6);
    no_uuid.uuid.reset();
    // An absent turn counts as a value of its own: "a", "b" and "c" share uuid "r" but have turns
    // "t", "u" and none, so they all stay. The message with two blocks stays although it shares
    // uuid and turn with "a", and the two without a uuid stay because there is nothing to match
    // them by.
    list = {thinking("r", "t", "a", 1),
            thinking("r", "u", "b", 2),
            thinking("r", std::nullopt, "c", 3),
            thinking("r", std::nullopt, "d", 4),
            two_blocks,
            no_uuid,
            no_uuid};
    deduplicate_reasoning(list);
    EXPECT_EQ(list.size(), 6u);  // only "d" (same uuid, both without turn) goes
}

Msg user_text(std::string text) {
    return transcript::simple_msg("user", std::nullopt, transcript::text_block("text", text));
}

// A long thread, swept on the pool: repeats far apart still go, the rest keeps its order.
TEST(DeduplicateReasoning, LongThreadsKeepTheirOrder) {
    std::vector<Msg> list;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        // True for i = 7, 1007, 2007, 3007 and 4007, whose uuids alternate r0, r1, r0, r1, r0.
        if (i % 1000 == 7) {
            list.push_back(thinking("r" + std::to_string(i / 1000 % 2), "t", std::nullopt, i));
        } else {
            list.push_back(user_text("u" + std::to_string(i)));
        }
    }
    // The 5001st message. The r0 kept at index 7 has no text, so it must take this one from the
    // far end of the list.
    list.push_back(thinking("r0", "t", "late text", 9999));
    deduplicate_reasoning(list);
    // r0 at 7, r1 at 1007 kept; r0 at 2007 and 4007, r1 at 3007 and the last one go.
    ASSERT_EQ(list.size(), 4997u);
    EXPECT_EQ(list[7].blocks[0].text, "late text");
    EXPECT_EQ(list[1007].uuid, "r1");
    // Nothing before index 2007 is removed, so u2006 has not moved. The r0 at 2007 is gone, which
    // brings u2008 down by one.
    EXPECT_EQ(list[2006].blocks[0].text, "u2006");
    EXPECT_EQ(list[2007].blocks[0].text, "u2008");
    EXPECT_EQ(list.back().blocks[0].text, "u4999");
}

// The input is JSON held as a string, and the call id is what a reply's item id refers back to.
Msg question_request(std::string call_id, std::string input) {
    Block block;
    block.kind = "tool_use";
    block.tool_name = "request_user_input_async";
    block.tool_id = std::move(call_id);
    block.tool_input = std::move(input);
    return transcript::simple_msg("assistant", std::nullopt, block);
}

// The spaces around the tags and the newlines inside them are deliberate: the linking test
// succeeds only if the pass puts up with them.
std::string reply(const Json& answers) {
    return "  <send_user_message_question_reply>\n" + answers.dump() +
           "\n</send_user_message_question_reply> ";
}

// The item id is itself a JSON array stored as a string, such as
// ["request_user_input_async","call_1",0]: tool, call id, and the question's index in that
// request.
Json answer(std::string call_id, Json index, std::string question, std::string text = "yes") {
    return {{"questionItemId", Json::array({"request_user_input_async", call_id, index}).dump()},
            {"question", question},
            {"answer", text}};
}

// Two questions, so the valid indexes are 0 and 1.
const std::string kRequest = R"({"questions":[{"title":"Proceed?"},{"title":"Which one?"}]})";

TEST(QuestionReplies, LinkedToAnEarlierRequest) {
    Block image;
    image.kind = "image";
    image.image_src = "data:x";
    // One text carries three answers: two as objects and one in the short array form of item id,
    // question and answer. The single text block becomes three reply blocks in its place, and the
    // image put in front stays first, which makes four.
    Msg with_image = user_text(reply(
        Json::array({answer("call_1", 0, "Proceed?"), answer("call_1", 1, "Which one? "),
                     Json::array({Json::array({"request_user_input_async", "call_1", 2}).dump(),
                                  "Third", "c"})})));
    with_image.blocks.insert(with_image.blocks.begin(), image);
    std::vector<Msg> list = {question_request("call_1", kRequest), with_image};
    normalize_question_replies(list);
    const auto& blocks = list[1].blocks;
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].kind, "image");
    ASSERT_TRUE(blocks[1].question_reply);
    EXPECT_EQ(*blocks[1].question_reply, (types::QuestionReply{"request_user_input_async", "call_1",
                                                               0, "Proceed?", "yes", true}));
    // An answer that fails to link is still converted and keeps its question; only the linked flag
    // is false. Linking needs the question to equal the title at that index exactly.
    EXPECT_FALSE(blocks[2].question_reply->linked);  // trailing space differs
    EXPECT_FALSE(blocks[3].question_reply->linked);  // beyond the request's questions
    EXPECT_EQ(blocks[3].question_reply->question, "Third");
    EXPECT_FALSE(blocks[1].text);
}

TEST(QuestionReplies, NotLinked) {
    // Request after the reply, in the same message, or made twice.
    std::vector<Msg> later = {user_text(reply(Json::array({answer("call_1", 0, "Proceed?")}))),
                              question_request("call_1", kRequest)};
    normalize_question_replies(later);
    EXPECT_FALSE(later[0].blocks[0].question_reply->linked);

    // With two requests under one call id it is unclear which was answered, so neither is linked.
    std::vector<Msg> twice = {question_request("call_1", kRequest),
                              question_request("call_1", kRequest),
                              user_text(reply(Json::array({answer("call_1", 0, "Proceed?")})))};
    normalize_question_replies(twice);
    EXPECT_FALSE(twice[2].blocks[0].question_reply->linked);

    // A request whose input repeats a key is unusable.
    std::vector<Msg> repeated = {
        question_request("call_1", R"({"questions":[{"title":"Proceed?","title":"Proceed?"}]})"),
        user_text(reply(Json::array({answer("call_1", 0, "Proceed?")})))};
    normalize_question_replies(repeated);
    EXPECT_FALSE(repeated[1].blocks[0].question_reply->linked);
}

// Conversion is all or nothing: one unacceptable entry leaves the whole message equal to what it
// was, text included.
TEST(QuestionReplies, UnusableMessagesStayAsTheyAre) {
    Json fourth_key = answer("call_1", 0, "Q");
    fourth_key["extra"] = 1;
    // The refused payloads are an empty list, the same item answered twice, the call ids "call.1"
    // and "1", a negative index, a blank question, a fourth key, an item id that is not JSON,
    // another tool's name, a repeated key, and a text without tags. The repeated key is spelled
    // out as raw text because a Json object holds a key once.
    const std::vector<std::string> texts = {
        reply(Json::array()),
        reply(Json::array({answer("call_1", 0, "Q"), answer("call_1", 0, "Q")})),
        reply(Json::array({answer("call.1", 0, "Q")})),
        reply(Json::array({answer("1", 0, "Q")})),
        reply(Json::array({answer("call_1", -1, "Q")})),
        reply(Json::array({answer("call_1", 0, "   ")})),
        reply(Json::array({fourth_key})),
        reply(Json::array({{{"questionItemId", "not json"}, {"question", "Q"}, {"answer", "a"}}})),
        reply(Json::array({{{"questionItemId", Json::array({"other_tool", "call_1", 0}).dump()},
                            {"question", "Q"},
                            {"answer", "a"}}})),
        "<send_user_message_question_reply>"
        R"([{"questionItemId":"[\"request_user_input_async\",\"call_1\",0]","question":"Q","question":"Q","answer":"a"}])"
        "</send_user_message_question_reply>",
        "no tags at all",
    };
    for (const auto& text : texts) {
        std::vector<Msg> list = {user_text(text)};
        const auto before = list;
        normalize_question_replies(list);
        EXPECT_EQ(list, before) << text;
    }
    // The payload is now well formed, and each variant breaks one condition on the message
    // instead: a single text block, of kind "text", from the user, with no meta kind.
    const std::string good = reply(Json::array({answer("call_1", 0, "Q")}));
    Msg two_texts = user_text(good);
    two_texts.blocks.push_back(transcript::text_block("text", "more"));
    Msg result = user_text(good);
    result.blocks[0].kind = "tool_result";
    Msg assistant = user_text(good);
    assistant.role = "assistant";
    Msg meta = user_text(good);
    meta.meta_kind = "system";
    for (const Msg& msg : {two_texts, result, assistant, meta}) {
        std::vector<Msg> list = {msg};
        normalize_question_replies(list);
        EXPECT_EQ(list[0], msg);
    }
}

// The marks found once for a whole thread stay in step with the list: a reply after a
// dropped repeat is still found, and each pass leaves the marks its messages now give.
TEST(ThreadPasses, MarksFollowTheListThroughEveryPass) {
    std::vector<Msg> list = {thinking("r", "t", std::nullopt, 1), thinking("r", "t", "full", 2),
                             question_request("call_1", kRequest),
                             user_text(reply(Json::array({answer("call_1", 0, "Proceed?")})))};
    std::vector<unsigned char> marks = marks_of(list);
    EXPECT_EQ(marks, (std::vector<unsigned char>{kMayRepeatReasoning, kMayRepeatReasoning,
                                                 kAsksQuestion, kMayReplyToQuestion}));
    // The pass has to erase the dropped message's mark along with the message. Otherwise the marks
    // after it would be off by one, and the reply, now at index 2, would be looked for in the
    // wrong place.
    deduplicate_reasoning(list, marks);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(marks, marks_of(list));
    normalize_question_replies(list, marks);
    ASSERT_TRUE(list[2].blocks[0].question_reply);
    EXPECT_TRUE(list[2].blocks[0].question_reply->linked);
    EXPECT_EQ(marks, marks_of(list));
    // A converted reply no longer holds the tagged text, so its mark is cleared.
    EXPECT_EQ(marks[2], 0);
}

// --- Child references ------------------------------------------------------------------

Block started_activity(std::string author, std::vector<std::string> children) {
    Block block;
    block.kind = "agent_event";
    block.agent_author = std::move(author);
    block.agent_activity = "started";
    block.child_thread_ids = std::move(children);
    return block;
}

// Carries no activity and no child ids: any id found on it after the pass was given to it through
// its author.
Block peer_message(std::string author) {
    Block block;
    block.kind = "agent_event";
    block.agent_author = std::move(author);
    block.text = "hello";
    return block;
}

// A rollout header in which the child itself names the thread that spawned it.
std::string spawned_by(std::string_view id, std::string_view parent) {
    return tc::record(
        "session_meta",
        {{"id", id},
         {"cwd", "/w"},
         {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", parent}}}}}}}});
}

class ChildRefs : public ::testing::Test {
  protected:
    fs::path root() const { return home_.root(); }
    // Records parent and child pairs in the state database. The database is written first because
    // the inserts need its table.
    void edges(const std::vector<std::pair<std::string, std::string>>& list) {
        home_.write_state(1, {});
        tc::Db db(root() / "state_1.sqlite");
        for (const auto& [parent, child] : list) {
            db.exec("INSERT INTO thread_spawn_edges VALUES (" + tc::sql_text(parent) + ", " +
                    tc::sql_text(child) + ")");
        }
    }
    // Declared before home_, whose path is built from it.
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(ChildRefs, VerifiedEachWay) {
    const auto own = home_.write_rollout("own.jsonl", {spawned_by("own", "p")});
    home_.write_rollout("own-2.jsonl", {spawned_by("own", "p")}, true);
    home_.write_rollout("foreign.jsonl", {spawned_by("foreign", "q")});
    const auto edged = home_.write_rollout("edged.jsonl", {tc::session_meta("edged", "/w")});
    home_.write_rollout("unlinked.jsonl", {tc::session_meta("unlinked", "/w")});
    home_.write_rollout("self.jsonl", {tc::session_meta("p", "/w")});
    // An edge helps only where the rollout does not disagree: "foreign" has one from "p" but its
    // header names "q", so it is refused, while "edged" names no parent and is accepted.
    // "unlinked" has neither, and "p" cannot be its own child.
    edges({{"p", "foreign"}, {"p", "edged"}, {"p", "dbonly"}, {"p", "nohistory"}, {"p", "p"}});
    tc::Db history(home_.write_history(1));
    history.exec("INSERT INTO thread_history_projection_state VALUES ('dbonly')");

    const std::set<std::string> candidates = {
        "own", "foreign", "edged", "unlinked", "dbonly", "nohistory", "p", std::string(129, 'x')};
    const auto verified = verified_child_paths(root(), "p", candidates);
    // "own" exists twice, and the archived copy's path is the one returned.
    const std::map<std::string, std::string> expected = {
        {"own", (root() / "archived_sessions/own-2.jsonl").native()},
        {"edged", edged.native()},
        {"dbonly", "codex://dbonly"}};
    EXPECT_EQ(verified, expected);
    (void)own;
    // A parent id that is not well formed verifies nothing, whatever the candidates are.
    EXPECT_TRUE(verified_child_paths(root(), "p/", candidates).empty());
    EXPECT_TRUE(verified_child_paths(root(), "p", {}).empty());

    // Without the history database the database-only child is gone.
    fs::remove(root() / "thread_history_1.sqlite");
    EXPECT_FALSE(verified_child_paths(root(), "p", candidates).contains("dbonly"));
}

TEST_F(ChildRefs, RetainedOnBlocksAndGivenToPeerMessages) {
    home_.write_rollout("a.jsonl", {spawned_by("a", "p")});
    home_.write_rollout("b.jsonl", {spawned_by("b", "p")});
    std::vector<Msg> list = {
        transcript::simple_msg("assistant", std::nullopt,
                               started_activity("/root/zero", {"a", "ghost"})),
        transcript::simple_msg("assistant", std::nullopt, started_activity("/root/one", {"a"})),
        transcript::simple_msg("assistant", std::nullopt, started_activity("/root/two", {"a"})),
        transcript::simple_msg("assistant", std::nullopt, started_activity("/root/two", {"b"})),
        transcript::simple_msg("assistant", std::nullopt, peer_message("/root/one")),
        transcript::simple_msg("assistant", std::nullopt, peer_message("/root/two")),
    };
    // Taken before the pass edits the list, so that the ids are still there for the second call to
    // clear.
    auto copy = list;
    retain_verified_child_refs(root(), "p", list);
    // "ghost" has no rollout or edge in this home, so it goes and "a" stays.
    EXPECT_EQ(list[0].blocks[0].child_thread_ids, std::vector<std::string>{"a"});
    // "/root/one" started just "a", so its message is given that child. "/root/two" started both
    // "a" and "b".
    EXPECT_EQ(list[4].blocks[0].child_thread_ids, std::vector<std::string>{"a"});
    EXPECT_TRUE(list[5].blocks[0].child_thread_ids.empty());  // two children: ambiguous

    // With an unusable parent id no child can be verified, so even ids that were kept above are
    // removed.
    retain_verified_child_refs(root(), "not valid!", copy);
    for (const auto& msg : copy) EXPECT_TRUE(msg.blocks[0].child_thread_ids.empty());
}

}  // namespace
}  // namespace agents::codex::reader
