/*
 * Feeds hand-built Codex session lines to parse_rollout and checks what comes out: messages,
 * blocks, turns, models, titles, images, paired tool calls and source locators, plus the text
 * helpers used for tool calls. The fixture writes the lines to a plain or zstd-compressed file in
 * a temporary home, parses that file and hands back the result, while small builders turn JSON
 * values into single lines. Later lines fill in, replace or complete what earlier ones gave, so
 * the order of the lines in a case is part of its input. Two tests also switch the shared reading
 * mode through detail::read_records_directly and have to set it back to true right after parsing.
 */
#include "agents/codex/rollout_transcript.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "support/codex_home.hpp"
#include "support/lcg.hpp"
#include "support/stack_thread.hpp"
#include "support/temp_env.hpp"
#include "util/text.hpp"

namespace agents::codex {
namespace {

namespace tc = test_support::codex;
using tc::event;
using tc::item_completed;
using tc::record;
using tc::response;

// Opening half of the wrapper around a deferred prompt. The test that uses it adds the prompt and
// a closing "</follow-up>" line, and expects only the text between the two to survive as message
// text and title.
constexpr std::string_view kFollowUpPrefix =
    "[Deferred follow-up from the user]\n"
    "Continue and fully complete the original task already in progress first.\n"
    "Do not interrupt it, change its direction, or begin the follow-up below yet.\n"
    "Only after the original task is complete, process this follow-up in the order received:\n"
    "<follow-up>\n";

// Gives the URL as a plain string. The parser also takes an object with a "url" member in this
// place, which the nesting test builds by hand.
Json image_item(std::string_view url) {
    return {{"type", "input_image"}, {"image_url", url}};
}

// Lists the block kinds in order, so that one comparison checks the number of blocks and their
// order together and prints both on a mismatch.
std::vector<std::string> kinds(const types::Msg& msg) {
    std::vector<std::string> out;
    for (const auto& b : msg.blocks) out.push_back(b.kind);
    return out;
}

// GoogleTest builds a new fixture for each test, so no test sees another's session files.
class RolloutTranscript : public ::testing::Test {
  protected:
    // Reuses one file name for each form, so that path() and at() can name the file without being
    // told. A failed parse is recorded but does not stop the test: the caller gets an empty
    // rollout, which is why callers ASSERT the message count before they index into the messages.
    ParsedRollout parse(const std::vector<std::string>& lines, bool compressed = false) {
        const auto path =
            compressed ? home_.write_zst("r.jsonl", lines) : home_.write_rollout("r.jsonl", lines);
        auto parsed = parse_rollout(path);
        EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
        return parsed ? std::move(*parsed) : ParsedRollout{};
    }
    // Has to give the very file parse() wrote, because locators are compared with their path text.
    // The compressed writer is handed "r.jsonl" and the file it leaves is "r.jsonl.zst".
    std::string path(bool compressed = false) const {
        return home_.session_path(compressed ? "r.jsonl.zst" : "r.jsonl").string();
    }
    // The line number counts from one and includes blank and unreadable lines. The locator's type
    // follows the file's form, so comparing with it also checks that a compressed file is reported
    // as compressed.
    types::TranscriptLocator at(std::uint64_t line, bool compressed = false) const {
        if (compressed) return types::ZstdJsonlLocator{path(true), line};
        return types::JsonlLocator{path(), line};
    }

