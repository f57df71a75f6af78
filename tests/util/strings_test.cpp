/*
 * Fixes the rules for cleaning up user-visible strings: titles, names typed for a rename, prompts
 * with references at their edges, and wrapped follow-up messages. Limits are counted in
 * characters, while reference spans are byte offsets with an exclusive end. Input that doesn't fit
 * the expected wrapper comes back unchanged, and a name that breaks a rule yields an error message
 * instead of a value.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CleanTitle, Rules) {
    EXPECT_EQ(util::clean_title("   Caveat: the messages below"), "");
    EXPECT_EQ(util::clean_title("Caveat:"), "");
    EXPECT_EQ(util::clean_title("Caveat"), "Caveat");
    EXPECT_EQ(util::clean_title("x > y"), "x > y");
    EXPECT_EQ(util::clean_title("a <b>c</b> d"), "a c d");
    EXPECT_EQ(util::clean_title("keep <unclosed tail"), "keep");
    // Angle brackets nest: the '>' after "nested" closes just the inner one, so " still" is
    // dropped too.
    EXPECT_EQ(util::clean_title("<<nested> still> out"), "out");
    EXPECT_EQ(util::clean_title("\xe3\x80\x80 one\n\ttwo  three "), "one two three");
    EXPECT_EQ(util::clean_title("<command-name>/clear</command-name>"), "/clear");

    std::string words;
    for (int i = 0; i < 50; ++i) words += "\xc3\xa9\xc3\xa9  ";  // 150 characters once folded
    const std::string cleaned = util::clean_title(words);
    // The cut falls at 100 characters, not bytes: 33 * 5 + 2 = 167 bytes are left.
    EXPECT_EQ(cleaned.size(), 100u / 3 * 5 + 2);  // 33 "éé " groups and one more "é"
    EXPECT_TRUE(cleaned.ends_with("\xc3\xa9\xc3\xa9 \xc3\xa9"));
}

TEST(ValidateRenameName, Rules) {
    EXPECT_EQ(util::validate_rename_name("  x  ").value(), "x");
    EXPECT_EQ(util::validate_rename_name("   ").error(), "Name cannot be empty");
    EXPECT_EQ(util::validate_rename_name("").error(), "Name cannot be empty");
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xe5\x90\x8d";
    // 200 three-byte characters make 600 bytes and still pass, and the outer spaces don't count;
    // one more character is too many.
    EXPECT_TRUE(util::validate_rename_name(" " + name + " "));
    EXPECT_EQ(util::validate_rename_name(name + "x").error(), "Name too long");
}

TEST(StripEdgeReferences, CutsOnlyTheEdges) {
    const std::string text = "@[a] see @[b] and @[c]";
    // The middle span has words on both sides, so it stays although its neighbours go.
    const std::vector<util::ByteSpan> spans = {{0, 4}, {9, 13}, {18, 22}};
    EXPECT_EQ(util::strip_edge_references(text, spans), " see @[b] and ");
    EXPECT_EQ(util::strip_edge_references(text, {}), text);

    // Spans separated from each other and the ends only by white space all go.
    const std::string all = " @[a] \n @[b]\xe3\x80\x80@[c] ";
    const std::vector<util::ByteSpan> all_spans = {{1, 5}, {8, 12}, {15, 19}};
    // The white space around removed spans is kept: one space, then " \n ", the ideographic space
    // and the last space.
    EXPECT_EQ(util::strip_edge_references(all, all_spans), "  \n \xe3\x80\x80 ");

    // Only the trailing span sits at an edge.
    const std::string tail = "look @[x]";
    const std::vector<util::ByteSpan> tail_spans = {{5, 9}};
    EXPECT_EQ(util::strip_edge_references(tail, tail_spans), "look ");
}

TEST(VisibleDeferredFollowUp, Unwraps) {
    const std::string prefix =
        "[Deferred follow-up from the user]\n"
        "Continue and fully complete the original task already in progress first.\n"
        "Do not interrupt it, change its direction, or begin the follow-up below yet.\n"
        "Only after the original task is complete, process this follow-up in the order "
        "received:\n<follow-up>\n";
    const std::string suffix = "\n</follow-up>";
    EXPECT_EQ(util::visible_deferred_follow_up(prefix + "fix the tests" + suffix), "fix the tests");
    EXPECT_EQ(util::visible_deferred_follow_up(prefix + suffix), "");
    // The closing tag lacks its '>', so nothing is unwrapped and the prefix stays as well.
    EXPECT_EQ(util::visible_deferred_follow_up(prefix + "x\n</follow-up"),
              prefix + "x\n</follow-up");
    EXPECT_EQ(util::visible_deferred_follow_up("plain"), "plain");
}

}  // namespace
