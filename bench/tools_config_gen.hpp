#pragma once

// Synthetic agent configuration files for the tool benchmarks: a ".claude.json" of the
// size a long-used Claude Code leaves (thousands of projects, each with its history and
// settings, a few MCP servers per project) and a Codex "config.toml" with many servers in
// every shape the editor meets. Deterministic.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "claude_home_gen.hpp"

namespace bench_gen {

inline std::string claude_json(std::size_t projects, const std::string& workspace) {
    Rng rng(7);
    std::string out = "{\n  \"numStartups\": 412,\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n";
    for (int i = 0; i < 20; ++i)
        out += "    \"user-" + std::to_string(i) +
               "\": {\"command\": \"npx\", \"args\": [\"-y\", \"pkg-" + std::to_string(i) +
               "\"], \"env\": {\"API_TOKEN\": \"t" + std::to_string(rng.next()) + "\"}}" +
               (i + 1 < 20 ? ",\n" : "\n");
    out += "  },\n  \"projects\": {\n";
    for (std::size_t p = 0; p < projects; ++p) {
        const std::string path = p == 0 ? workspace : "/home/u/src/project-" + std::to_string(p);
        out += "    \"" + path + "\": {\n      \"allowedTools\": [],\n      \"history\": [";
        for (int h = 0; h < 40; ++h) {
            out += "{\"display\": \"prompt " + std::to_string(rng.next()) +
                   " please refactor the module and run the tests again\", \"pastedContents\": {}}";
            if (h + 1 < 40) out += ", ";
        }
        out += "],\n      \"mcpServers\": {\"local-" + std::to_string(p) +
               "\": {\"command\": \"uvx\", \"args\": [\"srv\"]}},\n      \"lastCost\": 0.42,\n"
               "      \"hasTrustDialogAccepted\": true\n    }";
        out += p + 1 < projects ? ",\n" : "\n";
    }
    out += "  }\n}\n";
    return out;
}

inline std::string codex_toml(std::size_t servers) {
    std::string out = "# Codex settings\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n";
    for (std::size_t i = 0; i < servers; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                out += "[mcp_servers.srv-" + n + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg-" +
                       n + "\"]\nstartup_timeout_sec = 20\n\n[mcp_servers.srv-" + n +
                       ".env]\nAPI_KEY = \"k" + n + "\"\n\n";
                break;
            case 1:
                out += "[mcp_servers.\"quoted " + n +
                       "\"]\ncommand = 'docker'\nargs = [\n  \"run\",\n  \"img-" + n +
                       "\", # pinned\n]\nenabled = false\n\n";
                break;
            default:
                out += "[mcp_servers.inline-" + n +
                       "]\ncommand = \"uvx\"\nenv = { A = \"1\", B = \"2\" }\n\n";
        }
    }
    return out;
}

// A fresh scratch home ("fw-bench-{tag}-{pid}" in the temporary directory) made the
// history home of this process, with a workspace "ws" that the Claude Code history lists
// (the tools resolve workspaces through it). Returns the home; the workspace is home/"ws".
inline std::filesystem::path scratch_tools_home(const std::string& tag) {
    namespace fs = std::filesystem;
    const fs::path home =
        fs::temp_directory_path() / ("fw-bench-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const fs::path ws = home / "ws";
    fs::create_directories(ws);
    ::setenv("FENNELWICK_TEST_HOME", home.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
    std::string dir = ws.string();
    std::replace_if(
        dir.begin(), dir.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
        '-');
    fs::create_directories(home / ".claude" / "projects" / dir);
    std::ofstream(home / ".claude" / "projects" / dir / "s.jsonl")
        << "{\"type\":\"user\",\"cwd\":\"" + ws.string() +
               "\",\"uuid\":\"u\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"message\":{\"role\":"
               "\"user\",\"content\":\"x\"}}\n";
    return home;
}

}  // namespace bench_gen