    // The declaration order matters: members are initialised from top to bottom and home_ takes
    // its path from dir_. They are destroyed in reverse, so the directory outlives the home inside
    // it.
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

// Nine lines that must each leave no trace, among them whole JSON followed by more text, two
// values on one line, and brackets that never close. The last line is well-formed JSON but too
// deep: the line is level 1, its payload level 2, and 600 arrays bring it to level 602, above the
// 512 that the readers take.
TEST_F(RolloutTranscript, BlankAndMalformedLinesGiveNothingButCountForLineNumbers) {
    const auto parsed = parse(
        {"", "not json", "  ", "{\"type\":\"event_msg\"}", "[1,2]",
         "{\"type\":\"event_msg\",\"payload\":{}} trailing", tc::user_message("two values") + " {}",
         tc::user_message("deep") + std::string(600, '['),
         R"({"type":"event_msg","payload":{"type":"user_message","message":)" +
             std::string(600, '[') + std::string(600, ']') + "}}"});
    EXPECT_TRUE(parsed.messages.empty());
    EXPECT_FALSE(parsed.thread_id);
    EXPECT_FALSE(parsed.started_ms);
    EXPECT_TRUE(parsed.title.empty());

    for (bool compressed : {false, true}) {
        const auto later = parse({"", "{oops", tc::user_message("hello")}, compressed);
        ASSERT_EQ(later.messages.size(), 1u);
        EXPECT_EQ(later.messages[0].source_locator, at(3, compressed));
        EXPECT_EQ(later.title, "hello");
    }
}

// An attachment whose value nests as deep as the readers take (the line itself 512 levels),
// in a compressed rollout read on a pool thread's stack, straight from the parser and
// through the whole line's JSON value alike.
TEST_F(RolloutTranscript, AttachmentsAtTheNestingCapReadOnAPoolThreadsStack) {
    // The image URL is an object here, with an extra member that the parser has no use for but
    // still has to get past. The word DEEP only marks where the nested value goes once the line is
    // text.
    std::string image = response(
        "message",
        {{"role", "user"},
         {"id", "u1"},
         {"content", Json::array({{{"type", "input_image"},
                                   {"image_url",
                                    {{"url", "data:image/png;base64,AA"}, {"extra", "DEEP"}}}}})}});
    // The line 1, its payload 2, the content 3, the part 4, its image_url 5: the extra value
    // takes levels 6 to 512.
    const std::size_t at = image.find("\"DEEP\"");
    ASSERT_NE(at, std::string::npos);
    // The six characters replaced are the word and its two quotes, so the brackets land as a bare
    // array and not inside a string. Five levels around it plus 507 make exactly 512; one more
    // pair would go over the cap.
    image.replace(at, 6, std::string(507, '[') + std::string(507, ']'));
    const std::vector<std::string> lines = {image, event("user_message", {{"message", "look"}})};
    // The two readings are separate paths through the parser, and each has to fit on the small
    // stack by itself.
    for (bool direct : {true, false}) {
        detail::read_records_directly(direct);
        ParsedRollout parsed;
        const bool ran = test_support::run_with_stack(test_support::kPoolThreadStack,
                                                      [&] { parsed = parse(lines, true); });
        // Set back before the first ASSERT, because a failing ASSERT returns from the test at once
        // and would leave the mode switched for the tests that run afterwards.
        detail::read_records_directly(true);
        ASSERT_TRUE(ran);
        // Two lines give one message: the image waits for the prompt event on the next line and is
        // placed in front of its text.
        ASSERT_EQ(parsed.messages.size(), 1u) << direct;
        EXPECT_EQ(kinds(parsed.messages[0]), (std::vector<std::string>{"image", "text"}));
        EXPECT_EQ(parsed.messages[0].blocks[0].image_src, "data:image/png;base64,AA");
    }
}

TEST_F(RolloutTranscript, InvalidUtf8LinesReadRepairedAndDecodeErrorsFailTheFile) {
    // A live rollout's half-written last line: the complete lines are answered.
    std::string bad = tc::user_message("cafXY");
    // 0xC3 opens a two-byte sequence, 0xFF can neither continue nor start one. Each is therefore
    // replaced by its own U+FFFD, which makes two replacement characters after "caf", and the line
    // still counts as a prompt.
    bad.replace(bad.find("XY"), 2, "\xC3\xFF");
    const auto parsed = parse({tc::user_message("one"), bad, "{\"type\":\"event_msg\",\"pay"});
    ASSERT_EQ(parsed.messages.size(), 2u);
    EXPECT_EQ(parsed.messages[1].blocks[0].text, "caf\uFFFD\uFFFD");
    EXPECT_EQ(parsed.messages[1].source_locator, at(2));

    // Damage in the compressed stream is treated differently from a bad line: the whole file fails
    // with an error, and no prompts are returned from the part before the damage.
    const auto cut =
        home_.write_zst("cut.jsonl", {tc::user_message("one"), tc::user_message("two")},
                        /*cut=*/3);
    const auto failed = parse_rollout(cut);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Failed to decode Codex session: ")) << failed.error();

    const auto missing = parse_rollout(home_.session_path("missing.jsonl"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Failed to open session: No such file or directory");
}

// A plain file is split into lines in regions read side by side, a compressed one by the
// sequential line reader: both must see the same lines with the same numbers, wherever a
// region's border falls (inside a line, between a carriage return and its line feed, inside
// a line longer than a region) and however the file ends.
TEST_F(RolloutTranscript, PlainAndCompressedFilesSplitTheSameLines) {
    // 4 MiB, 4194304 bytes. It has to equal the region size of the plain reader; with another
    // value the comparison still holds, but the borders no longer fall on the places this text is
    // built for.
    constexpr std::size_t kRegion = std::size_t{4} << 20;
    const std::string one = tc::user_message("one");
    const std::string two = tc::agent_reply("two");
    // Blank lines pad a line so that its carriage return is the last byte of a region.
    std::string borders;
    // Stops within the last 4096 bytes of the first region, overshooting by less than one filler
    // line. What is left must hold at least the prompt line and two more bytes, or the unsigned
    // subtraction for the padding below would wrap around.
    for (int i = 0; borders.size() < kRegion - 4096; ++i) {
        borders += tc::agent_reply("filler " + std::to_string(i)) + "\n";
    }
    // With the padding and its line feed the text is kRegion - one.size() - 1 bytes long. The
    // prompt line then ends at kRegion - 1, so its carriage return is the last byte of the first
    // region and its line feed the first byte of the second.
    borders += std::string(kRegion - borders.size() - one.size() - 2, ' ') + "\n";
    borders += one + "\r\n";
    // This line starts one byte into the second region and is longer than a region, so the second
    // region holds no line end after that first byte and the line is finished in the third. The
    // blank line after it ends in a carriage return and a line feed and still counts as one line.
    borders += tc::user_message(std::string(kRegion + 1000, 'L')) + "\n\r\n";
    borders += two + "\n";
    // Besides the borders, these vary how a file ends: empty, only line ends, no final line feed,
    // a lone carriage return at the very end, and blank lines in between. The last two are the
    // same large text with and without an unterminated final line.
    const std::string texts[] = {
        "",
        "\n\n",
        "\r\n",
        one,
        one + "\r",
        one + "\r\n\r\n" + two + "\r\n",
        "\n" + one + "\n\n  \n" + two,
        borders,
        borders + one,
    };
    // Rewrites a compressed locator as the plain one for the same line, so that whole messages can
    // be compared with ==. The new value is built in full before the assignment replaces the one z
    // points into. A missing locator or one of another type is left alone.
    const auto as_plain = [&](std::optional<types::TranscriptLocator>& locator) {
        const auto* z = locator ? std::get_if<types::ZstdJsonlLocator>(&*locator) : nullptr;
        if (z) locator = types::JsonlLocator{path(), z->line};
    };
    for (const std::string& text : texts) {
        // Traces the size, since the largest texts run to more than 8 MiB and would swamp a
        // failure report.
        SCOPED_TRACE(text.size());
        tc::write_file(home_.session_path("r.jsonl"), text);
        tc::write_file(home_.session_path("r.jsonl.zst"), tc::zstd_compress(text));
        auto plain = parse_rollout(home_.session_path("r.jsonl"));
        auto packed = parse_rollout(home_.session_path("r.jsonl.zst"));
        ASSERT_TRUE(plain.has_value()) << plain.error();
        ASSERT_TRUE(packed.has_value()) << packed.error();
        plain->flush_pending_images();
        packed->flush_pending_images();
        for (types::Msg& msg : packed->messages) as_plain(msg.source_locator);
        ASSERT_EQ(plain->messages.size(), packed->messages.size());
        EXPECT_TRUE(plain->messages == packed->messages);
        EXPECT_EQ(plain->title, packed->title);
    }

    // The numbers themselves: every physical line counts.
    tc::write_file(home_.session_path("r.jsonl"), borders + one);
    const auto parsed = parse_rollout(home_.session_path("r.jsonl"));
    ASSERT_TRUE(parsed.has_value());
    // Gives the number of the line n lines before the last one in borders, which ends in a line
    // feed, so its line feeds equal its lines. Counting back from that total N: the agent reply is
    // N, the blank line N - 1, the long prompt N - 2 and the border prompt N - 3. The prompt added
    // after borders is N + 1.
    const auto lines_before = [&](std::size_t n) {
        return static_cast<std::uint64_t>(std::count(borders.begin(), borders.end(), '\n')) - n;
    };
    // Guards the indexing from the end below; the four last messages are the border prompt, the
    // long prompt, the agent reply and the unterminated prompt.
    ASSERT_GE(parsed->messages.size(), 4u);
    const auto& messages = parsed->messages;
    EXPECT_EQ(messages[messages.size() - 4].source_locator, at(lines_before(3)));
    EXPECT_EQ(messages[messages.size() - 3].blocks[0].text.value_or("").size(), kRegion + 1000);
    EXPECT_EQ(messages[messages.size() - 3].source_locator, at(lines_before(2)));
    EXPECT_EQ(messages.back().source_locator, at(lines_before(0) + 1));
}

TEST_F(RolloutTranscript, OpensThroughLinksWithoutFollowingThemAfterwardsAndKeepsThePathText) {
    const auto real = home_.write_rollout("real.jsonl", {tc::user_message("hi")});
    const auto link = home_.session_path("link.jsonl");
    // The rollout is opened through the link, but the locator must keep the link's own path as it
    // was given, not the path of the file it leads to.
    std::filesystem::create_symlink(real, link);
    const auto parsed = parse_rollout(link);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->messages.size(), 1u);
    EXPECT_EQ(parsed->messages[0].source_locator,
              (types::TranscriptLocator{types::JsonlLocator{link.string(), 1}}));

    // A directory with a rollout's name exists, so this is not the missing-file case. It must be
    // reported as a failure to open and not read as an empty session. Only the start of the
    // message is compared, the reason after it is left open.
    const auto dir = home_.session_path("dir.jsonl");
    std::filesystem::create_directories(dir);
    const auto not_file = parse_rollout(dir);
    ASSERT_FALSE(not_file.has_value());
    EXPECT_TRUE(not_file.error().starts_with("Failed to open session: ")) << not_file.error();
}

TEST_F(RolloutTranscript, MetadataFirstIdAndTimeWinAndModelsApplyFromTheirLineOn) {
    // The first record's own timestamp is unreadable, so the start comes from the time of its
    // line: 10:00:01.500 gives 1740823201500. The second record has a valid time and another id,
    // but both values are already set and stay. The first reply takes m0 and the second m1, since
    // the empty model name after m1 changes nothing.
    const auto parsed = parse({
        record("session_meta", {{"id", "t1"}, {"timestamp", "bad"}, {"model", "m0"}},
               "2025-03-01T10:00:01.500Z"),
        record("session_meta", {{"id", "t2"}, {"timestamp", "2025-03-02T00:00:00Z"}}),
        tc::agent_reply("first"),
        record("turn_context", {{"model", "m1"}}),
        record("turn_context", {{"model", ""}}),
        tc::agent_reply("second"),
    });
    EXPECT_EQ(parsed.thread_id, "t1");
    EXPECT_EQ(parsed.started_ms, 1740823201500);
    ASSERT_EQ(parsed.messages.size(), 2u);
    EXPECT_EQ(parsed.messages[0].model, "m0");
    EXPECT_EQ(parsed.messages[1].model, "m1");

    // The number 5 is not text and leaves the id open, so the next record can set it, even to an
    // empty string. The thread id is then present but empty, which is different from absent.
    const auto later =
        parse({record("session_meta", {{"id", 5}}), record("session_meta", {{"id", ""}})});
    EXPECT_EQ(later.thread_id, "") << "an empty text id counts";
    EXPECT_EQ(later.started_ms, 1740823200000) << "from the line's timestamp";
}

TEST_F(RolloutTranscript, TurnsStartAndEndAsTheirEventsSay) {
    // Starting t2 replaces t1 while t1 is still open, so the late end of t1 must not close t2. An
    // end without an id closes whichever turn is running. A turn_context with an id opens a turn
    // just as task_started does. The reply naming tx uses that turn for itself only and does not
    // change the running one.
    const auto parsed = parse({
        event("task_started", {{"turn_id", "t1"}}),
        tc::agent_reply("in t1"),
        event("agent_message", {{"message", "own turn"}, {"turn_id", "tx"}}),
        event("task_started", {{"turn_id", "t2"}}),
        event("task_complete", {{"turn_id", "t1"}}),
        tc::agent_reply("still t2"),
        event("task_complete"),
        tc::agent_reply("no turn"),
        record("turn_context", {{"turn_id", "t3"}}),
        tc::agent_reply("in t3"),
        event("turn_aborted", {{"turn_id", "t3"}}),
        tc::agent_reply("after"),
    });
    std::vector<std::optional<std::string>> turns;
    for (const auto& m : parsed.messages) turns.push_back(m.turn_id);
    EXPECT_EQ(turns, (std::vector<std::optional<std::string>>{"t1", "tx", "t2", std::nullopt, "t3",
                                                              std::nullopt}));
}

TEST_F(RolloutTranscript, ImagesBeforeThePromptJoinIt) {
    const auto parsed = parse({
        response("message", {{"role", "user"},
                             {"id", "u1"},
                             {"content", Json::array({image_item("data:image/png;base64,AA"),
                                                      image_item("data:image/png;base64,BB")})}}),
        response("message", {{"role", "user"},
                             {"id", "u2"},
                             {"content", Json::array({image_item("data:image/png;base64,CC")})}}),
        response("message", {{"role", "assistant"}, {"content", Json::array({image_item("x")})}}),
        event("user_message", {{"message", "look"}, {"id", "e1"}}),
    });
    ASSERT_EQ(parsed.messages.size(), 1u);
    const auto& msg = parsed.messages[0];
    EXPECT_EQ(msg.role, "user");
    EXPECT_EQ(msg.uuid, "u1");
    EXPECT_EQ(msg.source_locator, at(1));
    EXPECT_EQ(kinds(msg), (std::vector<std::string>{"image", "image", "image", "text"}));
    EXPECT_EQ(msg.blocks[0].image_src, "data:image/png;base64,AA");
    EXPECT_EQ(msg.blocks[3].text, "look");
    // Joining the prompt must also empty the queue, or a later flush would add the same images
    // again as a message of their own.
    EXPECT_TRUE(parsed.pending_images.empty());
    EXPECT_FALSE(parsed.pending_user);
}

// A pasted image the prompt lists takes the prompt's "[Image #N]" token only while no
// images are pending; pending images come first and leave the listed one unbound.
TEST_F(RolloutTranscript, ListedPastedImagesBindOnlyWithoutPendingImages) {
    const auto pasted = dir_.path() / "tolbrack-images" / "clip-1.png";
    // The directory has to exist first, because ofstream creates files but no directories. The
    // stream on the next line is a temporary that closes at the end of its statement, so the file
    // is complete before the parser runs.
    std::filesystem::create_directories(pasted.parent_path());
    std::ofstream(pasted) << "png";
    // Only what follows the request heading counts as the prompt: the message text and the title
    // both become "fix [Image #1]", and the listed file turns into an image block.
    const std::string prompt = "# Files mentioned by the user:\n## clip-1.png: " + pasted.string() +
                               "\n## My request for Codex:\nfix [Image #1]";
    const auto alone = parse({
        event("user_message", {{"message", prompt}, {"id", "e1"}}),
    });
    ASSERT_EQ(alone.messages.size(), 1u);
    const auto& bound = alone.messages[0];
    EXPECT_EQ(bound.uuid, "e1");
    EXPECT_EQ(bound.source_locator, at(1));
    EXPECT_EQ(kinds(bound), (std::vector<std::string>{"image", "text"}));
    EXPECT_EQ(bound.blocks[0].inline_placeholder, "[Image #1]");
    EXPECT_EQ(bound.blocks[1].text, "fix [Image #1]");
    EXPECT_EQ(alone.title, "fix [Image #1]");

    const auto pending = parse({
        response("message", {{"role", "user"},
                             {"id", "u1"},
                             {"content", Json::array({image_item("data:image/png;base64,AA")})}}),
        event("user_message", {{"message", prompt}, {"id", "e1"}}),
    });
    ASSERT_EQ(pending.messages.size(), 1u);
    const auto& unbound = pending.messages[0];
    EXPECT_EQ(unbound.uuid, "u1");
    EXPECT_EQ(unbound.source_locator, at(1));
    EXPECT_EQ(kinds(unbound), (std::vector<std::string>{"image", "image", "text"}));
    EXPECT_EQ(unbound.blocks[0].image_src, "data:image/png;base64,AA");
    EXPECT_FALSE(unbound.blocks[1].inline_placeholder);
    EXPECT_EQ(pending.title, "fix [Image #1]");
}

TEST_F(RolloutTranscript, ImagesLeftAtTheEndStayPendingUntilFlushed) {
    // No prompt follows the image, so parsing ends with it still queued together with the user
    // item it came from. It is not yet in messages, and a caller that wants it there has to flush.
    auto parsed = parse({
        tc::user_message("first"),
        response("message", {{"role", "user"},
                             {"id", "u9"},
                             {"content", Json::array({image_item("data:image/png;base64,AA")})}}),
    });
    ASSERT_EQ(parsed.messages.size(), 1u);
    ASSERT_EQ(parsed.pending_images.size(), 1u);
    ASSERT_TRUE(parsed.pending_user);
    EXPECT_EQ(parsed.pending_user->uuid, "u9");
    // Flushing turns the queued images into a last user message with the item's id and line, but
    // without a time or turn. It also clears the queue, so the second flush below adds nothing.
    parsed.flush_pending_images();
    ASSERT_EQ(parsed.messages.size(), 2u);
    const auto& msg = parsed.messages[1];
    EXPECT_EQ(msg.uuid, "u9");
    EXPECT_EQ(msg.source_locator, at(2));
    EXPECT_FALSE(msg.timestamp);
    EXPECT_FALSE(msg.turn_id);
    EXPECT_EQ(kinds(msg), (std::vector<std::string>{"image"}));
    EXPECT_TRUE(parsed.pending_images.empty());
    EXPECT_FALSE(parsed.pending_user);
    parsed.flush_pending_images();
    EXPECT_EQ(parsed.messages.size(), 2u);
}

TEST_F(RolloutTranscript, PromptsDeferredFollowUpsAndTitles) {
    const std::string follow_up = std::string(kFollowUpPrefix) + "then tidy up\n</follow-up>";
    // Five lines give four messages, because the blank prompt is dropped. The title skips the
    // UserMessage item, which is not an event, and then "<b></b>", which stays a message but
    // leaves no title text. The unwrapped follow-up sets it, and the later prompt does not replace
    // it.
    const auto parsed = parse({
        item_completed({{"type", "UserMessage"},
                        {"id", "i1"},
                        {"content", Json::array({tc::text_item("from an item", "text")})}}),
        event("user_message", {{"message", "<b></b>"}}),
        event("user_message", {{"message", follow_up}, {"id", "e2"}}),
        tc::user_message("   "),
        tc::user_message("Later prompt"),
    });
    EXPECT_EQ(parsed.title, "then tidy up") << "only events set it, and only a non-empty title";
    ASSERT_EQ(parsed.messages.size(), 4u);
    EXPECT_EQ(parsed.messages[0].uuid, "i1");
    EXPECT_EQ(parsed.messages[0].blocks[0].text, "from an item");
    EXPECT_EQ(parsed.messages[1].blocks[0].text, "<b></b>");
    EXPECT_EQ(parsed.messages[2].blocks[0].text, "then tidy up");
    EXPECT_EQ(parsed.messages[2].uuid, "e2");
    EXPECT_FALSE(parsed.messages[3].uuid);
    // None of these lines names a model, so the field stays absent and is not filled with an empty
    // string.
    for (const auto& m : parsed.messages) EXPECT_FALSE(m.model);
}

// Current Codex CLI versions write the phase only on the assistant's response item, on the
// line after the reply event that repeats its text without it.
std::string answer(std::string_view text, std::string_view phase) {
    // The phase is passed in the rollout's wording: "final_answer" here is reported as "final" on
    // the message, while "commentary" keeps its name.
    return response("message", {{"role", "assistant"},
                                {"phase", phase},
                                {"content", Json::array({tc::text_item(text, "output_text")})}});
}

// Leaves the phase field out altogether, so a phase on the resulting message can only come from a
// paired answer.
std::string unphased_reply(std::string_view text) {
    return event("agent_message", {{"message", text}});
}

// A reply and an answer pair when their text and turn are the same, whichever comes first. Equal
// texts pair in order: two "Same." replies followed by a commentary and a final answer give the
// first reply "commentary" and the second "final". The answer lines add no messages of their own,
// so the expected list has one entry for each reply.
TEST_F(RolloutTranscript, RepliesTakeThePhaseOfTheAnswerTheyRepeatInEitherOrder) {
    using Phases = std::vector<std::optional<std::string>>;
    struct Case {
        std::string_view label;
        std::vector<std::string> lines;
        Phases phases;  // of the replies, in order
    };
    const std::string end_t1 = event("task_complete", {{"turn_id", "t1"}});
    // In the case of a reply with its own phase, that reply still uses up the answer after it, so
    // the next "Own." finds none left. In the unpaired case the text "Alone." does match, but its
    // phase "unknown" is not a recognised one and gives nothing.
    const Case cases[] = {
        {"reply first, as Codex writes them",
         {unphased_reply("Looking."), answer("Looking.", "commentary"), unphased_reply("Fixed."),
          answer("Fixed.", "final_answer")},
         {"commentary", "final"}},
        {"answer first",
         {answer("Looking.", "commentary"), unphased_reply("Looking."),
          answer("Fixed.", "final_answer"), unphased_reply("Fixed.")},
         {"commentary", "final"}},
        {"the same text twice, each reply before its answer",
         {unphased_reply("Same."), answer("Same.", "commentary"), unphased_reply("Same."),
          answer("Same.", "final_answer")},
         {"commentary", "final"}},
        {"the same text twice, both replies before both answers",
         {unphased_reply("Same."), unphased_reply("Same."), answer("Same.", "commentary"),
          answer("Same.", "final_answer")},
         {"commentary", "final"}},
        {"the same text twice, both answers before both replies",
         {answer("Same.", "commentary"), answer("Same.", "final_answer"), unphased_reply("Same."),
          unphased_reply("Same.")},
         {"commentary", "final"}},
        {"a reply's own phase wins, and the answer after it is its own",
         {tc::agent_reply("Own.", "final_answer"), answer("Own.", "commentary"),
          unphased_reply("Own.")},
         {"final", std::nullopt}},
        {"unpaired replies and answers",
         {unphased_reply("Alone."), answer("Other.", "commentary"), answer("Alone.", "unknown"),
          unphased_reply("Other text.")},
         {std::nullopt, std::nullopt}},
        {"the turn ends between a reply and its answer",
         {unphased_reply("Late."), end_t1, answer("Late.", "commentary")},
         {std::nullopt}},
        {"an answer of an ended turn gives nothing to a reply of the next",
         {answer("Across.", "commentary"), end_t1, event("task_started", {{"turn_id", "t2"}}),
          unphased_reply("Across.")},
         {std::nullopt}},
        {"a reply of another turn than its answer's",
         {event("agent_message", {{"message", "Elsewhere."}, {"turn_id", "t9"}}),
          answer("Elsewhere.", "commentary")},
         {std::nullopt}},
    };
    for (const Case& c : cases) {
        // Opens turn t1 before the lines of the case, so that replies and answers share a turn
        // unless the case ends it or names another.
        std::vector<std::string> lines = {
            record("turn_context", {{"model", "gpt"}, {"turn_id", "t1"}}),
            event("task_started", {{"turn_id", "t1"}}), tc::user_message("fix it")};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // Each case runs four ways, with both readings on both file forms, since pairing must not
        // depend on how a line was read. The mode is set back directly after parsing, before
        // anything is checked.
        for (bool directly : {true, false}) {
            for (bool compressed : {false, true}) {
                detail::read_records_directly(directly);
                const auto parsed = parse(lines, compressed);
                detail::read_records_directly(true);
                Phases phases;
                for (const auto& m : parsed.messages) {
                    // The user prompt in front has no phase and would otherwise put an extra empty
                    // entry at the head of the list.
                    if (m.role == "assistant") phases.push_back(m.phase);
                }
                EXPECT_EQ(phases, c.phases) << c.label << (directly ? ", direct" : ", converted")
                                            << (compressed ? ", compressed" : "");
            }
        }
    }

    // A paired reply keeps its own line's place, time and turn.
    const auto parsed =
        parse({tc::user_message("fix it"),
               record("event_msg", {{"type", "agent_message"}, {"message", "Looking."}},
                      "2025-03-01T10:00:05.000Z"),
               answer("Looking.", "commentary")});
    ASSERT_EQ(parsed.messages.size(), 2u);
    EXPECT_EQ(parsed.messages[1].phase, "commentary");
    EXPECT_EQ(parsed.messages[1].source_locator, at(2));
    EXPECT_EQ(parsed.messages[1].timestamp, "2025-03-01T10:00:05.000Z");
}

TEST_F(RolloutTranscript, RepliesReasoningAgentEventsPlansAndRenames) {
    const auto parsed = parse({
        record("turn_context", {{"model", "gpt"}, {"turn_id", "t1"}}),
        tc::agent_reply("<thinking>only this</thinking>", "commentary"),
        tc::agent_reply("  "),
        tc::agent_reply("a<thinking>b</thinking>c", "other"),
        response("reasoning", {{"id", "r1"}, {"summary", "why"}}),
        response("agent_message", {{"author", "/root/w"}, {"content", "note"}}),
        response("agent_message", {{"content", " "}}),
        item_completed({{"type", "SubAgentActivity"}, {"id", "s1"}, {"kind", "started"}}),
        item_completed({{"type", "SubAgentActivity"}, {"kind", "paused"}}),
        item_completed({{"type", "Reasoning"}, {"summary", "deep"}}),
        item_completed({{"type", "AgentMessage"},
                        {"content", Json::array({tc::text_item("done", "output_text")})},
                        {"phase", "final_answer"}}),
        item_completed({{"type", "Plan"}, {"id", "p1"}, {"text", " 1. read "}}),
        item_completed({{"type", "plan"}, {"text", " "}}),
        item_completed({{"type", "Other"}, {"id", "o1"}}),
        event("thread_name_updated", {{"thread_name", "   "}}),
        event("thread_name_updated", {{"thread_name", "  Parser fix "}, {"id", "n1"}}),
    });
    ASSERT_EQ(parsed.messages.size(), 9u);
    const auto& m = parsed.messages;
    EXPECT_EQ(kinds(m[0]), (std::vector<std::string>{"thinking"}));
    EXPECT_EQ(m[0].phase, "commentary");
    EXPECT_EQ(kinds(m[1]), (std::vector<std::string>{"text", "thinking", "text"}));
    // "other" is not a recognised phase and is dropped, not passed through.
    EXPECT_FALSE(m[1].phase);
    EXPECT_EQ(m[2].uuid, "r1");
    EXPECT_EQ(m[2].blocks[0].text, "why");
    EXPECT_EQ(m[3].blocks[0].kind, "agent_event");
    EXPECT_EQ(m[3].blocks[0].agent_author, "/root/w");
    EXPECT_EQ(m[4].uuid, "s1");
    EXPECT_EQ(m[4].blocks[0].agent_activity, "started");
    EXPECT_EQ(m[5].blocks[0].text, "deep");
    EXPECT_FALSE(m[5].uuid);
    EXPECT_EQ(m[6].phase, "final");
    EXPECT_FALSE(m[6].uuid) << "an AgentMessage item without id keeps none";
    EXPECT_EQ(m[7].uuid, "p1") << "from /item/id through the defaults step";
    EXPECT_EQ(m[7].blocks[0].text, " 1. read ");
    EXPECT_EQ(m[8].role, "user");
    EXPECT_EQ(m[8].note, (types::Note{"renamed", {{"name", "Parser fix"}}}));
    EXPECT_EQ(m[8].blocks[0].text, "Parser fix");
    EXPECT_EQ(m[8].uuid, "n1");
    EXPECT_EQ(m[8].source_locator, at(16));
    EXPECT_TRUE(parsed.rename_noted);
    // Stops before the ninth message, the rename, which is a user message and has its own checks
    // above.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(m[i].model, "gpt") << i;
        EXPECT_EQ(m[i].turn_id, "t1") << i;
        EXPECT_TRUE(m[i].source_locator) << i;
    }

    // A blank name must leave no note and must not set the flag either, so rename_noted tells
    // whether a real rename was seen.
    const auto blank = parse({event("thread_name_updated", {{"thread_name", " "}})});
    EXPECT_TRUE(blank.messages.empty());
    EXPECT_FALSE(blank.rename_noted);
}

// The arguments are passed as a string that holds JSON text, not as a JSON object, so the parser
// has to read them a second time.
std::string call(std::string_view name, std::string_view call_id, std::string_view arguments) {
    return response("function_call",
                    {{"name", name}, {"call_id", call_id}, {"arguments", arguments}});
}

// Takes any JSON value, because an output may be a string, an object or an array of parts, and the
// tests need all three.
std::string output(std::string_view call_id, Json value) {
    return response("function_call_output", {{"call_id", call_id}, {"output", std::move(value)}});
}

// Works on its own copy of extra. The type and id are always set here, even over the caller's,
// while a command from the caller is kept and "ls" only fills the gap.
std::string command_item(std::string_view id, Json extra = Json::object()) {
    extra["type"] = "commandExecution";
    extra["id"] = id;
    if (!extra.contains("command")) extra["command"] = "ls";
    return item_completed(std::move(extra));
}

// As a model would write it, with a bare "@@" and no line ranges. The tests can thus tell this
// text from the applied patch, whose hunks carry ranges.
const std::string kPatch =
    "*** Begin Patch\n*** Update File: a.rs\n@@\n-x\n+y\n*** Add File: b.rs\n+new\n*** End Patch";

// Dumping the patch as a JSON string gives a quoted literal with its line feeds escaped, which is
// also a valid JavaScript string. The parser therefore has to take the patch out of script source
// and undo the escapes.
std::string exec_script() {
    return "const p = " + Json(kPatch).dump() + ";\nawait tools.apply_patch(p);";
}

TEST_F(RolloutTranscript, ExecPatchesBecomeApplyPatchCallsFilledByTheAppliedPatch) {
    // The update carries a finished diff, the added file only its content. For the latter the hunk
    // header is worked out from the lines: one new line gives "@@ -0,0 +1,1 @@" and "+new".
    const Json changes = {
        {"b.rs", {{"type", "add"}, {"content", "new\n"}}},
        {"a.rs", {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\n-x\n+y\n"}}}};
    const auto parsed = parse({
        event("task_started", {{"turn_id", "t1"}}),
        response("custom_tool_call",
                 {{"name", "exec"}, {"call_id", "e1"}, {"input", exec_script()}}),
        command_item("inner"),
        event("patch_apply_end",
              {{"call_id", "unknown"}, {"changes", {{"zzz", {{"type", "add"}}}}}}),
        event("patch_apply_end", {{"call_id", "unknown"}, {"changes", changes}}),
        event("patch_apply_end",
              {{"call_id", "unknown2"}, {"changes", {{"a.rs", {{"type", "delete"}}}}}}),
    });
    // None of the three patch events names a known call, so they are matched by their files. The
    // one for zzz fits no patch and is passed over, and the next one, with a.rs and b.rs, fills
    // e1. The script call and the command inside it are the only two messages.
    ASSERT_EQ(parsed.messages.size(), 2u);
    const auto& use = parsed.messages[0].blocks[0];
    EXPECT_EQ(use.tool_name, "apply_patch");
    EXPECT_EQ(use.tool_id, "e1");
    EXPECT_EQ(use.tool_input,
              "*** Begin Patch\n*** Update File: a.rs\n@@ -1 +1 @@\n-x\n+y\n*** Add File: "
              "b.rs\n@@ -0,0 +1,1 @@\n+new\n*** End Patch")
        << "filled once; the second event finds no entry left";
    // Still registered as the running "exec" call: the command inside it names it.
    EXPECT_EQ(parsed.messages[1].blocks[0].code_mode_parent_id, "e1");
}

// A paginated rollout keeps what a patch changed as a completed item, not as an event: either
// fills the patch call it names.
TEST_F(RolloutTranscript, AFileChangeItemFillsItsPatchAsTheAppliedPatchEventDoes) {
    const Json changes = {
        {"b.rs", {{"type", "add"}, {"content", "new\n"}}},
        {"a.rs", {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\n-x\n+y\n"}}}};
    // Both forms name the call p1 directly, so no matching by files is needed here. The event
    // calls the field call_id, the item calls it id.
    const std::string forms[] = {
        event("patch_apply_end", {{"call_id", "p1"}, {"changes", changes}}),
        item_completed(
            {{"type", "FileChange"}, {"id", "p1"}, {"changes", changes}, {"status", "completed"}}),
    };
    for (const std::string& applied : forms) {
        SCOPED_TRACE(applied);
        const auto parsed = parse({
            event("task_started", {{"turn_id", "t1"}}),
            response("custom_tool_call",
                     {{"name", "apply_patch"}, {"call_id", "p1"}, {"input", kPatch}}),
            applied,
        });
        // The applied patch only rewrites the input of the call before it. It must not show up as
        // a second message in either form.
        ASSERT_EQ(parsed.messages.size(), 1u);
        EXPECT_EQ(parsed.messages[0].blocks[0].tool_input,
                  "*** Begin Patch\n*** Update File: a.rs\n@@ -1 +1 @@\n-x\n+y\n*** Add File: "
                  "b.rs\n@@ -0,0 +1,1 @@\n+new\n*** End Patch");
    }
}

// Which running call a completed command ran inside: a named exec call of the turn (even one
// that has ended), else the one running call when that is an exec call other than the item.
TEST_F(RolloutTranscript, CompletedItemsFindTheExecCallTheyRanInside) {
    const auto exec = [](std::string_view id) { return call("exec", id, "{}"); };
    const auto turn = [](std::string_view id) { return event("task_started", {{"turn_id", id}}); };
    // Each row sets up which calls are running or have ended, and the item "inner" always comes
    // last. Without named ids the answer depends on exactly one call still running, so a shell
    // call beside the exec call is enough to leave the parent open, and its output settles it
    // again. Starting the same exec id twice counts as one call.
    const struct {
        const char* name;
        std::vector<std::string> lines;  // before the item "inner"
        // Id fields added to the item. With all three set, model_visible_call_id is looked at
        // first, but "nope" is no known exec call and is skipped; parent_call_id then gives e2,
        // ahead of e1 from call_id.
        Json item_ids;
        std::optional<std::string> parent;
    } rows[] = {
        {"the only running exec call", {exec("e1")}, Json::object(), "e1"},
        {"two running exec calls", {exec("e1"), exec("e2")}, Json::object(), std::nullopt},
        {"one of two left running",
         {exec("e1"), exec("e2"), output("e1", "x")},
         Json::object(),
         "e2"},
        {"the same exec call started twice", {exec("e1"), exec("e1")}, Json::object(), "e1"},
        {"another call running too",
         {exec("e1"), call("shell", "s1", "{}")},
         Json::object(),
         std::nullopt},
        {"the other call ended",
         {exec("e1"), call("shell", "s1", "{}"), output("s1", "x")},
         Json::object(),
         "e1"},
        {"the exec call ended", {exec("e1"), output("e1", "x")}, Json::object(), std::nullopt},
        {"a named exec call that ended",
         {exec("e1"), output("e1", "x"), exec("e2"), exec("e3")},
         {{"parent_call_id", "e1"}},
         "e1"},
        {"the first named exec call wins",
         {exec("e1"), exec("e2")},
         {{"model_visible_call_id", "nope"}, {"parent_call_id", "e2"}, {"call_id", "e1"}},
         "e2"},
        {"a named call that is no exec call",
         {call("shell", "s1", "{}")},
         {{"parent_call_id", "s1"}},
         std::nullopt},
        {"a new turn forgets the calls",
         {turn("t1"), exec("e1"), turn("t2")},
         {{"parent_call_id", "e1"}},
         std::nullopt},
        {"the same turn again keeps them",
         {turn("t1"), exec("e1"), turn("t1")},
         Json::object(),
         "e1"},
        {"a new turn, then a call of its own",
         {turn("t1"), exec("e1"), turn("t2"), exec("e2")},
         Json::object(),
         "e2"},
        {"the item is the running exec call itself", {exec("inner")}, Json::object(), std::nullopt},
    };
    for (const auto& row : rows) {
        std::vector<std::string> lines = row.lines;
        Json item = row.item_ids;
        lines.push_back(command_item("inner", item));
        const auto parsed = parse(lines);
        const types::Block* inner = nullptr;
        for (const auto& msg : parsed.messages) {
            for (const auto& block : msg.blocks) {
                // Keeps the last tool_use with this id. In the final row the exec call itself is
                // called "inner" as well, and the expected result is no parent, since a call
                // cannot have run inside itself.
                if (block.kind == "tool_use" && block.tool_id == "inner") inner = &block;
            }
        }
        // Stops here if the item gave no block, as the next line reads through the pointer.
        ASSERT_NE(inner, nullptr) << row.name;
        EXPECT_EQ(inner->code_mode_parent_id, row.parent) << row.name;
    }
}

TEST_F(RolloutTranscript, CompletedItemsPairWithTheirCalls) {
    // The shell call and its item c1 become one tool_use and one result message. The output and
    // the second c1 item that follow add nothing, so the exit code stays 0 and not 1. Item c2 has
    // no output and gives a tool_use alone, and the MCP item makes the fourth message.
    const auto parsed = parse({
        call("shell", "c1", R"({"command":["ls"]})"),
        command_item("c1", {{"exitCode", 0}, {"aggregatedOutput", "a.txt"}, {"cwd", "/w"}}),
        output("c1", "a.txt\n"),
        command_item("c1", {{"exitCode", 1}}),
        command_item("c2", {{"status", "completed"}}),
        item_completed(
            {{"type", "mcpToolCall"},
             {"id", "m1"},
             {"server", "docs"},
             {"tool", "find"},
             {"result", {{"content", Json::array({{{"type", "text"}, {"text", "hit"}}})}}}}),
    });
    ASSERT_EQ(parsed.messages.size(), 4u);
    const auto& replaced = parsed.messages[0];
    ASSERT_EQ(replaced.blocks.size(), 1u);
    EXPECT_EQ(replaced.blocks[0].tool_name, "exec_command")
        << "the call's tool_use replaced in place";
    // The input is rebuilt from the completed item: its command "ls" stands in place of the call's
    // array form, and the working directory is added.
    EXPECT_EQ(replaced.blocks[0].tool_input, "{\n  \"command\": \"ls\",\n  \"cwd\": \"/w\"\n}");
    EXPECT_EQ(kinds(parsed.messages[1]), (std::vector<std::string>{"tool_result"}));
    EXPECT_EQ(parsed.messages[1].blocks[0].text, "a.txt");
    EXPECT_EQ(parsed.messages[1].blocks[0].exit_code, 0);
    EXPECT_EQ(parsed.messages[1].uuid, "c1");
    // The output of c1 came after its result, and the second c1 item is ignored.
    EXPECT_EQ(kinds(parsed.messages[2]), (std::vector<std::string>{"tool_use"}));
    EXPECT_EQ(parsed.messages[2].blocks[0].tool_id, "c2");
    EXPECT_EQ(parsed.messages[3].blocks[0].tool_name, "docs.find");
    EXPECT_EQ(parsed.messages[3].blocks[0].mcp_service, "docs");
}

TEST_F(RolloutTranscript, OutputsGiveResultsImagesAndErrorFlags) {
    // Five parts with five outcomes: the image becomes an image block, the text part and the plain
    // string a result each, the object a result holding its JSON text, and the blank string
    // nothing. Only the result whose own text holds an error phrase is flagged, not its
    // neighbours.
    const Json mixed = Json::array({image_item("data:image/png;base64,AA"),
                                    {{"type", "input_text"}, {"text", "Patch FAILED here"}},
                                    "plain",
                                    {{"n", 1}},
                                    " "});
    // Which lines add a message: the patch call, its output, o1, o2, item o3, the image of o3,
    // item o4 and the output without an id, eight in all. The text outputs of o3 and o4 are
    // dropped because their items already gave the result, and the blank output o5 is dropped as
    // well.
    const auto parsed = parse({
        response("custom_tool_call",
                 {{"name", "apply_patch"}, {"call_id", "p1"}, {"input", kPatch}}),
        output("p1", "error: PATCH failed at line 3"),
        output("o1", {{"b", 2}, {"a", "patch failed"}}),
        output("o2", mixed),
        command_item("o3", {{"exitCode", 0}, {"aggregatedOutput", "done"}}),
        output("o3", Json::array({image_item("data:image/png;base64,BB"), "more text"})),
        command_item("o4", {{"exitCode", 0}, {"aggregatedOutput", "done"}}),
        output("o4", "text only"),
        output("o5", "   "),
        response("function_call_output", {{"output", "no id"}}),
    });
    const auto& m = parsed.messages;
    ASSERT_EQ(m.size(), 8u);
    EXPECT_TRUE(m[0].blocks[0].is_error) << "the apply_patch call is marked too";
    EXPECT_EQ(kinds(m[1]), (std::vector<std::string>{"tool_result"}));
    EXPECT_TRUE(m[1].blocks[0].is_error);
    EXPECT_EQ(m[1].role, "user");
    EXPECT_FALSE(m[1].model);
    // An object output is written as compact JSON with its keys sorted, so "a" comes before "b"
    // although the test wrote them the other way round.
    EXPECT_EQ(m[2].blocks[0].text, R"({"a":"patch failed","b":2})");
    EXPECT_FALSE(m[2].blocks[0].is_error) << "an object output is not looked into";
    EXPECT_EQ(kinds(m[3]),
              (std::vector<std::string>{"image", "tool_result", "tool_result", "tool_result"}));
    EXPECT_EQ(m[3].blocks[0].tool_id, "o2");
    EXPECT_TRUE(m[3].blocks[1].is_error);
    EXPECT_FALSE(m[3].blocks[2].is_error);
    EXPECT_EQ(m[3].blocks[3].text, R"({"n":1})");
    EXPECT_EQ(kinds(m[4]), (std::vector<std::string>{"tool_use", "tool_result"}));
    EXPECT_EQ(kinds(m[5]), (std::vector<std::string>{"image"}))
        << "images even when the result was already given";
    EXPECT_EQ(kinds(m[6]), (std::vector<std::string>{"tool_use", "tool_result"}));
    EXPECT_EQ(kinds(m[7]), (std::vector<std::string>{"tool_result"}));
    EXPECT_EQ(m[7].blocks[0].text, "no id");
    EXPECT_FALSE(m[7].blocks[0].tool_id);
}

TEST_F(RolloutTranscript, CallsWebSearchAndMcpNames) {
    // An MCP name is split at its double underscores into service and tool, or put together from a
    // namespace and a name: "mcp__fs" with "read" gives "fs.read". A name that is not text falls
    // back to "tool", and the raw input is used where a call has no arguments. A web search
    // without an action gives an empty input, not a missing one.
    const auto parsed = parse({
        record("turn_context", {{"model", "gpt"}}),
        call("mcp__files__read_file", "c1", R"({"path":"src/a.rs"})"),
        response("function_call", {{"name", 7}, {"call_id", "c2"}, {"input", "ls -la"}}),
        response("custom_tool_call", {{"name", "read"}, {"namespace", "mcp__fs"}, {"input", "x"}}),
        response("web_search_call", Json::object()),
        response("web_search_call", {{"action", {{"query", "simdjson"}}}}),
    });
    const auto& m = parsed.messages;
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].blocks[0].tool_name, "files.read_file");
    EXPECT_EQ(m[0].blocks[0].mcp_service, "files");
    EXPECT_EQ(m[0].blocks[0].tool_input, "{\n  \"path\": \"src/a.rs\"\n}");
    EXPECT_EQ(m[0].model, "gpt");
    EXPECT_EQ(m[0].role, "assistant");
    EXPECT_EQ(m[1].blocks[0].tool_name, "tool");
    EXPECT_EQ(m[1].blocks[0].tool_input, "ls -la");
    EXPECT_EQ(m[2].blocks[0].tool_name, "fs.read");
    EXPECT_FALSE(m[2].blocks[0].tool_id);
    EXPECT_EQ(m[3].blocks[0].tool_name, "web_search");
    EXPECT_EQ(m[3].blocks[0].tool_input, "");
    EXPECT_FALSE(m[3].blocks[0].tool_id);
    EXPECT_EQ(m[4].blocks[0].tool_input, "simdjson");
}

TEST(CodexToolText, FormatArgs) {
    // This is a JSON string whose text is JSON, not an object. format_args reads the text again
    // and prints it with an indent of two and sorted keys, while an empty array or object stays on
    // one line.
    const Json compact = R"({"b":[1,{}],"a":"x"})";
    // The raw literal keeps its inner quotes, so the text is itself a JSON string and comes back
    // with the quotes in place. The shell line below is not JSON and is returned unchanged.
    const Json literal = R"("quoted")";
    const Json shell = "ls -la | wc";
    const Json object = {{"z", 1}, {"a", Json::array()}};
    EXPECT_EQ(format_args(&compact), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ]\n}");
    EXPECT_EQ(format_args(&literal), "\"quoted\"");
    EXPECT_EQ(format_args(&shell), "ls -la | wc");
    EXPECT_EQ(format_args(&object), "{\n  \"a\": [],\n  \"z\": 1\n}");
    EXPECT_EQ(format_args(nullptr), "");
}

TEST(CodexToolText, ToolInputPathAndErrorWords) {
    // The path is searched for in the text instead of being read from parsed JSON, so a
    // single-quoted value and the key "filepath" work too. In the last case "xpath" matches by its
    // ending, and the value taken is the one after the next colon, "later". A number, an empty
    // value, a string that never closes or a missing colon gives no path.
    struct Case {
        std::string text;
        std::optional<std::string> path;
    } cases[] = {
        {"{\n  \"path\": \"src/a.rs\"\n}", "src/a.rs"},
        {"{\n  \"path\": 3\n}", std::nullopt},
        {R"({"filepath": 'x\'y'})", "x'y"},
        {R"({"path": "a\"b\\c\n"})", "a\"b\\c\n"},
        {R"({"path": ""})", std::nullopt},
        {R"({"path": "open)", std::nullopt},
        {R"(path without colon)", std::nullopt},
        {R"({"xpath" "q": "later"})", "later"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_input_path(c.text), c.path) << c.text;

    EXPECT_TRUE(text_indicates_tool_error("Verification FAILED"));
    EXPECT_TRUE(text_indicates_tool_error("... Script Error ..."));
    // The words must be separated by exactly one space, so two spaces are no match.
    EXPECT_FALSE(text_indicates_tool_error("patch  failed"));
    // A phrase across the scan's window boundary still counts.
    std::string long_text(64 * 1024 - 5, 'x');
    // The phrase starts at 65531, five bytes before the 64 KiB mark, so "PATCH" lies in front of
    // it and " FAILED" behind it. A scan that looked at each window by itself would miss it.
    long_text += "PATCH FAILED";
    EXPECT_TRUE(text_indicates_tool_error(long_text));
    // 200 KiB of the first letter of "patch": each byte could begin a phrase, and none does.
    EXPECT_FALSE(text_indicates_tool_error(std::string(200 * 1024, 'p')));
}

TEST(CodexToolText, ErrorWordsAnywhere) {
    // Phrases count in any letter case and also inside longer words, but their two words must
    // belong together and be joined by one plain space. 0xA0 is a space with the top bit set and
    // must not pass for one. Its literal is split because the F of FAILED would otherwise be read
    // as another hex digit of the escape.
    const std::pair<std::string, bool> cases[] = {
        {"a script error", true},
        {"xSCRIPT ERRORx", true},
        {"Patch Failed.", true},
        {"verification failed", true},
        {"failed, then error, then patch failed", true},
        {"error script error", true},
        {"scripterror", false},
        {"verificationfailed", false},
        {"script failed", false},
        {"patch errored", false},
        {"error", false},
        {"", false},
        {"PATCH\xa0"
         "FAILED",
         false},
        {"patch\tfailed", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(text_indicates_tool_error(text), expected) << text;
    }
}

// Texts pieced together from the phrases' words in every letter case, their look-alikes and
// bytes whose case bit makes them look like the words' letters, at every offset from the
// start and the end, against the plain reading of the rule.
TEST(CodexToolText, ErrorWordsAtEveryOffset) {
    // The rule in its simplest form: lower the ASCII letters of a copy, then search for each
    // phrase. It stays separate from the code under test, so a change to the phrases has to be
    // made here as well.
    const auto reference = [](std::string_view text) {
        std::string lowered(text);
        for (char& c : lowered) c = util::ascii_lower(c);
        for (std::string_view phrase : {"script error", "verification failed", "patch failed"}) {
            if (lowered.find(phrase) != std::string::npos) return true;
        }
        return false;
    };
    // The high bytes are letters with the top bit set: 0xC5 and 0xE5 match E and e in their lower
    // seven bits, 0xC6 and 0xE4 match F and d. The word pieces with a trailing space can join up
    // into whole phrases, and the cut ones such as "erro" into near misses.
    const std::string_view pieces[] = {
        "script ",       "SCRIPT ", "error",    "ErRoR", "patch ", "Patch ", "failed", "FAILED",
        "verification ", "e",       "r",        "f",     "d",      "E",      "x",      " ",
        "\xc5",          "\xe5",    "\xc6\xe4", "erro",  "faile",  "scrip",  "script", "patch"};
    // The seed is fixed, so each run tries the same texts and a failure can be repeated.
    test_support::Lcg rng{7};
    for (int round = 0; round < 20000; ++round) {
        // next(n) stays below n, as its use as an index requires, so there are 0 to 39 filler
        // bytes on each side of 1 to 8 pieces, at most 182 bytes in all. Neither x nor y occurs in
        // a phrase, so the filler shifts a match without ever completing one.
        std::string text(rng.next(40), 'x');
        const std::size_t count = 1 + rng.next(8);
        for (std::size_t k = 0; k < count; ++k)
            text += pieces[rng.next(static_cast<std::uint32_t>(std::size(pieces)))];
        text.append(rng.next(40), 'y');
        EXPECT_EQ(text_indicates_tool_error(text), reference(text)) << text;
    }
}
}  // namespace
}  // namespace agents::codex
