/*
 * Checks the UTF-8 text helpers: trimming and splitting, case mapping, character classes, counting
 * and cutting, and repair of ill-formed input. Lengths and cuts are in scalar values, while
 * char_offset turns such a count into a byte position. Ill-formed bytes are accepted throughout:
 * trimming and lowercasing leave them as they are, counting takes a broken run as one, and
 * utf8_lossy replaces them.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
    // NBSP, NEL, ideographic space and the line separator are White_Space; ZWSP and the BOM
    // are not.
    EXPECT_EQ(util::trim("\xc2\xa0\t x y \xc2\x85\xe3\x80\x80\xe2\x80\xa8"), "x y");
    EXPECT_EQ(util::trim("\xe2\x80\x8bx\xef\xbb\xbf"), "\xe2\x80\x8bx\xef\xbb\xbf");
    EXPECT_EQ(util::trim_start("  a  "), "a  ");
    EXPECT_EQ(util::trim_end("  a  "), "  a");
    EXPECT_EQ(util::trim(" \n\r\x0b\x0c "), "");
    // Ill-formed bytes are never white space.
    EXPECT_EQ(util::trim(" \xff "), "\xff");
    EXPECT_TRUE(util::is_blank("\xe3\x80\x80 "));
    EXPECT_FALSE(util::is_blank(" x"));
    EXPECT_EQ(util::split_white_space("  a\xe3\x80\x80 b\n\nc "),
              (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(util::split_white_space(" \t ").empty());
}

TEST(Text, FullCaseMapping) {
    EXPECT_EQ(util::to_lower("ABC xyz"), "abc xyz");
    EXPECT_EQ(util::to_lower("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma
    // The result is also longer in bytes, three against two, so lowercasing can't be done in place
    // in a buffer of the input's size.
    EXPECT_EQ(util::to_lower("İ"), "i\xcc\x87");      // one character becomes two
    EXPECT_EQ(util::to_lower("ÄÖÜ Straße"), "äöü straße");
    EXPECT_EQ(util::to_upper("straße ﬁ"), "STRASSE FI");
    EXPECT_EQ(util::to_upper("code-review"), "CODE-REVIEW");
    // Language-neutral whatever the process locale: a dotted capital I for "i" never appears.
    EXPECT_EQ(util::to_upper("i"), "I");
    // The literals are split because B is a hex digit: written together, "\xffB" would be read as
    // one escape.
    EXPECT_EQ(util::to_lower("A\xff"
                             "B"),
              "a\xff"
              "b");
    EXPECT_EQ(util::ascii_lower("ÄBC"), "Äbc");
}

TEST(Text, CharacterClasses) {
    EXPECT_TRUE(util::is_white_space(U'\u3000'));
    EXPECT_FALSE(util::is_white_space(U'\u200b'));
    EXPECT_TRUE(util::is_alphabetic(U'中'));
    EXPECT_TRUE(util::is_alphabetic(U'é'));
    EXPECT_FALSE(util::is_alphabetic(U'_'));
    EXPECT_FALSE(util::is_alphabetic(U'5'));
    EXPECT_TRUE(util::is_numeric(U'٣'));  // Nd
    EXPECT_TRUE(util::is_numeric(U'Ⅻ'));  // Nl
    EXPECT_TRUE(util::is_numeric(U'²'));  // No
    EXPECT_FALSE(util::is_numeric(U'x'));
    EXPECT_TRUE(util::is_alphanumeric(U'7'));
    EXPECT_FALSE(util::is_alphanumeric(U'-'));
}

TEST(Text, CountsAndCutsInScalarValues) {
    EXPECT_EQ(util::char_count(""), 0u);
    // Ten bytes, six characters: é takes two bytes and the emoji four.
    EXPECT_EQ(util::char_count("h\xc3\xa9llo\xf0\x9f\x98\x80"), 6u);
    // The three are 'a', the stray \xff, and the truncated pair \xe2\x82 taken together.
    EXPECT_EQ(util::char_count("a\xff\xe2\x82"), 3u);  // each ill-formed run counts once
    EXPECT_EQ(util::take_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(util::take_chars("abc", 10), "abc");
    EXPECT_EQ(util::char_offset("\xe4\xb8\xad\xe6\x96\x87", 1), 3u);
}

TEST(Text, ValidationAndLossyRepair) {
    struct Case {
        std::string in, repaired;
    };
    const std::string r = "\xef\xbf\xbd";
    // One replacement stands for the longest prefix that could still begin a valid sequence.
    // \xe2\x82 is such a prefix and gives one; after \xed a valid second byte ends at \x9f, so
    // \xed\xa0\x80 falls apart into three.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xe2\x82", r},  // truncated: one maximal subpart
        {"\xe2\x82x", r + "x"},
        {"\xc0\xae", r + r},          // overlong
        {"\xed\xa0\x80", r + r + r},  // surrogate
        {"\xf0\x80\x80", r + r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xf0\x9f\x98", r},
    };
    for (const Case& c : cases) {
        // No input holds U+FFFD itself, so a text is valid exactly when repair leaves it
        // unchanged.
        EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.repaired) << c.in;
        EXPECT_EQ(util::utf8_lossy(c.in), c.repaired) << c.in;
    }
    std::string out;
    util::append_utf8(out, U'\U0001F600');
    // A surrogate has no UTF-8 form, so the replacement character is appended in its place.
    util::append_utf8(out, 0xD800);
    EXPECT_EQ(out, "\xf0\x9f\x98\x80" + r);
}

}  // namespace
