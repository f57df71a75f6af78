#include "transcript/path_refs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using transcript::kClipboardImageTag;
using transcript::lift_paths_from_text_with_options;

struct Lifted {
    std::vector<types::Block> blocks;
    std::string text;
};

Lifted lift(std::string_view text, bool bare, std::optional<std::string_view> base = std::nullopt) {
    auto [blocks, rest] = lift_paths_from_text_with_options(text, bare, base);
    return {std::move(blocks), std::move(rest)};
}

std::vector<std::string> paths_of(const std::vector<types::Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks)
        out.push_back(b.kind + ":" + b.file_path.value_or(b.image_src.value_or("")));
    return out;
}

// A scratch directory standing for the prompt's working directory (relative
// references are tested against it), and another one that is this process's
// working directory, whose entries must never count.
class PathRefs : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("fwk-refs-" + std::to_string(rd()));
        elsewhere_ = fs::temp_directory_path() / ("fwk-refs-cwd-" + std::to_string(rd()));
        fs::create_directories(dir_ / "docs");
        std::ofstream(dir_ / "go") << "x";
        std::ofstream(dir_ / "shot.png") << "png";
        fs::create_directories(elsewhere_ / "docs");
        std::ofstream(elsewhere_ / "go") << "x";
        std::ofstream(elsewhere_ / "snap") << "x";
        old_cwd_ = fs::current_path();
        fs::current_path(elsewhere_);
        base_ = dir_.string();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
        fs::remove_all(elsewhere_);
    }
    fs::path dir_;
    fs::path elsewhere_;
    fs::path old_cwd_;
    std::string base_;
};

TEST_F(PathRefs, AtBracketReferencesAtTheEdgesLeaveTheText) {
    auto r = lift("Please read @[src/a.rs] and @[src/b.rs]", true);
    EXPECT_EQ(paths_of(r.blocks), (std::vector<std::string>{"file:src/a.rs", "file:src/b.rs"}));
    EXPECT_FALSE(r.blocks[0].is_dir);
    EXPECT_EQ(r.text, "Please read @[src/a.rs] and");

    auto bad = lift("@[x$y] hello", true);
    EXPECT_TRUE(bad.blocks.empty());
    EXPECT_EQ(bad.text, "hello");
}

TEST_F(PathRefs, MarkdownLinksToPaths) {
    auto r = lift("See [notes](docs/notes.md) now", true);
    EXPECT_EQ(paths_of(r.blocks), (std::vector<std::string>{"file:docs/notes.md"}));
    EXPECT_EQ(r.text, "See  now");
    EXPECT_TRUE(lift("[site](https://x.dev/a.md)", true).blocks.empty());
    EXPECT_EQ(lift("[a](b)", false).text, "[a](b)");
    auto dir = lift("[dir](out/)", false);
    ASSERT_EQ(dir.blocks.size(), 1u);
    EXPECT_EQ(dir.blocks[0].file_path, "out");
    EXPECT_EQ(dir.blocks[0].is_dir, true);
    auto existing = lift("[d](docs)", false, base_);  // no path form, stays
    EXPECT_TRUE(existing.blocks.empty());
    auto literal = lift("[d](./docs)", false, base_);
    ASSERT_EQ(literal.blocks.size(), 1u);
    EXPECT_EQ(literal.blocks[0].is_dir, true);
}

// Whether a relative name is a file depends on the directory the prompt was
// written in, never on the one this program was started from (which holds
// "go", "snap" and "docs" too); without a base directory it is not looked up.
TEST_F(PathRefs, RelativeNamesLookUnderThePromptsDirectory) {
    struct Case {
        std::string_view text;
        bool with_base;
        std::vector<std::string> blocks;
        std::string_view rest;
    };
    const Case cases[] = {
        {"go", true, {"file:go"}, ""},
        {"go", false, {}, "go"},
        {"snap", true, {}, "snap"},
        {"snap", false, {}, "snap"},
        {"run this\ngo\nnow", true, {"file:go"}, "run this\nnow"},
        {"docs", true, {"file:docs"}, ""},
        {"docs", false, {}, "docs"},
    };
    for (const Case& c : cases) {
        auto r = c.with_base ? lift(c.text, true, base_) : lift(c.text, true);
        EXPECT_EQ(paths_of(r.blocks), c.blocks) << c.text << " base " << c.with_base;
        EXPECT_EQ(r.text, c.rest) << c.text << " base " << c.with_base;
    }
    EXPECT_EQ(lift("docs", true, base_).blocks.at(0).is_dir, true);

    // The Markdown directory test and the reference test use the same rule.
    EXPECT_FALSE(lift("[d](./docs)", false).blocks.at(0).is_dir);
    std::vector<types::Block> out;
    transcript::lift_path_block("docs", out, base_);
    transcript::lift_path_block("docs", out);
    transcript::lift_path_block("shot.png", out, base_);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].is_dir, true);
    EXPECT_FALSE(out[1].is_dir);
    EXPECT_EQ(out[2].kind, "image");
    EXPECT_EQ(out[2].image_src, (dir_ / "shot.png").string());

    EXPECT_EQ(transcript::parse_line_as_path("go", base_), "go");
    EXPECT_FALSE(transcript::parse_line_as_path("go"));
    // A relative base would depend on the start directory again.
    EXPECT_FALSE(transcript::parse_line_as_path("go", "."));
}

