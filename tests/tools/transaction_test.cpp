/*
 * Covers the parts that guard a change to tool files: tickets that can be redeemed once, stamps
 * that hash a file or tree, a lock that an escaping exception disables, and the replacement of a
 * file's contents. Each part is tested alone, without a full change running through them. Tests
 * that touch tickets or files begin with a ToolsHome, whose constructor also resets the
 * transaction test state. The ticket tests add a ClockGuard, after which time moves only when the
 * test advances fake_now.
 */
#include "tools/transaction.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "tools/skill_tree.hpp"
#include "tools/tools_home.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace tx = tools::transaction;
using test_support::SkillTree;
using test_support::ToolsHome;
using Clock = std::chrono::steady_clock;

// The clock is installed as a plain function, which carries no state, so the time it reports is
// kept here.
Clock::time_point fake_now;
Clock::time_point fake_clock() {
    return fake_now;
}

// Installs the fake clock for one test and takes it out in the destructor, which also runs when a
// failed ASSERT returns early. Time starts an hour after the clock's epoch, so going back by a
// ticket's 300 seconds still gives a positive time.
struct ClockGuard {
    ClockGuard() {
        fake_now = Clock::time_point{} + std::chrono::hours(1);
        tx::test_seam::set_clock(fake_clock);
    }
    ~ClockGuard() { tx::test_seam::set_clock(nullptr); }
};

TEST(Tickets, RedeemedOnceWithinTheirLifeAndOnlyForTheirKey) {
    ToolsHome h;
    ClockGuard clock;
    const std::string stale(tx::stale_message);
    auto t = tx::issue("k");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 36u);
    // A successful redemption spends the ticket, so the same call fails on the next line.
    EXPECT_TRUE(tx::consume(*t, "k"));
    EXPECT_EQ(tx::consume(*t, "k").error(), stale);

    t = tx::issue("k");
    EXPECT_EQ(tx::consume(*t, "other").error(), stale);
    EXPECT_EQ(tx::consume(*t, "k").error(), stale);  // a failed attempt spends it
    EXPECT_EQ(tx::consume(std::nullopt, "k").error(), stale);

    t = tx::issue("k");
    // A ticket's life ends at exactly 300 seconds: at 299,999 ms it is still accepted, at 300,000
    // ms it is stale. The second ticket is issued after the clock has moved, so its life counts
    // from that moment.
    fake_now += std::chrono::milliseconds(299'999);
    EXPECT_TRUE(tx::consume(*t, "k"));
    t = tx::issue("k");
    fake_now += std::chrono::seconds(300);
    EXPECT_EQ(tx::consume(*t, "k").error(), stale);
}

TEST(Tickets, TheThirtyThirdEvictsTheOldest) {
    ToolsHome h;
    ClockGuard clock;
    std::vector<std::string> tickets;
    for (int i = 0; i < 33; ++i) {
        tickets.push_back(*tx::issue("k"));
        // The step gives the tickets distinct ages, so the oldest is well defined. All 33 steps
        // add up to 33 ms, far below the lifetime, so the first ticket fails by eviction and not
        // by expiry.
        fake_now += std::chrono::milliseconds(1);
    }
    EXPECT_FALSE(tx::consume(tickets[0], "k"));
    EXPECT_TRUE(tx::consume(tickets[1], "k"));
    EXPECT_TRUE(tx::consume(tickets[32], "k"));
}

TEST(Stamps, TreesHashByNameTypeAndContent) {
    ToolsHome h;
    const auto a = h.home() / "a";
    // A missing path is not an error; it has a fixed stamp of its own, so creating something there
    // later shows up as a change.
    EXPECT_EQ(*tx::stamp(a), util::hex_lower(util::sha256("missing")));
    ToolsHome::write(a, "");
    const auto empty = *tx::stamp(a);
    EXPECT_NE(empty, util::hex_lower(util::sha256("missing")));
    fs::remove(a);

    for (const char* d : {"d1", "d2"}) {
        ToolsHome::write(h.home() / d / "x", "1");
        ToolsHome::write(h.home() / d / "sub" / "y", "2");
        // The target does not exist. Links are hashed by their stored text and not followed, so a
        // dangling one causes no error.
        fs::create_symlink("target", h.home() / d / "l");
    }
    // Equal contents under different roots give equal stamps, so the root's own path must stay out
    // of the hash.
    EXPECT_EQ(*tx::stamp(h.home() / "d1"), *tx::stamp(h.home() / "d2"));
    fs::rename(h.home() / "d2" / "x", h.home() / "d2" / "z");
    EXPECT_NE(*tx::stamp(h.home() / "d1"), *tx::stamp(h.home() / "d2"));
    fs::remove(h.home() / "d1" / "l");
    fs::create_symlink("elsewhere", h.home() / "d1" / "l");
    const auto relinked = *tx::stamp(h.home() / "d1");
    EXPECT_NE(relinked, *tx::stamp(h.home() / "d2"));

    const auto fifo = h.home() / "d1" / "pipe";
    // One unsupported entry fails the stamp of the whole tree, and the message names that entry,
    // not the root.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(tx::stamp(h.home() / "d1").error(),
              "Unsupported file type in tool change: " + fifo.string());
}

