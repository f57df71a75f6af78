#include "review_material/plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "material_home.hpp"
#include "util/fail_point.hpp"
#include "util/o200k.hpp"

namespace {

using namespace test_support::material;
using review_plan::Span;
using types::Block;
using types::Msg;

Block text_block(std::string kind, std::optional<std::string> text,
                 std::optional<std::string> tool_id = std::nullopt) {
    Block b;
    b.kind = std::move(kind);
    b.text = std::move(text);
    b.tool_id = std::move(tool_id);
    return b;
}

Msg message(std::string role, std::vector<Block> blocks) {
    Msg m;
    m.msg_id = "id";
    m.role = std::move(role);
    m.blocks = std::move(blocks);
    return m;
}

// A session file must exist for the path check; the messages are given directly.
class PlanTest : public ::testing::Test {
  protected:
    PlanTest() { home.write({user_text("u1", "hi")}); }

    std::expected<review_plan::Plan, std::string> plan(const std::vector<Msg>& messages,
                                                       std::vector<std::uint64_t> selected,
                                                       std::vector<std::uint64_t> context = {},
                                                       std::vector<std::uint64_t> turns = {},
                                                       std::uint64_t limit = 200000) {
        // A fresh digest per call keeps the cache from answering for another test's text.
        util::Sha256Digest digest{};
        digest[0] = static_cast<std::uint8_t>(++calls);
        digest[1] = static_cast<std::uint8_t>(calls >> 8);
        return review_plan::detail::plan_with_limit("claude", home.session().string(), digest,
                                                    selected, context, turns,
                                                    std::span<const Msg>(messages), limit);
    }

