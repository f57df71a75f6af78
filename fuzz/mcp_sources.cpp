// One MCP configuration text read as each source format the scan knows (the Claude
// user file, its per-project section, a Codex config.toml), then shown as the page sees
// it: masked URLs and command lines, and the whole text masked as a command and an
// argument.

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::as_text(data, size));
    const std::optional<std::filesystem::path> project("/w");
    for (tools::McpFormat format :
         {tools::McpFormat::json_servers, tools::McpFormat::json_project_servers,
          tools::McpFormat::toml_servers}) {
        const tools::McpSource source{.path = "/f", .format = format};
        const auto read = tools::mcp::read_source_text(source, project, text);
        for (const auto& def : read.servers) {
            (void)tools::mcp_write::command_line(def);
            if (def.url) (void)tools::mcp::mask_url(*def.url);
        }
    }
    (void)tools::mcp::mask_url(text);
    (void)tools::mcp::mask_command(text, {text});
    return 0;
}
