#include "agents/search.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <set>
#include <thread>

#include "agents/fake_source.hpp"
#include "agents/text_scan.hpp"
#include "util/cancel.hpp"
#include "util/text.hpp"

namespace {

using agents::SearchScope;
using testing_support::FakeSource;
namespace seam = agents::test_seam;

class Search : public ::testing::Test {
  protected:
    void SetUp() override {
        seam::forget_caches();
        source = std::make_shared<FakeSource>();
    }
    void TearDown() override {
        // Reads of searches that already answered still store their texts: they must not
        // land in the next test's cache.
        agents::test_seam::wait_search_idle();
        seam::forget_caches();
    }

    agents::Result<std::vector<types::SearchHit>> run(
        std::string_view query, SearchScope scope = SearchScope::all,
        std::optional<std::string_view> project = std::nullopt) {
        gen.store(++own);
        return agents::search(source, query, project, scope, gen, own);
    }

    std::shared_ptr<FakeSource> source;
    std::atomic<std::uint64_t> gen{0};
    std::uint64_t own = 100;
};

TEST_F(Search, BlankQueryListsNothing) {
    const auto hits = run(" \t\u3000 ");
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    EXPECT_EQ(source->list_projects_calls, 0);
}

TEST_F(Search, ListProjectsErrorIsTheAnswer) {
    source->list_projects_error = "Cannot list";
    EXPECT_EQ(run("abc").error(), "Cannot list");
}

TEST_F(Search, IdTitleAndScopes) {
    const auto p = source->add_project("proj", "/home/u/proj");
    source->add_session(p, "xxABCyy", "plain", 1, "nothing here");
    source->add_session(p, "s2", "Fix the ABC parser", 2, "nothing here");

    auto hits = run("ABC");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].matched_field, "title");
    EXPECT_EQ((*hits)[0].snippet, "Fix the ABC parser");
    EXPECT_EQ((*hits)[1].matched_field, "id");
    EXPECT_EQ((*hits)[1].snippet, "xxABCyy");  // the id as stored, not lower-cased
    EXPECT_EQ((*hits)[1].project_key, "proj");
    EXPECT_EQ((*hits)[1].project_display, "/home/u/proj");
    EXPECT_FALSE((*hits)[1].match_msg_index);

    hits = run("abc", SearchScope::id);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].session.id, "xxABCyy");

    hits = run("abc", SearchScope::keyword);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].session.id, "s2");
    EXPECT_EQ(source->read_calls, 0);  // id and title never open a file
}

TEST_F(Search, SessionMatchingIdAndTitleIsReportedOnceAsId) {
    const auto p = source->add_project("proj", "/proj");
    source->add_session(p, "abc-1", "abc title", 1, "abc text");
    const auto hits = run("abc");
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].matched_field, "id");
}

TEST_F(Search, TextTiersFromPreTestToFullReadToCache) {
    const auto p = source->add_project("proj", "/proj");
    const std::string path = source->add_session(p, "s1", "t", 5, "Please refactor the Parser");
    source->add_session(p, "s2", "t", 4, "unrelated words");

    auto hits = run("PARSER", SearchScope::keyword);
    ASSERT_EQ(hits->size(), 1u);
    const auto& hit = (*hits)[0];
    EXPECT_EQ(hit.matched_field, "text");
    EXPECT_EQ(hit.snippet, "Please refactor the Parser");
    EXPECT_EQ(hit.match_msg_index, 0u);
    EXPECT_EQ(hit.match_msg_uuid, "u-s1");
    EXPECT_EQ(source->contains_calls, 2);
    EXPECT_EQ(source->read_calls, 1);  // the pre-test spared the read of s2
    EXPECT_TRUE(seam::user_text_contains(path));

    // Unchanged stamp: later searches use the cached texts and open nothing.
    hits = run("refactor", SearchScope::keyword);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].snippet, "Please refactor the Parser");
    EXPECT_EQ(source->contains_calls, 3);  // only s2, which was never read in full
    EXPECT_EQ(source->read_calls, 1);

    // A changed stamp reads the session again.
    source->set_stamp(path, 9);
    hits = run("refactor", SearchScope::keyword);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(source->read_calls, 2);
}