    ClaudeHome home;
    unsigned calls = 0;
};

TEST(ReviewPlanSelection, ChecksInOrder) {
    std::vector<std::uint64_t> many(12000);
    std::iota(many.begin(), many.end(), 0);
    std::vector<std::uint64_t> ctx8000(8000), ctx8001(8001);
    std::iota(ctx8000.begin(), ctx8000.end(), 20000);
    std::iota(ctx8001.begin(), ctx8001.end(), 20000);
    struct Case {
        std::vector<std::uint64_t> selected, context;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {{}, {1, 2}, "REVIEW_INVALID_SELECTION"},
        {many, ctx8000, std::nullopt},
        {many, ctx8001, "REVIEW_TOO_LARGE"},
        {{1, 2}, {2}, "REVIEW_INVALID_SELECTION"},
        {{1, 1}, {}, "REVIEW_INVALID_SELECTION"},
        {{1}, {3, 3}, "REVIEW_INVALID_SELECTION"},
        // Too many and repeated: the size is checked first.
        {std::vector<std::uint64_t>(20001, 5), {}, "REVIEW_TOO_LARGE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(review_references::validate_selection(c.selected, c.context), c.error);
}

TEST(ReviewPlanText, ReviewableTextByKind) {
    Block use;
    use.kind = "tool_use";
    use.tool_name = "Read";
    use.tool_input = "";
    EXPECT_EQ(review_plan::text(use).view(), "Read");
    use.tool_input = "{\"a\":1}";
    EXPECT_EQ(review_plan::text(use).view(), "Read\n{\"a\":1}");
    use.tool_name = "";
    EXPECT_EQ(review_plan::text(use).view(), "{\"a\":1}");
    Block reply;
    reply.kind = "question_reply";
    EXPECT_EQ(review_plan::text(reply).view(), "");
    reply.question_reply = types::QuestionReply{.question = "Q?", .answer = "A"};
    EXPECT_EQ(review_plan::text(reply).view(), "Q?\nA");
    EXPECT_EQ(review_plan::text(text_block("thinking", "deep")).view(), "");
    EXPECT_EQ(review_plan::text(text_block("image", "x")).view(), "");
    EXPECT_EQ(review_plan::text(text_block("agent_event", "e")).view(), "e");
    EXPECT_EQ(review_plan::text(text_block("tool_result", std::nullopt)).view(), "");

    EXPECT_TRUE(review_plan::is_blank("\u3000 \n"));
    EXPECT_TRUE(review_plan::is_blank("\x1c\u1680\u2028"));
    EXPECT_FALSE(review_plan::is_blank("\u00a0"));
    EXPECT_FALSE(review_plan::is_blank("\u2007"));
    EXPECT_FALSE(review_plan::is_blank("\u202f"));
    EXPECT_FALSE(review_plan::is_blank("\u0085"));
    // Ill-formed bytes are no blank, even where they would spell one loosely decoded.
    EXPECT_FALSE(review_plan::is_blank("\xc0\xa0"));                           // an overlong space
    EXPECT_FALSE(review_plan::is_blank(std::string_view("\xe3\x00\x80", 3)));  // a bad middle byte
    EXPECT_FALSE(review_plan::is_blank(" \xe3\x80"));                          // U+3000 cut short
}

// Pieces cover the text without gap or overlap, on character boundaries, within budget.
void expect_pieces_cover(const review_plan::Item& item, std::string_view text, std::size_t budget) {
    ASSERT_FALSE(item.pieces.empty());
    EXPECT_EQ(item.pieces.front().start, 0u);
    EXPECT_EQ(item.pieces.back().end, text.size());
    for (std::size_t i = 0; i < item.pieces.size(); ++i) {
        const Span& p = item.pieces[i];
        if (i > 0) {
            EXPECT_EQ(p.start, item.pieces[i - 1].end);
        }
        EXPECT_LT(p.start, p.end);
        EXPECT_LE(p.tokens, budget);
        EXPECT_LE(p.end - p.start, review_plan::kMaxPieceBytes);
        EXPECT_EQ(p.tokens, util::o200k::count(text.substr(p.start, p.end - p.start)));
        EXPECT_TRUE(p.end == text.size() ||
                    (static_cast<unsigned char>(text[p.end]) & 0xC0) != 0x80);
    }
}

TEST(ReviewPlanItems, BudgetEdges) {
    // A text of exactly B tokens is one piece; B + 1 tokens is split.
    const std::string words = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += " 中文 word" + std::to_string(i);
        return s;
    }();
    const std::size_t n = util::o200k::count(words);
    auto exact = review_plan::items(0, 0, text_block("text", words), n);
    ASSERT_TRUE(exact);
    ASSERT_EQ(exact->pieces.size(), 1u);
    EXPECT_EQ(exact->pieces[0].tokens, n);
    auto over = review_plan::items(0, 0, text_block("text", words), n - 1);
    ASSERT_TRUE(over);
    EXPECT_GE(over->pieces.size(), 2u);
    expect_pieces_cover(*over, words, n - 1);

    // Budget 4 (a material limit of 29050): every piece holds at least one character.
    EXPECT_EQ(review_plan::item_budget(29050), 4u);
    EXPECT_EQ(review_plan::item_budget(10), 4u);
    EXPECT_EQ(review_plan::item_budget(200000), 170952u);
    const std::string emoji = "👨‍👩‍👧 e\u0301 😀😀 漢字かな x";
    auto tiny = review_plan::items(2, 1, text_block("text", emoji, "t9"), 4);
    ASSERT_TRUE(tiny);
    expect_pieces_cover(*tiny, emoji, 4);
    EXPECT_EQ(tiny->tool_link, "t9");
    EXPECT_EQ(tiny->pieces[0].message_index, 2u);
    EXPECT_EQ(tiny->pieces[0].block_index, 1u);

    EXPECT_FALSE(review_plan::items(0, 0, text_block("text", " \n\u3000"), 4));
    auto nbsp = review_plan::items(0, 0, text_block("text", "\u00a0"), 4);
    ASSERT_TRUE(nbsp);
    EXPECT_EQ(nbsp->pieces.size(), 1u);
}

TEST(ReviewPlanItems, LongTextIsCutAtSixteenMiB) {
    // 20 MiB of one repeated word: few tokens per byte would fit one piece by tokens alone.
    std::string big;
    big.reserve(20u << 20);
    while (big.size() < (20u << 20)) big += "ab ";
    auto item = review_plan::items(0, 0, text_block("text", big), 170952 * 100);
    ASSERT_TRUE(item);
    EXPECT_GE(item->pieces.size(), 2u);
    expect_pieces_cover(*item, big, 170952 * 100);
}

TEST_F(PlanTest, ErrorsInOrder) {
    const std::vector<Msg> msgs = {message("user", {text_block("text", "hello")}),
                                   message("assistant", {text_block("thinking", "x")}),
                                   message("user", {text_block("text", "ctx")})};
    EXPECT_EQ(plan(msgs, {0}, {}, {3, 3}).error(), "REVIEW_INVALID_SELECTION");
    EXPECT_EQ(plan(msgs, {0, 2}, {}, {2, 0}).error(), "REVIEW_INVALID_SELECTION");
    EXPECT_EQ(plan(msgs, {0}, {}, {1}).error(), "REVIEW_INVALID_SELECTION");
    EXPECT_EQ(plan(msgs, {0, 5}).error(), "REVIEW_INVALID_SELECTION");
    // Only omitted blocks selected: no evidence, even with a context message of text.
    EXPECT_EQ(plan(msgs, {1}, {2}).error(), "REVIEW_NO_EVIDENCE");
    auto bad_path = review_plan::detail::plan_with_limit(
        "claude", (home.root() / "elsewhere.jsonl").string(), {}, std::vector<std::uint64_t>{0}, {},
        {}, std::span<const Msg>(msgs), 200000);
    ASSERT_FALSE(bad_path);
    EXPECT_NE(bad_path.error().find("REVIEW_"), 0u);  // the path check's own message

    auto ok = plan(msgs, {0, 1}, {2});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->omitted_blocks, 1u);
    EXPECT_EQ(ok->material_limit, 200000u);
    ASSERT_EQ(ok->segments.size(), 1u);
    EXPECT_EQ(ok->segments[0].size(), 2u);
    EXPECT_EQ(ok->input_tokens, util::o200k::count("hello") + util::o200k::count("ctx"));
}

// Builds a text of exactly `tokens` tokens (" x" is one token each).
std::string plan_tokens_text(std::size_t tokens) {
    std::string s;
    for (std::size_t i = 0; i < tokens; ++i) s += " x";
    return s;
}

TEST_F(PlanTest, PackingKeepsTurnsAndToolPairs) {
    const std::size_t limit = 29048 + 1000;  // item budget B = 1000
    ASSERT_EQ(util::o200k::count(plan_tokens_text(10)), 10u);
    // A turn of 950 tokens, then a turn of 100: the second opens a new segment.
    {
        const std::vector<Msg> msgs = {
            message("user", {text_block("text", plan_tokens_text(950))}),
            message("user", {text_block("text", plan_tokens_text(100))})};
        auto p = plan(msgs, {0, 1}, {}, {0, 1}, limit);
        ASSERT_TRUE(p) << p.error();
        ASSERT_EQ(p->segments.size(), 2u);
        EXPECT_EQ(p->input_tokens, 1050u);
    }
    // A turn of B + 10 tokens after 950 does not open a segment as a whole; its runs do.
    {
        const std::vector<Msg> msgs = {
            message("user", {text_block("text", plan_tokens_text(950))}),
            message("user", {text_block("text", plan_tokens_text(30))}),
            message("user", {text_block("text", plan_tokens_text(980))})};
        auto p = plan(msgs, {0, 1, 2}, {}, {0, 1}, limit);
        ASSERT_TRUE(p) << p.error();
        ASSERT_EQ(p->segments.size(), 2u);
        EXPECT_EQ(p->segments[0].size(), 2u);  // 950 + 30 fit together
        EXPECT_EQ(p->segments[1][0].message_index, 2u);
    }
    // A tool call and its result two messages later form one run with what lies between:
    // it moves whole to a new segment when it does not fit the current one. The turn is
    // larger than the budget, so only its runs move.
    {
        const std::vector<Msg> msgs = {
            message("user", {text_block("text", plan_tokens_text(700))}),
            message("assistant", {text_block("agent_event", plan_tokens_text(100), "call")}),
            message("user", {text_block("text", plan_tokens_text(100))}),
            message("user", {text_block("tool_result", plan_tokens_text(150), "call")}),
            message("user", {text_block("text", plan_tokens_text(800))}),
        };
        auto p = plan(msgs, {0}, {1, 2, 3, 4}, {0, 1}, limit);
        ASSERT_TRUE(p) << p.error();
        ASSERT_EQ(p->segments.size(), 3u);
        EXPECT_EQ(p->segments[0].size(), 1u);
        ASSERT_EQ(p->segments[1].size(), 3u);
        EXPECT_EQ(p->segments[1][0].message_index, 1u);
        EXPECT_EQ(p->segments[1][2].message_index, 3u);
        // With room left (B = 1100) the run stays in the current segment.
        auto q = plan(msgs, {0}, {1, 2, 3, 4}, {0, 1}, 29048 + 1100);
        ASSERT_TRUE(q) << q.error();
        ASSERT_EQ(q->segments.size(), 2u);
        EXPECT_EQ(q->segments[0].size(), 4u);
    }
}

TEST_F(PlanTest, CacheTokenisesEachMessageOncePerDigest) {
    const std::vector<Msg> msgs = {message("user", {text_block("text", "one")}),
                                   message("assistant", {text_block("text", "two")}),
                                   message("user", {text_block("text", "three")})};
    util::Sha256Digest digest{};
    digest[5] = 77;
    const auto run = [&](std::vector<std::uint64_t> sel, const util::Sha256Digest& d,
                         std::optional<std::span<const Msg>> given) {
        return review_plan::detail::plan_with_limit("claude", home.session().string(), d, sel, {},
                                                    {}, given, 200000);
    };
    const auto before = review_plan::detail::tokenised_messages();
    ASSERT_TRUE(run({0, 1}, digest, std::span<const Msg>(msgs)));
    EXPECT_EQ(review_plan::detail::tokenised_messages() - before, 2u);
    // All cached: no message list needed, nothing tokenised.
    ASSERT_TRUE(run({1, 0}, digest, std::nullopt));
    EXPECT_EQ(review_plan::detail::tokenised_messages() - before, 2u);
    ASSERT_TRUE(run({2}, digest, std::span<const Msg>(msgs)));
    EXPECT_EQ(review_plan::detail::tokenised_messages() - before, 3u);
    // Another digest starts over.
    util::Sha256Digest other = digest;
    other[6] = 1;
    ASSERT_TRUE(run({0}, other, std::span<const Msg>(msgs)));
    EXPECT_EQ(review_plan::detail::tokenised_messages() - before, 4u);
    // Without a message list, the session on disk must match the digest.
    EXPECT_EQ(run({1}, other, std::nullopt).error(), "REVIEW_STALE");
}

TEST_F(PlanTest, ALockLeftByAnAbnormalEndRefusesLaterPlans) {
    const std::vector<Msg> msgs = {message("user", {text_block("text", "one")})};
    // In a child process: the poisoned cache stays there.
    EXPECT_EXIT(
        {
            util::test_seam::set_fail_hook(
                [](std::string_view step) { return step == "review_plan.index"; });
            try {
                (void)plan(msgs, {0});
            } catch (const std::runtime_error&) {
            }
            util::test_seam::set_fail_hook({});
            auto again = plan(msgs, {0});
            std::exit(!again && again.error() == "REVIEW_INVALID_SELECTION" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Tokenising runs without the cache lock: a plan of another session completes while one
// plan is held inside its tokenising, and a plan interrupted there leaves the cache usable.
TEST_F(PlanTest, TokenisingHoldsNoLock) {
    const std::vector<Msg> msgs = {message("user", {text_block("text", "one two three")})};
    std::mutex gate;
    std::condition_variable changed;
    bool inside = false;
    bool other_done = false;
    bool other_done_while_held = false;
    const std::thread::id holder_id{};
    std::thread::id held_thread = holder_id;
    util::test_seam::set_fail_hook([&](std::string_view step) {
        if (step != "review_plan.tokenise") return false;
        std::unique_lock lock(gate);
        if (held_thread != holder_id && held_thread != std::this_thread::get_id()) return false;
        if (held_thread == holder_id) held_thread = std::this_thread::get_id();
        if (inside) return false;
        inside = true;
        changed.notify_all();
        // Before the mend the other plan waits for the cache lock held here: give up after a
        // while so that the test fails instead of hanging.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return other_done; });
        other_done_while_held = other_done;
        return false;
    });
    std::thread held([&] { EXPECT_TRUE(plan(msgs, {0})); });
    bool reached = false;
    {
        std::unique_lock lock(gate);
        reached = changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside; });
    }
    EXPECT_TRUE(reached) << "the plan never reached its tokenising";
    EXPECT_TRUE(plan(msgs, {0}));
    {
        std::lock_guard lock(gate);
        other_done = true;
    }
    changed.notify_all();
    held.join();
    util::test_seam::set_fail_hook({});
    EXPECT_TRUE(other_done_while_held);

    util::test_seam::set_fail_hook(
        [](std::string_view step) { return step == "review_plan.tokenise"; });
    EXPECT_THROW((void)plan(msgs, {0}), std::runtime_error);
    util::test_seam::set_fail_hook({});
    EXPECT_TRUE(plan(msgs, {0}));
}

}  // namespace
