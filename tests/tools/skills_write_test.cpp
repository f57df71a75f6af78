/*
 * Drives the commands that change the skill stores: adopting, toggling, deleting, unlinking and
 * repairing. A change runs in two calls with the same arguments: a dry run returns steps,
 * conflicts and a ticket, and the real run hands that ticket back. The fixture owns the home,
 * keeps the journal and lock in a data directory inside it, and compares snapshots of the rest. A
 * process-wide fail hook makes steps fail, alters the disk between steps or ends a forked child.
 * The later tests then look at what the next command does with the journal and lock it finds.
 */
#include "tools/skills_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tools/scope.hpp"
#include "tools/skill_tree.hpp"
#include "tools/tools_home.hpp"
#include "tools/transaction.hpp"
#include "util/fail_point.hpp"

namespace {

namespace fs = std::filesystem;
namespace sw = tools::skills_write;
using test_support::SkillTree;
using test_support::ToolsHome;
using Snapshot = std::map<std::string, std::string>;

std::string json_of(const sw::WriteReport& r) {
    std::string out;
    {
        // As the writer is scoped to this block, it is gone before the string is returned.
        util::json::Writer w(out);
        sw::write_json(w, r);
    }
    return out;
}

// Reduces a report to the sequence of step kinds, so a plan can be compared in one line including
// its order. Paths, targets and done flags are lost and need their own checks.
std::vector<std::string> kinds(const sw::WriteReport& r) {
    std::vector<std::string> out;
    for (const auto& s : r.steps) out.push_back(s.kind);
    return out;
}

// Gives each test a fresh home and no fail hook. The hook is process-wide and the tests' lambdas
// capture locals by reference, so the destructor clears it as well: a failed ASSERT leaves a test
// early, past the line that would have reset it.
class SkillChanges : public ::testing::Test {
  protected:
    SkillChanges() {
        h.env.set("FENNELWICK_DATA_DIR", (h.home() / "data").string());
        util::test_seam::set_fail_hook({});
    }
    ~SkillChanges() override { util::test_seam::set_fail_hook({}); }

    // The whole home but the data directory.
    Snapshot snap() const {
        // The keys are taken as relative to the home, so the prefix drops the journal and the lock
        // file, which come and go with each change. Anything else at the top of the home whose
        // name starts with data would drop out too.
        Snapshot s = SkillTree::snapshot(h.home());
        std::erase_if(s, [](const auto& kv) { return kv.first.starts_with("data"); });
        return s;
    }

    // These three just spell a path inside a store; neither the store nor the entry is created.
    fs::path claude(const std::string& n) const { return t.claude_store() / n; }
    fs::path codex(const std::string& n) const { return t.codex_store() / n; }
    fs::path shared(const std::string& n) const { return t.shared_store() / n; }

    // A preview, then the apply with its ticket.
    using Call = std::function<std::expected<sw::WriteReport, std::string>(
        bool, const std::optional<std::string>&)>;
    // Meant for changes that have something to do. A preview without a ticket, because of a
    // conflict or an empty plan, is recorded as a failure and the second call is still made.
    // EXPECT is used since ASSERT cannot return from a function with a result. An error in the
    // preview is passed on, so callers can check it directly.
    std::expected<sw::WriteReport, std::string> apply(const Call& call) {
        auto preview = call(true, std::nullopt);
        if (!preview) return preview;
        EXPECT_TRUE(preview->ticket) << json_of(*preview);
        return call(false, preview->ticket);
    }

    // The lambda captures copies, so a Call can be stored and run many times after the arguments
    // are gone, for the preview and the apply alike. The same holds for the two makers below.
    Call adopt(std::vector<sw::AdoptRequest> items, fs::path main) {
        return [items, main](bool dry, const std::optional<std::string>& ticket) {
            return sw::tools_adopt_skills(items, main.string(), dry, std::nullopt, ticket);
        };
    }
    Call toggle(std::string name, fs::path store, std::optional<fs::path> body, bool on) {
        return [=](bool dry, const std::optional<std::string>& ticket) {
            std::optional<std::string> b;
            if (body) b = body->string();
            return sw::tools_toggle_skill(name, store.string(), b, on, dry, std::nullopt, ticket);
        };
    }
    Call delete_skill(std::string name, bool keep) {
        return [=](bool dry, const std::optional<std::string>& ticket) {
            return sw::tools_delete_skill(name, keep, std::nullopt, {}, dry, ticket);
        };
    }