TEST_F(PathRefs, BuildLogsKeepTheirBarePaths) {
    for (bool bare : {true, false}) {
        auto r = lift("** BUILD FAILED **\n@[a.c] in /Users/me/x/y.c failed", bare);
        EXPECT_EQ(paths_of(r.blocks), (std::vector<std::string>{"file:a.c"}));
        EXPECT_NE(r.text.find("/Users/me/x/y.c"), std::string::npos);
    }
}

TEST_F(PathRefs, BarePathsInsideSentences) {
    auto r = lift("open /Users/me/proj/app.ts:12 please", true);
    EXPECT_EQ(paths_of(r.blocks), (std::vector<std::string>{"file:/Users/me/proj/app.ts:12"}));
    EXPECT_EQ(r.text, "open  please");
    EXPECT_TRUE(lift("user@x(/tmp/dir/a.txt)", true).blocks.empty());
    EXPECT_TRUE(lift("a.txt --> /tmp/dir/b.txt", true).blocks.empty());
    // Without the flag ordinary bare paths stay.
    auto off = lift("see /tmp/dir/file.txt", false);
    EXPECT_TRUE(off.blocks.empty());
    EXPECT_EQ(off.text, "see /tmp/dir/file.txt");
}

TEST_F(PathRefs, PathLines) {
    auto quoted = lift("look\n'/tmp/report.pdf'", true);
    EXPECT_EQ(paths_of(quoted.blocks), (std::vector<std::string>{"file:/tmp/report.pdf"}));
    EXPECT_EQ(quoted.text, "look\n''");

    auto rel = lift("intro\n'docs/a.md'\nhello world", true);
    EXPECT_EQ(paths_of(rel.blocks), (std::vector<std::string>{"file:docs/a.md"}));
    EXPECT_EQ(rel.text, "intro\nhello world");

    auto dir = lift("/tmp", true);
    ASSERT_EQ(dir.blocks.size(), 1u);
    EXPECT_EQ(dir.blocks[0].is_dir, true);
    EXPECT_EQ(dir.text, "");
}

// Prompts are shown as written: code, tagged text and sentences that start with "/" keep
// their words; a bare path ends at white space unless quoted.
TEST_F(PathRefs, PromptsKeepTheirCodeTagsAndSentences) {
    fs::create_directories(dir_ / "my dir");
    const std::string spaced_dir = (dir_ / "my dir").string();
    struct Case {
        std::string text;
        std::vector<std::string> blocks;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"```ts\n// Parallel execution (Subtasks 1-3)\nrun('/tmp/a/b c.txt', /tmp/a/d.txt)\n```",
         {},
         "```ts\n// Parallel execution (Subtasks 1-3)\nrun('/tmp/a/b c.txt', /tmp/a/d.txt)\n```"},
        {"// Parallel execution (Subtasks 1-3)", {}, "// Parallel execution (Subtasks 1-3)"},
        {"<command-name>test-command</command-name><command-args>--verbose --output "
         "/tmp/test.log</command-args>",
         {},
         "<command-name>test-command</command-name><command-args>--verbose --output "
         "/tmp/test.log</command-args>"},
        {"Please look at /src/app.ts and fix the bug in utils.py",
         {"file:/src/app.ts"},
         "Please look at  and fix the bug in utils.py"},
        {"/fix the crash in src/main.rs", {}, "/fix the crash in src/main.rs"},
        {"see '/tmp/My Docs/a b.txt' and \"/tmp/x y/c.md\" now",
         {"file:/tmp/My Docs/a b.txt", "file:/tmp/x y/c.md"},
         "see '' and \"\" now"},
        {"<note>see /tmp/x/a.txt</note> then /tmp/y/b.txt\n<br/> /tmp/z/c.txt",
         {"file:/tmp/y/b.txt", "file:/tmp/z/c.txt"},
         "<note>see /tmp/x/a.txt</note> then \n<br/>"},
        {"~~~\n@[a.c] [n](docs/n.md) @\"b.c\"\n/tmp/q/r.txt\n~~~\nthen @[e.c] /tmp/s/t.txt",
         {"file:e.c", "file:/tmp/s/t.txt"},
         "~~~\n@[a.c] [n](docs/n.md) @\"b.c\"\n/tmp/q/r.txt\n~~~\nthen @[e.c]"},
        {"unclosed <tag with /tmp/u/v.txt inside",
         {"file:/tmp/u/v.txt"},
         "unclosed <tag with  inside"},
        {"intro\n" + spaced_dir, {"file:" + spaced_dir}, "intro"},
        {"intro\n/tmp/not there/x", {}, "intro\n/tmp/not there/x"},
    };
    for (const Case& c : cases) {
        const auto r = lift(c.text, true);
        EXPECT_EQ(paths_of(r.blocks), c.blocks) << c.text;
        EXPECT_EQ(r.text, c.rest) << c.text;
    }
}

