#pragma once

#include <optional>
#include <string>
#include <string_view>

// Names that the usage statistics count tool calls under: the program a shell call runs
// and the MCP server a tool call goes to. Pure functions, safe on any thread.
namespace usage::shell {

// The first command word of a shell tool call's input, given either as the text of a JSON
// object (its "command", "input" or "cmd" string) or as a plain command line.
std::optional<std::string> extract_first_command(std::string_view input);

// The program a command line runs: the first word that is neither an environment
// assignment nor a wrapper such as sudo, without its directory and surrounding punctuation.
std::optional<std::string> first_token_of(std::string_view command_line);

// The server of a tool named mcp__server__tool (or mcp__server).
std::optional<std::string> extract_mcp_server(std::string_view tool_name);

}  // namespace usage::shell