    ToolsHome h;
    SkillTree t{h};
};

// ---- Adoption ----

TEST_F(SkillChanges, AdoptingIntoAFreePlaceMovesAndLinks) {
    const fs::path body = t.skill(claude("foo"), "# foo\n");
    auto preview =
        sw::tools_adopt_skills({{"foo", body.string(), std::nullopt}}, t.shared_store().string(),
                               true, std::nullopt, std::nullopt);
    ASSERT_TRUE(preview) << preview.error();
    // The shared store does not exist yet.
    EXPECT_EQ(kinds(*preview), (std::vector<std::string>{"ensureDir", "move", "link"}));
    // The second step is the move; its target is the place in the main store where the content
    // will live.
    EXPECT_EQ(preview->steps[1].target, shared("foo").string());
    ASSERT_TRUE(preview->ticket);
    const std::string first_step =
        "{\"dryRun\":true,\"steps\":[{\"kind\":\"ensureDir\",\"path\":\"" +
        t.shared_store().string() + "\",\"target\":null,\"note\":null,\"done\":false}";
    EXPECT_TRUE(json_of(*preview).starts_with(first_step)) << json_of(*preview);
    EXPECT_TRUE(
        json_of(*preview).ends_with("],\"conflicts\":[],\"ticket\":\"" + *preview->ticket + "\"}"));

    auto done =
        sw::tools_adopt_skills({{"foo", body.string(), std::nullopt}}, t.shared_store().string(),
                               false, std::nullopt, preview->ticket);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(done->dry_run);
    // The apply reports the planned steps again, now marked done, and without a ticket. The old
    // place then holds a link with the full path of the new one, and the journal file is gone
    // because nothing is left to settle.
    for (const auto& s : done->steps) EXPECT_TRUE(s.done);
    EXPECT_FALSE(done->ticket);
    EXPECT_EQ(ToolsHome::read(shared("foo") / "SKILL.md"), "# foo\n");
    EXPECT_EQ(fs::read_symlink(body), shared("foo"));
    EXPECT_FALSE(fs::exists(sw::journal_path()));

    // Adopting again: the body is the destination now, nothing to do.
    auto again =
        sw::tools_adopt_skills({{"foo", shared("foo").string(), std::nullopt}},
                               t.shared_store().string(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->steps.empty());
    EXPECT_FALSE(again->ticket);
}

// Creating the store is a change in itself, so it gets a step and a ticket. Once the store exists
// the plan is empty, and an empty plan has no ticket: there is nothing to apply.
TEST_F(SkillChanges, AnEmptyAdoptionOnlyCreatesAMissingStore) {
    auto missing =
        sw::tools_adopt_skills({}, t.shared_store().string(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_EQ(kinds(*missing), std::vector<std::string>{"ensureDir"});
    EXPECT_TRUE(missing->ticket);
    fs::create_directories(t.shared_store());
    auto present =
        sw::tools_adopt_skills({}, t.shared_store().string(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(present);
    EXPECT_TRUE(present->steps.empty());
    EXPECT_FALSE(present->ticket);
}

TEST_F(SkillChanges, EqualContentIsReplacedByALinkAndTheBackupGoesLast) {
    const fs::path main = t.skill(shared("foo"), "same\n", {{"a/b.txt", "x"}});
    // The additional .git/HEAD does not make the two copies differ, because the content comparison
    // leaves .git out. The resolution zzz in the preview below has no effect either: equal content
    // is not a conflict, so nothing is kept twice.
    const fs::path body = t.skill(claude("foo"), "same\n", {{"a/b.txt", "x"}, {".git/HEAD", "y"}});
    const fs::path other = t.skill(codex("bar"), "bar\n");
    auto preview = sw::tools_adopt_skills(
        {{"foo", body.string(), sw::Resolution{sw::Resolution::Kind::keep_both, "zzz"}},
         {"bar", other.string(), std::nullopt}},
        t.shared_store().string(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(preview) << preview.error();
    // For foo the copy is backed up and replaced by a link; bar is moved and linked. Deleting the
    // backup belongs to the first item but comes after both, since a deletion cannot be undone and
    // must not run while a later step may still fail.
    EXPECT_EQ(kinds(*preview),
              (std::vector<std::string>{"backup", "link", "move", "link", "deleteDir"}));
    EXPECT_EQ(preview->steps[0].target, (t.claude_store() / ".foo.brackwell-backup").string());
    EXPECT_EQ(preview->steps[4].path, (t.claude_store() / ".foo.brackwell-backup").string());

    auto done =
        apply(adopt({{"foo", body.string(), std::nullopt}, {"bar", other.string(), std::nullopt}},
                    t.shared_store()));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(fs::read_symlink(body), main);
    EXPECT_FALSE(fs::exists(t.claude_store() / ".foo.brackwell-backup"));
    EXPECT_EQ(fs::read_symlink(other), shared("bar"));
}

TEST_F(SkillChanges, DifferentContentIsAConflictUntilResolved) {
    // Takes the name that would be suggested first, so the suggestion has to become
    // foo-from-claude-2.
    fs::create_directories(t.shared_store() / "foo-from-claude");
    const fs::path main = t.skill(shared("foo"), "a\nb\n", {{"only-main.txt", "m"}});
    const fs::path body = t.skill(claude("foo"), "a\nc\n", {{"only-ext.txt", "e"}});
    const fs::path free = t.skill(codex("bar"), "bar\n");
    const auto items = std::vector<sw::AdoptRequest>{{"foo", body.string(), std::nullopt},
                                                     {"bar", free.string(), std::nullopt}};
    auto preview =
        sw::tools_adopt_skills(items, t.shared_store().string(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(preview) << preview.error();
    // The item without a conflict is still planned, but the ticket is withheld for the whole
    // request, so bar cannot be applied while foo is undecided.
    EXPECT_EQ(kinds(*preview), (std::vector<std::string>{"move", "link"}));
    EXPECT_FALSE(preview->ticket);
    ASSERT_EQ(preview->conflicts.size(), 1u);
    const auto& c = preview->conflicts[0];
    EXPECT_EQ(c.name, "foo");
    EXPECT_EQ(c.main.path, main.string());
    EXPECT_EQ(c.main.files, 2u);
    EXPECT_TRUE(c.main_in_store);
    EXPECT_EQ(c.suggested_rename, "foo-from-claude-2");
    // The union of both trees in path order: SKILL.md differs, only-ext.txt is missing in the main
    // store and only-main.txt outside it. A side without the file has no size, as main_bytes
    // shows.
    ASSERT_EQ(c.files.size(), 3u);
    EXPECT_EQ(c.files[0].path, "SKILL.md");
    EXPECT_EQ(c.files[0].status, "different");
    EXPECT_EQ(c.files[1].status, "onlyExternal");
    EXPECT_EQ(c.files[1].main_bytes, std::nullopt);
    EXPECT_EQ(c.files[2].status, "onlyMain");
    ASSERT_TRUE(c.skill_md);
    // The texts a, b and a, c differ in their second line, which gives one added line in a single
    // hunk.
    EXPECT_EQ(c.skill_md->plus, 1u);
    EXPECT_EQ(c.skill_md->hunks.size(), 1u);

    // An apply without a ticket is refused and changes nothing.
    const Snapshot before = snap();
    EXPECT_EQ(
        sw::tools_adopt_skills(items, t.shared_store().string(), false, std::nullopt, std::nullopt)
            .error(),
        tools::transaction::stale_message);
    EXPECT_EQ(snap(), before);

    auto both = apply(adopt(
        {{"foo", body.string(), sw::Resolution{sw::Resolution::Kind::keep_both, "foo-claude"}}},
        t.shared_store()));
    ASSERT_TRUE(both) << both.error();
    // With keep_both the content moves in under the new name, and the link at the old place
    // follows it there. The foo already in the main store stays as it was.
    EXPECT_EQ(fs::read_symlink(body), shared("foo-claude"));
    EXPECT_EQ(ToolsHome::read(shared("foo") / "SKILL.md"), "a\nb\n");
}

TEST_F(SkillChanges, UseExternalReplacesTheMainContent) {
    t.skill(shared("foo"), "old\n");
    const fs::path body = t.skill(claude("foo"), "new\n");
    auto done = apply(
        adopt({{"foo", body.string(), sw::Resolution{sw::Resolution::Kind::use_external, ""}}},
              t.shared_store()));
    ASSERT_TRUE(done) << done.error();
    // The content of the main store is set aside first, which frees the place for the move, and is
    // deleted last. Until then a failure can bring it back. No ensureDir appears, as the store
    // already exists.
    EXPECT_EQ(kinds(*done), (std::vector<std::string>{"backup", "move", "link", "deleteDir"}));
    EXPECT_EQ(ToolsHome::read(shared("foo") / "SKILL.md"), "new\n");
    EXPECT_FALSE(fs::exists(t.shared_store() / ".foo.brackwell-backup"));
}

TEST_F(SkillChanges, AdoptionEdgeCases) {
    // The destination is a link to the body: the link is reversed.
    const fs::path body = t.skill(claude("foo"), "x\n");
    SkillTree::link(shared("foo"), body);
    auto reversed =
        sw::tools_adopt_skills({{"foo", body.string(), std::nullopt}}, t.shared_store().string(),
                               true, std::nullopt, std::nullopt);
    ASSERT_TRUE(reversed) << reversed.error();
    // The link occupies the very place the content has to move to, so it is removed first, and a
    // link the other way round takes over at the end.
    EXPECT_EQ(kinds(*reversed), (std::vector<std::string>{"unlink", "move", "link"}));
    EXPECT_EQ(reversed->steps[0].target, body.string());

    // A link elsewhere in the stores is refused by the planner.
    const fs::path bar = t.skill(claude("bar"), "bar\n");
    // This link stays within the stores but leads to foo's body, which is not the content being
    // adopted.
    SkillTree::link(shared("bar"), body);
    EXPECT_EQ(sw::tools_adopt_skills({{"bar", bar.string(), std::nullopt}},
                                     t.shared_store().string(), true, std::nullopt, std::nullopt)
                  .error(),
              "The target Skill is a link to different content: " + shared("bar").string());

    // A link that leaves the stores is refused before planning.
    fs::create_directories(h.home() / "away");
    const fs::path baz = t.skill(claude("baz"), "baz\n");
    SkillTree::link(shared("baz"), h.home() / "away");
    EXPECT_EQ(sw::tools_adopt_skills({{"baz", baz.string(), std::nullopt}},
                                     t.shared_store().string(), true, std::nullopt, std::nullopt)
                  .error(),
              "The target Skill points outside the managed stores");

    // Two items of one name: the second compares with the first one's body.
    const fs::path one = t.skill(claude("dup"), "one\n");
    const fs::path two = t.skill(codex("dup"), "two\n");
    auto pair = sw::tools_adopt_skills(
        {{"dup", one.string(), std::nullopt}, {"dup", two.string(), std::nullopt}},
        t.shared_store().string(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(pair) << pair.error();
    ASSERT_EQ(pair->conflicts.size(), 1u);
    // Nothing has moved yet when the plan is made. The first item merely claims the place, so the
    // second is compared with the first one's content where it now lies, and main_in_store is
    // false.
    EXPECT_FALSE(pair->conflicts[0].main_in_store);
    EXPECT_EQ(pair->conflicts[0].main.path, one.string());
    EXPECT_EQ(pair->conflicts[0].suggested_rename, "dup-from-codex");

    // keepBoth onto a taken name.
    t.skill(shared("taken"), "t\n");
    const fs::path dif = t.skill(codex("taken"), "d\n");
    // The name foo is taken by the link made at the start of this test. It is still there because
    // the calls here are dry runs.
    EXPECT_EQ(sw::tools_adopt_skills(
                  {{"taken", dif.string(), sw::Resolution{sw::Resolution::Kind::keep_both, "foo"}}},
                  t.shared_store().string(), true, std::nullopt, std::nullopt)
                  .error(),
              "Main store already has " + shared("foo").string());
}

// Here truncated means that the comparison is incomplete, so equal file lists prove nothing. The
// walk is stricter than list_files, which passes over links and lists a FIFO without setting its
// flag. Each obstacle is removed before the next is made, so that the flag cannot come from an
// earlier one.
TEST_F(SkillChanges, ContentWalkMarksWhatItCannotCompare) {
    const fs::path a = t.skill(h.home() / "a", "s\n", {{"x/y.txt", "1"}});
    fs::create_directories(a / "empty");
    const fs::path b = t.skill(h.home() / "b", "s\n", {{"x/y.txt", "1"}, {".git/config", "z"}});
    // The empty directory in one tree and .git in the other leave no trace: the map holds files
    // alone.
    EXPECT_EQ(sw::walk_content(a).files, sw::walk_content(b).files);
    EXPECT_FALSE(sw::walk_content(a).truncated);

    SkillTree::fifo(b / "pipe");
    EXPECT_TRUE(sw::walk_content(b).truncated);  // and does not hang
    fs::remove(b / "pipe");
    fs::create_symlink(a, b / "ln");
    EXPECT_TRUE(sw::walk_content(b).truncated);
    fs::remove(b / "ln");
    SkillTree::nested(b, 9);
    EXPECT_TRUE(sw::walk_content(b).truncated);
    fs::remove_all(b / "d1");
    // With SKILL.md and x/y.txt already there, 400 more make 402, two over the limit. The result
    // is cut at 400 and marked.
    SkillTree::many(b / "many", 400);
    const auto wide = sw::walk_content(b);
    EXPECT_TRUE(wide.truncated);
    EXPECT_EQ(wide.files.size(), 400u);
    // FNV-1a of "1".
    EXPECT_EQ(sw::walk_content(a).files.at("x/y.txt").hash, 0xaf63ac4c86019afcull);
}

// ---- Toggling ----

TEST_F(SkillChanges, TogglePlans) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    // The setup prepares the codex store, and the fields after it state the plan expected. An
    // empty error means the preview succeeds, and empty steps then mean that no ticket is given.
    // The cases show one rule: turning off may remove links and marked copies but no real content,
    // and turning on does not replace a link that leads elsewhere, even a dead one.
    struct Case {
        std::string name;
        std::function<void()> setup;
        bool on;
        std::vector<std::string> steps;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"off, nothing there", [] {}, false, {}, ""},
        {"on, store missing", [] {}, true, {"ensureDir", "link"}, ""},
        {"on, already the body", [&] { SkillTree::link(codex("foo"), body); }, true, {}, ""},
        {"off, a link", [&] { SkillTree::link(codex("foo"), body); }, false, {"unlink"}, ""},
        {"off, a dead link",
         [&] { SkillTree::link(codex("foo"), h.home() / "gone"); },
         false,
         {"unlink"},
         ""},
        {"on, a dead link",
         [&] { SkillTree::link(codex("foo"), h.home() / "gone"); },
         true,
         {},
         codex("foo").string() + " already exists and points somewhere else"},
        {"off, content",
         [&] { t.skill(codex("foo"), "y\n"); },
         false,
         {},
         codex("foo").string() +
             " is real content, not a link — disabling must never delete content"},
        {"off, a managed copy",
         [&] {
             t.skill(codex("foo"), "x\n");
             // The marker records which body the copy was made from. It is what separates this
             // case from the one above, so the directory may be removed like a link and reported
             // under the same step kind.
             SkillTree::marker(codex("foo"), body.string());
         },
         false,
         {"unlink"},
         ""},
    };
    for (const Case& c : cases) {
        // Clears what the previous case set up. Just previews run here, so the body in the claude
        // store stays the same throughout.
        fs::remove_all(t.codex_store());
        c.setup();
        auto r = toggle("foo", t.codex_store(), body, c.on)(true, std::nullopt);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(kinds(*r), c.steps) << c.name;
        EXPECT_EQ(r->ticket.has_value(), !c.steps.empty()) << c.name;
        if (c.name == "off, a dead link") {
            // A dead link has no content behind it, so target stays empty and the note gives the
            // reason, although the link's text does hold a path.
            EXPECT_EQ(r->steps[0].note, "deadLink");
            EXPECT_FALSE(r->steps[0].target);
        }
        if (c.name == "off, a managed copy") {
            // For a managed copy the target comes from its marker, since there is no link to read.
            EXPECT_EQ(r->steps[0].target, body.string());
        }
    }
    // Turning on needs a body to link to. Turning off does not, which the later tests use for a
    // change with nothing to do.
    EXPECT_EQ(toggle("foo", t.codex_store(), std::nullopt, true)(true, std::nullopt).error(),
              "Select an installed Skill");
}

TEST_F(SkillChanges, ToggleOnAndOffAndAStaleTicket) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    ASSERT_TRUE(apply(toggle("foo", t.codex_store(), body, true)));
    EXPECT_EQ(fs::read_symlink(codex("foo")), body);

    // A preview, then the link is pointed elsewhere: the apply is refused, nothing happens.
    const fs::path bar = t.skill(claude("bar"), "bar\n");
    auto preview = toggle("foo", t.codex_store(), body, false)(true, std::nullopt);
    ASSERT_TRUE(preview && preview->ticket);
    // The entry is a link both before and after, but it leads elsewhere. The ticket is bound to
    // what the preview saw, so the exchange is enough to make it stale.
    fs::remove(codex("foo"));
    SkillTree::link(codex("foo"), bar);
    EXPECT_EQ(toggle("foo", t.codex_store(), body, false)(false, preview->ticket).error(),
              tools::transaction::stale_message);
    EXPECT_EQ(fs::read_symlink(codex("foo")), bar);

    // A fresh preview sees the link to bar and removes it, although the body passed in is foo's.
    // Turning off acts on the entry in the store; the content behind it is not touched.
    ASSERT_TRUE(apply(toggle("foo", t.codex_store(), body, false)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(codex("foo"))));
    EXPECT_EQ(ToolsHome::read(bar / "SKILL.md"), "bar\n");
}

// A skill body a thousand directories deep (far inside the node budget): every change that
// stamps it, the preview included, is refused with the reason, and the body stays.
TEST_F(SkillChanges, ADeepBodyIsRefusedByEveryChangeThatStampsIt) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    SkillTree::deep(body / "nest", 1000);
    // The message names the skill's own directory, not the folder at which the limit was passed.
    // With 1000 levels against 128 the limit is far exceeded, so the exact edge is not tested
    // here.
    const std::string refused =
        "Folders nest more than 128 levels deep in the change preview: " + body.string();
    EXPECT_EQ(toggle("foo", t.codex_store(), body, true)(true, std::nullopt).error(), refused);
    EXPECT_EQ(delete_skill("foo", false)(true, std::nullopt).error(), refused);
    EXPECT_EQ(
        sw::tools_delete_body("foo", body.string(), std::nullopt, {}, true, std::nullopt).error(),
        refused);
    EXPECT_EQ(ToolsHome::read(body / "SKILL.md"), "x\n");
    EXPECT_TRUE(fs::is_directory(body / "nest" / "d"));
}

// ---- Deleting ----

TEST_F(SkillChanges, DeletingASkillUnlinksThenDeletesItsBody) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    SkillTree::link(codex("foo"), body);
    SkillTree::link(shared("foo"), body);
    EXPECT_EQ(delete_skill("nope", false)(true, std::nullopt).error(), "No such skill: nope");

    auto keep = delete_skill("foo", true)(true, std::nullopt);
    ASSERT_TRUE(keep) << keep.error();
    // Keeping the content reduces the plan to the two links.
    EXPECT_EQ(kinds(*keep), (std::vector<std::string>{"unlink", "unlink"}));

    auto all = delete_skill("foo", false)(true, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    // Links go before the body, so an interruption between the steps does not leave links pointing
    // at a missing directory. It also keeps the step that cannot be undone at the end.
    EXPECT_EQ(kinds(*all), (std::vector<std::string>{"unlink", "unlink", "deleteDir"}));
    EXPECT_EQ(all->steps[0].target, body.string());
    ASSERT_TRUE(apply(delete_skill("foo", false)));
    // symlink_status looks at the entry itself. A plain exists follows the link and would report
    // false for a leftover link whose body is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(codex("foo"))));
    EXPECT_FALSE(fs::exists(body));
    for (const auto& e : fs::directory_iterator(t.claude_store()))
        ADD_FAILURE() << "left behind: " << e.path();
}

// The link x leads to a directory that is the skill y. Content belongs to a skill by its own name
// in the store, so deleting x removes the link alone, and asking for y's directory under the name
// x is refused.
TEST_F(SkillChanges, DeletingAnAliasNeverDeletesTheSkillItNames) {
    const fs::path y = t.skill(claude("y"), "y\n");
    SkillTree::link(codex("x"), y);
    EXPECT_EQ(sw::tools_delete_body("x", y.string(), std::nullopt, {}, true, std::nullopt).error(),
              y.string() + " is not content of x — refusing to delete it");
    auto r = apply(delete_skill("x", false));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kinds(*r), std::vector<std::string>{"unlink"});
    EXPECT_EQ(ToolsHome::read(y / "SKILL.md"), "y\n");
}

TEST_F(SkillChanges, DeletingABodyTakesItsLinksAlong) {
    const fs::path b = t.skill(claude("foo"), "b\n");
    const fs::path other = t.skill(codex("foo"), "o\n");
    SkillTree::link(t.manager_store() / "foo", b);
    // A chain of two: this link reaches b through the manager store's link, and it has to go as
    // well or it would be left dead. The next link has the same name but ends at the other body,
    // so it is not in the plan.
    SkillTree::link(shared("foo"), t.manager_store() / "foo");
    SkillTree::link(h.home() / ".cc-switch" / "skills" / "foo", other);
    auto r = sw::tools_delete_body("foo", b.string(), std::nullopt, {}, true, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kinds(*r), (std::vector<std::string>{"unlink", "unlink", "deleteDir"}));
    // Both steps name the body at the end of the chain, not the next link on the way.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(r->steps[i].target, b.string());
    // An unknown extra store fails the whole call, even though the body itself could be deleted.
    EXPECT_EQ(
        sw::tools_delete_body("foo", b.string(), std::nullopt, {"/elsewhere"}, true, std::nullopt)
            .has_value(),
        false);
}

// ---- Unlinking and repairing ----

TEST_F(SkillChanges, UnlinkAndRepair) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    const fs::path bar = t.skill(claude("bar"), "x\n");
    SkillTree::link(codex("foo"), body);
    EXPECT_EQ(sw::tools_unlink_ref(body.string(), true, std::nullopt, std::nullopt).error(),
              body.string() + " is not a link — refusing to remove real content");
    // A path with nothing at it gets the same refusal as real content: the rule asks for a link,
    // not merely for something that exists.
    EXPECT_EQ(
        sw::tools_unlink_ref(codex("none").string(), true, std::nullopt, std::nullopt).error(),
        codex("none").string() + " is not a link — refusing to remove real content");
    auto one = sw::tools_unlink_ref(codex("foo").string(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->steps[0].target, body.string());

    const auto repair = [&](std::vector<sw::RepairRequest> items) {
        return sw::tools_repair_links(items, true, std::nullopt, std::nullopt);
    };
    // The second field chooses between relinking (true) and deleting (false). Deleting is for dead
    // links, so one that still resolves is turned down.
    EXPECT_EQ(
        repair({{codex("foo").string(), false, ""}}).error(),
        codex("foo").string() + " still resolves to something — use relink instead of deleting it");
    // The link already leads straight to the requested body, so there is nothing to do.
    auto direct = repair({{codex("foo").string(), true, body.string()}});
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->steps.empty());
    EXPECT_FALSE(direct->ticket);

    // This link resolves to the right body, but by way of the codex link. A repair makes it
    // direct, so unlike the case above it is removed and made again.
    SkillTree::link(shared("foo"), codex("foo"));
    SkillTree::link(shared("bar"), h.home() / "gone");
    auto items = std::vector<sw::RepairRequest>{{shared("foo").string(), true, body.string()},
                                                {shared("bar").string(), true, bar.string()}};
    auto two = repair(items);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(kinds(*two), (std::vector<std::string>{"unlink", "link", "unlink", "link"}));
    EXPECT_EQ(two->steps[0].target, body.string());
    EXPECT_EQ(two->steps[2].note, "deadLink");
    auto done = sw::tools_repair_links(items, false, std::nullopt, two->ticket);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(fs::read_symlink(shared("foo")), body);
    EXPECT_EQ(fs::read_symlink(shared("bar")), bar);
}

// The system reads a name only up to a NUL, so a name or path holding one is refused by the
// guard's own rule, before any call asks the system about the shorter name it would see.
TEST_F(SkillChanges, ANameHoldingANulChangesNothing) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    SkillTree::link(codex("foo"), body);
    const auto before = snap();
    // The length is given because a string built from the literal alone would end at the NUL. The
    // system would read foo followed by these two bytes as foo, which exists here both as a skill
    // and as a link, so a late check would act on the real ones.
    const std::string nul("\0x", 2);
    const std::string bad_name = "Invalid Skill directory name";
    EXPECT_EQ(apply(toggle("foo" + nul, t.codex_store(), std::nullopt, false)).error(), bad_name);
    EXPECT_EQ(apply(delete_skill("foo" + nul, false)).error(), bad_name);
    // Called as a real run without a ticket. The answer is about the name and not about a stale
    // preview, which shows that the name is checked first.
    EXPECT_EQ(sw::tools_unlink_ref(codex("foo").string() + nul, false, std::nullopt, std::nullopt)
                  .error(),
              bad_name);
    EXPECT_EQ(apply(adopt({{"foo", body.string() + nul, std::nullopt}}, t.shared_store())).error(),
              bad_name);
    // The path guard is asked directly as well, because the commands above report their own
    // message before it would be seen.
    const auto guard = tools::scope::path(body.string() + nul, false);
    EXPECT_EQ(guard ? "accepted" : guard.error(),
              "Expected an absolute path within the selected tool scope");
    EXPECT_EQ(snap(), before);
}

// ---- Execution, rollback and the journal ----

TEST_F(SkillChanges, AFailingStepIsRolledBackCompletely) {
    t.skill(shared("foo"), "old\n", {{"sub/a.txt", "a"}});
    const fs::path body = t.skill(claude("foo"), "new\n");
    const auto call =
        adopt({{"foo", body.string(), sw::Resolution{sw::Resolution::Kind::use_external, ""}}},
              t.shared_store());
    const Snapshot before = snap();
    // Fail each of the three undoable steps in turn.
    for (int failing = 0; failing < 3; ++failing) {
        auto preview = call(true, std::nullopt);
        ASSERT_TRUE(preview && preview->ticket);
        // Counts from zero and advances just for skill-op, as the left side of && is checked
        // first. The operations are 0 backup, 1 move, 2 link and 3 deletion. Each round takes its
        // own preview, and the snapshot shows that the previous round left nothing behind.
        int seen = 0;
        util::test_seam::set_fail_hook(
            [&](std::string_view step) { return step == "skill-op" && seen++ == failing; });
        auto r = call(false, preview->ticket);
        util::test_seam::set_fail_hook({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Injected failure\nRolled back, nothing changed.");
        EXPECT_EQ(snap(), before) << failing;
        EXPECT_FALSE(fs::exists(sw::journal_path()));
    }
    // The deletion fails: nothing is undone and the done steps are named.
    auto preview = call(true, std::nullopt);
    int seen = 0;
    util::test_seam::set_fail_hook(
        [&](std::string_view step) { return step == "skill-op" && seen++ == 3; });
    auto r = call(false, preview->ticket);
    util::test_seam::set_fail_hook({});
    // The completed steps are listed by the path they acted on: the backup on the main store's
    // foo, then the move and the link both on the body's old place, which is why that path appears
    // twice.
    EXPECT_EQ(r.error(), "Injected failure\nAlready applied and NOT rolled back: " +
                             shared("foo").string() + ", " + body.string() + ", " + body.string());
}

TEST_F(SkillChanges, APreCreatedTargetLeavesAReportedMixedState) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    fs::create_directories(t.shared_store());
    const auto call = adopt({{"foo", body.string(), std::nullopt}}, t.shared_store());
    auto preview = call(true, std::nullopt);
    ASSERT_TRUE(preview && preview->ticket);
    // The link step finds its place taken by a directory created behind its back.
    util::test_seam::set_fail_hook([&](std::string_view step) {
        if (step == "skill-op-done" && fs::exists(shared("foo")) && !fs::exists(body))
            fs::create_directories(body);
        return false;
    });
    const Snapshot before = snap();
    auto r = call(false, preview->ticket);
    util::test_seam::set_fail_hook({});
    ASSERT_FALSE(r);
    // The same directory blocks both ways: the link cannot be made, and the move back finds its
    // target taken. The message therefore carries both errors and the undo entry that could not be
    // carried out, with the two paths needed to repair it by hand.
    EXPECT_EQ(r.error(), "Link target already exists: " + body.string() +
                             "\nRollback also failed — the tree is in a mixed state: MoveBack { "
                             "from: \"" +
                             shared("foo").string() + "\", to: \"" + body.string() +
                             "\" }: Move target already exists: " + body.string());
    // Nothing is lost: the content waits in the main store.
    EXPECT_EQ(ToolsHome::read(shared("foo") / "SKILL.md"), "x\n");
}

TEST_F(SkillChanges, ARolledBackManagedCopyComesBackWhole) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    // The additional file differs from the body, so the snapshot after the rollback can match only
    // if the copy itself returns; making it anew from the body would lose more.txt.
    const fs::path copy = t.skill(codex("foo"), "x\n", {{"more.txt", "m"}});
    SkillTree::marker(copy, body.string());
    const Snapshot before = snap();
    const std::vector<sw::RepairRequest> items = {{copy.string(), true, body.string()}};
    auto preview = sw::tools_repair_links(items, true, std::nullopt, std::nullopt);
    ASSERT_TRUE(preview && preview->ticket) << preview.error();
    EXPECT_EQ(kinds(*preview), (std::vector<std::string>{"unlink", "link"}));
    int seen = 0;
    // Fails the second operation, the link, at a moment when the copy has already been taken away.
    util::test_seam::set_fail_hook(
        [&](std::string_view step) { return step == "skill-op" && seen++ == 1; });
    auto r = sw::tools_repair_links(items, false, std::nullopt, preview->ticket);
    util::test_seam::set_fail_hook({});
    EXPECT_EQ(r.error(), "Injected failure\nRolled back, nothing changed.");
    EXPECT_EQ(snap(), before);

    // Applied for real, the copy is gone and a link stands in its place.
    ASSERT_TRUE(apply([&](bool dry, const std::optional<std::string>& ticket) {
        return sw::tools_repair_links(items, dry, std::nullopt, ticket);
    }));
    EXPECT_EQ(fs::read_symlink(copy), body);
    // A removed tree waits under a hidden .removing- name while it can still be put back. After a
    // successful apply no such name may remain.
    for (const auto& e : fs::directory_iterator(t.codex_store()))
        EXPECT_EQ(e.path().filename().string().find(".removing-"), std::string::npos);
}

TEST_F(SkillChanges, ALinkPlantedMidPlanIsRefused) {
    const fs::path body = t.skill(claude("foo"), "x\n");
    fs::create_directories(t.shared_store());
    fs::create_directories(h.home() / "outside");
    const auto call = adopt({{"foo", body.string(), std::nullopt}}, t.shared_store());
    auto preview = call(true, std::nullopt);
    ASSERT_TRUE(preview && preview->ticket);
    // Before the move, the store is swapped for a link to a directory outside the stores.
    util::test_seam::set_fail_hook([&](std::string_view step) {
        // The hook runs before each operation; the symlink test makes the exchange happen once.
        // fs::remove can take the store away because it is still empty.
        if (step == "skill-op" && !fs::is_symlink(t.shared_store())) {
            fs::remove(t.shared_store());
            fs::create_directory_symlink(h.home() / "outside", t.shared_store());
        }
        return false;
    });
    auto r = call(false, preview->ticket);
    util::test_seam::set_fail_hook({});
    ASSERT_FALSE(r);
    // The boundary is checked again right before acting, not just when planning. Nothing had been
    // done by the plan, so there is nothing to undo, and the exchanged store stays as the hook
    // left it.
    EXPECT_EQ(r.error(), "Symbolic link is outside the managed path boundary: " +
                             t.shared_store().string() + "\nRolled back, nothing changed.");
    EXPECT_TRUE(fs::is_empty(h.home() / "outside"));
    EXPECT_EQ(ToolsHome::read(body / "SKILL.md"), "x\n");

    // Swapped between preview and apply: refused before anything moves.
    fs::remove(t.shared_store());
    fs::create_directories(t.shared_store());
    preview = call(true, std::nullopt);
    ASSERT_TRUE(preview && preview->ticket);
    fs::remove(t.shared_store());
    fs::create_directory_symlink(h.home() / "outside", t.shared_store());
    EXPECT_FALSE(call(false, preview->ticket));
    EXPECT_TRUE(fs::is_empty(h.home() / "outside"));
    EXPECT_EQ(ToolsHome::read(body / "SKILL.md"), "x\n");
}

TEST_F(SkillChanges, AnotherVolumeIsNeverCopied) {
    struct stat tmp {
    }, shm{};
    // The test needs two file systems, recognised by different device numbers. Without a second
    // one the rename would simply work and prove nothing.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(h.home().c_str(), &tmp) != 0 ||
        tmp.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system";
    const fs::path from = h.home() / "from";
    fs::create_directories(from);
    // The process id keeps test processes running side by side from using the same name in this
    // directory, which lies outside the test's home.
    const fs::path to = fs::path("/dev/shm") / ("fw-move-" + std::to_string(::getpid()));
    const auto r = sw::move_dir(from, to);
    ASSERT_FALSE(r);
    // A rename cannot cross file systems. The move reports that and does not fall back to copying
    // and deleting, so the source is still whole and no half copy appears.
    EXPECT_TRUE(r.error().ends_with(". Skill migration requires a same-volume rename."));
    EXPECT_TRUE(fs::exists(from));
    EXPECT_FALSE(fs::exists(to));
}

TEST_F(SkillChanges, BackupNamesAndRendering) {
    fs::create_directories(h.home() / "s" / ".foo.brackwell-backup");
    EXPECT_EQ(sw::backup_path(h.home() / "s" / "foo"), h.home() / "s" / ".foo.brackwell-backup-2");
    // Quotes and backslashes in paths are escaped, so the text shows clearly where a path ends.
    // RemoveDir uses a single path and leaves the second one out.
    EXPECT_EQ(sw::render({sw::Undo::Kind::move_back, "/a\"b", "/c\\d"}),
              "MoveBack { from: \"/a\\\"b\", to: \"/c\\\\d\" }");
    EXPECT_EQ(sw::render({sw::Undo::Kind::remove_dir, "/x", ""}), "RemoveDir { path: \"/x\" }");
    // Deletions are moved behind the other operations, and both groups keep their own order:
    // delete a, ensure, delete b, link becomes ensure, link, delete a, delete b. The undoable part
    // of the plan thus comes first.
    const auto plan =
        sw::PreparedPlan::make({sw::Op::delete_dir("/s/a"), sw::Op::ensure_dir("/s"),
                                sw::Op::delete_dir("/s/b"), sw::Op::link("/s/c", "/s/d")},
                               {});
    ASSERT_EQ(plan.ops.size(), 4u);
    EXPECT_EQ(plan.ops[0].kind, sw::Op::Kind::ensure_dir);
    EXPECT_EQ(plan.ops[1].kind, sw::Op::Kind::link);
    EXPECT_EQ(plan.ops[2].path, "/s/a");
    EXPECT_EQ(plan.ops[3].path, "/s/b");
}

TEST_F(SkillChanges, TheJournalReadsBackAndRefusesDamage) {
    sw::Journal j;
    j.undo = {{sw::Undo::Kind::move_back, "/a/b", "/a/c"}, {sw::Undo::Kind::remove_dir, "/a", ""}};
    // A deletion carries the original place, the hidden name beside it that the tree is moved to,
    // and a stamp of 64 hex characters for the tree it was planned for.
    j.deletions = {{"/s/foo", "/s/.foo.removing-1-2.tmp", std::string(64, 'a')}};
    j.project = "/w";
    auto back = sw::decode_journal(sw::encode_journal(j));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->undo.size(), 2u);
    EXPECT_EQ(back->undo[0].second, "/a/c");
    EXPECT_EQ(back->deletions[0].staging, "/s/.foo.removing-1-2.tmp");
    EXPECT_EQ(back->deletions[0].stamp, std::string(64, 'a'));
    EXPECT_EQ(back->project, fs::path("/w"));
    // A deletion whose staging name is not a hidden sibling, or whose stamp is no digest,
    // is refused.
    j.deletions = {{"/s/foo", "/home/user", ""}};
    EXPECT_FALSE(sw::decode_journal(sw::encode_journal(j)));
    j.deletions = {{"/s/foo", "/s/.foo.removing-1-2.tmp", "0123"}};
    EXPECT_FALSE(sw::decode_journal(sw::encode_journal(j)));
    // Text that ends too early and an object with a repeated key are both refused as a whole; no
    // half-read journal is acted on.
    EXPECT_FALSE(sw::decode_journal("{"));
    EXPECT_FALSE(sw::decode_journal("{\"version\":1,\"version\":1}"));

    // An unreadable journal is set aside once, with a message.
    ToolsHome::write(sw::journal_path(), "garbage");
    const fs::path body = t.skill(claude("foo"), "x\n");
    auto r = toggle("foo", t.codex_store(), body, true)(true, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("An interrupted skill change left a journal"));
    // The same preview passes the second time: the damaged journal no longer stands at its path,
    // so it does not block changes for good.
    EXPECT_TRUE(toggle("foo", t.codex_store(), body, true)(true, std::nullopt));
}

// A child process applies the plan and dies at the `n`th time it reaches the fail point
// `point`; true when it died there, false when the apply ran through without reaching it
// that often. The next command settles the journal.
bool crash_skill_change_at(
    std::string_view point, int n,
    const std::function<std::expected<sw::WriteReport, std::string>()>& run) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return false;
    }
    if (pid == 0) {
        // The parent's pool threads do not exist here: plan on this thread alone.
        tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
        // Counts from zero, so n = 0 dies at the first pass of the point. _exit skips destructors
        // and exit handlers, those of the inherited fixture included, so the disk stays as it was
        // at that moment, as after a real crash.
        int seen = 0;
        util::test_seam::set_fail_hook([&](std::string_view step) {
            if (step == point && seen++ == n) ::_exit(42);
            return false;
        });
        ::_exit(run() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // 42 means the child died at the point and 0 that the change completed. A failed apply exits
    // with 1 and a signal is no normal exit, so both fail the test and are not taken for a crash.
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 42 || WEXITSTATUS(status) == 0))
        << point << " " << n << ": status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// Crashes between operations ("skill-op-done"), inside one after its undo is journaled and
// before it acts ("skill-op"), and in the middle of removing a deleted tree
// ("skill-tree-entry-removed"). Whatever the journal says when the next change settles it
// decides the outcome: a journal still undoing gives back the old tree, one finishing
// deletions the new tree, and without a journal the tree is one of the two as it stands.
TEST_F(SkillChanges, ACrashLeavesTheOldOrTheNewTree) {
    struct Scenario {
        std::string name;
        std::function<void()> setup;
        Call call;
        // How often the apply passes each fail point.
        std::map<std::string_view, int> points;
    };
    // The points table holds exact pass counts. Replacing foo is backup, move, link and deletion,
    // so 4; turning on is ensureDir and link, so 2, with no tree to remove; deleting is two
    // unlinks and a deletion, so 3. A step added to one of these plans needs its count changed
    // here.
    const fs::path body = claude("foo");
    const std::vector<Scenario> scenarios = {
        {"adopt useExternal",
         [&] {
             t.skill(shared("foo"), "old\n", {{"a/b", "1"}});
             t.skill(body, "new\n");
         },
         adopt({{"foo", body.string(), sw::Resolution{sw::Resolution::Kind::use_external, ""}}},
               t.shared_store()),
         {{"skill-op-done", 4}, {"skill-op", 4}, {"skill-tree-entry-removed", 2}}},
        {"toggle on",
         [&] {
             // The store's parent exists: a rollback removes only the store it created.
             fs::create_directories(h.home() / ".codex");
             t.skill(body, "x\n");
         },
         toggle("foo", t.codex_store(), body, true),
         {{"skill-op-done", 2}, {"skill-op", 2}, {"skill-tree-entry-removed", 0}}},
        {"delete",
         [&] {
             t.skill(body, "x\n", {{"deep/er/f", "f"}});
             SkillTree::link(codex("foo"), body);
             SkillTree::link(shared("foo"), body);
         },
         delete_skill("foo", false),
         {{"skill-op-done", 3}, {"skill-op", 3}, {"skill-tree-entry-removed", 2}}},
    };
    // Rebuilds the starting tree before each run. The data directory is not cleared, so a run
    // relies on the previous one having settled its journal, which is checked at the end of the
    // loop.
    const auto reset = [&](const Scenario& s) {
        for (const auto& root : {t.claude_store(), t.codex_store(), t.shared_store()})
            fs::remove_all(root);
        s.setup();
    };
    for (const Scenario& s : scenarios) {
        reset(s);
        // The two trees that are acceptable after a crash, taken once from a run without one. The
        // setups write the same content each time, so later snapshots can be compared with these.
        const Snapshot old_tree = snap();
        auto done = apply(s.call);
        ASSERT_TRUE(done) << s.name << ": " << done.error();
        const Snapshot new_tree = snap();
        for (const auto& [point, passes] : s.points) {
            // One run more than the point is passed: that one must run through.
            for (int n = 0; n <= passes; ++n) {
                const std::string where =
                    s.name + " at " + std::string(point) + " " + std::to_string(n);
                reset(s);
                auto preview = s.call(true, std::nullopt);
                ASSERT_TRUE(preview && preview->ticket) << where;
                const bool crashed =
                    crash_skill_change_at(point, n, [&] { return s.call(false, preview->ticket); });
                // Checks the table in both directions: the child must die for each n below the
                // count and must finish when n equals it.
                ASSERT_EQ(crashed, n < passes) << where;
                // Three states: empty for no journal, false for one that still undoes, true for
                // one that finishes deletions. It is read before the next command, which removes
                // the journal.
                std::optional<bool> deleting;
                if (fs::exists(sw::journal_path())) {
                    auto journal = sw::decode_journal(ToolsHome::read(sw::journal_path()));
                    ASSERT_TRUE(journal) << where;
                    deleting = journal->deleting;
                }
                // Any next skill change settles first, this one only previews, and the
                // user hears of it.
                const auto next =
                    toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt);
                if (deleting) {
                    ASSERT_FALSE(next) << where;
                    EXPECT_TRUE(next.error().starts_with(sw::settled_notice_start)) << next.error();
                }
                const Snapshot after = snap();
                if (!crashed || (deleting && *deleting)) {
                    EXPECT_EQ(after, new_tree) << where;
                } else if (deleting) {
                    EXPECT_EQ(after, old_tree) << where;
                } else {
                    EXPECT_TRUE(after == old_tree || after == new_tree) << where;
                }
                EXPECT_FALSE(fs::exists(sw::journal_path())) << where;
            }
        }
    }
}

// Two instances on one data directory (two launches, or the window and the loopback front
// end): while one runs a long adoption, the other's unrelated preview must neither take the
// running change's journal for a crash nor change the stores under it.
TEST_F(SkillChanges, ASecondProcessNeverSettlesAChangeThatIsRunning) {
    std::vector<sw::AdoptRequest> items;
    for (int k = 0; k < 30; ++k) {
        const std::string name = "s" + std::to_string(k);
        items.push_back({name, t.skill(claude(name), name + "\n").string(), std::nullopt});
    }
    // The store is missing, so the plan is ensureDir plus a move and a link for each of 30 skills,
    // 1 + 30 * 2 = 61 operations. That leaves plenty to do after the pause at the 20th.
    const Call call = adopt(items, t.shared_store());
    Snapshot new_tree;
    {
        auto done = apply(call);
        ASSERT_TRUE(done) << done.error();
        new_tree = snap();
        // Turns the finished adoption back by hand. fs::remove takes away the link itself and not
        // what it leads to, and the skill is then written again at the same place. The clean run
        // has served to record the expected end state.
        fs::remove_all(t.shared_store());
        for (const auto& item : items) {
            fs::remove(claude(item.name));
            t.skill(claude(item.name), item.name + "\n");
        }
    }
    auto preview = call(true, std::nullopt);
    ASSERT_TRUE(preview && preview->ticket);

    // Two pipes set the order without sleeping: the child writes to ready when it has paused, and
    // the parent writes to go when it has made its attempt.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
        // Incremented before the comparison, so the pause comes right after the 20th completed
        // operation. The exit codes 3 and 4 tell a broken pipe from a failed change, which gives
        // 1.
        int seen = 0;
        util::test_seam::set_fail_hook([&](std::string_view step) {
            if (step == "skill-op-done" && ++seen == 20) {
                // Halfway: tell the other process, and wait for it to have tried.
                char c = 'r';
                if (::write(ready[1], &c, 1) != 1) ::_exit(3);
                if (::read(go[0], &c, 1) != 1) ::_exit(4);
            }
            return false;
        });
        const auto done = call(false, preview->ticket);
        bool all = done.has_value();
        if (done)
            for (const auto& step : done->steps) all = all && step.done;
        ::_exit(all ? 0 : 1);
    }
    char c = 0;
    // Blocks until the child has paused. From here to the write to go, the child holds its lock
    // and journal with the stores half changed, which makes the snapshot below stable.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_TRUE(fs::exists(sw::journal_path()));
    const Snapshot midway = snap();
    // Even a dry run with nothing to do is refused, as it would otherwise start by settling the
    // journal it finds.
    const auto other = toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              "Another Fennelwick window is changing skills; try again when it has finished.");
    EXPECT_EQ(snap(), midway);
    EXPECT_TRUE(fs::exists(sw::journal_path()));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    // The interrupted attempt left no trace: the child, once released, reaches the same tree as
    // the undisturbed run.
    EXPECT_EQ(snap(), new_tree);
    EXPECT_FALSE(fs::exists(sw::journal_path()));
    // With the lock free again, changes go ahead.
    EXPECT_TRUE(toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt));
}