TEST_F(PathRefs, ClipboardImagesBecomeMarkers) {
    auto r = lift("look /var/folders/T/clipboard-12.png ok", false);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0].kind, "image");
    EXPECT_EQ(r.blocks[0].image_src, "/var/folders/T/clipboard-12.png");
    EXPECT_EQ(r.blocks[0].image_unavailable, true);
    EXPECT_EQ(r.text, "look " + std::string(kClipboardImageTag) + " ok");

    // Two clipboard paths run together in one bare match: each is lifted.
    auto two = lift("x /tmp/a/clipboard-1.png/tmp/b/clipboard-2.png", true);
    EXPECT_EQ(paths_of(two.blocks), (std::vector<std::string>{"image:/tmp/a/clipboard-1.png",
                                                              "image:/tmp/b/clipboard-2.png"}));
}

TEST(PathRefsRules, ClipboardReference) {
    EXPECT_TRUE(transcript::is_clipboard_image_reference("C:\\Users\\me\\Temp\\Clipboard-3.PNG"));
    EXPECT_TRUE(transcript::is_clipboard_image_reference("/x/clipboard/shot.png"));
    EXPECT_TRUE(transcript::is_clipboard_image_reference("/t/pi-clipboard-1.png"));
    EXPECT_FALSE(transcript::is_clipboard_image_reference("/x/myclipboard-1.png"));
    EXPECT_FALSE(transcript::is_clipboard_image_reference(""));
    EXPECT_FALSE(transcript::is_clipboard_image_reference("///"));
}

TEST(PathRefsRules, LinePaths) {
    EXPECT_EQ(transcript::parse_line_as_path("  /a/b  "), "/a/b");
    EXPECT_EQ(transcript::parse_line_as_path("\"~/x.cfg\""), "~/x.cfg");
    EXPECT_EQ(transcript::parse_line_as_path("src/x.tsx"), "src/x.tsx");
    EXPECT_FALSE(transcript::parse_line_as_path("@src/x.tsx"));
    EXPECT_FALSE(transcript::parse_line_as_path("https://a/b.c"));
    EXPECT_FALSE(transcript::parse_line_as_path("src/x y.tsx"));
    EXPECT_FALSE(
        transcript::parse_line_as_path("/abc"));  // no separator, no extension, does not exist
    EXPECT_FALSE(transcript::parse_line_as_path("''"));
}

TEST(PathRefsBlock, ImagesAndMissingFiles) {
    std::vector<types::Block> out;
    transcript::lift_path_block("~/x/clipboard-1.png", out);
    transcript::lift_path_block("a|b", out);
    transcript::lift_path_block("/definitely/missing.png", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, "image");
    EXPECT_EQ(out[0].image_src, "~/x/clipboard-1.png");
    EXPECT_EQ(out[0].image_unavailable, true);
    EXPECT_EQ(out[1].kind, "file");

    // An existing image under the home directory is shown from its full path.
    std::random_device rd;
    fs::path home = fs::temp_directory_path() / ("fwk-home-" + std::to_string(rd()));
    fs::create_directories(home / "Pictures");
    std::ofstream(home / "Pictures" / "cat.jpg") << "jpg";
    std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    std::vector<types::Block> img;
    transcript::lift_path_block("~/Pictures/cat.jpg", img);
    ::setenv("HOME", old.c_str(), 1);
    fs::remove_all(home);
    ASSERT_EQ(img.size(), 1u);
    EXPECT_EQ(img[0].kind, "image");
    EXPECT_EQ(img[0].image_src, (home / "Pictures" / "cat.jpg").string());
    EXPECT_FALSE(img[0].image_unavailable);
}

