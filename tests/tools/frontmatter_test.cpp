/*
 * Checks how the block at the head of a SKILL.md becomes a name, a description, allowed tools and
 * a list of other keys. Results of parse_frontmatter are compared as JSON, which covers every
 * member at once and shows a text without a block as null. unquote is checked by itself.
 * read_frontmatter adds the rules for the file on disk: its size, its encoding and that it is not
 * a link.
 */
#include "tools/frontmatter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools/tools_home.hpp"

namespace {

using tools::skills::parse_frontmatter;
using tools::skills::unquote;

std::string json_of(const std::optional<tools::skills::SkillFrontmatter>& f) {
    std::string out;
    {
        util::json::Writer w(out);
        tools::skills::write_json(w, f);
    }
    return out;
}

// The block must open on the very first line: a blank line or a byte order mark before it, or a
// fourth dash, gives null, while spaces and a CR after the dashes are accepted. Indented lines and
// comments that belong to no key are skipped.
TEST(SkillFrontmatter, BlocksAndValues) {
    struct Case {
        std::string text;
        // A repeated name keeps the last value, but other keys are kept each time, so tags appears
        // twice. A folded value (>) joins the lines a, blank and b with spaces, which leaves two
        // between the letters; a literal one (|) keeps the line breaks and drops the blank line at
        // the end. List items count only when indented, so "- Bash: x" at the margin becomes a key
        // of its own.
        std::string want;
    } cases[] = {
        {"", "null"},
        {"---", R"({"name":null,"description":null,"allowedTools":[],"extra":[]})"},
        {"---  \r\nname: a\r\n---\r\nname: b",
         R"({"name":"a","description":null,"allowedTools":[],"extra":[]})"},
        {"\n---\nname: a\n", "null"},
        {"\xEF\xBB\xBF---\nname: a\n", "null"},
        {"----\nname: a\n", "null"},
        // No closing line: every remaining line belongs to the block.
        {"---\nname: a\ndescription: d\n",
         R"({"name":"a","description":"d","allowedTools":[],"extra":[]})"},
        {"---\ndescription: \"say \\\"hi\\\" \\\\ \\n\\\"\nname: 'it''s'\nx: \"a'\n---",
         R"({"name":"it's","description":"say \"hi\" \\ \\n\\","allowedTools":[],"extra":[{"key":"x","value":"\"a'"}]})"},
        {"---\ndescription: v # note\n# comment: no\n  indented: no\n---",
         R"({"name":null,"description":"v # note","allowedTools":[],"extra":[]})"},
        {"---\nf: >\n  a\n\n  b\nl: |\n    a\n\n  b\n\n---",
         R"({"name":null,"description":null,"allowedTools":[],"extra":[{"key":"f","value":"a  b"},{"key":"l","value":"a\n\nb"}]})"},
        {"---\nallowed-tools:\n  - Read\n  - \"Write\"\n  junk\n---",
         R"({"name":null,"description":null,"allowedTools":["Read","Write"],"extra":[]})"},
        {"---\nallowed-tools:\n- Read\n- Bash: x\n---",
         R"({"name":null,"description":null,"allowedTools":[],"extra":[{"key":"- Bash","value":"x"}]})"},
        {"---\nallowed_tools: Read, Write\n---",
         R"({"name":null,"description":null,"allowedTools":["Read","Write"],"extra":[]})"},
        {"---\nallowed_tools: [Read, 'Write', ]\n---",
         R"({"name":null,"description":null,"allowedTools":["Read","Write"],"extra":[]})"},
        {"---\nallowed_tools: |\n  Read\n---",
         R"({"name":null,"description":null,"allowedTools":[],"extra":[]})"},
        {"---\ntags: [a, b]\ntags: c\n: empty\nk:\n  - x\n  - y\n---",
         R"({"name":null,"description":null,"allowedTools":[],"extra":[{"key":"tags","value":"[a, b]"},{"key":"tags","value":"c"},{"key":"","value":"empty"},{"key":"k","value":"x, y"}]})"},
        {"---\ndescription:\nname: n\n---",
         R"({"name":"n","description":"","allowedTools":[],"extra":[]})"},
        {"---\nname: a\nname: b\n---",
         R"({"name":"b","description":null,"allowedTools":[],"extra":[]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_of(parse_frontmatter(c.text)), c.want) << c.text;
}

TEST(SkillFrontmatter, Unquote) {
    // The outer spaces go first, then the quotes, then the escape is resolved.
    EXPECT_EQ(unquote("  \"a\\\"b\"  "), "a\"b");
    EXPECT_EQ(unquote("\"\\\""), "\\");  // a backslash last between the quotes stays
    EXPECT_EQ(unquote("\"a\\\""), "a\\");
    // The outer pair comes off, and the doubled quote that remains stands for one.
    EXPECT_EQ(unquote("''''"), "'");
    // Without a matching quote at the end the text stays whole.
    EXPECT_EQ(unquote("'a"), "'a");
}

TEST(SkillFrontmatter, ReadsAtMostTheLimitAndNoLinks) {
    test_support::ToolsHome h;
    const auto body = h.home() / "s";
    std::string text = "---\nname: big\n---\n";
    // Pads the file to exactly the limit, which still reads. With one byte more, below, nothing is
    // returned, although the block itself is short and complete.
    text.resize(tools::skills::frontmatter_limit, 'x');
    test_support::ToolsHome::write(body / "SKILL.md", text);
    auto fm = tools::skills::read_frontmatter(body);
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->name, "big");
    test_support::ToolsHome::write(body / "SKILL.md", text + "x");
    EXPECT_FALSE(tools::skills::read_frontmatter(body));
    // The name holds a byte that is not UTF-8; the file then gives no result at all instead of a
    // repaired name.
    test_support::ToolsHome::write(body / "SKILL.md", "---\nname: \xff\n");
    EXPECT_FALSE(tools::skills::read_frontmatter(body));
    const auto other = h.home() / "t";
    test_support::ToolsHome::write(other / "real.md", "---\nname: x\n");
    // The target is a regular file with a good block, so it is the link alone that stops the read.
    std::filesystem::create_symlink(other / "real.md", other / "SKILL.md");
    EXPECT_FALSE(tools::skills::read_frontmatter(other));
}

}  // namespace