// The lock file may be deleted while a change holds it, or replaced between a locker's open
// and its lock; a second locker must still be refused while the first change runs.
TEST_F(SkillChanges, TheJournalLockSurvivesItsFileBeingReplaced) {
    const std::string held_text =
        "Another Fennelwick window is changing skills; try again when it has finished.";
    const fs::path lock_file = sw::journal_lock_path();
    {
        auto first = sw::lock_journal();
        ASSERT_TRUE(first) << first.error();
        // An flock belongs to the opened file and not to its name. With the name removed, a second
        // locker that creates the file again gets a new one on which no lock is held, yet it has
        // to be refused.
        fs::remove(lock_file);
        const auto second = sw::lock_journal();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), held_text);
    }

    // Between this locker's open and its lock, the file is replaced by one that another
    // instance (of a build that locks only the file) then holds.
    util::UniqueFd other;
    util::test_seam::set_fail_hook([&](std::string_view step) {
        // The test on other lets the exchange happen once. A locker that notices it and opens the
        // file again therefore meets the same new file, held by the descriptor kept here.
        if (step == "skill-journal-lock-opened" && !other) {
            fs::remove(lock_file);
            other = util::UniqueFd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        }
        return false;
    });
    const auto raced = sw::lock_journal();
    // Shows that the hook ran; without that, the refusal checked next would not be about the
    // exchange.
    ASSERT_TRUE(other);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), held_text);

    // Once the other lets go, the lock taken is the file at the path.
    other = util::UniqueFd();
    util::test_seam::set_fail_hook({});
    const auto free = sw::lock_journal();
    ASSERT_TRUE(free) << free.error();
    struct stat locked {};
    struct stat at_path {};
    // Compares the locked descriptor with the file now found at the path. Different inode numbers
    // would mean a lock on a file that a later locker can no longer open by name.
    ASSERT_EQ(::fstat(free->file.get(), &locked), 0);
    ASSERT_EQ(::stat(lock_file.c_str(), &at_path), 0);
    EXPECT_EQ(locked.st_ino, at_path.st_ino);
}

