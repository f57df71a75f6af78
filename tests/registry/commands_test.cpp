#include "registry/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "agents/claude/claude_home.hpp"
#include "commands/app_commands.hpp"
#include "commands/search_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/watch_commands.hpp"
#include "stats/pricing_commands.hpp"
#include "watch/watcher.hpp"

namespace {

using commands::ArgType;
using commands::CommandSpec;

TEST(CommandRegistry, EveryAreaRowReachesTheTableUnchanged) {
    const auto table = registry::command_table();
    for (auto area : {commands::session::command_rows, commands::search::command_rows,
                      commands::watch_commands::command_rows, stats::pricing::command_rows,
                      commands::app::command_rows}) {
        for (const CommandSpec& row : area()) {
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
}

bool always_local(const host::Window&) {
    return true;
}

// A value of each argument that carries a body past its first checks.
nlohmann::json sample(const commands::ArgSpec& spec,
                      const std::map<std::string, std::string>& texts) {
    switch (spec.type) {
        case ArgType::text: {
            const auto it = texts.find(std::string(spec.key));
            return it != texts.end() ? it->second : "x";
        }
        case ArgType::flag:
            return false;
        case ArgType::count:
        case ArgType::uint64:
        case ArgType::uint32:
            return spec.key == "limit" ? 10 : 0;
        case ArgType::digest:
            return nlohmann::json(std::vector<int>(32, 0));
        case ArgType::indices:
            return nlohmann::json::array({0});
        case ArgType::texts:
            return nlohmann::json::array({"x"});
        case ArgType::value:
        case ArgType::object:
            // A file revision needs its two required members.
            if (spec.key == "rev") return {{"exists", false}, {"bytes", 0}};
            // Deletion options need their one required member.
            if (spec.key == "opts") return {{"keepBodies", true}};
            // Review records and the model draft have required members of their own.
            if (spec.key == "historyScope")
                return {{"title", "x"}, {"firstRound", 1}, {"lastRound", 1}};
            if (spec.key == "executionSnapshot")
                return {{"version", 1},
                        {"calls", 0},
                        {"knownResults", 0},
                        {"failureCount", 0},
                        {"comparableRetries", 0},
                        {"knownRetries", 0},
                        {"retryCount", 0},
                        {"failures", nlohmann::json::array()},
                        {"retries", nlohmann::json::array()},
                        {"toolEvidence", nlohmann::json::array()}};
            if (spec.key == "input")
                return {{"baseUrl", "http://127.0.0.1:1"}, {"modelId", "m"}, {"keyAction", "keep"}};
            return nlohmann::json::object();
        case ArgType::objects:
            return nlohmann::json::array();
        case ArgType::channel:
            return {{"__channel__", 1}};
    }
    return nullptr;
}

// A body that asks for a key its row does not declare, or reads one with
// another type, throws std::logic_error; every built body runs once here with
// every declared argument given.
TEST(CommandRegistry, EveryBodyReadsOnlyWhatItsRowDeclares) {
    claude_test::ClaudeHome home;
    const auto data = std::filesystem::temp_directory_path() / "fwk-registry-data";
    ::setenv("FENNELWICK_DATA_DIR", data.c_str(), 1);
    // Price downloads are refused at once.
    ::setenv("FENNELWICK_PRICING_MODELS_API", "https://127.0.0.1:1", 1);
    ::setenv("FENNELWICK_PRICING_CATALOG", "https://127.0.0.1:1", 1);
    // The review service stays off: its commands answer at once without starting one.
    ::setenv("FENNELWICK_API_PORT", "", 1);
    const std::string session = home.session("-Users-ann-proj", "sess-main.jsonl").string();
    const std::map<std::string, std::string> texts = {
        {"agent", "claude"},
        {"path", session},
        {"parentPath", session},
        {"query", "hello"},
        {"projectKey", "-Users-ann-proj"},
        {"childThreadId", "abc123"},
        {"scope", "keyword"},
    };
    auto app = std::make_shared<host::App>(nullptr);
    const commands::Context ctx{app, {"main", "fennelwick://localhost/index.html"}};

    std::size_t ran = 0;
    for (const CommandSpec& row : registry::command_table()) {
        if (row.handler == nullptr) continue;
        nlohmann::json args = nlohmann::json::object();
        for (const auto& spec : row.args) args[std::string(spec.key)] = sample(spec, texts);
        try {
            const auto answer = commands::run_command(row, args.dump(), ctx, always_local);
            if (!answer) {
                EXPECT_FALSE(answer.error().starts_with("invalid args")) << answer.error();
            }
        } catch (const std::logic_error& e) {
            ADD_FAILURE() << row.name << ": " << e.what();
        }
        ++ran;
    }
    EXPECT_GE(ran, 16u);
    (void)watch::unwatch_session();
    for (const char* v : {"FENNELWICK_DATA_DIR", "FENNELWICK_PRICING_MODELS_API",
                          "FENNELWICK_PRICING_CATALOG", "FENNELWICK_API_PORT"})
        ::unsetenv(v);
    std::filesystem::remove_all(data);
}

}  // namespace
