// The listing that the search keeps between searches over a Claude Code home: reused
// while the history is unchanged, taken again wherever it changed.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "agents/caches.hpp"
#include "agents/claude/claude_home.hpp"
#include "agents/fake_source.hpp"
#include "agents/search.hpp"

namespace {

namespace fs = std::filesystem;
namespace seam = agents::test_seam;

std::string prompt_line(const std::string& uuid, const std::string& text) {
    return R"({"type":"user","uuid":")" + uuid +
           R"(","timestamp":"2026-01-02T10:00:00Z","cwd":"/work/alpha","message":{"role":"user","content":")" +
           text + "\"}}\n";
}

std::string title_line(const std::string& title) {
    return R"({"type":"custom-title","customTitle":")" + title + "\"}\n";
}

class SearchListing : public ::testing::Test {
  protected:
    void SetUp() override {
        agents::test_seam::forget_caches();
        seam::forget_listings();
        write("-work-alpha", "a1", prompt_line("u1", "teach the zebra to count"));
        write("-work-alpha", "a2", prompt_line("u2", "nothing to see"));
    }
    void TearDown() override {
        seam::wait_search_idle();
        agents::test_seam::forget_caches();
        seam::forget_listings();
    }

    fs::path write(const std::string& project, const std::string& id, const std::string& text,
                   std::ios::openmode mode = std::ios::trunc) {
        fs::create_directories(home_.project(project));
        const fs::path file = home_.session(project, id + ".jsonl");
        std::ofstream(file, std::ios::binary | std::ios::out | mode) << text;
        return file;
    }

    // The ids of the sessions found, with the project each was found in.
    std::set<std::string> found(std::string_view q) {
        gen_.store(++own_);
        const auto hits =
            agents::search(source_, q, std::nullopt, agents::SearchScope::all, gen_, own_);
        EXPECT_TRUE(hits) << hits.error();
        std::set<std::string> out;
        if (hits) {
            for (const auto& h : *hits) out.insert(h.project_key + "/" + h.session.id);
        }
        return out;
    }

    struct Listed {
        std::uint64_t projects;
        std::uint64_t pages;
    };
    static Listed listed() { return {seam::projects_listed(), seam::pages_listed()}; }

    claude_test::ClaudeHome home_;
    std::shared_ptr<const agents::SessionSource> source_{agents::source("claude").value()};
    std::atomic<std::uint64_t> gen_{0};
    std::uint64_t own_ = 0;
};

TEST_F(SearchListing, UnchangedHistoryIsNotListedAgain) {
    const std::set<std::string> zebra{"-work-alpha/a1"};
    EXPECT_EQ(found("zebra"), zebra);
    const Listed before = listed();
    EXPECT_EQ(found("zebra"), zebra);
    EXPECT_EQ(found("ZEBRA to"), zebra);
    EXPECT_EQ(seam::projects_listed(), before.projects);
    EXPECT_EQ(seam::pages_listed(), before.pages);
}

TEST_F(SearchListing, EveryChangeIsSeenByTheNextSearch) {
    ASSERT_EQ(found("zebra"), std::set<std::string>{"-work-alpha/a1"});

    // A new session: only its project's sessions are listed again.
    Listed before = listed();
    write("-work-alpha", "a3", prompt_line("u3", "a zebra crossing"));
    EXPECT_EQ(found("zebra"), (std::set<std::string>{"-work-alpha/a1", "-work-alpha/a3"}));
    EXPECT_EQ(seam::pages_listed(), before.pages + 1);
    EXPECT_EQ(seam::projects_listed(), before.projects + 1);

    // A session that grew: its new title is found.
    write("-work-alpha", "a2", title_line("Okapi notes"), std::ios::app);
    EXPECT_EQ(found("okapi"), std::set<std::string>{"-work-alpha/a2"});

    // A new project.
    write("-work-beta", "b1", prompt_line("u4", "zebra in another project"));
    EXPECT_EQ(found("zebra"),
              (std::set<std::string>{"-work-alpha/a1", "-work-alpha/a3", "-work-beta/b1"}));

    // A session file replaced by a symbolic link is no session any more.
    const fs::path a3 = home_.session("-work-alpha", "a3.jsonl");
    fs::rename(a3, home_.root() / "moved.jsonl");
    fs::create_symlink(home_.root() / "moved.jsonl", a3);
    EXPECT_EQ(found("zebra"), (std::set<std::string>{"-work-alpha/a1", "-work-beta/b1"}));

    // A removed project.
    fs::remove_all(home_.project("-work-beta"));
    EXPECT_EQ(found("zebra"), std::set<std::string>{"-work-alpha/a1"});

    // A session removed.
    fs::remove(home_.session("-work-alpha", "a1.jsonl"));
    EXPECT_TRUE(found("zebra").empty());

    // And with nothing changed since, nothing is listed again.
    before = listed();
    EXPECT_TRUE(found("zebra").empty());
    EXPECT_EQ(seam::projects_listed(), before.projects);
    EXPECT_EQ(seam::pages_listed(), before.pages);
}

