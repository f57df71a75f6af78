/*
 * Covers appending to JSONL files, telling images by their extension, and expanding a leading
 * tilde in a path. The append test reads real files back byte for byte, while the other two only
 * pass path strings, with HOME set through a scoped environment.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AppendJsonlLine, SeparatesOnlyWhenNeeded) {
    test_support::TempDir dir;
    const fs::path open_end = dir.path() / "a.jsonl";
    const fs::path closed = dir.path() / "b.jsonl";
    const fs::path empty = dir.path() / "c.jsonl";
    // Three starting states: an unfinished last line, a finished one and an empty file. Only the
    // first needs a newline before the new record; adding one to the empty file would leave a
    // blank first line.
    std::ofstream(open_end) << "{\"a\":1}";
    std::ofstream(closed) << "{\"a\":1}\n";
    std::ofstream(empty) << "";

    ASSERT_TRUE(util::append_jsonl_line(open_end, "{\"b\":2}"));
    ASSERT_TRUE(util::append_jsonl_line(closed, "{\"b\":2}"));
    ASSERT_TRUE(util::append_jsonl_line(empty, "{\"b\":2}"));
    EXPECT_EQ(slurp(open_end), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(slurp(closed), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(slurp(empty), "{\"b\":2}\n");

    const fs::path missing = dir.path() / "missing.jsonl";
    EXPECT_EQ(util::append_jsonl_line(missing, "{}").error(),
              "Failed to open session file: No such file or directory");
    EXPECT_FALSE(fs::exists(missing));
}

TEST(IsImageFile, Extensions) {
    // Case and a trailing slash do not matter. The name ..png has the extension .png, whereas .png
    // alone, refused below, is a dot name without one.
    for (const char* yes : {"a/B.PNG", "x.jpg", "x.JPEG", "x.gif", "x.bmp", "x.ico", "x.webp",
                            "x.tiff", "a/x.png/", "..png"}) {
        EXPECT_TRUE(util::is_image_file(yes)) << yes;
    }
    for (const char* no :
         {"a/.png", "a/x.tif", "x.svg", "x.heic", "png", "x.png.txt", "", "x.\xff", "a/.."}) {
        EXPECT_FALSE(util::is_image_file(no)) << no;
    }
}

TEST(ExpandHome, UsesTheSystemHomeOnly) {
    test_support::ScopedEnv env;
    env.set("HOME", "/home/me");
    // A different path in a second variable would show up in the results if it were used instead
    // of HOME.
    env.set("FENNELWICK_TEST_HOME", "/elsewhere");
    EXPECT_EQ(util::expand_home("~/notes/a.md"), fs::path("/home/me/notes/a.md"));
    EXPECT_EQ(util::expand_home("~\\x"), fs::path("/home/me/x"));
    // What follows ~/ here is /abs, an absolute path, which replaces the home directory when
    // joined to it.
    EXPECT_EQ(util::expand_home("~//abs"), fs::path("/abs"));
    EXPECT_EQ(util::expand_home("~"), fs::path("~"));
    EXPECT_EQ(util::expand_home("~user/x"), fs::path("~user/x"));
    EXPECT_EQ(util::expand_home("/a/~/b"), fs::path("/a/~/b"));
}

}  // namespace
