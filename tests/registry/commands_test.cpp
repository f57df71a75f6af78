#include "registry/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/claude/claude_home.hpp"
#include "support/codex_home.hpp"
#include "support/dispatch.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "watch/watcher.hpp"

namespace {

using commands::CommandSpec;
using Json = nlohmann::json;

// The areas come from the registry itself, so an area added there is checked here too.
TEST(CommandRegistry, EveryAreaRowReachesTheTableUnchanged) {
    const auto table = registry::command_table();
    std::size_t area_rows = 0;
    ASSERT_FALSE(registry::areas().empty());
    for (const registry::Area area : registry::areas()) {
        for (const CommandSpec& row : area()) {
            ++area_rows;
            ASSERT_NE(row.handler, nullptr) << row.name;
            const CommandSpec* found = registry::dispatcher().find(row.name);
            ASSERT_NE(found, nullptr) << row.name;
            EXPECT_EQ(found->handler, row.handler) << row.name;
            EXPECT_EQ(found->args.data(), row.args.data()) << row.name;
            std::size_t times = 0;
            for (const CommandSpec& t : table) times += t.name == row.name;
            EXPECT_EQ(times, 1u) << row.name;
        }
    }
    // And the other way: no name of the table lacks a body or an area.
    EXPECT_EQ(area_rows, table.size());
    for (const CommandSpec& row : table) EXPECT_NE(row.handler, nullptr) << row.name;
}

// How a command is to answer valid arguments in the fixture homes: a value, or an error
// containing `error` (the review service is off, a download is refused, a digest is stale).
struct CommandCase {
    Json args;
    std::string error;
};

// One answer through the registry's dispatcher; a hanging command does not hang the suite.
std::optional<host::Answer> dispatched(const std::string& name, const Json& args,
                                       const std::shared_ptr<host::App>& app) {
    return test_support::dispatched(name, args, app, std::chrono::minutes(2));
}

// Every registered command runs once through the dispatcher with valid arguments. A
// command added to the registry without a case here fails the test; so does a case for a
// name the registry no longer has. A body that reads an argument its row does not declare
// throws, which the dispatcher answers as an error the expectations below do not allow.
TEST(CommandRegistry, EveryCommandRunsThroughTheDispatcher) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    claude_test::ClaudeHome claude;
    test_support::codex::CodexHome codex(dir.path() / "codex");
    env.set("CODEX_HOME", codex.root().string());
    env.set("FENNELWICK_TEST_HOME", (dir.path() / "home").string());
    env.set("FENNELWICK_DATA_DIR", (dir.path() / "data").string());
    // Price downloads are refused at once.
    env.set("FENNELWICK_PRICING_MODELS_API", "https://127.0.0.1:1");
    env.set("FENNELWICK_PRICING_CATALOG", "https://127.0.0.1:1");
    // The review service stays off: its commands answer at once without starting one.
    env.set("FENNELWICK_API_PORT", "");

    const std::string session = claude.session("-Users-ann-proj", "sess-main.jsonl").string();
    const std::string thread = "0195a1b2-0000-7000-8000-000000000001";
    const std::string rollout =
        codex
            .write_rollout("rollout-2025-03-01T10-00-00-" + thread + ".jsonl",
                           test_support::codex::every_record_type(thread))
            .string();
    const std::filesystem::path store = claude.root() / "skills";
    const std::string body = (store / "foo").string();
    test_support::write_file(store / "foo" / "SKILL.md",
                             "---\nname: foo\ndescription: a skill\n---\nbody\n");
    // A link to the skill in the Codex store, for the unlink preview.
    const std::string link = (codex.root() / "skills" / "bar").string();
    std::filesystem::create_directories(codex.root() / "skills");
    std::filesystem::create_directory_symlink(body, link);
    const std::string uuid = "0195a1b2-0000-7000-8000-0000000000aa";
    const std::string capture(64, 'a');
    // Well formed, but no digest of the session: the material is refused as stale.
    const Json digest = Json(std::vector<int>(32, 0));
    const Json none = Json::array();
    const std::string off = "REVIEW_RUNTIME_UNAVAILABLE";

