#pragma once

// A home for the tool tests: FENNELWICK_TEST_HOME pointed at a fresh directory, the agent
// variables cleared, and a workspace that the Claude Code source lists.

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/claude/layout.hpp"
#include "support/temp_env.hpp"
#include "tools/transaction.hpp"

namespace test_support {

class ToolsHome {
  public:
    ToolsHome() {
        env.set("FENNELWICK_TEST_HOME", dir.path().string());
        env.unset("CLAUDE_CONFIG_DIR");
        env.unset("CODEX_HOME");
        tools::transaction::test_seam::reset();
    }

    const std::filesystem::path& home() const { return dir.path(); }

    static void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A workspace directory with one Claude Code session recorded in it.
    std::filesystem::path workspace(const std::string& name = "ws") {
        const auto ws = home() / name;
        std::filesystem::create_directories(ws);
        const auto project =
            home() / ".claude" / "projects" / agents::claude::encode_project_path(ws.string());
        write(project / "s1.jsonl",
              "{\"type\":\"user\",\"cwd\":\"" + ws.string() +
                  "\",\"sessionId\":\"s1\",\"uuid\":\"u1\",\"timestamp\":\"2025-01-01T00:00:00Z\","
                  "\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n");
        return ws;
    }

    std::filesystem::path claude_json() const { return home() / ".claude.json"; }
    std::filesystem::path codex_toml() const { return home() / ".codex" / "config.toml"; }

    TempDir dir;
    ScopedEnv env;
};

}  // namespace test_support
