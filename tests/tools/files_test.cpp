/*
 * Checks the editor for the files of one installed skill: listing, reading and saving, in a
 * temporary home made anew for each test. Most tests take the same path: read a file or take its
 * revision, then hand that revision to write, which saves only while the file on disk still
 * matches it. Refusals are compared by their full message, which also shows which check answered.
 * Several tests then look at the disk as well, since an error alone does not prove that the file
 * was left as it was. One test sets a global hook in the replace step and has to clear it again.
 */
#include "tools/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tools/skill_tree.hpp"
#include "tools/tools_home.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::SkillTree;
using test_support::ToolsHome;
using tools::files::FileRev;

constexpr std::size_t MiB = 1024 * 1024;

// A home with one skill, demo, in the shared store. The SkillTree is only a local builder; what it
// made stays on disk for the test to use. read and write fill in the skill's directory and pass
// the result on unchecked, so each test handles success and error itself.
struct Editor {
    ToolsHome h;
    fs::path body;
    Editor() {
        SkillTree t(h);
        body = t.skill(t.shared_store() / "demo", "---\nname: demo\n---\n");
    }
    std::string b() const { return body.string(); }
    auto read(const std::string& rel) const { return tools::files::read(b(), rel, std::nullopt); }
    auto write(const std::string& rel, const std::string& text, const FileRev& rev) const {
        return tools::files::write(b(), rel, text, rev, std::nullopt);
    }
};

// Three kinds of name are refused: one that is not spelled as a plain relative path, one that runs
// into a symbolic link, and one that leads to no regular file. same.md points to a file inside the
// skill and is refused just as out is, which leads outside: being a link is enough.
TEST(SkillEditor, PathsInsideTheSkillOnly) {
    Editor e;
    ToolsHome::write(e.body / "a" / "b.md", "B");
    fs::create_directories(e.h.home() / "elsewhere");
    ToolsHome::write(e.h.home() / "elsewhere" / "x.md", "X");
    SkillTree::link(e.body / "out", e.h.home() / "elsewhere");
    SkillTree::link(e.body / "same.md", e.body / "a" / "b.md");
    struct Case {
        std::string rel;
        std::string error;  // empty: reads "B"
    } cases[] = {
        {"a/b.md", ""},
        // A trailing separator names a directory, never the file before it.
        {"a/b.md/", "Bad path: a/b.md/"},
        {"a/b.md/.", "Bad path: a/b.md/."},
        {"", "Bad path: "},
        {"/etc/passwd", "Bad path: /etc/passwd"},
        {"./a/b.md", "Bad path: ./a/b.md"},
        {"a/../a/b.md", "Bad path: a/../a/b.md"},
        {"..", "Bad path: .."},
        {"out/x.md",
         "Symbolic link is outside the managed path boundary: " + (e.body / "out").string()},
        {"same.md",
         "Symbolic link is outside the managed path boundary: " + (e.body / "same.md").string()},
        {"a", "a is not a file"},
        {"missing.md", "Cannot read missing.md: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto r = e.read(c.rel);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.rel << ": " << r.error();
            EXPECT_EQ(r->text, "B");
            EXPECT_EQ(r->rel, c.rel);
        } else {
            // A read that succeeds against expectation compares as the word "read", so the check
            // fails with a clear message instead of asking a successful result for its error.
            EXPECT_EQ(r ? "read" : r.error(), c.error) << c.rel;
        }
    }
    // Links and FIFOs are refused for writes too, before anything is touched.
    EXPECT_EQ(e.write("out/new.md", "x", {}).error(),
              "Symbolic link is outside the managed path boundary: " + (e.body / "out").string());
    // The directory behind the link must not have received the file either.
    EXPECT_FALSE(fs::exists(e.h.home() / "elsewhere" / "new.md"));
    // Opening a FIFO that has no writer normally blocks, so this case also shows that the read
    // does not hang on one.
    SkillTree::fifo(e.body / "pipe");
    EXPECT_EQ(e.read("pipe").error(), "pipe is not a file");
    // A body outside every store, or a store entry without SKILL.md.
    EXPECT_EQ(tools::files::read((e.h.home() / "elsewhere").string(), "x.md", std::nullopt).error(),
              "Skill store is outside this workspace and its configured agents");
    fs::create_directories(e.body.parent_path() / "empty");
    EXPECT_EQ(tools::files::list((e.body.parent_path() / "empty").string(), std::nullopt).error(),
              "Expected an installed Skill containing a regular SKILL.md");
}