TEST_F(SearchListing, ProjectSearchAndAnotherHistoryRoot) {
    // A search of one project reuses the full search's listing.
    ASSERT_EQ(found("zebra"), std::set<std::string>{"-work-alpha/a1"});
    const Listed before = listed();
    gen_.store(++own_);
    const auto one = agents::search(source_, "zebra", std::string_view("-work-alpha"),
                                    agents::SearchScope::all, gen_, own_);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].project_display, "/work/alpha");
    EXPECT_EQ(seam::pages_listed(), before.pages);

    // Another root never answers from this one's listing.
    claude_test::ClaudeHome other;
    fs::create_directories(other.project("-work-alpha"));
    std::ofstream(other.session("-work-alpha", "o1.jsonl")) << prompt_line("u9", "zebra elsewhere");
    EXPECT_EQ(found("zebra"), std::set<std::string>{"-work-alpha/o1"});
}

// Any source that prints its listings gets the same reuse, each agent in a memo of its own;
// a source without a print is listed for every search.
TEST(SearchListingStamp, KeptPerAgentByPrint) {
    seam::forget_listings();
    const auto make = [](const std::string& agent) {
        auto source = std::make_shared<testing_support::FakeSource>(agent);
        const auto a = source->add_project("alpha", "/work/alpha");
        const auto b = source->add_project("beta", "/work/beta");
        source->add_session(a, "a1", "zebra notes", 2, "");
        source->add_session(b, "b1", "zebra crossing", 1, "");
        return source;
    };
    const agents::ListingStamp stamp{"/home/x", "root", {{"alpha", "A1"}, {"beta", "B1"}}};
    auto codex = make("codex");
    auto other = make("other");
    codex->set_listing_stamp(stamp);
    other->set_listing_stamp(agents::ListingStamp{"/home/y", "root", {{"alpha", "A1"}}});

    std::atomic<std::uint64_t> gen{0};
    std::uint64_t own = 0;
    const auto ids = [&](const std::shared_ptr<testing_support::FakeSource>& source) {
        gen.store(++own);
        const auto hits =
            agents::search(source, "zebra", std::nullopt, agents::SearchScope::all, gen, own);
        EXPECT_TRUE(hits);
        std::set<std::string> out;
        if (hits) {
            for (const auto& h : *hits) out.insert(h.project_key + "/" + h.session.id);
        }
        return out;
    };
    const std::set<std::string> both{"alpha/a1", "beta/b1"};
    const struct Step {
        const char* what;
        std::optional<agents::ListingStamp> print;
        std::uint64_t projects;  // listings of the projects this step costs
        std::uint64_t pages;     // listings of a project's sessions this step costs
    } steps[] = {
        {"first search", stamp, 1, 2},
        {"unchanged", stamp, 0, 0},
        {"one page changed",
         agents::ListingStamp{"/home/x", "root", {{"alpha", "A2"}, {"beta", "B1"}}}, 1, 1},
        {"root changed",
         agents::ListingStamp{"/home/x", "root2", {{"alpha", "A2"}, {"beta", "B1"}}}, 1, 0},
        {"another home",
         agents::ListingStamp{"/home/z", "root2", {{"alpha", "A2"}, {"beta", "B1"}}}, 1, 2},
        {"no print", std::nullopt, 1, 2},
        {"no print again", std::nullopt, 1, 2},
    };
    for (const Step& step : steps) {
        codex->set_listing_stamp(step.print);
        const std::uint64_t projects = seam::projects_listed();
        const std::uint64_t pages = seam::pages_listed();
        EXPECT_EQ(ids(codex), both) << step.what;
        EXPECT_EQ(seam::projects_listed() - projects, step.projects) << step.what;
        EXPECT_EQ(seam::pages_listed() - pages, step.pages) << step.what;
        // Another agent's searches keep a memo of their own and leave this one alone.
        EXPECT_EQ(ids(other), both) << step.what;
    }
    const std::uint64_t pages = seam::pages_listed();
    EXPECT_EQ(ids(other), both);
    // Its "beta" has no print: listed every time; "alpha" is kept.
    EXPECT_EQ(seam::pages_listed() - pages, 1u);
    seam::wait_search_idle();
    seam::forget_listings();
}

// A search that a newer one replaced still lists to its end; the newer one's listing waits
// for it and takes what it kept, instead of reading every session's head beside it (a
// burst of keystrokes on a cold cache listed the history once per keystroke, all at once).
TEST(SearchListingStamp, ANewerSearchWaitsForTheListingBeforeIt) {
    seam::forget_listings();
    auto source = std::make_shared<testing_support::FakeSource>("codex");
    const auto a = source->add_project("alpha", "/work/alpha");
    source->add_session(a, "a1", "zebra notes", 2, "");
    source->set_listing_stamp(agents::ListingStamp{"/home/x", "root", {{"alpha", "A1"}}});
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    source->on_list = [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    };
    const auto until = [](const auto& ready) {
        while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    std::atomic<std::uint64_t> gen{1};
    std::thread first([&] {
        (void)agents::search(source, "zebra", std::nullopt, agents::SearchScope::all, gen, 1);
    });
    until([&] { return source->list_projects_calls.load() == 1; });
    gen.store(2);  // the first search is replaced; its listing goes on
    std::optional<agents::Result<std::vector<types::SearchHit>>> second;
    std::thread newer([&] {
        second = agents::search(source, "zebra", std::nullopt, agents::SearchScope::all, gen, 2);
    });
    until([&] { return seam::listings_waiting() == 1 || source->list_projects_calls.load() == 2; });
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    first.join();
    newer.join();
    ASSERT_TRUE(second && *second);
    ASSERT_EQ((*second)->size(), 1u);
    EXPECT_EQ((*second)->front().session.id, "a1");
    EXPECT_EQ(source->list_projects_calls.load(), 1);
    seam::wait_search_idle();
    seam::forget_listings();
}

}  // namespace