// What stands in the lock's way is named with what to do about it, and no change runs.
TEST_F(SkillChanges, AnUnusableLockPathRefusesChangesWithWhatToFix) {
    const fs::path lock_file = sw::journal_lock_path();
    fs::create_directories(lock_file.parent_path());
    // Returns the refusal, or an empty string when the change may go ahead, so both outcomes can
    // be compared as text.
    const auto refused = [&] {
        const auto r = toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt);
        return r ? std::string() : r.error();
    };

    fs::create_directory_symlink(h.home(), lock_file);
    EXPECT_EQ(refused(), "Skill changes are unavailable: " + lock_file.string() +
                             " is a symbolic link. Remove it; Fennelwick makes its lock file "
                             "there itself.");
    fs::remove(lock_file);
    // The first link led to a directory, this one leads to an ordinary file that could be opened
    // and locked. It is refused all the same, because being a link is the reason and not what lies
    // behind it.
    h.write(h.home() / "elsewhere", "x");
    fs::create_symlink(h.home() / "elsewhere", lock_file);
    EXPECT_NE(refused().find(" is a symbolic link. Remove it;"), std::string::npos);
    fs::remove(lock_file);

    fs::create_directory(lock_file);
    EXPECT_EQ(refused(), "Skill changes are unavailable: " + lock_file.string() +
                             " is a folder. Remove it; Fennelwick makes its lock file there "
                             "itself.");
    fs::remove(lock_file);
    // With the obstacle gone the same call succeeds; the refusals left nothing behind that would
    // block it.
    EXPECT_EQ(refused(), "");

    // Data directories this user cannot write or make; root writes anywhere, so the lock is
    // taken in a child that is not root.
    char pattern[] = "/tmp/fennelwick-ro-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path read_only = pattern;
    // A link to nothing, made before the directory becomes read-only. The data directory below it
    // can neither be found nor created, and the answer must be the one for a missing directory.
    fs::create_directory_symlink(read_only / "nowhere", read_only / "gone");
    ASSERT_EQ(::chmod(read_only.c_str(), 0555), 0);
    const auto refusal_for = [](const fs::path& data_dir) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return std::string("no pipe");
        const pid_t pid = ::fork();
        if (pid < 0) return std::string("no fork");
        if (pid == 0) {
            // The group is changed before the user, because a process that has given up root may
            // no longer change its group. This happens in the child, so the test process keeps its
            // rights, and so does its environment when the variable is set below.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            ::setenv("FENNELWICK_DATA_DIR", data_dir.c_str(), 1);
            const auto r = sw::lock_journal();
            const std::string got = r ? std::string("locked") : r.error();
            ::_exit(::write(pipe_fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size())
                        ? 0
                        : 3);
        }
        ::close(pipe_fds[1]);
        int status = 0;
        std::string got(4096, '\0');
        // The parent's write end is closed by now. A child that exits without writing therefore
        // ends the read with 0 and an empty text, where an open write end would leave it waiting.
        // The short message comes in one write and fits the buffer.
        const ssize_t n = ::read(pipe_fds[0], got.data(), got.size());
        ::close(pipe_fds[0]);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // A child that could not change user or write its answer shows up as a status text, which
        // matches none of the expected refusals.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "child ended with " + std::to_string(status);
        return got;
    };
    const std::string fix =
        ". Give it write access, or set FENNELWICK_DATA_DIR to a folder it can write.";
    const std::string make_fix =
        " does not exist and cannot be made. Create it, or set FENNELWICK_DATA_DIR to a folder "
        "this user can write.";
    const struct {
        fs::path data_dir;
        std::string refusal;
    } cases[] = {
        {read_only, "Skill changes are unavailable: this user cannot write to the data directory " +
                        read_only.string() + fix},
        {read_only / "missing" / "data", "Skill changes are unavailable: the data directory " +
                                             (read_only / "missing" / "data").string() + make_fix},
        {read_only / "gone" / "data", "Skill changes are unavailable: the data directory " +
                                          (read_only / "gone" / "data").string() + make_fix},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_for(c.data_dir), c.refusal) << c.data_dir;
    ::chmod(read_only.c_str(), 0755);
    // Removing the link inside needs write access to the directory, so the mode is restored first.
    fs::remove_all(read_only);
}

