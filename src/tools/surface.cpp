/*
 * Works out where the "claude" and "codex" agents keep their MCP server settings and skills, and
 * writes the answer as JSON. tool_surfaces resolves the workspace, gets each agent's object from
 * surface_of and asks it for its paths and sources. Paths are derived again on each call from the
 * environment and the home directory, and config files are only probed with stat, not opened. The
 * sources carry a scope, an origin and, for MCP, a precedence number, which the write_json
 * overloads pass on under fixed names.
 */
#include "tools/surface.hpp"

#include <sys/stat.h>

#include "history/roots.hpp"
#include "tools/path_probe.hpp"
#include "tools/scope.hpp"
#include "types/json_fields.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tools {

namespace fs = std::filesystem;

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The final return serves only a value outside the enumerators.
std::string_view name_of(ConfigScope v) {
    switch (v) {
        case ConfigScope::user:
            return "user";
        case ConfigScope::local:
            return "local";
        case ConfigScope::project:
            return "project";
    }
    return "user";
}
std::string_view name_of(ConfigOrigin v) {
    return v == ConfigOrigin::own ? "own" : "shared";
}
std::string_view name_of(McpFormat v) {
    switch (v) {
        case McpFormat::json_servers:
            return "jsonServers";
        case McpFormat::json_project_servers:
            return "jsonProjectServers";
        case McpFormat::toml_servers:
            return "tomlServers";
    }
    return "jsonServers";
}

// Writes the members without braces, so the caller must have an object open and may add keys of
// its own to it.
void write_members(util::json::Writer& w, const McpSource& s) {
    using namespace types::fields;
    member(w, "path", path_text(s.path));
    member(w, "scope", name_of(s.scope));
    member(w, "origin", name_of(s.origin));
    member(w, "format", name_of(s.format));
    member(w, "writable", s.writable);
    member(w, "exists", s.exists);
    member(w, "precedence", std::int64_t{s.precedence});
    member(w, "conditional", s.conditional);
}

void write_json(util::json::Writer& w, const McpSource& s) {
    w.begin_object();
    write_members(w, s);
    w.end_object();
}

