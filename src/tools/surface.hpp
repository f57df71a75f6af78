#pragma once

// Where the two agents keep their tool configuration: the one place that knows the
// paths of the MCP files and skill stores of Claude Code and the Codex CLI. Paths are
// only built here; existence is tested only for `exists` and `installed`. The
// environment is read on every call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/path_probe.hpp"
#include "util/json_writer.hpp"

namespace tools {

enum class ConfigScope { user, local, project };
enum class ConfigOrigin { own, shared };
enum class McpFormat { json_servers, json_project_servers, toml_servers };

std::string_view name_of(ConfigScope v);
std::string_view name_of(ConfigOrigin v);
std::string_view name_of(McpFormat v);

// One MCP definition file of one agent.
struct McpSource {
    std::filesystem::path path;
    ConfigScope scope = ConfigScope::user;
    ConfigOrigin origin = ConfigOrigin::own;
    McpFormat format = McpFormat::json_servers;
    bool writable = false;
    bool exists = false;
    std::int32_t precedence = 0;
    bool conditional = false;
};
// Writes the members only (no braces): the scan's source record continues the object.
void write_members(util::json::Writer& w, const McpSource& s);
void write_json(util::json::Writer& w, const McpSource& s);

struct SkillSource {
    std::filesystem::path path;
    ConfigScope scope = ConfigScope::user;
    ConfigOrigin origin = ConfigOrigin::own;
};

struct ToolCapabilities {
    bool mcp = true;
    bool skills = true;
    bool hooks = false;
    bool global_memo = false;
};

class ToolSurface {
  public:
    virtual ~ToolSurface() = default;
    virtual std::string_view agent() const = 0;
    virtual std::filesystem::path config_home() const = 0;
    virtual std::filesystem::path mcp_config_path() const = 0;
    virtual std::vector<McpSource> mcp_sources(
        const std::optional<std::filesystem::path>& project) const = 0;
    std::filesystem::path skills_dir() const { return config_home() / "skills"; }
    virtual std::vector<SkillSource> skills_sources(
        const std::optional<std::filesystem::path>& project) const = 0;
    virtual ToolCapabilities capabilities() const { return {}; }
};

class ClaudeSurface final : public ToolSurface {
  public:
    std::string_view agent() const override { return "claude"; }
    std::filesystem::path config_home() const override;
    std::filesystem::path mcp_config_path() const override;
    std::vector<McpSource> mcp_sources(
        const std::optional<std::filesystem::path>& project) const override;
    std::vector<SkillSource> skills_sources(
        const std::optional<std::filesystem::path>& project) const override;
};

class CodexSurface final : public ToolSurface {
  public:
    std::string_view agent() const override { return "codex"; }
    std::filesystem::path config_home() const override;
    std::filesystem::path mcp_config_path() const override;
    std::vector<McpSource> mcp_sources(
        const std::optional<std::filesystem::path>& project) const override;
    std::vector<SkillSource> skills_sources(
        const std::optional<std::filesystem::path>& project) const override;
};

// "claude" and "codex" have a surface; every other name has none.
const ToolSurface* surface_of(std::string_view agent);

// The variable's value when set and not empty, unchanged; else (home)/default_name.
std::filesystem::path config_home(const char* variable, std::string_view default_name);

McpSource mcp_source(const std::filesystem::path& path, ConfigScope scope, ConfigOrigin origin,
                     McpFormat format, bool writable, std::int32_t precedence);

bool is_installed(const ToolSurface& surface);

struct ToolSurfaceInfo {
    std::string agent;
    bool installed = false;
    ToolCapabilities capabilities;
    std::string mcp_config_path;
    std::vector<McpSource> mcp_sources;
    std::string skills_dir;
};
void write_json(util::json::Writer& w, const ToolSurfaceInfo& info);

// The body of `tool_surfaces`: "claude", then "codex".
std::expected<std::vector<ToolSurfaceInfo>, std::string> tool_surfaces(
    const std::optional<std::string>& cwd);

}  // namespace tools