// A crash in the middle of a deletion leaves the journal saying to finish it. Whatever is
// at a journaled place when it is settled, maybe long after, is deleted only if it is still
// the tree the deletion began with.
TEST_F(SkillChanges, ASettledDeletionSparesATreeThatChangedSince) {
    for (const bool changed : {false, true}) {
        for (const auto& root : {t.claude_store(), t.codex_store(), t.shared_store()})
            fs::remove_all(root);
        const fs::path body = t.skill(claude("foo"), "x\n", {{"deep/f", "f"}});
        SkillTree::link(codex("foo"), body);
        SkillTree::link(shared("foo"), body);
        auto preview = delete_skill("foo", false)(true, std::nullopt);
        ASSERT_TRUE(preview && preview->ticket);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
            // Counts from one here, so 3 is the third operation. Its announcement comes after the
            // journal has turned to finishing deletions, so the next command completes the
            // deletion and does not bring the two links back.
            int seen = 0;
            // Two unlinks, then the deletion: the process dies just before it.
            util::test_seam::set_fail_hook([&](std::string_view step) {
                if (step == "skill-op" && ++seen == 3) ::_exit(42);
                return false;
            });
            (void)delete_skill("foo", false)(false, preview->ticket);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        ASSERT_TRUE(fs::exists(sw::journal_path()));

        // Later the user may have put a skill of that name back, with other content.
        if (changed) ToolsHome::write(body / "SKILL.md", "mine now\n");
        const auto next = toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt);
        ASSERT_FALSE(next);
        EXPECT_TRUE(next.error().starts_with("An interrupted skill change was finished"))
            << next.error();
        const bool reported =
            next.error().find("Left in place, as they changed after the deletions began: " +
                              body.string() + ".") != std::string::npos;
        // The notice appears exactly when something was spared: both a missing and a needless
        // report fail here.
        EXPECT_EQ(reported, changed) << next.error();
        if (changed) {
            EXPECT_EQ(ToolsHome::read(body / "SKILL.md"), "mine now\n");
            EXPECT_EQ(ToolsHome::read(body / "deep/f"), "f");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(body)));
            for (const auto& e : fs::directory_iterator(t.claude_store()))
                ADD_FAILURE() << "left behind: " << e.path();
        }
        // The journal is removed in both rounds. A spared tree is reported once and does not hold
        // up later changes.
        EXPECT_FALSE(fs::exists(sw::journal_path()));
        EXPECT_TRUE(toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt));
    }
}