TEST_F(Search, PreTestFalseAlarmAndUnreadableSessionGiveNoHit) {
    const auto p = source->add_project("proj", "/proj");
    source->add_session(p, "s1", "t", 1, "nothing");
    source->projects[p].sessions.push_back({});
    source->projects[p].sessions.back().id = "gone";
    source->projects[p].sessions.back().path = "/fake/missing.jsonl";
    source->contains_answer = true;
    const auto hits = run("needle");
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    EXPECT_EQ(source->read_calls, 2);
    EXPECT_TRUE(seam::user_text_contains("/fake/proj/s1.jsonl"));   // empty-handed but cached
    EXPECT_FALSE(seam::user_text_contains("/fake/missing.jsonl"));  // failures are not
}

TEST_F(Search, ProjectKeyKeepsOnlyThatProject) {
    const auto a = source->add_project("a", "/a");
    const auto b = source->add_project("b", "/b");
    source->add_session(a, "hit-a", "", 1, "");
    source->add_session(b, "hit-b", "", 2, "");
    const auto hits = run("hit", SearchScope::all, std::string_view("a"));
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].session.id, "hit-a");
    EXPECT_TRUE(run("hit", SearchScope::all, std::string_view("A"))->empty());
}

TEST_F(Search, AtMost200HitsNewestFirstTiesInListOrder) {
    const auto a = source->add_project("a", "/a");
    const auto b = source->add_project("b", "/b");
    for (int i = 0; i < 125; ++i) {
        source->add_session(a, "a-match-" + std::to_string(i), "", 1000 + i, "");
        source->add_session(b, "b-match-" + std::to_string(i), "", 1000 + i, "");
    }
    const auto hits = run("match");
    ASSERT_EQ(hits->size(), 200u);
    // 250 hits with modified 1000..1124 twice: the 50 oldest (1000..1024) are cut.
    EXPECT_EQ((*hits)[0].session.id, "a-match-124");
    EXPECT_EQ((*hits)[1].session.id, "b-match-124");
    EXPECT_EQ((*hits)[199].session.id, "b-match-25");
    for (std::size_t i = 1; i < hits->size(); ++i) {
        EXPECT_GE((*hits)[i - 1].session.modified, (*hits)[i].session.modified);
    }
}

TEST_F(Search, ClassifiesOnTheFourNamedSearchThreads) {
    const auto p = source->add_project("p", "/p");
    for (int i = 0; i < 40; ++i) source->add_session(p, "s" + std::to_string(i), "", 1, "x");
    std::mutex m;
    std::set<std::string> names;
    source->on_read = [&](std::string_view) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(m);
        names.insert(name);
    };
    ASSERT_EQ(run("x", SearchScope::keyword)->size(), 40u);
    ASSERT_FALSE(names.empty());
    for (const auto& n : names) {
        EXPECT_TRUE(n == "search-0" || n == "search-1" || n == "search-2" || n == "search-3") << n;
    }
}

TEST_F(Search, CachedAndUnreadSessionsMixedOverManyRuns) {
    const auto p = source->add_project("p", "/p");
    for (int i = 0; i < 300; ++i) {
        source->add_session(p, "s" + std::to_string(i), "", i, "alpha " + std::to_string(i));
    }
    // "alpha 1" is in 1, 10-19 and 100-199: those are read and their texts cached.
    ASSERT_EQ(run("alpha 1", SearchScope::keyword)->size(), 111u);
    ASSERT_EQ(source->read_calls, 111);

    const auto hits = run("ALPHA", SearchScope::keyword);
    ASSERT_EQ(hits->size(), 200u);
    EXPECT_EQ(source->read_calls, 300);  // only the 189 never read before
    for (std::size_t k = 0; k < hits->size(); ++k) {
        const auto& hit = (*hits)[k];
        const std::string n = std::to_string(299 - k);
        EXPECT_EQ(hit.session.id, "s" + n);
        EXPECT_EQ(hit.snippet, "alpha " + n);
        EXPECT_EQ(hit.match_msg_uuid, "u-s" + n);
    }
}

TEST_F(Search, CancelAfterEverySessionWasClassifiedStillAnswersEmpty) {
    const auto p = source->add_project("p", "/p");
    for (int i = 0; i < 8; ++i) source->add_session(p, "s" + std::to_string(i), "", 1, "hit");
    std::atomic<int> reads{0};
    source->on_read = [&](std::string_view) {
        if (++reads == 8) gen.fetch_add(1);  // the cancel lands with the last read
    };
    const auto hits = run("hit", SearchScope::keyword);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    EXPECT_EQ(reads.load(), 8);
    // The search answers as soon as it sees the cancel, while the threads that read the
    // last sessions may still be storing their texts.
    agents::test_seam::wait_search_idle();
    EXPECT_EQ(seam::user_text_entries(), 8u);  // what was read is still cached
}