TEST(SkillEditor, ReadsTextBinaryAndTruncated) {
    Editor e;
    // Exactly at the limit the whole text comes back and nothing counts as cut.
    std::string exact(MiB, 'a');
    ToolsHome::write(e.body / "exact.txt", exact);
    auto r = e.read("exact.txt");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->text.size(), MiB);

    // MiB - 1 letters and two more bytes make MiB + 1. The cut at MiB keeps only the first byte of
    // the last character, which decodes to U+FFFD, while bytes still gives the full size on disk.
    std::string over(MiB - 1, 'a');
    over += "\xc3\xa9";  // a two-byte character across the limit
    ToolsHome::write(e.body / "over.txt", over);
    r = e.read("over.txt");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->truncated);
    EXPECT_EQ(r->bytes, MiB + 1);
    EXPECT_EQ(r->text, std::string(MiB - 1, 'a') + "\uFFFD");
    EXPECT_FALSE(r->not_utf8);    // the cut is not the file's fault
    EXPECT_FALSE(r->rev.sha256);  // too large for a digest

    // A NUL at index 8191, the last of the first 8192 bytes, makes the file binary, and no text is
    // returned for it.
    std::string zero(8192, 'x');
    zero[8191] = '\0';
    ToolsHome::write(e.body / "bin", zero);
    r = e.read("bin");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->binary);
    EXPECT_EQ(r->text, "");
    // Now the only NUL is at index 8192, one byte past that range, and the file reads as text.
    zero[8191] = 'x';
    zero += '\0';
    ToolsHome::write(e.body / "text", zero);
    r = e.read("text");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->binary);

    // Three times the text limit, yet reported as binary and not as truncated; the size is still
    // the full one.
    SkillTree::sparse(e.body / "big.bin", 3 * MiB);
    r = e.read("big.bin");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->binary);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->bytes, 3 * MiB);

    auto list = tools::files::list(e.b(), std::nullopt);
    ASSERT_TRUE(list);
    std::string json;
    {
        util::json::Writer w(json);
        tools::files::write_json(w, *list);
    }
    // The 19 bytes are the SKILL.md that Editor makes: 4 for each of the two dashed lines and 11
    // for the name line.
    EXPECT_TRUE(json.starts_with("{\"files\":[{\"path\":\"SKILL.md\",\"bytes\":19},"));
    EXPECT_TRUE(json.ends_with("],\"truncated\":false}"));
}

