/*
 * Checks three steps that prepare background for a review: cutting trace entries to a token budget
 * per category, joining neighbouring segments under a material limit, and handing a later segment
 * a few references from earlier ones. The helpers build entries, messages and references with
 * token counts known in advance, so the expectations are exact sums. No session file is read; the
 * messages carry only the ids, roles and blocks a test needs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "review_material/references.hpp"
#include "util/o200k.hpp"

namespace {

using llm_trace::review::Category;
using llm_trace::review::Entry;
using llm_trace::review::SegmentEntry;
using review_references::Reference;

// Each " x" has to count as one o200k token, because the sums below treat the argument as the
// token count of the text.
std::string tokens_text(std::size_t tokens) {
    std::string s;
    for (std::size_t i = 0; i < tokens; ++i) s += " x";
    return s;
}

// The label is built from e.key, since the parameter has already been moved from. The fixed line
// and path come back later as trace_line and trace_path.
Entry entry(std::string key, Category category, std::size_t tokens) {
    Entry e;
    e.key = std::move(key);
    e.label = "context · tools · " + e.key + " · 背景记录";
    e.text = tokens_text(tokens);
    e.category = category;
    e.line = 7;
    e.path = "/trace.jsonl";
    return e;
}

std::vector<types::Msg> messages(std::size_t n) {
    std::vector<types::Msg> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].msg_id = "m" + std::to_string(i);
    return out;
}

TEST(ReviewTraceReferences, CategoryCapsAndTruncationNote) {
    const auto msgs = messages(2);
    // Measured rather than written as a number: the cap reserves room for the note, so the
    // expected totals are the cap minus this.
    const std::uint64_t note = util::o200k::count(review_references::kTruncationNote);
    EXPECT_EQ(review_references::kTruncationNote.size(), 45u);
    EXPECT_EQ(review_references::kGapNote.size(), 118u);

    // 7,000 tokens of tool definitions fit whole.
    std::vector<Entry> fit = {entry("a", Category::tools, 4000), entry("b", Category::tools, 3000)};
    // The second field indexes msgs, which is why b reports message 1 and "m1". The last argument
    // of the call becomes the number in "H2.". The entries are held by pointer, so the vector must
    // not grow while seg is in use.
    std::vector<SegmentEntry> seg = {{&fit[0], 0, true}, {&fit[1], 1, false}};
    auto [whole, whole_cut] = review_references::trace_references(seg, msgs, 2);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole_cut, 0u);
    EXPECT_EQ(whole[0].id, "H2.1");
    EXPECT_EQ(whole[1].id, "H2.2");
    EXPECT_EQ(whole[1].msg_id, "m1");
    EXPECT_EQ(whole[1].message_index, 1u);
    EXPECT_EQ(whole[1].trace_key, "b");
    EXPECT_EQ(whole[1].trace_line, 7u);
    EXPECT_EQ(whole[1].trace_path, "/trace.jsonl");
    EXPECT_EQ(whole[1].end, fit[1].text.size());

    // 9,000 tokens: up to 8,000 - N, one note after the first entry that did not fit, and
    // the entries after it dropped and counted; another category is untouched.
    std::vector<Entry> over = {entry("a", Category::tools, 3000), entry("b", Category::tools, 3000),
                               entry("c", Category::tools, 3000), entry("d", Category::tools, 10),
                               entry("e", Category::environment, 10)};
    seg.clear();
    // The loop variable must stay a reference: the address of a copy would dangle after each
    // round.
    for (const Entry& e : over) seg.push_back({&e, 0, false});
    auto [refs, cut] = review_references::trace_references(seg, msgs, 1);
    // The five are a, b, a prefix of c, the note and e. a and b use 6,000 tokens, which leaves
    // 2,000 minus the note for c. The cut count of 2 is c, shortened, and d, dropped.
    ASSERT_EQ(refs.size(), 5u);
    EXPECT_EQ(cut, 2u);
    std::uint64_t tool_tokens = 0;
    for (std::size_t i = 0; i < 3; ++i) tool_tokens += refs[i].tokens;
    EXPECT_EQ(tool_tokens, 8000 - note);
    EXPECT_EQ(refs[2].trace_key, "c");
    EXPECT_LT(refs[2].end, over[2].text.size());
    EXPECT_EQ(refs[3].label, "context · 背景缺口 · 工具定义");
    EXPECT_EQ(refs[3].trace_key, "truncated:c");
    EXPECT_EQ(refs[3].tokens, note);
    EXPECT_EQ(refs[3].end, 45u);
    EXPECT_EQ(refs[4].trace_key, "e");
    // Ids number the output, note included, so e is fifth here as it was in the input, although d
    // is gone.
    EXPECT_EQ(refs[4].id, "H1.5");

    // An entry reached with nothing left of its category yields no prefix, and is counted.
    std::vector<Entry> exact = {entry("a", Category::environment, 2000),
                                entry("b", Category::environment, 5)};
    seg = {{&exact[0], 0, false}, {&exact[1], 0, false}};
    auto [exact_refs, exact_cut] = review_references::trace_references(seg, msgs, 1);
    ASSERT_EQ(exact_refs.size(), 2u);
    // Together the two entries need 2,005 tokens, so room for the note comes out of a, and the
    // note names a as the first entry that was cut.
    EXPECT_EQ(exact_refs[0].tokens, 2000 - note);
    EXPECT_EQ(exact_refs[1].trace_key, "truncated:a");
    EXPECT_EQ(exact_cut, 2u);
}

TEST(ReviewJoin, NeighboursJoinWhenTheyFitTheLimit) {
    const auto msgs = messages(3);
    review_plan::Plan plan;
    plan.material_limit = 200000;
    // The last number of each piece is its size: 100,000 + 80,000 stays within 200,000, while
    // 30,000 more would make 210,000, so the third segment remains alone.
    plan.segments = {{{0, 0, 0, 1, 100000}}, {{1, 0, 0, 1, 80000}}, {{2, 0, 0, 1, 30000}}};
    review_references::join_fitting_segments(plan, {}, msgs);
    ASSERT_EQ(plan.segments.size(), 2u);
    EXPECT_EQ(plan.segments[0].size(), 2u);
    EXPECT_EQ(plan.segments[1][0].message_index, 2u);
}

Reference ref(std::uint64_t m, std::uint64_t tokens, std::string id) {
    Reference r;
    r.id = std::move(id);
    r.message_index = m;
    r.tokens = tokens;
    r.label = "selected · x";
    return r;
}

TEST(ReviewPriorContext, LatestUserTextAndLinkedToolCalls) {
    std::vector<types::Msg> msgs(6);
    const auto block = [](std::string kind, std::optional<std::string> name,
                          std::optional<std::string> id) {
        types::Block b;
        b.kind = std::move(kind);
        b.tool_name = std::move(name);
        b.tool_id = std::move(id);
        return b;
    };
    msgs[0].role = "user";
    msgs[0].blocks = {block("text", {}, {})};
    msgs[1].role = "assistant";
    msgs[1].blocks = {block("tool_use", "Read", "t1")};
    msgs[2].role = "user";
    msgs[2].blocks = {block("tool_result", {}, "t1")};
    msgs[3].role = "user";
    msgs[3].blocks = {block("text", {}, {})};
    msgs[4].role = "assistant";
    msgs[4].blocks = {block("tool_use", "Read", "t2")};
    msgs[5].role = "assistant";
    msgs[5].blocks = {block("tool_use", "Write", "t3")};

    // The current segment, message 4, calls Read. The earlier Read call t1 and its result are
    // linked to it and cost 5 + 6 tokens.
    const std::vector<Reference> earlier = {ref(0, 10, "M1.B1"), ref(1, 5, "M2.B1"),
                                            ref(2, 6, "M3.B1"), ref(3, 3000, "M4.B1")};
    const std::vector<Reference> current = {ref(4, 7, "M5.B1")};
    // The latest user text is 3,000 tokens: not taken, and no earlier one replaces it.
    auto prior = review_references::prior_context(earlier, current, msgs, 2, 2048);
    ASSERT_EQ(prior.size(), 2u);
    EXPECT_EQ(prior[0].id, "P2.M2.B1");
    EXPECT_EQ(prior[0].label, "context · 前段 · selected · x");
    EXPECT_EQ(prior[1].id, "P2.M3.B1");

    const std::vector<Reference> short_earlier = {ref(0, 10, "M1.B1"), ref(1, 5, "M2.B1"),
                                                  ref(2, 6, "M3.B1")};
    // A segment without tools still gets the latest user text; sorted by message.
    auto text_only = review_references::prior_context(
        short_earlier, std::vector<Reference>{ref(5, 1, "M6.B1")}, msgs, 3, 2048);
    ASSERT_EQ(text_only.size(), 1u);
    EXPECT_EQ(text_only[0].id, "P3.M1.B1");
    auto with_tools = review_references::prior_context(short_earlier, current, msgs, 3, 2048);
    ASSERT_EQ(with_tools.size(), 3u);
    EXPECT_EQ(with_tools[0].message_index, 0u);
    EXPECT_EQ(with_tools[2].message_index, 2u);
    // A small budget takes what fits, in the walk's order.
    auto tight = review_references::prior_context(short_earlier, current, msgs, 3, 12);
    // The user text takes 10 of the 12 tokens, and neither the call (5) nor the result (6) fits in
    // the remaining 2.
    ASSERT_EQ(tight.size(), 1u);
    EXPECT_EQ(tight[0].message_index, 0u);
    EXPECT_TRUE(review_references::prior_context({}, current, msgs, 1, 2048).empty());
}

}  // namespace
