#pragma once

// The tool commands: the agents' tool surfaces, the MCP scan and MCP changes.

#include <span>

#include "commands/command.hpp"

namespace tools {

// tool_surfaces, tools_scan_mcp, tools_apply_mcp.
std::span<const commands::CommandSpec> command_rows();

}  // namespace tools