    const std::map<std::string, CommandCase> cases = {
        {"list_projects", {{{"agent", "claude"}}, ""}},
        {"list_sessions",
         {{{"agent", "claude"}, {"projectKey", "-Users-ann-proj"}, {"offset", 0}, {"limit", 10}},
          ""}},
        {"read_session", {{{"agent", "claude"}, {"path", session}}, ""}},
        {"read_child_session",
         {{{"agent", "claude"}, {"parentPath", session}, {"childThreadId", "abc123"}}, ""}},
        {"review_selection_preview",
         {{{"agent", "claude"},
           {"path", session},
           {"watchDigest", digest},
           {"selectedIndices", {0}},
           {"contextIndices", none},
           {"turnStarts", {0}}},
          "REVIEW_STALE"}},
        {"capture_review_evidence",
         {{{"agent", "claude"},
           {"path", session},
           {"watchDigest", digest},
           {"selectedIndices", {0}},
           {"contextIndices", none},
           {"turnStarts", {0}}},
          "REVIEW_STALE"}},
        {"session_usage", {{{"agent", "codex"}, {"path", rollout}}, ""}},
        {"session_last_prompt", {{{"agent", "claude"}, {"path", session}}, ""}},
        {"search_sessions",
         {{{"agent", "claude"}, {"query", "hello"}, {"requestId", 1}, {"scope", "keyword"}}, ""}},
        {"cancel_search", {Json::object(), ""}},
        {"watch_session", {{{"agent", "claude"}, {"path", session}}, ""}},
        {"unwatch_session", {Json::object(), ""}},
        {"check_watched_session", {Json::object(), ""}},
        {"start_agent_stats", {{{"scope", "claude"}, {"range", "all"}, {"requestId", 1}}, ""}},
        {"cancel_stats", {{{"requestId", 1}}, ""}},
        {"pricing_status", {Json::object(), ""}},
        {"refresh_pricing", {Json::object(), "all pricing sources failed"}},
        {"data_directory", {Json::object(), ""}},
        {"local_video_poster", {Json::object(), "unavailable"}},
        {"window_exit_app", {Json::object(), ""}},
        {"tools_write_skill_file",
         {{{"body", body},
           {"rel", "notes.md"},
           {"text", "n\n"},
           {"rev", {{"exists", false}, {"bytes", 0}}}},
          ""}},
        {"tools_read_skill_file", {{{"body", body}, {"rel", "SKILL.md"}}, ""}},
        {"tools_list_skill_files", {{{"body", body}}, ""}},
        {"tools_repair_links", {{{"items", none}, {"dryRun", true}}, ""}},
        {"tools_unlink_ref", {{{"path", link}, {"dryRun", true}}, ""}},
        {"tools_delete_skill",
         {{{"name", "foo"}, {"opts", {{"keepBodies", true}}}, {"extra", none}, {"dryRun", true}},
          ""}},
        {"tools_delete_body",
         {{{"name", "foo"}, {"body", body}, {"extra", none}, {"dryRun", true}}, ""}},
        {"tools_toggle_skill",
         {{{"name", "foo"},
           {"store", (codex.root() / "skills").string()},
           {"body", body},
           {"on", true},
           {"dryRun", true}},
          ""}},
        {"tools_adopt_skills",
         {{{"items", none}, {"mainStore", store.string()}, {"dryRun", true}}, ""}},
        {"tools_skill_detail", {{{"name", "foo"}, {"extra", none}}, ""}},
        {"tools_scan_skills", {{{"extra", none}}, ""}},
        {"tools_apply_mcp",
         {{{"edits", {{{"agent", "claude"}, {"name", "x"}, {"op", "drop"}, {"def", nullptr}}}},
           {"dryRun", true},
           {"stamps", none}},
          ""}},
        {"tools_scan_mcp", {Json::object(), ""}},
        {"tool_surfaces", {Json::object(), ""}},
        {"test_review_model_connection",
         {{{"input", {{"baseUrl", "http://127.0.0.1:1"}, {"modelId", "m"}, {"keyAction", "keep"}}}},
          off}},
        {"save_review_model_config",
         {{{"input", {{"baseUrl", "http://127.0.0.1:1"}, {"modelId", "m"}, {"keyAction", "keep"}}}},
          off}},
        {"get_review_model_config", {Json::object(), off}},
        {"benchmark_review", {{{"id", uuid}}, off}},
        {"save_benchmark_comparison", {{{"comparison", {{"a", 1}}}}, off}},
        {"benchmark_history", {Json::object(), off}},
        {"review_background", {{{"captureId", capture}}, off}},
        {"review_detail", {{{"id", uuid}}, off}},
        {"review_history_metadata", {{{"agent", "claude"}, {"paths", {session}}}, ""}},
        {"review_history", {Json::object(), off}},
        {"review_cancel", {{{"requestId", uuid}}, off}},
        {"review_progress", {{{"requestId", uuid}}, off}},
        {"review_start",
         {{{"captureId", capture},
           {"modelVersion", 1},
           {"promptVersion", "execution-2-a"},
           {"requestId", uuid}},
          off}},
        {"review_preview", {{{"captureId", capture}}, off}},
        {"read_llm_trace", {{{"agent", "claude"}, {"path", session}}, ""}},
    };

    std::set<std::string> registered;
    for (const CommandSpec& row : registry::command_table())
        if (registry::dispatcher().find(row.name) != nullptr) registered.emplace(row.name);
    std::set<std::string> covered;
    for (const auto& [name, c] : cases) covered.insert(name);
    EXPECT_EQ(covered, registered) << "every registered command needs exactly one case";

    auto app = std::make_shared<host::App>(nullptr);
    for (const CommandSpec& row : registry::command_table()) {
        const auto it = cases.find(std::string(row.name));
        if (it == cases.end()) continue;
        const CommandCase& c = it->second;
        const auto answer = dispatched(it->first, c.args, app);
        ASSERT_TRUE(answer) << row.name << " did not answer";
        if (c.error.empty()) {
            EXPECT_TRUE(*answer) << row.name << ": " << answer->error();
        } else {
            ASSERT_FALSE(*answer) << row.name << " answered " << **answer;
            EXPECT_NE(answer->error().find(c.error), std::string::npos)
                << row.name << ": " << answer->error();
        }
    }
    (void)watch::unwatch_session();
}

}  // namespace