TEST_F(Search, CancelAnswersWithoutWaitingForReadsInProgress) {
    const auto p = source->add_project("p", "/p");
    for (int i = 0; i < 20; ++i) source->add_session(p, "s" + std::to_string(i), "", 1, "hit");
    // Everything the blocked reads touch is owned by the hook itself, so a pool thread that
    // is still leaving it after the test has ended touches nothing freed.
    auto reading = std::make_shared<std::promise<void>>();
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> first_read = reading->get_future();
    source->on_read = [reading, signalled, released](std::string_view) {
        if (!signalled->exchange(true)) reading->set_value();
        released.wait();
    };
    gen.store(7);
    auto running = std::async(std::launch::async, [&] {
        return agents::search(source, "hit", std::nullopt, SearchScope::keyword, gen, 7);
    });
    first_read.wait();
    // A newer search takes over the counter: the blocked one must answer while its reads
    // are still stuck, and the newer one must not be counted as cancelled.
    gen.store(8);
    const auto first = running.get();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    release.set_value();
    const auto second = agents::search(source, "hit", std::nullopt, SearchScope::keyword, gen, 8);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 20u);
}

TEST_F(Search, CancelAnswersWhileTheListingIsStillRunning) {
    const auto p = source->add_project("p", "/p");
    source->add_session(p, "hit", "", 1, "");
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> listing = entered->get_future();
    source->on_list = [entered, released] {
        entered->set_value();
        released.wait();
    };
    gen.store(3);
    auto running = std::async(std::launch::async, [&] {
        return agents::search(source, "hit", std::nullopt, SearchScope::all, gen, 3);
    });
    listing.wait();
    gen.fetch_add(1);
    const auto hits = running.get();
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    release.set_value();
}

// A search whose caller has left (its request's flag raised, util/cancel.hpp) begins no
// further session on the search threads, and the readers those threads make carry the
// request, so a read under way stops too; the search answers empty without waiting.
TEST_F(Search, ACallerWhoLeftStopsThePoolWork) {
    const auto p = source->add_project("p", "/p");
    for (int i = 0; i < 200; ++i) source->add_session(p, "s" + std::to_string(i), "", 1, "hit");
    auto flag = std::make_shared<util::CancelFlag>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto carried = std::make_shared<std::atomic<int>>(0);
    source->on_read = [flag, reads, carried](std::string_view) {
        if (util::current_cancel() == flag) ++*carried;
        if (++*reads == 3) flag->raise();
    };
    agents::Result<std::vector<types::SearchHit>> hits;
    {
        const util::CancelScope scope(flag);
        hits = run("hit", SearchScope::keyword);
    }
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    agents::test_seam::wait_search_idle();
    // Besides the three, at most one session per search thread was already begun.
    EXPECT_LE(reads->load(), 3 + static_cast<int>(agents::kSearchThreads));
    EXPECT_EQ(carried->load(), reads->load());
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SearchSnippet, WindowAndEllipses) {
    const std::string pre60(60, 'a');
    const std::string pre61(61, 'a');
    struct Case {
        std::string text;
        std::string q;
        std::string snippet;
    };
    const Case cases[] = {
        {pre60 + "XYZ", "xyz", pre60 + "XYZ"},
        {pre61 + "XYZ", "xyz", "\u2026" + pre60 + "XYZ"},
        {"XYZ" + std::string(60, 'b'), "xyz", "XYZ" + std::string(60, 'b')},
        {"XYZ" + std::string(61, 'b'), "xyz", "XYZ" + std::string(60, 'b') + "\u2026"},
        {"first line\n\n   second line", "first", "first line second line"},
        {"\u00c9t\u00e9 \u00e0 Paris", "paris", "\u00c9t\u00e9 \u00e0 Paris"},
        // Each U+0130 lower-cases to two characters: the match position in the lower-cased
        // text lies past the end of the stored text, and the window is clamped to it.
        {repeat("\u0130", 80) + "x", "x", "\u2026"},
    };
    for (const auto& c : cases) {
        const std::vector<agents::UserText> texts{{4, std::string("u"), c.text}};
        const auto hit = agents::scan_user_text(texts, c.q);
        ASSERT_TRUE(hit) << c.text;
        EXPECT_EQ(hit->snippet, c.snippet) << c.text;
        EXPECT_EQ(hit->index, 4u);
        EXPECT_EQ(hit->uuid, "u");
    }
    const std::vector<agents::UserText> none{{0, std::nullopt, "abc"}};
    EXPECT_FALSE(agents::scan_user_text(none, "abd"));
    EXPECT_FALSE(agents::scan_user_text(none, "\u00e9"));
}

