/*
 * Pins down how environment variables decide where each agent's history and the app's own data
 * live. Each test changes variables through one ScopedEnv and calls the history functions again
 * after the change, so a result cached from the first call would fail the later expectations.
 * Order matters within a test, because each step builds on the variables the earlier ones left.
 */
#include "history/roots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;

namespace {

const std::string kUnknownAgent = "R7 supports Codex and Claude Code history only";

TEST(Roots, SourceRootFollowsTheEnvironment) {
    ScopedEnv env;
    env.set("FENNELWICK_TEST_HOME", "/t");
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("CODEX_HOME");
    EXPECT_EQ(history::home_dir(), fs::path("/t"));
    EXPECT_EQ(history::source_root("claude").value(), fs::path("/t/.claude/projects"));
    EXPECT_EQ(history::source_root("codex").value(), fs::path("/t/.codex"));

    env.set("CLAUDE_CONFIG_DIR", "");
    env.set("CODEX_HOME", "");
    EXPECT_EQ(history::source_root("claude").value(), fs::path("/t/.claude/projects"));
    EXPECT_EQ(history::source_root("codex").value(), fs::path("/t/.codex"));

    // Claude's variable names the parent of `projects`, so /x gives /x/projects; Codex's names the
    // root itself, and a relative value stays relative.
    env.set("CLAUDE_CONFIG_DIR", "/x");
    env.set("CODEX_HOME", "rel/y");
    EXPECT_EQ(history::source_root("claude").value(), fs::path("/x/projects"));
    EXPECT_EQ(history::source_root("codex").value(), fs::path("rel/y"));

    // Agent names match exactly: neither another case nor a trailing space is forgiven.
    for (const std::string agent : {"Claude", "pi", "", "codex "}) {
        EXPECT_EQ(history::source_root(agent).error(), kUnknownAgent) << agent;
    }

    // An empty test home counts as unset.
    env.set("FENNELWICK_TEST_HOME", "");
    env.set("HOME", "/real-home");
    EXPECT_EQ(history::home_dir(), fs::path("/real-home"));
}

TEST(Roots, AppDataDir) {
    ScopedEnv env;
    env.set("FENNELWICK_TEST_HOME", "/t");
    env.set("HOME", "/h");
    env.set("FENNELWICK_DATA_DIR", "relative/data");
    EXPECT_EQ(history::app_data_dir(), fs::path("relative/data"));

    env.set("FENNELWICK_DATA_DIR", "");
    env.set("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(history::app_data_dir(), fs::path("/cfg/dev.fennelwick.desktop"));

    // The test home plays no part while there is a configuration directory.
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(history::app_data_dir(), fs::path("/h/.config/dev.fennelwick.desktop"));
    // Unlike FENNELWICK_DATA_DIR, a relative XDG_CONFIG_HOME is ignored and HOME decides.
    env.set("XDG_CONFIG_HOME", "not/absolute");
    EXPECT_EQ(history::app_data_dir(), fs::path("/h/.config/dev.fennelwick.desktop"));
}

}  // namespace