// A save has to present the revision of the file as it was last seen. A successful save returns
// the next revision, so a caller can save again without reading the file first.
TEST(SkillEditor, WritesAgainstTheRevision) {
    Editor e;
    auto r = e.read("SKILL.md");
    ASSERT_TRUE(r);
    auto rev = e.write("SKILL.md", "new text", r->rev);
    ASSERT_TRUE(rev) << rev.error();
    EXPECT_TRUE(rev->exists);
    EXPECT_EQ(rev->bytes, 8u);
    EXPECT_EQ(rev->sha256, util::hex_lower(util::sha256("new text")));
    EXPECT_EQ(ToolsHome::read(e.body / "SKILL.md"), "new text");

    // The old revision no longer holds; neither does one whose time alone moved.
    EXPECT_EQ(e.write("SKILL.md", "again", r->rev).error(),
              "SKILL.md changed outside the editor \u2014 reload it before saving");
    // UTIME_OMIT leaves the access time alone; the second entry moves the modification time to
    // 1,000,000 seconds after the epoch. Size and digest still equal those in rev, so the time by
    // itself makes the write refuse.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (e.body / "SKILL.md").c_str(), times, 0), 0);
    EXPECT_EQ(e.write("SKILL.md", "again", *rev).error(),
              "SKILL.md changed outside the editor \u2014 reload it before saving");
    EXPECT_EQ(ToolsHome::read(e.body / "SKILL.md"), "new text");

    // A new file in a new directory, from the missing-file revision.
    rev = e.write("docs/new.md", std::string(MiB, 'n'), FileRev{});
    ASSERT_TRUE(rev) << rev.error();
    // Exactly 1 MiB may be saved; docs/two.md is one byte longer and is refused.
    EXPECT_EQ(rev->bytes, MiB);
    EXPECT_EQ(e.write("docs/two.md", std::string(MiB + 1, 'n'), FileRev{}).error(),
              "docs/two.md is too large to edit in place");
    // The limit also holds for the file being replaced: the new text is only five bytes, but the
    // old file is one byte over.
    ToolsHome::write(e.body / "huge.md", std::string(MiB + 1, 'h'));
    const FileRev huge = tools::files::revision(e.body / "huge.md");
    EXPECT_EQ(e.write("huge.md", "small", huge).error(), "huge.md is too large to edit in place");
    EXPECT_EQ(e.write("../x", "", FileRev{}).error(), "Bad path: ../x");
    const FileRev skill_md = tools::files::revision(e.body / "SKILL.md");
    // Neither the revision for a missing file nor the true one of SKILL.md gets a name with a
    // trailing slash past the path check.
    for (const FileRev& r : {FileRev{}, skill_md}) {
        const auto w = e.write("SKILL.md/", "x", r);
        EXPECT_EQ(w ? "written" : w.error(), "Bad path: SKILL.md/");
    }
    EXPECT_EQ(ToolsHome::read(e.body / "SKILL.md"), "new text");
}

// The editor shows what it decoded; a save writes that text back. Bytes that decoding
// replaced would be lost, so such a file is read-only and the write refuses it.
TEST(SkillEditor, OnlyValidUtf8IsEditableAndRoundTripsByteExact) {
    Editor e;
    // The bytes of continuation.md are written as two literals because the b after \x80 would
    // otherwise be read as one more hex digit of the escape.
    struct Case {
        const char* name;
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"latin1.md", "caf\xe9 cr\xe8me\n", false},
        {"continuation.md",
         "a\x80"
         "b\n",
         false},
        {"bom.md", "\xef\xbb\xbf# caf\xc3\xa9\r\n", true},
        {"plain.md", "na\xc3\xafve \xe2\x9c\x93\n", true},
    };
    for (const Case& c : cases) {
        ToolsHome::write(e.body / c.name, c.bytes);
        auto r = e.read(c.name);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->not_utf8, !c.utf8) << c.name;
        EXPECT_FALSE(r->binary || r->truncated) << c.name;
        // Saves exactly the text that read returned. For a valid file the digest must come out
        // unchanged, which covers the byte order mark, the CRLF and the multi-byte characters. In
        // latin1.md the single byte \xe9 came back as U+FFFD, so writing the text would store
        // three other bytes in its place.
        auto saved = e.write(c.name, r->text, r->rev);
        if (c.utf8) {
            ASSERT_TRUE(saved) << c.name << ": " << saved.error();
            EXPECT_EQ(saved->sha256, r->rev.sha256) << c.name;
        } else {
            EXPECT_EQ(saved ? "saved" : saved.error(),
                      std::string(c.name) +
                          " is not valid UTF-8 text; saving it here would "
                          "change bytes it holds")
                << c.name;
        }
        // Holds in both cases: a valid file was written back byte for byte, a refused one was not
        // touched.
        EXPECT_EQ(ToolsHome::read(e.body / c.name), c.bytes) << c.name;
    }
    std::string json;
    {
        util::json::Writer w(json);
        tools::files::write_json(w, *e.read("latin1.md"));
    }
    // bytes counts what is on disk, 11 with one byte for each accented letter, and not the longer
    // text with its replacement characters.
    EXPECT_TRUE(
        json.starts_with("{\"rel\":\"latin1.md\",\"text\":\"caf\uFFFD cr\uFFFDme\\n\","
                         "\"bytes\":11,\"binary\":false,\"truncated\":false,"
                         "\"notUtf8\":true,\"rev\":{"))
        << json;
}

