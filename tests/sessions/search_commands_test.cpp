/*
 * Runs the search, cancel, usage and last-prompt commands through the registry's dispatcher and
 * checks their answers and the search counter. Each test passes JSON arguments by command name;
 * the fixture looks the command up, runs it and gets JSON text or an error back. The caches and
 * the counter outlive a test, so the fixture clears the caches around each one, and a test sets
 * the counter, directly or by a search, before it checks it.
 */
#include "sessions/search_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/caches.hpp"
#include "agents/claude/claude_home.hpp"
#include "registry/commands.hpp"

namespace {

using nlohmann::json;

class SearchCommands : public ::testing::Test {
  protected:
    void SetUp() override { agents::test_seam::forget_caches(); }
    void TearDown() override { agents::test_seam::forget_caches(); }

    commands::Result call(std::string_view name, const json& args) {
        const commands::CommandSpec* spec = registry::dispatcher().find(name);
        EXPECT_NE(spec, nullptr) << name;
        // EXPECT_NE records the failure but goes on, so this return keeps a null spec from being
        // dereferenced.
        if (spec == nullptr) return std::unexpected(std::string("no such command"));
        return commands::run_command(*spec, args.dump(), commands::Context{}, nullptr);
    }

    std::string session(const std::string& file) const {
        return home_.session("-Users-ann-proj", file).string();
    }

    claude_test::ClaudeHome home_;
    std::atomic<std::uint64_t>& gen_ = sessions::search::search_generation();
};

TEST_F(SearchCommands, RefusedSearchesLeaveTheCounterAlone) {
    // 41 is none of the request ids below, so a refused search that stored its id would show.
    gen_.store(41);
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {{{"agent", "gemini"}, {"query", "x"}, {"requestId", 1}},
         "R7 supports Codex and Claude Code history only"},
        {{{"agent", "claude"}, {"query", std::string(4001, ' ')}, {"requestId", 2}},
         "Search query is too long"},
        {{{"agent", "claude"}, {"query", "x"}, {"requestId", 3}, {"projectKey", "../escape"}}, ""},
    };
    for (const auto& c : cases) {
        const auto answer = call("search_sessions", c.args);
        ASSERT_FALSE(answer) << c.args.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error(), c.error);
        }
        EXPECT_EQ(gen_.load(), 41u);
    }
}

TEST_F(SearchCommands, SearchStoresItsIdentityAndMapsTheScope) {
    // 4000 characters of three bytes each are not too long.
    std::string query;
    // 12000 bytes in all, so a limit counted in bytes would refuse this query.
    for (int i = 0; i < 4000; ++i) query += "\u6f22";
    auto answer =
        call("search_sessions", {{"agent", "claude"}, {"query", query}, {"requestId", 0}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "[]");
    EXPECT_EQ(gen_.load(), 0u);

    // Only "id" and "keyword" narrow the search: "ID" searches every field.
    const auto ids = [&](const json& args) {
        std::vector<std::string> out;
        const auto a = call("search_sessions", args);
        EXPECT_TRUE(a) << a.error();
        if (a) {
            for (const auto& hit : json::parse(*a)) {
                out.push_back(hit["session"]["id"].get<std::string>() + ":" +
                              hit["matchedField"].get<std::string>());
            }
        }
        return out;
    };
    // The stored id is lower case, so a hit for this query shows that case is ignored.
    const json base = {{"agent", "claude"}, {"query", "SESS-MAIN"}, {"requestId", 77}};
    EXPECT_EQ(ids(base), std::vector<std::string>{"sess-main:id"});
    // The counter takes the request's own id, 77, instead of going up by one from 0.
    EXPECT_EQ(gen_.load(), 77u);
    json scoped = base;
    scoped["scope"] = "ID";
    EXPECT_EQ(ids(scoped), std::vector<std::string>{"sess-main:id"});
    scoped["scope"] = "keyword";
    EXPECT_EQ(ids(scoped), std::vector<std::string>{});
    scoped["scope"] = "id";
    // The id scope alone would match again, so the empty result is due to the project key.
    scoped["projectKey"] = "-srv-no-cwd";
    EXPECT_EQ(ids(scoped), std::vector<std::string>{});
}

TEST_F(SearchCommands, CancelAddsOne) {
    // Adding one to the largest value gives 0, so a cancel neither saturates nor fails there.
    gen_.store(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(call("cancel_search", json::object()).value(), "null");
    EXPECT_EQ(gen_.load(), 0u);  // wraps
}

TEST_F(SearchCommands, SessionUsageAndLastPrompt) {
    const auto usage =
        call("session_usage", {{"agent", "claude"}, {"path", session("sess-main.jsonl")}});
    ASSERT_TRUE(usage) << usage.error();
    const json u = json::parse(*usage);
    EXPECT_TRUE(u.contains("inputTokens") && u.contains("total"));
    // SetUp emptied the cache, so this entry comes from the session_usage call above.
    EXPECT_TRUE(agents::test_seam::usage_contains(session("sess-main.jsonl")));

    const auto prompt =
        call("session_last_prompt", {{"agent", "claude"}, {"path", session("sess-main.jsonl")}});
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_TRUE(json::parse(*prompt).is_string());

    for (const char* name : {"session_usage", "session_last_prompt"}) {
        EXPECT_EQ(call(name, {{"agent", "gemini"}, {"path", session("sess-main.jsonl")}}).error(),
                  "R7 supports Codex and Claude Code history only");
        // The agent is valid here, so the path is what gets refused.
        EXPECT_FALSE(call(name, {{"agent", "claude"}, {"path", "/etc/passwd"}}));
    }
}

}  // namespace
