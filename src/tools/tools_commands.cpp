/*
 * Connects named tool commands to the functions of the surface, mcp, files, skills and
 * skills_write modules. A row in the table at the end joins a command name to its argument list
 * and handler, and structured arguments such as edits or rev also name a check that runs the
 * module's own decoder. A handler fetches its arguments by name, decodes the structured ones
 * again, calls one module function, and returns that function's error unchanged or its value as
 * JSON. Argument lists and handlers must agree on names and kinds, because they are tied together
 * only by strings. No state is kept between calls.
 */
#include "tools/tools_commands.hpp"

#include "tools/files.hpp"
#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"
#include "tools/skills.hpp"
#include "tools/skills_write.hpp"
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

// Reduces the decoder to a pass or fail: the decoded edit is dropped and only an error survives.
// tools_apply_mcp_command uses the same decode_edit, so a rule added to the decoder holds in both
// places.
std::expected<void, std::string> check_edit(const nlohmann::json& v) {
    auto e = mcp_write::decode_edit(v);
    if (!e) return std::unexpected(std::move(e.error()));
    return {};
}

// Judges one element of stamps, not the whole array, just as the handler passes decode_stamp one
// element at a time.
std::expected<void, std::string> check_stamp(const nlohmann::json& v) {
    auto s = mcp_write::decode_stamp(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return {};
}

// Here the argument is a single object, so v is the whole rev value and not an element of a list.
std::expected<void, std::string> check_rev(const nlohmann::json& v) {
    auto r = files::decode_rev(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// A check can hand back nothing but success or an error, which is why tools_adopt_skills_command
// has to decode the items a second time.
std::expected<void, std::string> check_adopt(const nlohmann::json& v) {
    auto r = skills_write::decode_adopt_request(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// The error is moved out as it is, so the decoder's own wording is what a malformed repair item
// reports.
std::expected<void, std::string> check_repair(const nlohmann::json& v) {
    auto r = skills_write::decode_repair_request(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Uses the decoder whose result tools_delete_skill_command passes on as the options, so both give
// the same answer for the same opts.
std::expected<void, std::string> check_delete_options(const nlohmann::json& v) {
    auto r = skills_write::decode_delete_options(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Shared by the tool_surfaces and tools_scan_mcp rows, so an argument added here appears in both.
// In this list and those below, the text arguments marked true are the ones handlers read with
// opt_text; those marked false are read with text. Change the mark and the accessor together.
constexpr ArgSpec args_cwd[] = {
    {"cwd", ArgType::text, true},
};
// Takes stamps where the repair, unlink, delete, toggle and adopt lists take a ticket;
// tools_apply_mcp has no ticket parameter.
constexpr ArgSpec args_tools_apply_mcp[] = {
    {"edits", ArgType::objects, false, check_edit},
    {"cwd", ArgType::text, true},
    {"dryRun", ArgType::flag, false},
    {"stamps", ArgType::objects, false, check_stamp},
};

constexpr ArgSpec args_tools_scan_skills[] = {
    {"cwd", ArgType::text, true},
    {"extra", ArgType::texts, false},
};
constexpr ArgSpec args_tools_skill_detail[] = {
    {"name", ArgType::text, false},
    {"cwd", ArgType::text, true},
    {"extra", ArgType::texts, false},
};
constexpr ArgSpec args_tools_list_skill_files[] = {
    {"body", ArgType::text, false},
    {"cwd", ArgType::text, true},
};
constexpr ArgSpec args_tools_read_skill_file[] = {
    {"body", ArgType::text, false},
    {"rel", ArgType::text, false},
    {"cwd", ArgType::text, true},
};
// Only rev has a structure to check; body, rel and text go to files::write as plain text.
constexpr ArgSpec args_tools_write_skill_file[] = {
    {"body", ArgType::text, false}, {"rel", ArgType::text, false},
    {"text", ArgType::text, false}, {"rev", ArgType::object, false, check_rev},
    {"cwd", ArgType::text, true},
};

// ticket is marked true like cwd, so a call without one still reaches the handler and
// tools_repair_links sees that it is absent.
constexpr ArgSpec args_tools_repair_links[] = {
    {"items", ArgType::objects, false, check_repair},
    {"dryRun", ArgType::flag, false},
    {"cwd", ArgType::text, true},
    {"ticket", ArgType::text, true},
};
constexpr ArgSpec args_tools_unlink_ref[] = {
    {"path", ArgType::text, false},
    {"dryRun", ArgType::flag, false},
    {"cwd", ArgType::text, true},
    {"ticket", ArgType::text, true},
};
constexpr ArgSpec args_tools_delete_skill[] = {
    {"name", ArgType::text, false},   {"opts", ArgType::object, false, check_delete_options},
    {"cwd", ArgType::text, true},     {"extra", ArgType::texts, false},
    {"dryRun", ArgType::flag, false}, {"ticket", ArgType::text, true},
};
constexpr ArgSpec args_tools_delete_body[] = {
    {"name", ArgType::text, false},   {"body", ArgType::text, false},
    {"cwd", ArgType::text, true},     {"extra", ArgType::texts, false},
    {"dryRun", ArgType::flag, false}, {"ticket", ArgType::text, true},
};
// body is marked true here but false in args_tools_delete_body, so the toggle handler reads it
// with opt_text and the delete handler with text.
constexpr ArgSpec args_tools_toggle_skill[] = {
    {"name", ArgType::text, false},   {"store", ArgType::text, false},
    {"body", ArgType::text, true},    {"on", ArgType::flag, false},
    {"dryRun", ArgType::flag, false}, {"cwd", ArgType::text, true},
    {"ticket", ArgType::text, true},
};
constexpr ArgSpec args_tools_adopt_skills[] = {
    {"items", ArgType::objects, false, check_adopt},
    {"mainStore", ArgType::text, false},
    {"dryRun", ArgType::flag, false},
    {"cwd", ArgType::text, true},
    {"ticket", ArgType::text, true},
};

// Writes one result as JSON text. The call to write_json is unqualified and depends on T, so a new
// result type needs an overload that lookup can find through the namespaces of its arguments.
template <class T>
std::string answer(const T& value) {
    std::string out;
    {
        // The inner block ends the writer's life before out is returned, so the string is complete
        // and no writer still refers to it.
        util::json::Writer w(out);
        write_json(w, value);
    }
    return out;
}

// Builds the array by hand instead of through answer, because the overload used here writes one
// surface. An empty list still gives a valid empty array.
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

// On failure the error is returned before answer runs, so a caller gets either an error or a whole
// JSON value, never a part of one.
Result tools_scan_mcp_command(const Args& args, const Context&) {
    auto scan = mcp::tools_scan_mcp(args.opt_text("cwd"));
    if (!scan) return std::unexpected(std::move(scan.error()));
    return answer(*scan);
}

// Decodes both lists completely before the one call that can change files, so a bad last stamp
// stops the command with no edit applied.
Result tools_apply_mcp_command(const Args& args, const Context&) {
    // The rows' checks decoded every record already; these cannot fail here.
    std::vector<mcp_write::McpEdit> edits;
    // The edits keep the order in which the caller listed them, and duplicates are passed on as
    // they are.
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
    // dryRun is handed down and not tested here, so a preview and a real run take the same path
    // through this handler.
    auto report =
        mcp_write::tools_apply_mcp(edits, args.opt_text("cwd"), args.flag("dryRun"), stamps);
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

// extra goes through unchanged next to cwd; the detail and delete commands take the same pair of
// arguments.
Result tools_scan_skills_command(const Args& args, const Context&) {
    auto scan = skills::tools_scan_skills(args.opt_text("cwd"), args.texts("extra"));
    if (!scan) return std::unexpected(std::move(scan.error()));
    return answer(*scan);
}

Result tools_skill_detail_command(const Args& args, const Context&) {
    auto detail =
        skills::tools_skill_detail(args.text("name"), args.opt_text("cwd"), args.texts("extra"));
    if (!detail) return std::unexpected(std::move(detail.error()));
    return answer(*detail);
}

// Passes body on as text; whether it names a usable folder is for files::list to decide, and its
// error comes back as the answer.
Result tools_list_skill_files_command(const Args& args, const Context&) {
    auto list = files::list(args.text("body"), args.opt_text("cwd"));
    if (!list) return std::unexpected(std::move(list.error()));
    return answer(*list);
}

// rel travels separately from body and is not joined to it here, so files::read still sees which
// part is the base.
Result tools_read_skill_file_command(const Args& args, const Context&) {
    auto text = files::read(args.text("body"), args.text("rel"), args.opt_text("cwd"));
    if (!text) return std::unexpected(std::move(text.error()));
    return answer(*text);
}

Result tools_write_skill_file_command(const Args& args, const Context&) {
    // The row's check decoded the revision already; this cannot fail here.
    auto rev = files::decode_rev(args.json("rev"));
    if (!rev) return std::unexpected(std::move(rev.error()));
    // The decoded revision goes along with the new text, and the value that files::write returns
    // becomes the answer, so the caller hears the outcome of this very write.
    auto next = files::write(args.text("body"), args.text("rel"), args.text("text"), *rev,
                             args.opt_text("cwd"));
    if (!next) return std::unexpected(std::move(next.error()));
    return answer(*next);
}

// Collects the whole batch first, so tools_adopt_skills is called once with all items, or not at
// all when one fails to decode.
Result tools_adopt_skills_command(const Args& args, const Context&) {
    // The row's check decoded every item already; these cannot fail here.
    std::vector<skills_write::AdoptRequest> items;
    for (const auto& v : args.json("items")) {
        auto item = skills_write::decode_adopt_request(v);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    // cwd and ticket come from the same accessor and sit side by side, so swapping them would
    // still compile; keep the order of the declaration.
    auto report =
        skills_write::tools_adopt_skills(items, args.text("mainStore"), args.flag("dryRun"),
                                         args.opt_text("cwd"), args.opt_text("ticket"));
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

// on states the wanted position instead of asking for a flip, so the request itself does not
// depend on the current state.
Result tools_toggle_skill_command(const Args& args, const Context&) {
    auto report = skills_write::tools_toggle_skill(
        args.text("name"), args.text("store"), args.opt_text("body"), args.flag("on"),
        args.flag("dryRun"), args.opt_text("cwd"), args.opt_text("ticket"));
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

// Decodes opts before anything is deleted; a failure here returns with tools_delete_skill not yet
// called.
Result tools_delete_skill_command(const Args& args, const Context&) {
    auto keep = skills_write::decode_delete_options(args.json("opts"));
    if (!keep) return std::unexpected(std::move(keep.error()));
    auto report = skills_write::tools_delete_skill(args.text("name"), *keep, args.opt_text("cwd"),
                                                   args.texts("extra"), args.flag("dryRun"),
                                                   args.opt_text("ticket"));
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

// Needs both name and body as plain text and has no options object, unlike
// tools_delete_skill_command.
Result tools_delete_body_command(const Args& args, const Context&) {
    auto report = skills_write::tools_delete_body(args.text("name"), args.text("body"),
                                                  args.opt_text("cwd"), args.texts("extra"),
                                                  args.flag("dryRun"), args.opt_text("ticket"));
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

// Works on one path per call, so there is no batch to decode and the arguments go straight
// through.
Result tools_unlink_ref_command(const Args& args, const Context&) {
    auto report = skills_write::tools_unlink_ref(args.text("path"), args.flag("dryRun"),
                                                 args.opt_text("cwd"), args.opt_text("ticket"));
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

// An empty items array skips the loop, and tools_repair_links is still called with an empty list,
// so the meaning of an empty batch is settled there.
Result tools_repair_links_command(const Args& args, const Context&) {
    std::vector<skills_write::RepairRequest> items;
    for (const auto& v : args.json("items")) {
        auto item = skills_write::decode_repair_request(v);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    auto report = skills_write::tools_repair_links(items, args.flag("dryRun"), args.opt_text("cwd"),
                                                   args.opt_text("ticket"));
    if (!report) return std::unexpected(std::move(report.error()));
    return answer(*report);
}

// Each row must pair a handler with the argument list written for it; the compiler accepts a
// mismatch, since all handlers share one signature. The args refer to the constant arrays above,
// which live as long as the program.
constexpr CommandSpec rows[] = {
    {.name = "tools_repair_links",
     .args = args_tools_repair_links,
     .runs = Runs::task,
     .handler = tools_repair_links_command},
    {.name = "tools_unlink_ref",
     .args = args_tools_unlink_ref,
     .runs = Runs::task,
     .handler = tools_unlink_ref_command},
    {.name = "tools_delete_skill",
     .args = args_tools_delete_skill,
     .runs = Runs::task,
     .handler = tools_delete_skill_command},
    {.name = "tools_delete_body",
     .args = args_tools_delete_body,
     .runs = Runs::task,
     .handler = tools_delete_body_command},
    {.name = "tools_toggle_skill",
     .args = args_tools_toggle_skill,
     .runs = Runs::task,
     .handler = tools_toggle_skill_command},
    {.name = "tools_adopt_skills",
     .args = args_tools_adopt_skills,
     .runs = Runs::task,
     .handler = tools_adopt_skills_command},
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
    {.name = "tools_scan_skills",
     .args = args_tools_scan_skills,
     .runs = Runs::task,
     .handler = tools_scan_skills_command},
    {.name = "tools_skill_detail",
     .args = args_tools_skill_detail,
     .runs = Runs::task,
     .handler = tools_skill_detail_command},
    {.name = "tools_list_skill_files",
     .args = args_tools_list_skill_files,
     .runs = Runs::task,
     .handler = tools_list_skill_files_command},
    {.name = "tools_read_skill_file",
     .args = args_tools_read_skill_file,
     .runs = Runs::task,
     .handler = tools_read_skill_file_command},
    {.name = "tools_write_skill_file",
     .args = args_tools_write_skill_file,
     .runs = Runs::task,
     .handler = tools_write_skill_file_command},
};

}  // namespace

// The span points at static storage, so callers may keep it for the life of the process without
// copying the rows.
std::span<const commands::CommandSpec> command_rows() {
    return rows;
}

}  // namespace tools
