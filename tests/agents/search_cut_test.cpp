// The search of a session too large to read whole under the budget: the full read that
// places a hit is cut short, but the session still holds what its stream saw, at either end.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agents/caches.hpp"
#include "agents/claude/claude_home.hpp"
#include "agents/search.hpp"
#include "agents/source.hpp"
#include "engine/session_budget.hpp"
#include "sessions/session_commands.hpp"
#include "support/codex_home.hpp"
#include "support/short_records.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace shorts = test_support::short_records;
using engine::SessionBudget;

// Some 3 KiB a record read: 20,000 records are cut at a few thousand.
constexpr std::uint64_t kCutBudget = std::uint64_t{16} << 20;
constexpr std::size_t kCutRecords = 20'000;
constexpr std::string_view kLastPrompt = "findmeattheend";

std::vector<types::SearchHit> search_for(std::string_view agent, std::string_view query) {
    static std::atomic<std::uint64_t> generation{0};
    const std::uint64_t own = ++generation;
    auto source = agents::source(agent);
    EXPECT_TRUE(source.has_value());
    auto hits = agents::search(std::shared_ptr<const agents::SessionSource>(std::move(*source)),
                               query, std::nullopt, agents::SearchScope::keyword, generation, own);
    agents::test_seam::wait_search_idle();
    EXPECT_TRUE(hits.has_value());
    return hits ? *hits : std::vector<types::SearchHit>{};
}

struct CutCase {
    std::string agent;
    // Writes the session of short records under a home it sets up; its path.
    std::function<fs::path(const fs::path& dir)> write;
    std::string first;  // an early prompt as written (not the first: that one is the title)
};

std::string lowered(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

TEST(SearchCut, ASessionHoldingTheQueryIsAHitWhereverTheCutFalls) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("CODEX_HOME", (dir.path() / "codex").native());
    claude_test::ClaudeHome claude;
    const CutCase cases[] = {
        {"claude",
         [&](const fs::path&) {
             const fs::path path = claude.session("-w-short", "short.jsonl");
             shorts::write_file(path, shorts::claude_session(kCutRecords, kLastPrompt));
             return path;
         },
         "Check step 2."},
        {"codex",
         [&](const fs::path& root) {
             const test_support::codex::CodexHome home(root / "codex");
             const fs::path path =
                 home.session_path("rollout-2025-03-01T10-00-00-short-last.jsonl");
             test_support::short_records::write_file(
                 path, shorts::codex_rollout("short-last", kCutRecords, kLastPrompt,
                                             "Then list the early steps."));
             return path;
         },
         "Then list the early steps."},
    };
    SessionBudget::set_bytes_for_tests(kCutBudget);
    struct Reset {
        ~Reset() {
            SessionBudget::set_bytes_for_tests(0);
            agents::test_seam::forget_caches();
        }
    } reset;
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.agent);
        agents::test_seam::forget_caches();
        const fs::path path = c.write(dir.path());
        // The read of the session is cut under this budget.
        const auto read =
            sessions::session::read_session(c.agent, path.native(), std::nullopt, std::nullopt);
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_TRUE(nlohmann::json::parse(*read).value("partial", false));
        // One of the two prompts lies in the part the cut leaves out.
        ASSERT_TRUE(read->find(kLastPrompt) == std::string::npos ||
                    read->find(c.first) == std::string::npos);
        const auto shown = nlohmann::json::parse(*read).at("messages");

        for (const std::string& query : {std::string(kLastPrompt), lowered(c.first)}) {
            SCOPED_TRACE(query);
            const auto first = search_for(c.agent, query);
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(first[0].matched_field, "text");
            EXPECT_NE(lowered(first[0].snippet).find(query), std::string::npos) << first[0].snippet;
            // A hit names the message of the cut read that holds it, or none where the read
            // does not show it.
            if (first[0].match_msg_index) {
                ASSERT_LT(*first[0].match_msg_index, shown.size());
                EXPECT_NE(lowered(shown[*first[0].match_msg_index].dump()).find(query),
                          std::string::npos);
            } else {
                EXPECT_FALSE(first[0].match_msg_uuid.has_value());
                EXPECT_EQ(lowered(*read).find(query), std::string::npos);
            }
            // The verdict is kept with the session's texts: the next search finds it there.
            EXPECT_TRUE(agents::test_seam::user_text_contains(path.native()));
            EXPECT_EQ(search_for(c.agent, query), first);
        }
    }
}

}  // namespace
