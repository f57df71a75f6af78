/*
 * Pins down how util::regex compiles a pattern, runs it over a subject and hands the result back
 * through Captures. Matches are reported as byte offsets into the subject, so str() must be given
 * the same text that was searched. Matching works on bytes with ASCII classes by default;
 * caseless, extended and UTF matching are asked for per pattern.
 */
#include "util/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using util::regex::Captures;
using util::regex::Regex;

// The callback returns nothing, so the walk runs to the end of the text; the last test ends it
// early by returning false.
std::vector<std::string> all_matches(const Regex& re, std::string_view text,
                                     std::size_t group = 0) {
    std::vector<std::string> out;
    re.for_each(text, [&](const Captures& m) { out.emplace_back(m.str(text, group)); });
    return out;
}

TEST(Regex, CompileErrorNamesTheProblem) {
    auto r = Regex::compile("(unclosed");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("offset"), std::string::npos);
}

TEST(Regex, NonOverlappingMatchesWithGroupSpans) {
    Regex re = Regex::must(R"(@\[([^\]]+)\])");
    std::string text = "see @[a.rs] and @[b/c.rs]";
    EXPECT_EQ(all_matches(re, text, 1), (std::vector<std::string>{"a.rs", "b/c.rs"}));
    // Byte 5 is just past the first '@' at 4, so the search finds the second reference. Its
    // offsets still count from the start of text: '@' at 16, the group at 18 to 24.
    auto m = re.search(text, 5);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->whole().begin, 16u);
    EXPECT_EQ(*m->group(1), (util::regex::Span{18, 24}));
}

TEST(Regex, UnsetGroupIsAbsent) {
    Regex re = Regex::must(R"(\[(?:image #(\d+)|#image (\d+))\])", {.caseless = true});
    std::string text = "[#Image 7]";
    auto m = re.search(text);
    ASSERT_TRUE(m);
    // str() gives "" for an unset group, so group() is what tells unset from empty.
    EXPECT_FALSE(m->group(1));
    EXPECT_EQ(m->str(text, 2), "7");
    EXPECT_EQ(m->str(text, 1), "");
}

TEST(Regex, ByteModeClassesAreAscii) {
    // \s and \w know no Unicode, and a non-ASCII class takes single bytes.
    Regex ws = Regex::must(R"(\s)");
    EXPECT_FALSE(ws.is_match("\u00a0"));
    EXPECT_TRUE(ws.is_match("\v"));
    Regex word = Regex::must(R"(^\w+$)");
    EXPECT_FALSE(word.is_match("caf\u00e9"));
    Regex high = Regex::must(R"([^\x00-\x7F])");
    EXPECT_EQ(all_matches(high, "\u00e9").size(), 2u);
}

TEST(Regex, CaselessFoldsAsciiOnly) {
    Regex re = Regex::must("clipboard", {.caseless = true});
    EXPECT_TRUE(re.is_match("CLIPBOARD"));
    Regex k = Regex::must("k", {.caseless = true});
    EXPECT_FALSE(k.is_match("\u212a"));  // KELVIN SIGN
}

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
    Regex re = Regex::must(R"(^\[Image #\d+\]$)");
    EXPECT_TRUE(re.is_match("[Image #1]"));
    EXPECT_FALSE(re.is_match("[Image #1]\n"));
}

TEST(Regex, ExtendedModeIgnoresPatternWhiteSpace) {
    Regex re = Regex::must(R"( ^ (?: pi-)? clipboard- \d+ )", {.extended = true});
    EXPECT_TRUE(re.is_match("pi-clipboard-12"));
    EXPECT_FALSE(re.is_match("pi- clipboard-12"));
}

TEST(Regex, AnchoredAttemptAndEndLimit) {
    Regex re = Regex::must(R"(ab+)");
    std::string text = "xabbb";
    EXPECT_FALSE(re.match_at(text, 0));
    // The limit hides the bytes from 3 on, so the greedy b+ gets one 'b' instead of three.
    auto m = re.match_at(text, 1, 3);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(text, 0), "ab");
}

TEST(Regex, UtfModeRejectsIllFormedSubjects) {
    Regex re = Regex::must(R"(.)", {.utf = true, .ucp = true});
    EXPECT_TRUE(re.is_match("\u00e9"));
    EXPECT_FALSE(re.is_match(std::string("\xff")));
    EXPECT_EQ(all_matches(re, "\u00e9a").size(), 2u);
}

TEST(Regex, ForEachStopsWhenAskedAndStepsPastEmptyMatches) {
    Regex empty = Regex::must(R"(x*)");
    // x* matches emptily at 0, 1 and the end, 2; without a step forward the walk would stay at 0.
    EXPECT_EQ(all_matches(empty, "ab").size(), 3u);
    Regex re = Regex::must(R"(\d)");
    int seen = 0;
    re.for_each(std::string_view("1234"), [&](const Captures&) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
}

}  // namespace