TEST(Stamps, NodeAndByteBudgets) {
    ToolsHome h;
    const auto d = h.home() / "many";
    fs::create_directories(d);
    // Together with the directory itself these are 4096 nodes, which still pass; one more file is
    // refused.
    for (int i = 0; i < 4095; ++i) ToolsHome::write(d / std::to_string(i), "");
    EXPECT_TRUE(tx::stamp(d));
    ToolsHome::write(d / "one-more", "");
    EXPECT_EQ(tx::stamp(d).error(), "Too many files in the change preview");

    // Sparse files: the size limit without the disk.
    const auto big = h.home() / "big" / "f";
    ToolsHome::write(big, "");
    // 268,435,456 bytes are 256 MiB. The limit is inclusive, and the next byte breaks it.
    ASSERT_EQ(::truncate(big.c_str(), 268'435'456), 0);
    EXPECT_TRUE(tx::stamp(big.parent_path()));
    ASSERT_EQ(::truncate(big.c_str(), 268'435'457), 0);
    EXPECT_EQ(tx::stamp(big.parent_path()).error(), "Files exceed the change preview size limit");
}

// The bytes a tree is hashed by, spelled out: a directory, its entry count, each entry's
// name and node in byte order of the names, "enddir"; a file's size and bytes; a link's
// stored target.
TEST(Stamps, TheHashedBytesOfATree) {
    ToolsHome h;
    const auto root = h.home() / "t";
    ToolsHome::write(root / "a", "xy");
    fs::create_directories(root / "e");
    fs::create_directories(root / "s");
    fs::create_symlink("t", root / "s" / "l");
    // The checks above compare trees with each other and would pass under any consistent encoding.
    // This fixed digest also fails when the encoding itself changes.
    EXPECT_EQ(*tx::stamp(root), "fdc93b4ae75f7027c5e3f4fb8d3489f7a43a1a7ed255bf44f402e9ee5cd3fdd1");
}

// A stamp walks as deep as tree_depth_limit directories below its start and refuses a
// deeper tree, however few nodes it has; a thousand levels once cost a thousand frames of
// 8 KiB each and ended the process.
TEST(Stamps, DeepTreesAreRefusedNotRecursed) {
    ToolsHome h;
    const auto limit = static_cast<int>(tx::tree_depth_limit);
    const auto refused = [](const fs::path& p) {
        // The 128 is written out while the trees are built from tree_depth_limit, so a new limit
        // needs this text changed as well.
        return "Folders nest more than 128 levels deep in the change preview: " + p.string();
    };
    SkillTree::deep(h.home() / "ok", limit);
    ToolsHome::write(h.home() / "ok" / "f", "x");
    EXPECT_TRUE(tx::stamp(h.home() / "ok"));
    SkillTree::deep(h.home() / "over", limit + 1);
    // The message names the directory the stamp started from, not the nested one where the limit
    // was reached.
    EXPECT_EQ(tx::stamp(h.home() / "over").error(), refused(h.home() / "over"));
    SkillTree::deep(h.home() / "deep", 1000);
    EXPECT_EQ(tx::stamp(h.home() / "deep").error(), refused(h.home() / "deep"));
}

TEST(WriteLock, UnusableOnceAnExceptionEscapesWhileHeld) {
    tx::PoisonMutex m;
    {
        auto g = m.lock();
        ASSERT_TRUE(g);
    }
    // A guard released in the normal way leaves the mutex usable. The temporary guard here is gone
    // by the end of the statement, so the lock below can be taken.
    EXPECT_TRUE(m.lock());
    try {
        auto g = m.lock();
        // Unwinding destroys the guard while the exception is in flight, which is what poisons the
        // mutex. Catching the exception afterwards does not undo that.
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.lock());
    EXPECT_TRUE(m.poisoned());
}

TEST(ReplaceFile, ModesLinksAndGuard) {
    ToolsHome h;
    const auto target = h.home() / "new" / "dir" / "f";
    // The parent directories do not exist yet and are created. A new file gets mode 0600.
    ASSERT_TRUE(tx::replace_file(target, "one", false, nullptr));
    EXPECT_EQ(ToolsHome::read(target), "one");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(tx::replace_file(target, "two", false, nullptr));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
    // With false an existing file keeps its mode, as 0644 did above; with true it is forced back
    // to 0600.
    ASSERT_TRUE(tx::replace_file(target, "three", true, nullptr));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));

    // The callback can still stop the replacement. Its error is passed on unchanged, the old
    // contents stay, and the directory holds just the target, so no temporary file may be left
    // behind.
    auto refused = tx::replace_file(target, "x", false, [] {
        return std::expected<void, std::string>(
            std::unexpected("MCP contents changed while preparing f"));
    });
    EXPECT_EQ(refused.error(), "MCP contents changed while preparing f");
    EXPECT_EQ(ToolsHome::read(target), "three");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);

    // The link leads to a file that was replaced without trouble above, so the refusal concerns
    // the link itself and not its target.
    fs::create_symlink(target, h.home() / "link");
    EXPECT_EQ(
        tx::replace_file(h.home() / "link", "x", false, nullptr).error(),
        "Symbolic link is outside the managed path boundary: " + (h.home() / "link").string());
    EXPECT_EQ(tx::replace_file(h.home() / "new", "x", false, nullptr).error(),
              "Expected a regular file at " + (h.home() / "new").string());
}

}  // namespace
