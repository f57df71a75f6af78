#include "tools/tools_commands.hpp"

#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"
#include "tools/surface.hpp"
#include "util/json_writer.hpp"

namespace tools {

namespace {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::Result;
using commands::Runs;

std::expected<void, std::string> check_edit(const nlohmann::json& v) {
    auto e = mcp_write::decode_edit(v);
    if (!e) return std::unexpected(std::move(e.error()));
    return {};
}

std::expected<void, std::string> check_stamp(const nlohmann::json& v) {
    auto s = mcp_write::decode_stamp(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return {};
}

constexpr ArgSpec args_cwd[] = {
    {"cwd", ArgType::text, true},
};
constexpr ArgSpec args_tools_apply_mcp[] = {
    {"edits", ArgType::objects, false, check_edit},
    {"cwd", ArgType::text, true},
    {"dryRun", ArgType::flag, false},
    {"stamps", ArgType::objects, false, check_stamp},
};

template <class T>
std::string answer(const T& value) {
    std::string out;
    {
        util::json::Writer w(out);
        write_json(w, value);
    }
    return out;
}

Result tool_surfaces_command(const Args& args, const Context&) {
    auto surfaces = tool_surfaces(args.opt_text("cwd"));
    if (!surfaces) return std::unexpected(std::move(surfaces.error()));
    std::string out;
    {
        util::json::Writer w(out);
        w.begin_array();
        for (const ToolSurfaceInfo& s : *surfaces) write_json(w, s);
        w.end_array();
    }
    return out;
}

Result tools_scan_mcp_command(const Args& args, const Context&) {
    auto scan = mcp::tools_scan_mcp(args.opt_text("cwd"));
    if (!scan) return std::unexpected(std::move(scan.error()));
    return answer(*scan);
}

Result tools_apply_mcp_command(const Args& args, const Context&) {
    // The rows' checks decoded every record already; these cannot fail here.
    std::vector<mcp_write::McpEdit> edits;
    for (const auto& e : args.json("edits")) {
        auto edit = mcp_write::decode_edit(e);
        if (!edit) return std::unexpected(std::move(edit.error()));
        edits.push_back(std::move(*edit));
    }
    std::vector<mcp_write::McpFileStamp> stamps;
    for (const auto& s : args.json("stamps")) {
        auto stamp = mcp_write::decode_stamp(s);
        if (!stamp) return std::unexpected(std::move(stamp.error()));
        stamps.push_back(std::move(*stamp));
    }
    auto report =
        mcp_write::tools_apply_mcp(edits, args.opt_text("cwd"), args.flag("dryRun"), stamps);
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

constexpr CommandSpec rows[] = {
    {.name = "tool_surfaces",
     .args = args_cwd,
     .runs = Runs::task,
     .handler = tool_surfaces_command},
    {.name = "tools_scan_mcp",
     .args = args_cwd,
     .runs = Runs::task,
     .handler = tools_scan_mcp_command},
    {.name = "tools_apply_mcp",
     .args = args_tools_apply_mcp,
     .runs = Runs::task,
     .handler = tools_apply_mcp_command},
};

}  // namespace

std::span<const commands::CommandSpec> command_rows() {
    return rows;
}

}  // namespace tools
