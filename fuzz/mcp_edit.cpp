// The text-preserving editors on a damaged or hostile file: a put, a switch and a removal
// through the JSON span editor and the TOML statement editor, each proven or refused.

#include "support.hpp"
#include "tools/mcp_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    using tools::mcp_write::Mutation;
    Mutation put;
    put.kind = Mutation::Kind::put;
    put.input.command = "node";
    put.input.args = {"a\"b", "]=#."};
    put.input.env = {{"K.E Y", "v\n"}};
    Mutation off;
    off.kind = Mutation::Kind::set_enabled;
    off.enabled = false;
    Mutation drop;
    drop.kind = Mutation::Kind::remove;
    const std::vector<std::pair<std::string, Mutation>> edits{
        {"s", put}, {"fetch", off}, {"t", drop}, {"my server", put}};
    for (tools::McpFormat format : {tools::McpFormat::json_servers, tools::McpFormat::toml_servers})
        (void)tools::mcp_write::patch_text(text, {"/f", edits, format});
    return 0;
}
