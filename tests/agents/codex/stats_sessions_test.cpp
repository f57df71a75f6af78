/*
 * Checks how statistics_sessions_of turns candidates into sessions: it follows parent ids into
 * ancestor chains, sorts by depth, and summarises candidates for as long as the caller's predicate
 * agrees. The candidates are built in memory, with a callback in place of real files.
 */
#include "agents/codex/stats_sessions.hpp"

#include <gtest/gtest.h>

namespace agents::codex {
namespace {

using Strings = std::vector<std::string>;

// The modified time is reachable only through summarize, so ordering depends on that call. A
// non-null summaries counts the calls and must outlive the candidate, which keeps the raw pointer.
StatisticsCandidate candidate(std::string id, std::optional<std::string> parent,
                              std::uint64_t modified, int* summaries = nullptr) {
    StatisticsCandidate c;
    c.meta.id = id;
    c.meta.cwd = "/w/" + id;
    c.meta.parent = std::move(parent);
    c.paths = {"/h/sessions/" + id + ".jsonl"};
    c.summarize = [id, modified, summaries]() -> std::expected<types::SessionMeta, std::string> {
        if (summaries) ++*summaries;
        types::SessionMeta meta;
        meta.id = id;
        meta.modified = modified;
        return meta;
    };
    return c;
}

Strings ids(const std::vector<StatisticsSession>& sessions) {
    Strings out;
    for (const auto& s : sessions) out.push_back(s.session.id);
    return out;
}

const auto kAlways = [] { return true; };

TEST(CodexStatisticsSessions, AncestorsAndOrder) {
    // sub has the newest time, 900, but comes last because its chain P, Q gives it depth 2. Q and
    // r2 tie at 50 and fall back to their ids.
    std::vector<StatisticsCandidate> found = {
        candidate("sub", "P", 900),       candidate("P", "Q", 100),
        candidate("Q", std::nullopt, 50), candidate("A", "B", 10),
        candidate("B", "A", 20),          candidate("self", "self", 30),
        candidate("orphan", "gone", 40),  candidate("r2", std::nullopt, 50),
    };
    auto sessions = statistics_sessions_of(std::move(found), kAlways);
    ASSERT_TRUE(sessions);
    // Roots first (cycles have no chain), newest first, then ids; then depth 1, then 2.
    EXPECT_EQ(ids(*sessions), (Strings{"Q", "r2", "self", "B", "A", "P", "orphan", "sub"}));
    const auto& sub = sessions->back();
    EXPECT_EQ(sub.ancestors, (Strings{"P", "Q"}));
    EXPECT_EQ(sub.cwd, "/w/sub");
    EXPECT_EQ(sub.paths, std::vector<std::filesystem::path>{"/h/sessions/sub.jsonl"});
    // A parent that isn't among the candidates still counts as an ancestor, so orphan has depth 1.
    EXPECT_EQ((*sessions)[6].ancestors, Strings{"gone"});
    EXPECT_TRUE((*sessions)[3].ancestors.empty());
}

TEST(CodexStatisticsSessions, ContinuationAndErrors) {
    int summaries = 0;
    std::vector<StatisticsCandidate> found = {candidate("a", std::nullopt, 1, &summaries),
                                              candidate("b", std::nullopt, 2, &summaries),
                                              candidate("c", std::nullopt, 3, &summaries)};
    int asked = 0;
    // The predicate agrees twice, so a and b are summarised and c is not; stopping early is a
    // success with a partial list.
    auto partial = statistics_sessions_of(found, [&] { return ++asked <= 2; });
    ASSERT_TRUE(partial);
    EXPECT_EQ(ids(*partial), (Strings{"b", "a"}));
    EXPECT_EQ(summaries, 2);

    auto none = statistics_sessions_of(found, [] { return false; });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // One failing summary fails the whole call, with its text unchanged, although a was fine.
    found[1].summarize = [] {
        return std::expected<types::SessionMeta, std::string>(
            std::unexpected(std::string("Codex history database missing")));
    };
    EXPECT_EQ(statistics_sessions_of(found, kAlways).error(), "Codex history database missing");
}

}  // namespace
}  // namespace agents::codex
