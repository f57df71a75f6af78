/*
 * Checks how skill markdown is read and how its text is made fit for display. Two tests are
 * tables: one feeds literal text straight to the frontmatter parser, the other writes each text to
 * a temporary file and asks for a description. The remaining test checks the string helpers
 * directly. Expected values are exact, so a change in trimming, quoting or Unicode handling shows
 * up here.
 */
#include "agents/skill_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using agents::skill_files::cap_desc;
using agents::skill_files::md_description;
using agents::skill_files::parse_frontmatter;
using agents::skill_files::prettify_name;
using agents::skill_files::project_basename;

TEST(SkillFiles, ParsesTheCasesOfTheFormat) {
    struct Case {
        const char* text;
        const char* key;
        const char* expected;  // nullptr: the key is absent
    };
    // Both block styles join their lines with one space and drop blank ones, so "a", an empty line
    // and "b" give "a b". Quote stripping goes past one matching pair: a single quote inside
    // double quotes leaves an empty value, which still counts as present.
    const Case cases[] = {
        {"---\nname: hello\n---\nbody", "name", "hello"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: bom \r\n---\r\n", "name", "bom"},
        {"---\nname: 'hello'\n---", "name", "hello"},
        {"---\nname: \"'\"\n---", "name", ""},
        {"---\ndescription: >\n  first line\n  second line\nname: x\n---", "description",
         "first line second line"},
        {"---\ndescription: |\n  a\n\n  b\n---\nname: outside", "description", "a b"},
        {"---\ndescription: |\n  a\n---\nname: outside", "name", nullptr},
        {"---\nurl: http://x:80/y\n---", "url", "http://x:80/y"},
        {"---\n# comment: no\nplain line\n: empty\n---", "# comment", nullptr},
        {"---\nname: one\nname: two\n---", "name", "two"},
        // No end: the rest of the text is frontmatter.
        {"---\nname: open\nmore: yes", "more", "yes"},
        {"---", "name", nullptr},
        {"--", "name", nullptr},
        {"text\n---\nname: late\n---", "name", nullptr},
    };
    for (const Case& c : cases) {
        const auto map = parse_frontmatter(c.text);
        const auto it = map.find(c.key);
        if (c.expected == nullptr) {
            EXPECT_EQ(it, map.end()) << c.text;
        } else {
            // ASSERT leaves the test here, because the next line would otherwise dereference the
            // end iterator.
            ASSERT_NE(it, map.end()) << c.text;
            EXPECT_EQ(it->second, c.expected) << c.text;
        }
    }
}

TEST(SkillFiles, CapsAndPrettifies) {
    const std::string exact(200, 'a');
    EXPECT_EQ(cap_desc("  " + exact + "  "), exact);
    EXPECT_EQ(cap_desc(exact + "é"), exact + "…");
    // The cap counts characters, not bytes: 199 letters plus one two-byte é make 200, and the
    // ellipsis comes on top.
    EXPECT_EQ(cap_desc(std::string(199, 'a') + "éé"), std::string(199, 'a') + "é…");
    EXPECT_EQ(prettify_name("code-review"), "Code Review");
    EXPECT_EQ(prettify_name("__a--b c_"), "A B C");
    EXPECT_EQ(prettify_name("ßtraße"), "SStraße");
    EXPECT_EQ(project_basename("/work/proj/"), "proj");
    EXPECT_EQ(project_basename("/"), std::nullopt);
    EXPECT_EQ(project_basename("/w/a\xFF"), "a\xEF\xBF\xBD");
}

TEST(SkillFiles, DescriptionFallsBackToTheFirstBodyLine) {
    test_support::TempDir dir;
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Without a closing marker the opening "---" is itself the first body line, although
    // parse_frontmatter accepts such text as frontmatter.
    const Case cases[] = {
        {"---\ndescription: from front\n---\nbody", "from front"},
        {"---\nname: x\n---\n\n# Title\n  first body line  \n", "first body line"},
        {"# Only a heading\n\nplain", "plain"},
        {"---\nname: x\nno end\n", "---"},
        {"---", std::nullopt},
        {"\xFF\xFE not utf-8", std::nullopt},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "c.md";
        test_support::write_file(file, c.text);
        EXPECT_EQ(md_description(file), c.expected) << c.text;
    }
    // An absent file yields nullopt, just like one without usable text.
    EXPECT_EQ(md_description(dir.path() / "missing.md"), std::nullopt);
}

}  // namespace