// Texts are matched without lower-casing them where that gives the same answer; the
// answer must be the one of lower-casing the whole text and looking for the query there.
TEST(SearchSnippet, MatchesAsInTheLowerCasedText) {
    const std::string texts[] = {
        "\u00c9COLE \u00e9cole",
        "caf\u00e9 CAF\u00c9 \u4e2d\u6587 Zebra",
        // U+0130 lower-cases to two characters, KELVIN SIGN to "k": the matches in the
        // lower-cased text lie elsewhere than in the raw one.
        "\u0130stanbul and Istanbul" + std::string(100, '.'),
        "200 \u212a hot" + std::string(100, '.') + "300 K hot",
        "only \u212a hot",
        "\u03a3\u039f\u03a6\u039f\u03a3 sofos",  // final sigma
        "\xff\xfe broken ZEBRA",                 // not UTF-8
        "plain ascii Zebra",
        "emoji \U0001F600 zebra \U0001F600",
    };
    const std::string queries[] = {
        "cole",      "zebra", "stanbul", "istanbul", "k hot", "\u03c3\u03bf\u03c6\u03bf\u03c2",
        "caf\u00e9", "i",     "k",       " "};
    for (const std::string& text : texts) {
        for (const std::string& q : queries) {
            std::optional<std::string> expected;
            const std::string lower = util::to_lower(text);
            if (const std::size_t at = lower.find(q); at != std::string::npos) {
                expected = agents::match_snippet(
                    text, util::char_count(std::string_view(lower).substr(0, at)),
                    util::char_count(q));
            }
            const std::vector<agents::UserText> one{{0, std::nullopt, text}};
            const auto hit = agents::scan_user_text(one, q);
            EXPECT_EQ(hit ? std::optional(hit->snippet) : std::nullopt, expected)
                << text << " / " << q;
        }
    }
}

// Why raw matching is sound: apart from U+0130 and U+212A, every character lower-cases to
// exactly one character, ASCII if and only if it was ASCII.
TEST(SearchSnippet, OnlyTwoCharactersLowerCaseIntoAscii) {
    const auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        s += static_cast<char>(0x80 | (c & 0x3F));
        return s;
    };
    std::vector<char32_t> special;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string text = utf8(c);
        const std::string lower = util::to_lower(text);
        const bool one_non_ascii = util::char_count(lower) == 1 && !util::is_ascii(lower);
        if (!one_non_ascii) special.push_back(c);
        EXPECT_EQ(agents::text_scan::has_ascii_lowering("x" + text + "y"), !one_non_ascii)
            << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(special, (std::vector<char32_t>{0x130, 0x212A}));
    EXPECT_FALSE(agents::text_scan::has_ascii_lowering("\xb0\xaa\x84\xaa plain"));
}

TEST(SearchSnippet, FirstMatchingTextWins) {
    const std::vector<agents::UserText> texts{{1, std::string("a"), "no"},
                                              {3, std::nullopt, "yes one"},
                                              {5, std::string("c"), "yes two"}};
    const auto hit = agents::scan_user_text(texts, "yes");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->index, 3u);
    EXPECT_EQ(hit->uuid, std::nullopt);
}

types::Block block(std::string kind, std::optional<std::string> text = std::nullopt) {
    types::Block b;
    b.kind = std::move(kind);
    b.text = std::move(text);
    return b;
}

TEST(UserTexts, QuestionRepliesTextBlocksAndNonUserMessages) {
    std::vector<types::Msg> msgs(4);
    msgs[0].role = "assistant";
    msgs[0].blocks.push_back(block("text", "assistant text"));
    msgs[1].role = "user";
    msgs[1].uuid = "u1";
    types::Block qa = block("tool_result");
    qa.question_reply.emplace();
    qa.question_reply->question = "Which?";
    qa.question_reply->answer = "This one";
    msgs[1].blocks.push_back(qa);
    msgs[1].blocks.push_back(block("text", "and more"));
    msgs[1].blocks.push_back(block("image"));
    msgs[2].role = "user";
    msgs[2].blocks.push_back(block("tool_result", "not a text block"));
    msgs[3].role = "user";
    msgs[3].blocks.push_back(block("text", "last"));

    const auto texts = agents::collect_user_texts(msgs);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], (agents::UserText{1, std::string("u1"), "Which?\nThis one\nand more"}));
    EXPECT_EQ(texts[1], (agents::UserText{3, std::nullopt, "last"}));
}

}  // namespace
