/*
 * Exercises symlinks and managed copies of skill directories on a real file tree: following
 * chains, comparing paths, recognising a copy by its marker file, and creating and removing links,
 * copies and whole trees. Each test builds what it needs under its own ToolsHome, with SkillTree
 * supplying markers, FIFOs and deep directories. Refusals are mostly compared by their exact text,
 * and several are followed by a look at the disk to show that the entry is still there. One test
 * installs a hook that runs in the middle of a removal and has to clear it again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tools/link.hpp"
#include "tools/skill_tree.hpp"
#include "tools/tools_home.hpp"
#include "util/fail_point.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::SkillTree;
using test_support::ToolsHome;
using tools::link::LinkExpectation;
namespace link = tools::link;

TEST(SkillLinks, ChainsStopAtSixteenLinksAndAtCycles) {
    ToolsHome h;
    const fs::path real = h.home() / "real";
    fs::create_directories(real);
    fs::path next = real;
    // Builds l1 -> real, l2 -> l1 and so on up to l16 -> l15, so resolving lN takes N hops.
    for (int i = 1; i <= 16; ++i) {
        const fs::path at = h.home() / ("l" + std::to_string(i));
        fs::create_symlink(next, at);
        next = at;
    }
    auto sixteen = link::resolve_chain(h.home() / "l16");
    EXPECT_EQ(sixteen.hops.size(), 16u);
    // The sixteenth hop is real itself and exists, yet the chain counts as unresolved: reaching
    // sixteen hops is already too many. Fifteen is the longest chain that resolves.
    EXPECT_FALSE(sixteen.resolved);
    auto fifteen = link::resolve_chain(h.home() / "l15");
    EXPECT_EQ(fifteen.hops.size(), 15u);
    EXPECT_EQ(fifteen.resolved, real);

    // A symlink may name something that does not exist yet, so the first half of the cycle can be
    // made before the second.
    fs::create_symlink(h.home() / "b", h.home() / "a");
    fs::create_symlink(h.home() / "a", h.home() / "b");
    auto cycle = link::resolve_chain(h.home() / "a");
    EXPECT_EQ(cycle.hops.size(), 16u);
    // Hops hold the targets, not the start: from a they run b, a, b and so on, which puts a at
    // index 1. The cycle ends through the hop limit, not at the first repeat.
    EXPECT_EQ(cycle.hops[1], h.home() / "a");
    EXPECT_FALSE(cycle.resolved);

    fs::create_directories(h.home() / "d");
    fs::create_symlink("../real", h.home() / "d" / "rel");
    auto rel = link::resolve_chain(h.home() / "d" / "rel");
    ASSERT_EQ(rel.hops.size(), 1u);
    // A relative target is joined to the directory of its link, and the ".." stays in the result
    // as written.
    EXPECT_EQ(rel.hops[0].string(), (h.home() / "d").string() + "/../real");
    EXPECT_TRUE(rel.resolved);

    // A path that is no link has no hops and resolves to itself, but only if it exists, as the
    // missing one shows.
    auto plain = link::resolve_chain(real);
    EXPECT_TRUE(plain.hops.empty());
    EXPECT_EQ(plain.resolved, real);
    EXPECT_FALSE(link::resolve_chain(h.home() / "missing").resolved);
}

TEST(SkillLinks, SamePath) {
    ToolsHome h;
    fs::create_directories(h.home() / "dir");
    fs::create_symlink(h.home() / "dir", h.home() / "ln");
    EXPECT_TRUE(link::same_path(h.home() / "dir", h.home() / "ln"));
    // Neither path exists, so there is nothing on disk to compare and the spelling decides. A "."
    // can be dropped without changing the meaning. A ".." cannot, since x could be a link and x/..
    // would then lie elsewhere.
    EXPECT_TRUE(link::same_path(h.home() / "x" / "." / "y", h.home() / "x" / "y"));
    EXPECT_FALSE(link::same_path(h.home() / "x" / ".." / "y", h.home() / "y"));
}

TEST(SkillLinks, OnlyAValidMarkerMakesAManagedCopy) {
    ToolsHome h;
    const fs::path dir = h.home() / "copy";
    // The marker names the directory it lies in as copy_path, so the same text is not valid in
    // another directory.
    const std::string good =
        "{\"kind\":\"tolbrack/skill-copy\",\"original\":\"/o\",\"source_fingerprint\":\"s\","
        "\"copy_fingerprint\":\"c\",\"copy_path\":\"" +
        dir.string() + "\"}";
    struct Case {
        std::string text;
        bool valid;
    };
    // Each invalid row departs from the good marker in one point: another kind, an empty original,
    // a foreign copy_path, a missing copy_fingerprint, a repeated key, or 70 KiB of leading
    // spaces. JSON allows such spaces, so there it is the size that counts. The array row carries
    // the same values in order, without keys.
    const Case cases[] = {
        {good, true},
        {"[\"tolbrack/skill-copy\",\"/o\",\"s\",\"c\",\"" + dir.string() + "\"]", true},
        {"{\"kind\":\"tolbrack/skill-copx\",\"original\":\"/o\",\"source_fingerprint\":\"s\","
         "\"copy_fingerprint\":\"c\",\"copy_path\":\"" +
             dir.string() + "\"}",
         false},
        {"{\"kind\":\"tolbrack/skill-copy\",\"original\":\"\",\"source_fingerprint\":\"s\","
         "\"copy_fingerprint\":\"c\",\"copy_path\":\"" +
             dir.string() + "\"}",
         false},
        {"{\"kind\":\"tolbrack/skill-copy\",\"original\":\"/o\",\"source_fingerprint\":\"s\","
         "\"copy_fingerprint\":\"c\",\"copy_path\":\"/elsewhere\"}",
         false},
        {"{\"kind\":\"tolbrack/skill-copy\",\"original\":\"/o\",\"source_fingerprint\":\"s\","
         "\"copy_path\":\"" +
             dir.string() + "\"}",
         false},
        {"{\"kind\":\"tolbrack/skill-copy\",\"kind\":\"tolbrack/skill-copy\",\"original\":\"/o\","
         "\"source_fingerprint\":\"s\",\"copy_fingerprint\":\"c\",\"copy_path\":\"" +
             dir.string() + "\"}",
         false},
        {std::string(70 * 1024, ' ') + good, false},
    };
    for (const Case& c : cases) {
        ToolsHome::write(dir / ".brackwell-link.json", c.text);
        // Cuts the message to 120 characters, so that the padded row does not print all its
        // spaces.
        EXPECT_EQ(link::copy_original(dir).has_value(), c.valid) << c.text.substr(0, 120);
    }
    // A link named like the marker, or a FIFO, is no marker (and the FIFO is not waited on).
    fs::remove(dir / ".brackwell-link.json");
    // The content is the good marker, so being reached through a link is the only thing against
    // it.
    ToolsHome::write(h.home() / "elsewhere.json", good);
    fs::create_symlink(h.home() / "elsewhere.json", dir / ".brackwell-link.json");
    EXPECT_FALSE(link::copy_original(dir));
    // The name must be free first: mkfifo fails on an existing entry and the helper ignores that,
    // so the check below would meet the old link again.
    fs::remove(dir / ".brackwell-link.json");
    SkillTree::fifo(dir / ".brackwell-link.json");
    EXPECT_FALSE(link::copy_original(dir));
}

TEST(SkillLinks, LinkDirRefusesATakenPlaceAndMakesParents) {
    ToolsHome h;
    const fs::path src = h.home() / "src";
    fs::create_directories(src);
    // A check that follows links would find nothing here and take the place for free. The link
    // itself already occupies it.
    fs::create_symlink(h.home() / "nowhere", h.home() / "dangling");
    EXPECT_EQ(link::link_dir(src, h.home() / "dangling").error(),
              "Link target already exists: " + (h.home() / "dangling").string());
    EXPECT_EQ(link::link_dir(h.home() / "nope", h.home() / "x").error(),
              "Link source is not a directory: " + (h.home() / "nope").string());
    ASSERT_TRUE(link::link_dir(src, h.home() / "a" / "b" / "ln"));
    // The link stores the source path just as it was given.
    EXPECT_EQ(fs::read_symlink(h.home() / "a" / "b" / "ln"), src);
}

TEST(SkillLinks, RemoveLinkChecksWhatItRemoves) {
    ToolsHome h;
    const fs::path target = h.home() / "target";
    fs::create_directories(target);
    ToolsHome::write(target / "SKILL.md", "x");
    const auto p = [&](const char* n) { return h.home() / n; };

    fs::create_symlink(p("gone"), p("dead"));
    EXPECT_TRUE(link::remove_link(p("dead"), LinkExpectation::dead()));
    EXPECT_FALSE(fs::is_symlink(p("dead")));

    // The dead() expectation covers only links that lead nowhere, so this one is refused and must
    // still be there afterwards.
    fs::create_symlink(target, p("live"));
    EXPECT_EQ(link::remove_link(p("live"), LinkExpectation::dead()).error(),
              "Refusing to remove " + p("live").string() +
                  ": it still resolves to something. Use PointingAt when you know what it should "
                  "point to.");
    EXPECT_TRUE(fs::is_symlink(p("live")));

    // chain leads to target through live. The expectation is met by where the chain ends, not just
    // by its first hop.
    fs::create_symlink(p("live"), p("chain"));
    EXPECT_TRUE(link::remove_link(p("chain"), LinkExpectation::pointing_at(target)));
    // symlink_status looks at the entry itself. Plain exists would follow a link and report a
    // dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("chain"))));
    EXPECT_TRUE(fs::exists(target / "SKILL.md"));

    // A dead link cannot be resolved, but it can still be matched by the path it holds. The next
    // one holds another name and is refused.
    fs::create_symlink(p("absent"), p("dead-abs"));
    EXPECT_TRUE(link::remove_link(p("dead-abs"), LinkExpectation::pointing_at(p("absent"))));
    fs::create_symlink("rel-absent", p("dead-rel"));
    EXPECT_EQ(link::remove_link(p("dead-rel"), LinkExpectation::pointing_at(p("absent"))).error(),
              "Refusing to remove " + p("dead-rel").string() + ": it does not point at " +
                  p("absent").string());

    // A real directory without a marker is refused under both expectations, each with its own
    // message.
    EXPECT_EQ(link::remove_link(target, LinkExpectation::dead()).error(),
              "Refusing to remove " + target.string() +
                  ": it is not a link, so there is no broken link to clean up");
    EXPECT_EQ(link::remove_link(target, LinkExpectation::pointing_at(p("x"))).error(),
              "Refusing to remove " + target.string() + ": it is not a link or a managed copy");

    const fs::path copy = p("copy");
    ToolsHome::write(copy / "SKILL.md", "copied");
    // The marker is valid for this place but names another original, so being a managed copy is
    // not enough. Once it is rewritten to name target, the same call removes the directory with
    // its contents.
    SkillTree::marker(copy, p("other").string());
    EXPECT_EQ(link::remove_link(copy, LinkExpectation::pointing_at(target)).error(),
              "Refusing to remove " + copy.string() + ": it is a copy of " + p("other").string() +
                  ", not of " + target.string());
    EXPECT_TRUE(fs::exists(copy / "SKILL.md"));
    SkillTree::marker(copy, target.string());
    EXPECT_TRUE(link::remove_link(copy, LinkExpectation::pointing_at(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    // Nothing is left behind under a staging name either.
    for (const auto& e : fs::directory_iterator(h.home()))
        EXPECT_EQ(e.path().filename().string().find(".removing-"), std::string::npos);
}

TEST(SkillLinks, ACopyWhoseMarkerChangesWhileStagedIsPutBack) {
    ToolsHome h;
    const fs::path target = h.home() / "target";
    fs::create_directories(target);
    const fs::path copy = h.home() / "copy";
    ToolsHome::write(copy / "SKILL.md", "copied");
    SkillTree::marker(copy, target.string());
    // Runs inside remove_link, at the point where the copy has been moved to its staging name. It
    // returns false on each path, so it asks for no failure and only changes the marker.
    util::test_seam::set_fail_hook([&](std::string_view step) {
        if (step != "skill-copy-staged") return false;
        // The full staging name is not known here, so it is found by its prefix. The marker is
        // given the old place as copy_path, because the helper's default would be the staging
        // directory; that leaves the original as the changed value.
        for (const auto& e : fs::directory_iterator(h.home()))
            if (e.path().filename().string().starts_with(".copy.removing-"))
                SkillTree::marker(e.path(), (h.home() / "other").string(), copy.string());
        return false;
    });
    EXPECT_EQ(link::remove_link(copy, LinkExpectation::pointing_at(target)).error(),
              "Refusing to remove " + copy.string() + ": it changed while we were verifying it");
    // The hook captures locals by reference and must not outlive them. The check above is an
    // EXPECT, so this line is reached even when that fails.
    util::test_seam::set_fail_hook({});
    EXPECT_EQ(ToolsHome::read(copy / "SKILL.md"), "copied");
}

TEST(SkillLinks, RemoveTreeNeverFollowsLinks) {
    ToolsHome h;
    const fs::path outside = h.home() / "outside";
    ToolsHome::write(outside / "keep.txt", "keep");
    const fs::path tree = h.home() / "tree";
    ToolsHome::write(tree / "a" / "b" / "f.txt", "x");
    // Removing the tree must delete this link as an entry. Going through it would delete keep.txt,
    // which lies outside.
    fs::create_symlink(outside, tree / "a" / "ln");
    SkillTree::fifo(tree / "fifo");
    EXPECT_EQ(link::remove_tree(tree), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(ToolsHome::read(outside / "keep.txt"), "keep");
    // A link at the root itself is refused, not followed.
    fs::create_symlink(outside, h.home() / "root-link");
    // Success is 0, and only the fact of an error is fixed here, not its code.
    EXPECT_NE(link::remove_tree(h.home() / "root-link"), 0);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// Removal goes as deep as a stamp does, with one descriptor per level and its place on the
// heap, and refuses a deeper tree rather than recursing into it.
TEST(SkillLinks, RemoveTreeGoesAsDeepAsAStampAndNoDeeper) {
    ToolsHome h;
    const fs::path ok = h.home() / "ok";
    // Exactly the limit in levels below the root, so the limit itself is still allowed. The file
    // beside the chain makes the root hold more than one entry.
    SkillTree::deep(ok, static_cast<int>(tools::transaction::tree_depth_limit));
    ToolsHome::write(ok / "f", "x");
    EXPECT_EQ(link::remove_tree(ok), 0);
    EXPECT_FALSE(fs::exists(ok));
    const fs::path deep = h.home() / "deep";
    // Must stay above tree_depth_limit; raising the limit to 1000 or more would make this removal
    // succeed.
    SkillTree::deep(deep, 1000);
    // A tree that is too deep is reported as ENAMETOOLONG, and its root stays in place.
    EXPECT_EQ(link::remove_tree(deep), ENAMETOOLONG);
    EXPECT_TRUE(fs::exists(deep));
}

}  // namespace
