/*
 * Lays out a workspace, a user home and plugin directories on disk and checks the list that
 * chat_slash_commands makes of them. Each test writes its files first and then calls the function
 * once with the workspace path, while the home is found through the environment that SetUp sets.
 * One test pins order, shadowing and entry fields, the other what circular links, a pipe and
 * malformed text leave in the list. Entries are checked by index, so a change in order also breaks
 * the field checks.
 */
#include "agents/claude/slash_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using types::SlashCommand;

using test_support::write_file;

class ClaudeSlashCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.path() / "home";
        ws_ = dir_.path() / "work" / "shop";
        fs::create_directories(home_);
        fs::create_directories(ws_);
        env_.set("FENNELWICK_TEST_HOME", home_.string());
        env_.set("CLAUDE_CONFIG_DIR", (home_ / ".claude").string());
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    fs::path home_, ws_;
};

TEST_F(ClaudeSlashCommands, CollectsCommandsSkillsAndPluginsInOrder) {
    write_file(ws_ / ".claude/commands/git/commit.md",
               "---\nargument-hint: <message>\ndescription: Commit it\n---\n");
    write_file(ws_ / ".claude/commands/deploy.md", "Deploy the shop\n");
    write_file(ws_ / ".claude/commands/notes.txt", "not a command");
    // The project's "deploy" command hides this one. The user skill "deploy" further down stays in
    // the list, since a command does not shadow a skill of the same name.
    write_file(home_ / ".claude/commands/deploy.md", "user deploy (shadowed)\n");
    // By byte order "Zeta" would come before "alpha"; the list ignores case and puts alpha first.
    write_file(home_ / ".claude/commands/Zeta.md", "z\n");
    write_file(home_ / ".claude/commands/alpha.md", "a\n");
    write_file(ws_ / ".claude/skills/code-review/SKILL.md",
               "---\ndescription: Reviews code\n---\n");
    write_file(ws_ / ".agents/skills/code-review/SKILL.md", "---\ndescription: shadowed\n---\n");
    write_file(ws_ / ".claude/skills/no-file/README.md", "x");
    write_file(home_ / ".claude/skills/deploy/SKILL.md", "---\nname: deploy\n---\nUser skill\n");

    const fs::path tools = dir_.path() / "plugins" / "tools";
    const fs::path other = dir_.path() / "plugins" / "other";
    write_file(tools / "commands/git/commit.md", "Plugin commit\n");
    write_file(tools / "skills/lint/SKILL.md", "---\nname: lint-all\n---\n");
    write_file(other / "commands/x.md", "x\n");
    // The plugin's files are under the path of the user-scope record, so the project-scope record
    // listed before it must not win.
    write_file(home_ / ".claude/plugins/installed_plugins.json",
               nlohmann::json{{"plugins",
                               {{"tools@market",
                                 {{{"scope", "project"}, {"installPath", "/nowhere"}},
                                  {{"scope", "user"}, {"installPath", tools.string()}}}},
                                {"other@market",
                                 {{{"scope", "project"},
                                   {"projectPath", "/another/workspace"},
                                   {"installPath", other.string()}}}}}}}
                   .dump());
    write_file(home_ / ".claude/settings.json",
               R"({"enabledPlugins":{"tools@market":true,"other@market":false}})");

    const auto list = agents::claude::chat_slash_commands(ws_.string());
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.source + ":" + entry.name);
    // Commands come before skills, and each kind runs project, user, plugin. A subdirectory
    // becomes a prefix, git/commit.md giving "git:commit", and the plugin's name goes before that,
    // so its commit does not clash with the project's.
    EXPECT_EQ(names, (std::vector<std::string>{"project:deploy", "project:git:commit", "user:alpha",
                                               "user:Zeta", "plugin:tools:git:commit",
                                               "project:code-review", "user:deploy",
                                               "plugin:tools:lint-all"}));

    const SlashCommand commit{"git:commit", "/git:commit", "Commit it", "command",
                              "project",    "shop",        "<message>"};
    EXPECT_EQ(list[1], commit);
    EXPECT_EQ(list[4].group, "Tools");
    EXPECT_EQ(list[4].label, "/tools:git:commit");
    EXPECT_EQ(list[4].description, "Plugin commit");
    const SlashCommand review{"code-review", "Code Review", "Reviews code", "skill",
                              "project",     "shop",        std::nullopt};
    EXPECT_EQ(list[5], review);
    EXPECT_EQ(list[6].group, std::nullopt);
    EXPECT_EQ(list[6].description, "User skill");
    // The front matter's name, lint-all, wins over the directory name lint, and the label leaves
    // out the "tools:" prefix.
    EXPECT_EQ(list[7].label, "Lint All");
}

TEST_F(ClaudeSlashCommands, LinkCyclesEndAndDamagedFilesAreHarmless) {
    const fs::path commands = ws_ / ".claude/commands";
    write_file(commands / "a/one.md", "one\n");
    // A scan that followed both links without remembering directories would meet one.md again, for
    // example as "a:self:one".
    fs::create_directory_symlink(commands, commands / "a/loop");
    fs::create_directory_symlink(commands / "a", commands / "a/self");
    write_file(commands / "huge.md", "---\ndescription: " + std::string(300, 'd') + "\n---\n");
    // Nothing writes to this pipe, so a plain blocking open for reading would hang the test. It is
    // still listed, with an empty description.
    ASSERT_EQ(::mkfifo((commands / "fifo.md").c_str(), 0600), 0);
    // The front matter is never closed and its name is not valid UTF-8, so the skill goes by its
    // directory name.
    write_file(ws_ / ".claude/skills/broken/SKILL.md", "---\nname: \xFF\n");
    fs::create_directory_symlink(ws_ / ".claude/skills", ws_ / ".claude/skills/cycle");

    const auto list = agents::claude::chat_slash_commands(ws_.string());
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.name);
    // Each directory is scanned once: the cycle adds nothing under a second name.
    EXPECT_EQ(names, (std::vector<std::string>{"a:one", "fifo", "huge", "broken"}));
    EXPECT_EQ(list[1].description, "");
    EXPECT_EQ(list[2].description, std::string(200, 'd') + "…");
}

}  // namespace
