/*
 * Checks how the review history is asked for and read, without a running service. The first two
 * tests are tables over functions that only turn input into output: the query path, the meaning of
 * a reply, and the prompt versions. The third creates session files in a temporary Claude home
 * first, because its titles and projects are looked up there. The tests share no state.
 */
#include "review_runtime/history.hpp"

#include <gtest/gtest.h>

#include "../agents/claude/claude_home.hpp"

namespace {

namespace reports = review_runtime::reports;

TEST(ReviewHistory, RouteAndReplies) {
    EXPECT_EQ(reports::history_path(std::nullopt, std::nullopt, std::nullopt), "/api/reviews");
    EXPECT_EQ(reports::history_path(std::nullopt, 0u, std::nullopt), "/api/reviews?offset=0");
    // Form encoding: a space becomes a plus and a slash becomes %2F. Parameters left out do not
    // appear, whereas an offset of 0 given explicitly does.
    EXPECT_EQ(reports::history_path(
                  std::pair<std::string_view, std::string_view>("claude", "/tmp/a b.jsonl"),
                  std::nullopt, 20u),
              "/api/reviews?agent=claude&sessionPath=%2Ftmp%2Fa+b.jsonl&limit=20");
    // The tilde is escaped while the other four marks stay, and é becomes its two UTF-8 bytes.
    EXPECT_EQ(
        reports::history_path(std::pair<std::string_view, std::string_view>("c", "~*-._é"), 7u, 9u),
        "/api/reviews?agent=c&sessionPath=%7E*-._%C3%A9&offset=7&limit=9");

    struct Case {
        std::uint16_t status;
        std::string body;
        std::string error;  // empty: a value
    };
    // A 404 is split by its body: a known code is passed on, while an empty body or an unknown
    // code means the service lacks the route.
    const Case cases[] = {
        {200, R"([{"a":1}])", ""},
        {204, "null", ""},
        {200, "<html>", "REVIEW_RUNTIME_UNAVAILABLE"},
        {404, R"({"code":"REVIEW_NOT_FOUND"})", "REVIEW_NOT_FOUND"},
        {404, "", "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {404, R"({"code":"NO_SUCH_ROUTE"})", "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {500, "", "REVIEW_RUNTIME_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        auto r = reports::report_reply(c.status, c.body);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.status << " " << c.body;
    }
}

TEST(ReviewHistory, PromptVersions) {
    using nlohmann::json;
    EXPECT_TRUE(reports::is_execution_review(json{{"promptVersion", "execution-"}}));
    EXPECT_TRUE(reports::is_execution_review(json{{"promptVersion", "execution-2-task"}}));
    EXPECT_FALSE(reports::is_execution_review(json{{"promptVersion", "execution"}}));
    // Wrong types and missing fields give false and do not throw.
    EXPECT_FALSE(reports::is_execution_review(json{{"promptVersion", 3}}));
    EXPECT_FALSE(reports::is_execution_review(json::array()));
    EXPECT_FALSE(reports::is_execution_review(json::object()));

    // The number must be at least 2, fit in 32 bits and be followed by a suffix; a leading plus is
    // accepted.
    for (const char* yes :
         {"execution-2-task", "execution-10-x", "execution-+3-x", "execution-4294967295-x"})
        EXPECT_TRUE(reports::supports_task_review(yes)) << yes;
    for (const char* no : {"execution-1-x", "execution--x", "execution-2", "execution-x-2",
                           "execution-4294967296-x", "execution-+-x", "task-2-x", "execution- 2-x"})
        EXPECT_FALSE(reports::supports_task_review(no)) << no;
}

TEST(ReviewHistory, SessionLabelsComeFromTheListings) {
    claude_test::ClaudeHome home;
    const std::string main = home.session("-Users-ann-proj", "sess-main.jsonl").string();
    const std::string scan = home.session("-Users-ann-proj", "sess-scan.jsonl").string();
    const std::string worktree =
        home.session("-Users-ann-proj--claude-worktrees-feature-x", "w1.jsonl").string();

    // main is given twice and last, yet comes back once.
    auto items = reports::review_history_metadata(
        "claude", std::vector<std::string>{scan, worktree, main, main, "/etc/passwd"});
    ASSERT_TRUE(items) << items.error();
    const std::string json = reports::to_json(*items);
    // One item per listed path, in listing order; the outside path is left out.
    ASSERT_EQ(items->size(), 3u) << json;
    for (const auto& item : *items) EXPECT_FALSE(item.title.empty()) << json;
    EXPECT_NE(json.find(R"("path":")" + main), std::string::npos);
    EXPECT_NE(json.find(R"("project":"proj")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("projectPath":"/Users/ann/proj")"), std::string::npos) << json;

    EXPECT_TRUE(
        reports::review_history_metadata("claude", std::vector<std::string>{"/nope"})->empty());
    EXPECT_EQ(reports::review_history_metadata("gemini", {}).error(), "Unknown agent: gemini");
    // The limit counts entries, not distinct paths: 61 copies are refused, 60 pass.
    EXPECT_EQ(
        reports::review_history_metadata("claude", std::vector<std::string>(61, main)).error(),
        "INVALID_REQUEST");
    EXPECT_TRUE(reports::review_history_metadata("claude", std::vector<std::string>(60, "/x")));
}

}  // namespace