// The lifting walks long path-like lines in linear time instead of letting
// the engine re-walk them from every root; it must find exactly what a plain
// search finds.
TEST(PathRefsScan, AgreesWithAPlainSearch) {
    const std::string alphabet = "/\\a.b1 :C~\n@x(-cUNp\r\t=\xc3\xa9?i";
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::size_t n = 1 + rng() % 40;
        for (std::size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
        if (round % 3 == 0) text.insert(rng() % (text.size() + 1), "clipboard-1.png");
        if (round % 5 == 0) text.insert(rng() % (text.size() + 1), "\\\\?\\UNC\\s");
        ASSERT_EQ(transcript::test_seam::bare_path_spans(text, false),
                  transcript::test_seam::bare_path_spans(text, true))
            << text;
        ASSERT_EQ(transcript::test_seam::clipboard_spans(text, false),
                  transcript::test_seam::clipboard_spans(text, true))
            << text;
    }
}

// Markdown links are found as the pattern finds them, in linear time.
TEST(PathRefsScan, MarkdownAgreesWithAPlainSearch) {
    const std::string alphabet = "[]()a.b/\n ";
    std::mt19937 rng(11);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        std::size_t n = 1 + rng() % 30;
        for (std::size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
        ASSERT_EQ(transcript::test_seam::markdown_spans(text, false),
                  transcript::test_seam::markdown_spans(text, true))
            << text;
    }
}

// A prompt of "[a](" with no ")" anywhere used to be rescanned to its end from
// every "[".
TEST(PathRefsScan, UnclosedMarkdownLinks) {
    std::string text;
    while (text.size() < 600'000) text += "[a](";
    auto r = lift(text, true);
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(r.text, text);
    // One ")" at the very end closes the first link over everything.
    auto closed = lift(text + "x.md)", true);
    ASSERT_EQ(closed.blocks.size(), 1u);
    EXPECT_EQ(closed.text, "");
}

// One text lifts a bounded number of references; the rest stay in the text.
TEST(PathRefsScan, ReferencesPerTextAreBounded) {
    std::string quotes;
    for (int i = 0; i < 300'000; ++i) quotes += "@\"";
    auto r = lift(quotes, true);
    EXPECT_EQ(r.blocks.size(), transcript::PathProbe::kMaxReferences);
    EXPECT_EQ(r.text.size(), quotes.size() - 4 * transcript::PathProbe::kMaxReferences);

    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "/tmp/f" + std::to_string(i) + ".txt\n";
    auto l = lift(lines, true);
    EXPECT_EQ(l.blocks.size(), transcript::PathProbe::kMaxReferences);
    EXPECT_EQ(l.blocks.back().file_path, "/tmp/f255.txt");
    EXPECT_TRUE(l.text.starts_with("/tmp/f256.txt\n"));
}

// Each distinct path is tested once, and a text tests a bounded number of
// paths: past that, names count as missing.
TEST_F(PathRefs, FileSystemTestsPerTextAreBounded) {
    transcript::PathProbe probe(base_);
    EXPECT_EQ(probe.test("go"), transcript::PathProbe::Entry::other);
    for (std::size_t i = 0; i < transcript::PathProbe::kMaxTests; ++i)
        probe.test("missing-" + std::to_string(i));
    EXPECT_EQ(probe.test("go"), transcript::PathProbe::Entry::other);      // remembered
    EXPECT_EQ(probe.test("docs"), transcript::PathProbe::Entry::missing);  // over budget

    // A long prompt of short lines still reads as text.
    std::string lines;
    for (int i = 0; lines.size() < (2u << 20); ++i) lines += "w" + std::to_string(i) + "\n";
    auto r = lift(lines, true, base_);
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(r.text + "\n", lines);
}

TEST(PathRefsScan, LongPathLikeLines) {
    std::string mixed;
    while (mixed.size() < (256u << 10)) mixed += "x(/ab/c.d)";
    mixed += " /tmp/clipboard-1.png";
    // The first root's components run all the way to the clipboard name.
    auto r = lift(mixed, false);
    ASSERT_EQ(r.blocks.size(), 1u);
    const std::string& src = r.blocks[0].image_src.value_or("");
    EXPECT_TRUE(src.starts_with("/ab/c.d)x(/ab/") && src.ends_with(") /tmp/clipboard-1.png"));
    EXPECT_EQ(r.text, "x(" + std::string(kClipboardImageTag));
    std::string bins;
    while (bins.size() < (256u << 10)) bins += " /usr/bin";
    bins += ".";
    EXPECT_TRUE(transcript::test_seam::bare_path_spans(bins, false).empty());

    // Opening tags and quotes without their pairs, and pairs nested deep, are each looked
    // at once.
    std::string tags;
    while (tags.size() < (256u << 10)) tags += "<a x='/b c/d e.txt <b>'/f ";
    while (tags.size() < (512u << 10)) tags += "</a></c>";
    tags += " /tmp/g/h.txt";
    const auto t = lift(tags, true);
    EXPECT_EQ(paths_of(t.blocks), (std::vector<std::string>{"file:/tmp/g/h.txt"}));
}

}  // namespace