// Writes paths in the form the journal uses, two lowercase hex digits per byte, so that /a becomes
// 2f61. No byte of a path then needs escaping in the JSON.
std::string hex_path(const fs::path& p) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // unsigned char matters: a byte from 0x80 up held in a signed char would give a negative index
    // after the shift.
    for (const unsigned char c : p.native()) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A journal is data in the data directory, not a licence: a path it names outside the
// skill stores is never touched, whether it asks to delete it or to move it back.
TEST_F(SkillChanges, AJournalNamingPathsOutsideTheStoresTouchesNone) {
    const fs::path outside = h.home() / "projects" / "precious";
    ToolsHome::write(outside / "keep.txt", "keep\n");
    const fs::path inside = t.skill(claude("foo"), "x\n");
    // Two deletions written by hand, with a place and a staging name but no stamp. Both staging
    // names are hidden siblings of the right form, so the journal is readable and its entries are
    // judged one by one: the first by where it lies, the second by its missing stamp.
    const std::string deleting =
        R"({"version":1,"deleting":true,"undo":[],"deletions":[[")" + hex_path(outside) + R"(",")" +
        hex_path(outside.parent_path() / ".precious.removing-1-2.tmp") + R"("],[")" +
        hex_path(inside) + R"(",")" + hex_path(claude(".foo.removing-1-2.tmp")) + R"("]]})";
    ToolsHome::write(sw::journal_path(), deleting);
    auto r = toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(
                  "Not touched, as they lie outside the skill stores: " + outside.string() + "."),
              std::string::npos)
        << r.error();
    // A journal of an older build names no stamps: nothing is deleted on its word.
    EXPECT_NE(r.error().find("Left in place, as they changed after the deletions began: " +
                             inside.string() + "."),
              std::string::npos)
        << r.error();
    EXPECT_EQ(ToolsHome::read(outside / "keep.txt"), "keep\n");
    EXPECT_EQ(ToolsHome::read(inside / "SKILL.md"), "x\n");
    EXPECT_FALSE(fs::exists(sw::journal_path()));

    const fs::path moved = h.home() / "elsewhere";
    // The source exists and the target is free, so this move would succeed if it were tried. That
    // the file stays and the target does not appear shows that the paths were checked first.
    const std::string undoing = R"({"version":1,"deleting":false,"undo":[["MoveBack",")" +
                                hex_path(outside) + R"(",")" + hex_path(moved) +
                                R"("]],"deletions":[]})";
    ToolsHome::write(sw::journal_path(), undoing);
    r = toggle("other", t.codex_store(), std::nullopt, false)(true, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Not touched, as they lie outside the skill stores: MoveBack"),
              std::string::npos)
        << r.error();
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_FALSE(fs::exists(moved));
}

}  // namespace
