#pragma once

// Entry edits of a TOML MCP file that leave every byte outside the touched servers as it
// was. No TOML library edits text in place, so this is a span editor of its own: it finds
// the statements (headers, key/value lines of bare, quoted or dotted keys, with strings
// of all four kinds, arrays, inline tables, comments and CRLF line ends) that define
// mcp_servers.<name>, removes them and writes the server anew. toml++ validates the old
// text, gives the values of kept keys, and checks the result.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/mcp_write.hpp"

namespace tools::mcp_write {

enum class TomlEditError { cannot_prepare, invalid_result };

// The new text, or why not: an edit that cannot be made, or a result that does not parse
// or does not hold exactly the asked entries with everything else equal.
std::expected<std::string, TomlEditError> edit_toml(
    std::string_view text, const std::vector<std::pair<std::string, Mutation>>& edits);

// A key as written into TOML: bare when it is [A-Za-z0-9_-]+, else a basic string.
std::string toml_key(std::string_view key);
// A fully escaped basic string.
std::string toml_string(std::string_view text);

}  // namespace tools::mcp_write
