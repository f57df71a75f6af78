#include "registry/commands.hpp"

#include <string_view>
#include <vector>

#include "commands/app_commands.hpp"
#include "commands/search_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/watch_commands.hpp"
#include "llm_trace/trace_commands.hpp"
#include "review_material/material_commands.hpp"
#include "review_runtime/review_commands.hpp"
#include "stats/pricing_commands.hpp"
#include "stats/statistics_commands.hpp"
#include "tools/tools_commands.hpp"

namespace registry {

namespace {

using commands::AbnormalEnd;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Runs;

// The areas that own commands, one line each.
constexpr std::span<const CommandSpec> (*areas[])() = {
    commands::session::command_rows,
    commands::search::command_rows,
    commands::watch_commands::command_rows,
    stats::pricing::command_rows,
    stats::stream::command_rows,
    commands::app::command_rows,
    tools::command_rows,
    llm_trace::command_rows,
    review_material::command_rows,
    review_runtime::command_rows,
};

// Every command name the page may call, in registration order.
constexpr std::string_view names[] = {
    "list_projects",
    "list_sessions",
    "read_session",
    "read_child_session",
    "review_selection_preview",
    "capture_review_evidence",
    "session_usage",
    "session_last_prompt",
    "search_sessions",
    "cancel_search",
    "watch_session",
    "unwatch_session",
    "check_watched_session",
    "start_agent_stats",
    "cancel_stats",
    "pricing_status",
    "refresh_pricing",
    "data_directory",
    "local_video_poster",
    "window_exit_app",
    "tools_write_skill_file",
    "tools_read_skill_file",
    "tools_list_skill_files",
    "tools_repair_links",
    "tools_unlink_ref",
    "tools_delete_skill",
    "tools_delete_body",
    "tools_toggle_skill",
    "tools_adopt_skills",
    "tools_skill_detail",
    "tools_scan_skills",
    "tools_apply_mcp",
    "tools_scan_mcp",
    "tool_surfaces",
    "test_review_model_connection",
    "save_review_model_config",
    "get_review_model_config",
    "benchmark_review",
    "save_benchmark_comparison",
    "benchmark_history",
    "review_background",
    "review_detail",
    "review_history_metadata",
    "review_history",
    "review_cancel",
    "review_progress",
    "review_start",
    "review_preview",
    "read_llm_trace",
};

// The rows of commands whose area is not built yet. They have no body, so the
// dispatcher does not know their names; each row moves to its area's file when
// the area is built.
constexpr ArgSpec args_tools_repair_links[] = {
    {"items", ArgType::objects, false},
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
    {"name", ArgType::text, false},   {"opts", ArgType::object, false},
    {"cwd", ArgType::text, true},     {"extra", ArgType::texts, false},
    {"dryRun", ArgType::flag, false}, {"ticket", ArgType::text, true},
};
constexpr ArgSpec args_tools_delete_body[] = {
    {"name", ArgType::text, false},   {"body", ArgType::text, false},
    {"cwd", ArgType::text, true},     {"extra", ArgType::texts, false},
    {"dryRun", ArgType::flag, false}, {"ticket", ArgType::text, true},
};
constexpr ArgSpec args_tools_toggle_skill[] = {
    {"name", ArgType::text, false},   {"store", ArgType::text, false},
    {"body", ArgType::text, true},    {"on", ArgType::flag, false},
    {"dryRun", ArgType::flag, false}, {"cwd", ArgType::text, true},
    {"ticket", ArgType::text, true},
};
constexpr ArgSpec args_tools_adopt_skills[] = {
    {"items", ArgType::objects, false}, {"mainStore", ArgType::text, false},
    {"dryRun", ArgType::flag, false},   {"cwd", ArgType::text, true},
    {"ticket", ArgType::text, true},
};
constexpr CommandSpec unbuilt[] = {
    {.name = "tools_repair_links", .args = args_tools_repair_links},
    {.name = "tools_unlink_ref", .args = args_tools_unlink_ref},
    {.name = "tools_delete_skill", .args = args_tools_delete_skill},
    {.name = "tools_delete_body", .args = args_tools_delete_body},
    {.name = "tools_toggle_skill", .args = args_tools_toggle_skill},
    {.name = "tools_adopt_skills", .args = args_tools_adopt_skills},
};

const CommandSpec* row_named(std::span<const CommandSpec> rows, std::string_view name) {
    for (const CommandSpec& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

std::vector<CommandSpec> assemble() {
    std::vector<CommandSpec> table;
    table.reserve(std::size(names));
    for (std::string_view name : names) {
        const CommandSpec* row = nullptr;
        for (auto area : areas)
            if ((row = row_named(area(), name)) != nullptr) break;
        if (row == nullptr) row = row_named(unbuilt, name);
        table.push_back(row != nullptr ? *row : CommandSpec{.name = name});
    }
    return table;
}

}  // namespace

std::span<const CommandSpec> command_table() {
    static const std::vector<CommandSpec> table = assemble();
    return table;
}

const commands::Dispatcher& dispatcher() {
    static const commands::Dispatcher dispatcher(command_table());
    return dispatcher;
}

}  // namespace registry