// Names whose listed text is not the name on disk: invalid UTF-8 shown as U+FFFD, a
// backslash shown as "/". Such a file is marked, and its text leads to the look-alike.
TEST(SkillEditor, ALookAlikeNameIsMarkedAndNeverOpensTheOtherFile) {
    Editor e;
    // The first name holds a byte that is not UTF-8 and the second really holds U+FFFD, so both
    // are listed with the same text. The contents of the four files differ in length, 5, 11, 9 and
    // 6 bytes, which tells their entries apart below.
    ToolsHome::write(e.body / "bad\xff.md", "latin");
    ToolsHome::write(e.body / "bad\xef\xbf\xbd.md", "replacement");
    ToolsHome::write(e.body / "a\\b.md", "backslash");
    ToolsHome::write(e.body / "a" / "b.md", "nested");

    auto list = tools::files::list(e.b(), std::nullopt);
    ASSERT_TRUE(list);
    std::string json;
    {
        util::json::Writer w(json);
        tools::files::write_json(w, *list);
    }
    // Equal texts keep the directory's order, which is the file system's to choose.
    for (const char* entry : {"{\"path\":\"a/b.md\",\"bytes\":6}",
                              "{\"path\":\"a/b.md\",\"bytes\":9,\"lossyPath\":true}",
                              "{\"path\":\"bad\uFFFD.md\",\"bytes\":11}",
                              "{\"path\":\"bad\uFFFD.md\",\"bytes\":5,\"lossyPath\":true}"})
        EXPECT_NE(json.find(entry), std::string::npos) << entry << " in " << json;
    // The four files made above and the skill's SKILL.md.
    EXPECT_EQ(list->files.size(), 5u);

    // The listed text names the file that really has that name, and only that one.
    auto r = e.read("bad\uFFFD.md");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "replacement");
    // Saving by the listed text must follow the same rule as reading, so afterwards the two marked
    // files are checked for their old content.
    ASSERT_TRUE(e.write("bad\uFFFD.md", "saved", r->rev));
    EXPECT_EQ(ToolsHome::read(e.body / "bad\xef\xbf\xbd.md"), "saved");
    EXPECT_EQ(ToolsHome::read(e.body / "bad\xff.md"), "latin");
    EXPECT_EQ(ToolsHome::read(e.body / "a\\b.md"), "backslash");
}

// A file has one name: plain names joined by single "/". Any other spelling is refused
// before anything is looked at, for reading and writing alike; an empty or "." segment
// would open the file under a name the listing never gives, and the system stops at a NUL,
// so "a/b.md\0x" would write a/b.md under the revision taken of it.
TEST(SkillEditor, OnlyOneSpellingOfANameReachesAFile) {
    Editor e;
    ToolsHome::write(e.body / "a" / "b.md", "B");
    // This revision truly matches a/b.md. If a spelling below were tidied up into that name, the
    // write would succeed and replace the file.
    const FileRev b = tools::files::revision(e.body / "a" / "b.md");
    const auto before = SkillTree::snapshot(e.h.home());
    using namespace std::string_literals;
    // The s suffix gives each string its full length; a plain literal would end at the first NUL
    // and so test another name.
    for (const std::string& rel :
         {"a/b.md\0x"s, "a\0/b.md"s, "\0"s, "a//b.md"s, "a/./b.md"s, "a/b.md/."s, "a/b.md//"s,
          "./a/b.md"s, "."s, "a/."s, "a/../a/b.md"s, "a/.."s, "a\\b.md"s, "a/b.md\\"s, "//a/b.md"s,
          "/a/b.md"s, ""s}) {
        const std::string bad = "Bad path: " + rel;
        const auto r = e.read(rel);
        EXPECT_EQ(r ? "read" : r.error(), bad) << rel;
        // The first revision is the one for overwriting a/b.md, the second the one for making a
        // new file, so both ways of saving are tried with each spelling.
        for (const FileRev& rev : {b, FileRev{}}) {
            const auto w = e.write(rel, "mine", rev);
            EXPECT_EQ(w ? "written" : w.error(), bad) << rel;
        }
        // The name is looked at first, before the body or the write lock.
        const auto w = tools::files::write(e.b() + "/nope", rel, "mine", b, std::nullopt);
        EXPECT_EQ(w ? "written" : w.error(), bad) << rel;
    }
    // The snapshots are taken of the whole home and not just of a/b.md, so the refusals must leave
    // everything around it unchanged too.
    EXPECT_EQ(SkillTree::snapshot(e.h.home()), before);
}

