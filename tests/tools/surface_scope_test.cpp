/*
 * Checks where the two agents' configuration and skills are looked up, and which paths, files and
 * Skill stores the scope functions accept. A ToolsHome opens each test, so lookups start in a
 * fresh home with the agent variables cleared; a test then changes variables or files below it and
 * asks again. Failures come back as values holding a message, and the tests compare many of those
 * texts in full, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/roots.hpp"
#include "tools/scope.hpp"
#include "tools/surface.hpp"
#include "tools/tools_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ToolsHome;

TEST(ToolSurfaces, HomesFollowTheEnvironment) {
    ToolsHome h;
    tools::ClaudeSurface claude;
    tools::CodexSurface codex;
    EXPECT_EQ(claude.config_home(), h.home() / ".claude");
    EXPECT_EQ(claude.mcp_config_path(), h.home() / ".claude.json");
    EXPECT_EQ(codex.mcp_config_path(), h.home() / ".codex" / "config.toml");
    // Both surfaces already exist when these variables change, so their paths must be worked out
    // at the call. A path stored by the constructor would fail the checks below.
    h.env.set("CLAUDE_CONFIG_DIR", "/x");
    h.env.set("CODEX_HOME", "/c");
    EXPECT_EQ(claude.config_home(), fs::path("/x"));
    // By default this file sits beside .claude, in the home itself; with the variable set it moves
    // inside the named directory.
    EXPECT_EQ(claude.mcp_config_path(), fs::path("/x/.claude.json"));
    EXPECT_EQ(claude.skills_dir(), fs::path("/x/skills"));
    EXPECT_EQ(codex.mcp_config_path(), fs::path("/c/config.toml"));
    // The history reader must resolve the same Codex root as the tools, or the two would look in
    // different directories.
    EXPECT_EQ(codex.config_home(), *history::source_root("codex"));
    const auto stores = codex.skills_sources(std::nullopt);
    ASSERT_EQ(stores.size(), 2u);
    // This store stays under the home although CODEX_HOME now points to /c.
    EXPECT_EQ(stores[1].path, h.home() / ".agents" / "skills");
    h.env.set("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(claude.config_home(), h.home() / ".claude");
}

TEST(ToolSurfaces, SourcesWithAndWithoutWorkspace) {
    ToolsHome h;
    const auto ws = h.workspace();
    auto plain = tools::tool_surfaces(std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_EQ(plain->size(), 2u);
    ASSERT_EQ((*plain)[0].mcp_sources.size(), 1u);
    EXPECT_TRUE((*plain)[0].mcp_sources[0].writable);
    EXPECT_EQ((*plain)[0].mcp_sources[0].precedence, 100);
    EXPECT_EQ((*plain)[1].mcp_sources.size(), 1u);

    auto with = tools::tool_surfaces(ws.string());
    ASSERT_TRUE(with) << with.error();
    const auto& c = (*with)[0].mcp_sources;
    ASSERT_EQ(c.size(), 3u);
    // Sources run from the highest precedence to the lowest. The workspace adds 300 and 200 ahead
    // of the 100 that a call without a workspace gives alone.
    EXPECT_EQ(c[0].precedence, 300);
    EXPECT_EQ(c[1].precedence, 200);
    EXPECT_EQ(c[1].path, ws / ".mcp.json");
    EXPECT_EQ(c[2].precedence, 100);
    const auto& x = (*with)[1].mcp_sources;
    ASSERT_EQ(x.size(), 2u);
    EXPECT_TRUE(x[0].conditional);
    EXPECT_FALSE(x[1].conditional);

    // Existence is tested before discovery: a missing directory gets the first message, and once
    // created it gets the second, because no agent session is recorded in it.
    EXPECT_EQ(tools::tool_surfaces((h.home() / "elsewhere").string()).error(),
              "The selected workspace is no longer available");
    fs::create_directories(h.home() / "elsewhere");
    EXPECT_EQ(tools::tool_surfaces((h.home() / "elsewhere").string()).error(),
              "Select a discovered Codex or Claude Code workspace first");
    EXPECT_TRUE(tools::tool_surfaces(ws.string() + "/"));
}

TEST(ToolSurfaces, InstalledByDirectoryOrLinkedFile) {
    ToolsHome h;
    tools::ClaudeSurface claude;
    EXPECT_FALSE(tools::is_installed(claude));
    ToolsHome::write(h.home() / "real.json", "{}");
    // No .claude directory is made here, so the link alone has to count as an installation.
    fs::create_symlink(h.home() / "real.json", h.claude_json());
    EXPECT_TRUE(tools::is_installed(claude));
    EXPECT_TRUE(claude.mcp_sources(std::nullopt)[0].exists);
}

TEST(ScopeGuard, PathRule) {
    ToolsHome h;
    using tools::scope::path;
    const std::string outside = "Expected an absolute path within the selected tool scope";
    EXPECT_EQ(path("rel/a", false).error(), outside);
    EXPECT_EQ(path("/a/../b", false).error(), outside);
    // Parts that do not exist yet are accepted, which lets a caller check a path before creating
    // it.
    EXPECT_TRUE(path(h.home() / "missing" / "below", false));
    fs::create_directories(h.home() / "real");
    fs::create_directory_symlink(h.home() / "real", h.home() / "link");
    // The error names the linked component, not the longer path that was asked for.
    EXPECT_EQ(
        path(h.home() / "link" / "x", false).error(),
        "Symbolic link is outside the managed path boundary: " + (h.home() / "link").string());
    // The flag lets the path itself be a link; the next check refuses the same path without it.
    EXPECT_TRUE(path(h.home() / "link", true));
    EXPECT_FALSE(path(h.home() / "link", false));
}

TEST(ScopeGuard, BoundedReads) {
    ToolsHome h;
    const auto p = h.home() / "f";
    // One star opens the result and leaves an optional: a missing file is a success without
    // contents, not an error.
    EXPECT_FALSE(*tools::scope::read(p, 4));
    ToolsHome::write(p, "abcd");
    // The limit is inclusive: four bytes pass under a limit of 4, five do not.
    EXPECT_EQ(**tools::scope::read(p, 4), "abcd");
    ToolsHome::write(p, "abcde");
    EXPECT_EQ(tools::scope::read(p, 4).error(),
              "File exceeds the tool management size limit: " + p.string());
    EXPECT_EQ(tools::scope::read(h.home(), 4).error(),
              "Expected a regular file at " + h.home().string());
    // A FIFO is refused at once instead of blocking the read.
    const auto fifo = h.home() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(tools::scope::read(fifo, 4).error(), "Expected a regular file at " + fifo.string());
    EXPECT_EQ(tools::scope::read_config(fifo).error(),
              "Expected a regular file at " + fifo.string());
    ToolsHome::write(p, "\xff\xfe");
    EXPECT_EQ(tools::scope::read_config(p).error(),
              "Tool configuration is not UTF-8: " + p.string());
    // The target now holds two bytes, within the limit of 4, so it is the link that gets refused,
    // not the size.
    fs::create_symlink(p, h.home() / "l");
    EXPECT_FALSE(tools::scope::read(h.home() / "l", 4));
}

TEST(ScopeGuard, SkillNamesStoresAndLinks) {
    ToolsHome h;
    using tools::scope::name;
    // A name has to remain a single path component, so both kinds of slash are refused, and a
    // leading dot is refused along with "..".
    for (const char* bad : {"", ".hidden", "..", "a/b", "a\\b"}) EXPECT_FALSE(name(bad)) << bad;
    for (const char* good : {"my-skill", "with space", "技能"}) EXPECT_TRUE(name(good)) << good;
    const auto stores = tools::scope::stores(std::nullopt);
    EXPECT_EQ(stores.size(), 6u);
    const auto store = h.home() / ".claude" / "skills";
    fs::create_directories(store / "a");
    ToolsHome::write(store / "a" / "SKILL.md", "x");
    EXPECT_TRUE(tools::scope::body(store / "a", stores));
    fs::create_directories(store / "empty");
    EXPECT_EQ(tools::scope::body(store / "empty", stores).error(),
              "Expected an installed Skill containing a regular SKILL.md");
    EXPECT_EQ(tools::scope::store(h.home() / "other", stores).error(),
              "Skill store is outside this workspace and its configured agents");
    // The stored target is relative and is resolved against the link's own directory, giving store
    // / "a".
    fs::create_directory_symlink("a", store / "b");
    EXPECT_EQ(tools::scope::link_target(store / "b", stores), store / "a");
    // Two steps up from .claude/skills leads to x directly under the home, outside this store, so
    // no target is returned.
    fs::create_directory_symlink("../../x", store / "c");
    EXPECT_FALSE(tools::scope::link_target(store / "c", stores));
}

}  // namespace
