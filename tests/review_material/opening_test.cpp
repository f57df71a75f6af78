/*
 * Checks how background entries at the opening of a conversation are chosen, parsed from their
 * labels and merged. Two tests feed hand-built entries to opening_items and select_opening; the
 * last captures a manifest from a written session and runs opening_background over its references,
 * altering them step by step. Chosen entries are held by pointer, so the objects they point at
 * have to outlive the selection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "material_home.hpp"
#include "review_material/references.hpp"

namespace {

using namespace test_support::material;
using llm_trace::review::Entry;
using llm_trace::review::SegmentEntry;
using review_references::BackgroundItem;
using review_references::PendingMaterial;

Entry entry(std::string label, std::string text, std::optional<std::string> call = {}) {
    Entry e;
    e.label = std::move(label);
    e.text = std::move(text);
    e.call_id = std::move(call);
    return e;
}

TEST(ReviewOpeningItems, LabelFormsRenamingAndMerging) {
    // Entries under 已关联请求 end in their call id, which is dropped together with the marker: the
    // third row becomes developerInstructions, while the fourth, a plain 背景记录, keeps developer. A
    // name may itself contain the separator, as a · b does. Rows with the text skip have another
    // category or marker, no name, or no context prefix, and yield nothing.
    const std::vector<Entry> entries = {
        entry("context · tools · Read · 背景增量原文", "r1"),
        entry("context · tools · Read · 背景记录", "r2"),
        entry("context · 已关联请求 · instruction · developer · c1", "dev", "c1"),
        entry("context · instruction · developer · 背景记录", "dev2"),
        entry("context · 已关联请求 · instruction · 系统提示 · c1", "sys1", "c1"),
        entry("context · 已关联请求 · environment · cwd · c1", "/w", "c1"),
        entry("context · 已关联请求 · instruction · system · c1", "sys2", "c1"),
        entry("context · skillCatalog · a · b · 背景记录", "ab"),
        entry("context · userInput · x · 背景记录", "skip"),
        entry("context · 轮次记录 · tools · Bash · c1", "skip", "c1"),
        entry("context · tools", "skip"),
        entry("tools · Read · 背景记录", "skip"),
    };
    std::vector<SegmentEntry> chosen;
    for (const Entry& e : entries) chosen.push_back({&e, 0, true});
    auto items = review_references::opening_items(chosen);
    ASSERT_TRUE(items);
    // Both system prompt labels map to requestSystemPrompt, so sys1 and sys2 are joined by a blank
    // line at the place of the first, although the cwd entry lies between them. r1 and r2 share a
    // name but stay apart: only the 背景增量原文 form sets the last field.
    const std::vector<BackgroundItem> want = {
        {"tools", "Read", "r1", true},
        {"tools", "Read", "r2", false},
        {"instruction", "developerInstructions", "dev", false},
        {"instruction", "developer", "dev2", false},
        {"instruction", "requestSystemPrompt", "sys1\n\nsys2", false},
        {"environment", "cwd", "/w", false},
        {"skillCatalog", "a · b", "ab", false},
    };
    EXPECT_EQ(*items, want);
}

types::Msg msg(std::string role, std::optional<std::string> model = {},
               std::optional<types::TranscriptLocator> locator = {}) {
    types::Msg m;
    m.role = std::move(role);
    m.model = std::move(model);
    m.source_locator = std::move(locator);
    return m;
}

TEST(ReviewOpeningSelect, FirstRealAssistantCallOrFirstRolloutMessage) {
    // Index 3 carries a projection locator and index 4 a JSONL one; only the latter counts as read
    // from a rollout file.
    const std::vector<types::Msg> msgs = {
        msg("user"), msg("assistant", "<synthetic>"), msg("assistant", "claude-x"),
        msg("assistant", {}, types::CodexProjectionLocator{"/db", "t", {}, "i", 0}),
        msg("assistant", {}, types::JsonlLocator{"/r.jsonl", 3})};
    const Entry a = entry("a", "a", "c1"), b = entry("b", "b", "c1"), c = entry("c", "c", "c2"),
                h = entry("h", "h");
    const review_references::Selected sel = {{0, &msgs[0]}, {1, &msgs[1]}, {2, &msgs[2]}};
    // The synthetic message is passed over; entries without a call id are ignored.
    auto picked = review_references::select_opening(
        "claude", sel, {{&a, 1, true}, {&h, 2, true}, {&a, 2, false}, {&b, 2, true}});
    // Both picks belong to call c1 at message 2; for claude the false flag on the first does not
    // exclude it.
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].entry, &a);
    EXPECT_EQ(picked[1].entry, &b);
    // Two different call ids, c1 and c2, at the same message leave the call ambiguous, so nothing
    // is picked.
    EXPECT_TRUE(
        review_references::select_opening("claude", sel, {{&a, 2, true}, {&c, 2, true}}).empty());
    // Codex: the first selected message read from a rollout file, start entries only.
    const review_references::Selected codex = {{3, &msgs[3]}, {4, &msgs[4]}};
    auto rollout = review_references::select_opening(
        "codex", codex, {{&h, 3, true}, {&h, 4, true}, {&a, 4, false}});
    ASSERT_EQ(rollout.size(), 1u);
    EXPECT_EQ(rollout[0].message, 4u);
    EXPECT_TRUE(
        review_references::select_opening("codex", {{3, &msgs[3]}}, {{&h, 3, true}}).empty());
}

TEST(ReviewOpeningBackground, FirstReferenceIsVerifiedNeighboursMerged) {
    ClaudeHome home;
    home.write(
        {user_text("u1", "one"), user_text("u2", "two", "u1"), user_text("u3", "three", "u2")});
    auto m = review_references::manifest("claude", home.session().string(), home.digest(),
                                         std::vector<std::uint64_t>{0, 1, 2}, {}, {}, std::nullopt,
                                         false, std::nullopt);
    ASSERT_TRUE(m) << m.error();
    // A copy, so the edits to material below leave the original references available for
    // restoring.
    auto refs = m->segments[0];
    ASSERT_EQ(refs.size(), 3u);
    // No trace here: an empty list, after the checks.
    PendingMaterial material{"claude", home.session().string(), {refs}};
    auto items = PendingMaterial::opening_background(material);
    ASSERT_TRUE(items) << items.error();
    EXPECT_TRUE(items->empty());
    // A later reference's digest is not checked; the first one's is.
    material.segments[0][2].sha256 = std::string(64, '0');
    EXPECT_TRUE(PendingMaterial::opening_background(material));
    material.segments[0][0].sha256 = std::string(64, '0');
    EXPECT_EQ(PendingMaterial::opening_background(material).error(), "REVIEW_STALE");
    // With the first reference restored, the unknown message id in the second is the sole new
    // cause; the third still has its wrong digest, which was accepted above.
    material.segments[0][0] = refs[0];
    material.segments[0][1].msg_id = "gone";
    EXPECT_EQ(PendingMaterial::opening_background(material).error(), "REVIEW_STALE");
    EXPECT_TRUE(PendingMaterial::opening_background(PendingMaterial{})->empty());
}

}  // namespace