// The hook receives nothing but the step, so the file to change reaches it through this global.
// While it is null the hook does nothing.
fs::path* injected = nullptr;
// Plays another program that writes to the file while a save is under way. It acts at the sync
// step only, when the save has begun but the new file has not yet taken the old one's place.
void change_target(util::ReplaceStep step) {
    if (step == util::ReplaceStep::sync && injected) ToolsHome::write(*injected, "theirs");
}

TEST(SkillEditor, AChangeJustBeforeTheRenameIsNotOverwritten) {
    Editor e;
    const FileRev rev = tools::files::revision(e.body / "SKILL.md");
    fs::path target = e.body / "SKILL.md";
    injected = &target;
    tools::transaction::test_seam::set_replace_hook(change_target);
    auto done = e.write("SKILL.md", "mine", rev);
    // The hook is global and target is a local of this test. Both are cleared right after the
    // write, before any check, because a later save would otherwise run the hook with a pointer to
    // a path that is gone.
    tools::transaction::test_seam::set_replace_hook(nullptr);
    injected = nullptr;
    // The wording differs from the refusal of an outdated revision, "changed outside the editor".
    // rev was right when the save began, so it is a later check that finds the change.
    EXPECT_EQ(done.error(), "SKILL.md changed before saving \u2014 reload before retrying");
    EXPECT_EQ(ToolsHome::read(e.body / "SKILL.md"), "theirs");
    // A save given up this late must also take its temporary file away again.
    for (const auto& entry : fs::directory_iterator(e.body))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
}

// An exception thrown while the write lock is held makes the lock unusable, and write must then
// answer with an error instead of saving or throwing. All this happens in a child process, so the
// state it leaves in the lock ends with the child and the other tests are not affected.
TEST(SkillEditorDeathTest, AnUnusableWriteLockRefusesEveryWrite) {
    // In this style the child starts the test program again and runs this test up to EXPECT_EXIT,
    // instead of going on from a bare fork. It therefore makes an Editor, and a home, of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Editor e;
    const FileRev rev = tools::files::revision(e.body / "SKILL.md");
    EXPECT_EXIT(
        {
            try {
                auto held = tools::transaction::WRITES().lock();
                // held is destroyed while this exception unwinds the stack; leaving the block
                // normally would release the lock and prove nothing.
                throw 1;
            } catch (int) {
            }
            auto r = e.write("SKILL.md", "x", rev);
            const bool refused = !r && r.error() == "Skill changes unavailable";
            // The child leaves without destructors: its own home goes with it here.
            std::error_code ignored;
            fs::remove_all(e.h.home(), ignored);
            std::exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SkillEditor, RevisionArguments) {
    using nlohmann::json;
    // The array form gives all four members by position. The third may be negative.
    auto r = tools::files::decode_rev(json::parse(R"([true, 3, -5, "ab"])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (FileRev{true, 3, -5, "ab"}));
    // The object form takes its keys in any order and ignores unknown ones. The two members left
    // out stay empty, so the result equals the revision of a missing file.
    r = tools::files::decode_rev(json::parse(R"({"bytes":0,"exists":false,"other":1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, FileRev{});
    EXPECT_EQ(tools::files::decode_rev(json::parse(R"({"exists":true})")).error(),
              "missing field `bytes`");
    // A surplus array element is an error, unlike the unknown key of an object above.
    EXPECT_EQ(tools::files::decode_rev(json::parse(R"([true,1,null,null,5])")).error(),
              "invalid length 5, expected struct FileRev with 4 elements");
    // Values are not converted: 1 does not pass for true, and a size cannot be negative.
    EXPECT_FALSE(tools::files::decode_rev(json::parse(R"({"exists":1,"bytes":0})")));
    EXPECT_FALSE(tools::files::decode_rev(json::parse(R"({"exists":true,"bytes":-1})")));
}

}  // namespace