namespace {

// stat follows links, so a link to a regular file counts. A folder, a dangling link or any failing
// stat gives false.
bool is_regular_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A value from the variable is the whole path, and default_name is not appended to it. Without
// one, ".claude" under /home/u gives /home/u/.claude.
fs::path config_home(const char* variable, std::string_view default_name) {
    if (auto v = util::env_path(variable)) return fs::path(*v);
    return history::home_dir() / std::string(default_name);
}

// `exists` is a snapshot taken during this call. `conditional` starts false, and a caller that
// needs it sets it afterwards.
McpSource mcp_source(const fs::path& path, ConfigScope scope, ConfigOrigin origin, McpFormat format,
                     bool writable, std::int32_t precedence) {
    return McpSource{.path = path,
                     .scope = scope,
                     .origin = origin,
                     .format = format,
                     .writable = writable,
                     .exists = is_regular_following(path),
                     .precedence = precedence,
                     .conditional = false};
}

// Either trace is enough, because the config file need not lie inside the config folder.
bool is_installed(const ToolSurface& surface) {
    return is_dir_following(surface.config_home()) ||
           is_regular_following(surface.mcp_config_path());
}

fs::path ClaudeSurface::config_home() const {
    return tools::config_home("CLAUDE_CONFIG_DIR", ".claude");
}

// Not simply config_home() plus a name: with the variable set to /x the file is /x/.claude.json,
// but by default it sits beside the folder, as ~/.claude.json and not ~/.claude/.claude.json.
fs::path ClaudeSurface::mcp_config_path() const {
    if (auto v = util::env_path("CLAUDE_CONFIG_DIR")) return fs::path(*v) / ".claude.json";
    return history::home_dir() / ".claude.json";
}

// Listed from highest precedence to lowest: 300, 200, 100 with a project, only 100 without. With a
// project the user's file appears twice, read once per project and once for the user, so a path
// alone does not identify a source; scope and format tell them apart.
std::vector<McpSource> ClaudeSurface::mcp_sources(const std::optional<fs::path>& project) const {
    std::vector<McpSource> out;
    const fs::path user = mcp_config_path();
    if (project) {
        out.push_back(mcp_source(user, ConfigScope::local, ConfigOrigin::own,
                                 McpFormat::json_project_servers, false, 300));
        out.push_back(mcp_source(*project / ".mcp.json", ConfigScope::project, ConfigOrigin::shared,
                                 McpFormat::json_servers, false, 200));
    }
    out.push_back(
        mcp_source(user, ConfigScope::user, ConfigOrigin::own, McpFormat::json_servers, true, 100));
    return out;
}

// The user's store comes first here, whereas mcp_sources puts the project's entries first.
std::vector<SkillSource> ClaudeSurface::skills_sources(
    const std::optional<fs::path>& project) const {
    std::vector<SkillSource> out{{skills_dir(), ConfigScope::user, ConfigOrigin::own}};
    if (project)
        out.push_back({*project / ".claude" / "skills", ConfigScope::project, ConfigOrigin::own});
    return out;
}

// The dereference relies on source_root having an answer for the name "codex".
fs::path CodexSurface::config_home() const {
    // The Codex history's own home: one rule for where the Codex CLI keeps its files.
    return *history::source_root("codex");
}

fs::path CodexSurface::mcp_config_path() const {
    return config_home() / "config.toml";
}

std::vector<McpSource> CodexSurface::mcp_sources(const std::optional<fs::path>& project) const {
    std::vector<McpSource> out;
    if (project) {
        McpSource ws = mcp_source(*project / ".codex" / "config.toml", ConfigScope::project,
                                  ConfigOrigin::own, McpFormat::toml_servers, false, 200);
        // Set after construction because mcp_source takes no such argument.
        ws.conditional = true;
        out.push_back(std::move(ws));
    }
    out.push_back(mcp_source(mcp_config_path(), ConfigScope::user, ConfigOrigin::own,
                             McpFormat::toml_servers, true, 100));
    return out;
}

// Two user stores, then the project's if there is one. The shared store hangs off the home
// directory, so it does not move with config_home().
std::vector<SkillSource> CodexSurface::skills_sources(
    const std::optional<fs::path>& project) const {
    std::vector<SkillSource> out{
        {skills_dir(), ConfigScope::user, ConfigOrigin::own},
        {history::home_dir() / ".agents" / "skills", ConfigScope::user, ConfigOrigin::shared}};
    if (project)
        out.push_back({*project / ".codex" / "skills", ConfigScope::project, ConfigOrigin::own});
    return out;
}

// The objects are built on first use and live until the program ends, so callers may keep the
// pointer but must not delete it. The match is exact, and any other name gives nullptr.
const ToolSurface* surface_of(std::string_view agent) {
    static const ClaudeSurface claude;
    static const CodexSurface codex;
    if (agent == "claude") return &claude;
    if (agent == "codex") return &codex;
    return nullptr;
}

void write_json(util::json::Writer& w, const ToolSurfaceInfo& info) {
    using namespace types::fields;
    w.begin_object();
    member(w, "agent", info.agent);
    member(w, "installed", info.installed);
    w.key("capabilities");
    w.begin_object();
    member(w, "mcp", info.capabilities.mcp);
    member(w, "skills", info.capabilities.skills);
    member(w, "hooks", info.capabilities.hooks);
    member(w, "globalMemo", info.capabilities.global_memo);
    w.end_object();
    member(w, "mcpConfigPath", info.mcp_config_path);
    list(w, "mcpSources", info.mcp_sources);
    member(w, "skillsDir", info.skills_dir);
    // From here on the keys are written with constant null or empty values, not taken from `info`,
    // so the reply has the same shape for each agent.
    w.key("hooksConfigPath");
    w.null();
    w.key("memoPath");
    w.null();
    w.key("memoExtraSources");
    w.begin_array();
    w.end_array();
    w.key("memoFallback");
    w.null();
    w.end_object();
}

// If the workspace cannot be resolved the whole call fails with that error, and no partial list is
// returned.
std::expected<std::vector<ToolSurfaceInfo>, std::string> tool_surfaces(
    const std::optional<std::string>& cwd) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    std::vector<ToolSurfaceInfo> out;
    for (std::string_view agent : {"claude", "codex"}) {
        // Dereferenced unchecked, so each name in the loop's list must be known to surface_of.
        const ToolSurface& s = *surface_of(agent);
        out.push_back(ToolSurfaceInfo{.agent = std::string(agent),
                                      .installed = is_installed(s),
                                      .capabilities = s.capabilities(),
                                      .mcp_config_path = path_text(s.mcp_config_path()),
                                      .mcp_sources = s.mcp_sources(*project),
                                      .skills_dir = path_text(s.skills_dir())});
    }
    return out;
}

}  // namespace tools
