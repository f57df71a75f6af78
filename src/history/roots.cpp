/*
 * Works out the directories for agent history and application data, letting environment variables
 * override defaults under the home directory; paths are only composed here, not checked for
 * existence or created.
 */
#include "history/roots.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "util/env.hpp"
#include "util/path_text.hpp"

namespace history {

namespace {

constexpr std::string_view kUnknownAgent = "R7 supports Codex and Claude Code history only";

}  // namespace

std::filesystem::path home_dir() {
    if (auto test_home = util::env_path("FENNELWICK_TEST_HOME"))
        return std::filesystem::path(*test_home);
    if (auto home = util::os_home_dir()) return *home;
    std::fputs("无法定位用户主目录\n", stderr);
    std::fflush(stderr);
    // _Exit skips destructors and exit handlers and need not flush streams, hence the flush before
    // it.
    std::_Exit(1);
}

std::expected<std::filesystem::path, std::string> source_root(std::string_view agent) {
    if (agent == "claude") {
        std::filesystem::path base;
        if (auto dir = util::env_path("CLAUDE_CONFIG_DIR")) {
            base = *dir;
        } else {
            base = home_dir() / ".claude";
        }
        return base / "projects";
    }
    if (agent == "codex") {
        // CODEX_HOME is the root itself, whereas the claude branch appends projects even to its
        // override.
        if (auto dir = util::env_path("CODEX_HOME")) return std::filesystem::path(*dir);
        return home_dir() / ".codex";
    }
    return std::unexpected(std::string(kUnknownAgent));
}

std::filesystem::path app_data_dir() {
    if (auto dir = util::env_path("FENNELWICK_DATA_DIR")) return std::filesystem::path(*dir);
    std::optional<std::filesystem::path> config;
    // A relative XDG_CONFIG_HOME is ignored and the system's home directory decides.
    if (auto xdg = util::env_path("XDG_CONFIG_HOME"); xdg && util::is_absolute_path(*xdg)) {
        config = std::filesystem::path(*xdg);
    } else if (auto home = util::os_home_dir()) {
        config = *home / ".config";
    }
    // With neither an absolute XDG_CONFIG_HOME nor a system home, home_dir is left to return
    // FENNELWICK_TEST_HOME or end the process.
    if (!config) config = home_dir() / ".local/share";
    return *config / "dev.fennelwick.desktop";
}

}  // namespace history
