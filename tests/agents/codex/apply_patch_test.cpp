/*
 * Checks the way a patch is read out of a script and rebuilt from recorded changes. Extraction
 * finds the call in the script and takes its argument, either a string literal or a name defined
 * elsewhere in the script; the decoder tests fix which literals count. The rebuilding half turns
 * each recorded change into one section, then puts the sections in the order in which the original
 * patch named its files. An absent result means there is nothing usable, so the tables mix
 * accepted inputs with near misses.
 */
#include "agents/codex/apply_patch.hpp"

#include <gtest/gtest.h>

#include "support/codex_json.hpp"

namespace agents::codex {
namespace {

using test_support::codex::parse;

// The argument has to be a double-quoted literal or a bare name followed by the closing
// parenthesis. For a name, a const definition beats a let or var even when it comes later, and the
// definition may follow the call. A const whose literal does not decode is passed over, so "bad\x"
// falls through to the let and gives "L", while a const with a type annotation gives nothing.
// Names match whole: neither pp nor xconst defines p.
TEST(CodexApplyPatch, FindsThePatchAnExecScriptApplies) {
    struct Case {
        std::string script;
        std::optional<std::string> patch;
    } cases[] = {
        {R"(await tools.apply_patch("*** Begin Patch\n*** End Patch");)",
         "*** Begin Patch\n*** End Patch"},
        {"tools.apply_patch \u00a0(\n \"a\\tb\") rest", "a\tb"},
        {R"(tools.apply_patch('x'))", std::nullopt},
        {"tools.apply_patch(`x`)", std::nullopt},
        {R"(tools.apply_patch)", std::nullopt},
        {R"(tools.apply_patch()", std::nullopt},
        {R"(tools.apply_patch x("a"))", std::nullopt},
        {R"(const p = "P1"; tools.apply_patch(p))", "P1"},
        {R"(let p="P2"; tools.apply_patch( p ))", "P2"},
        {R"(var p =  "P3"; let q = "Q"; tools.apply_patch(p))", "P3"},
        {R"(let p = "L"; const p = "C"; tools.apply_patch(p))", "C"},
        {R"(const p: string = "C"; let p = "L"; tools.apply_patch(p))", std::nullopt},
        {R"(const pp = "no"; let p = "L"; tools.apply_patch(p))", "L"},
        {R"(const p = 'no'; const p = "yes"; tools.apply_patch(p))", "yes"},
        {R"(const p = "bad\x"; let p = "L"; tools.apply_patch(p))", "L"},
        {R"(xconst p = "no"; tools.apply_patch(p))", std::nullopt},
        {R"(tools.apply_patch($p_1); const $p_1 = "D")", "D"},
        {R"(tools.apply_patch(p x))", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_exec_apply_patch(c.script), c.patch) << c.script;
    }
}

// Decoding starts at the opening quote and ignores what follows the closing one. Surrogates have
// to come in pairs: d83d and de00 combine to 0x10000 + 0xF400 + 0x200 = 0x1F600, and either half
// alone fails the whole string. The escapes \x41 and \' are valid JavaScript but not JSON, so they
// fail too, as does a raw line break.
TEST(CodexApplyPatch, DecodesOnlyJsonStringEscapes) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {R"("caf\u00e9" tail)", "caf\u00e9"},
        {R"("\ud83d\ude00")", "\U0001F600"},
        {R"("\ud83d")", std::nullopt},
        {R"("\ude00")", std::nullopt},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {"\"raw\nline\"", std::nullopt},
        {R"("\x41")", std::nullopt},
        {R"("it\'s")", std::nullopt},
        {R"("\u12g4")", std::nullopt},
        {R"("open)", std::nullopt},
        {R"("ends\")", std::nullopt},
        {R"(")", std::nullopt},
        {R"("")", ""},
        {R"(x"")", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_js_double_quoted_string(c.text), c.decoded) << c.text;
    }
}

// Thousands of definitions whose literals fail, or look-alikes of the call, cost one pass
// over the script, not one per definition.
TEST(CodexApplyPatch, HostileScriptsStayLinear) {
    // Each definition is 273 characters long and fails on its \x escape, so the lookup has to go
    // past all 4000. Starting again from the top for each would read about 1.1 million characters
    // 4000 times.
    std::string failing;
    for (int i = 0; i < 4000; ++i) failing += "const p = \"a\\x" + std::string(256, 'y') + "\"; ";
    failing += "tools.apply_patch(p)";
    EXPECT_EQ(extract_exec_apply_patch(failing), std::nullopt);

    // The only definition never closes its quote, so the search for the end runs through the whole
    // mebibyte and finds nothing to decode.
    std::string unterminated = "tools.apply_patch(p) const p = \"";
    unterminated += std::string(1 << 20, 'y');
    EXPECT_EQ(extract_exec_apply_patch(unterminated), std::nullopt);

    // The real name is only a prefix here: the y before the parenthesis makes it another function,
    // whatever literal follows.
    std::string lookalikes;
    for (int i = 0; i < 4000; ++i) lookalikes += "tools.apply_patchy(\"";
    EXPECT_EQ(extract_exec_apply_patch(lookalikes), std::nullopt);
}

// Only headers at the very start of a line count, so the indented Delete line is skipped. A
// carriage return is cut from the path but a trailing space stays, as in "c rs ". Move targets are
// not listed, and a file named twice appears twice.
TEST(CodexApplyPatch, SectionOrder) {
    EXPECT_EQ(apply_patch_section_order("*** Begin Patch\n*** Update File: a.rs\n*** Move to: "
                                        "m.rs\n@@\n*** Add File: b.rs\r\n+x\n *** Delete File: "
                                        "no\n*** Delete File: c rs \n*** Update File: a.rs\n"),
              (std::vector<std::string>{"a.rs", "b.rs", "c rs ", "a.rs"}));
    EXPECT_TRUE(apply_patch_section_order("").empty());
}

// The content "a\nb\r\nc\n" makes three lines, hence "+1,3": the last line break adds no fourth
// line and the carriage return is dropped. Empty or non-string content leaves the header alone. A
// move_path replaces the path of an add, but gives an update a Move line, and only when it differs
// from the path. Type names are case-sensitive.
TEST(CodexApplyPatch, BuildsOneSectionPerChange) {
    struct Case {
        std::string change;
        std::optional<std::string> section;
    } cases[] = {
        {R"({"type":"add","content":"a\nb\r\nc\n"})",
         "*** Add File: p\n@@ -0,0 +1,3 @@\n+a\n+b\n+c"},
        {R"({"type":"add","content":""})", "*** Add File: p"},
        {R"({"type":"add","content":"x","move_path":"m"})", "*** Add File: m\n@@ -0,0 +1,1 @@\n+x"},
        {R"({"type":"add","move_path":""})", "*** Add File: p"},
        {R"({"type":"update","unified_diff":"@@ -1 +1 @@\n-a\n+b\n","move_path":"p"})",
         "*** Update File: p\n@@ -1 +1 @@\n-a\n+b"},
        {R"({"type":"update","move_path":"q"})", "*** Update File: p\n*** Move to: q"},
        {R"({"type":"delete","content":"a\nb"})", "*** Delete File: p\n@@ -1,2 +0,0 @@\n-a\n-b"},
        {R"({"type":"delete","content":7})", "*** Delete File: p"},
        {R"({"type":"rename"})", std::nullopt},
        {R"({"type":"Add"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_apply_patch_section("p", parse(c.change)), c.section) << c.change;
    }
}

// The original patch supplies only the order; the kind of each section comes from the recorded
// change, so a is deleted although the patch text says Add.
TEST(CodexApplyPatch, RebuildsThePatchInItsOwnOrderThenByName) {
    const Json b_a = parse(R"({"b":{"type":"add"},"a":{"type":"delete"}})");
    EXPECT_EQ(augment_apply_patch_input("*** Add File: a\n*** Add File: b", b_a),
              "*** Begin Patch\n*** Delete File: a\n*** Add File: b\n*** End Patch");
    // The patch names c twice, yet its section is written once; a and b, which it does not name,
    // follow by name.
    const Json acb = parse(R"({"a":{"type":"add"},"c":{"type":"add"},"b":{"type":"add"}})");
    EXPECT_EQ(augment_apply_patch_input("*** Update File: c\n*** Update File: c", acb),
              "*** Begin Patch\n*** Add File: c\n*** Add File: a\n*** Add File: b\n*** End Patch");
    // With no section to write the result is absent, not an empty Begin/End pair. The same holds
    // for an empty object and for JSON that is not an object.
    EXPECT_EQ(augment_apply_patch_input("", parse(R"({"a":{"type":"rename"}})")), std::nullopt);
    EXPECT_EQ(augment_apply_patch_input("", parse("{}")), std::nullopt);
    EXPECT_EQ(augment_apply_patch_input("", parse("[1]")), std::nullopt);
}

}  // namespace
}  // namespace agents::codex
