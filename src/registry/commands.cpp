/*
 * Builds the application's command table by looking up each listed name among the rows the areas
 * supply. The name list fixes the order and the size of the table, while the area list decides
 * which row wins if two areas offer the same name. The table and its dispatcher are each built
 * once, on first use, and asking for the dispatcher builds the table first.
 */
#include "registry/commands.hpp"

#include <string_view>
#include <vector>

#include "llm_trace/trace_commands.hpp"
#include "review_material/material_commands.hpp"
#include "review_runtime/review_commands.hpp"
#include "sessions/app_commands.hpp"
#include "sessions/search_commands.hpp"
#include "sessions/session_commands.hpp"
#include "sessions/watch_commands.hpp"
#include "stats/statistics_commands.hpp"
#include "tools/tools_commands.hpp"
#include "usage/pricing_commands.hpp"

namespace registry {

namespace {

using commands::AbnormalEnd;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Runs;

// The areas that own commands, one line each.
constexpr Area area_list[] = {
    sessions::session::command_rows,
    sessions::search::command_rows,
    sessions::watch_commands::command_rows,
    usage::pricing::command_rows,
    stats::stream::command_rows,
    sessions::app::command_rows,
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

// The pointer leads into the area's own rows, so it is valid only as long as they are.
const CommandSpec* row_named(std::span<const CommandSpec> rows, std::string_view name) {
    for (const CommandSpec& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

// An area's row whose name is missing from the list never reaches the table, so a new command
// needs both its row and its name.
std::vector<CommandSpec> assemble() {
    std::vector<CommandSpec> table;
    table.reserve(std::size(names));
    for (std::string_view name : names) {
        const CommandSpec* row = nullptr;
        // The assignment stores each lookup's result, so row is null after the loop exactly when
        // no area has the name.
        for (Area area : area_list)
            if ((row = row_named(area(), name)) != nullptr) break;
        // A name without a row still takes its place with only the name set, which keeps table
        // positions equal to list positions.
        table.push_back(row != nullptr ? *row : CommandSpec{.name = name});
    }
    return table;
}

}  // namespace

std::span<const Area> areas() {
    return area_list;
}

std::span<const CommandSpec> command_table() {
    // A local static is initialised once even when threads race for it, and the vector is not
    // changed afterwards, so the returned span stays valid.
    static const std::vector<CommandSpec> table = assemble();
    return table;
}

const commands::Dispatcher& dispatcher() {
    static const commands::Dispatcher dispatcher(command_table());
    return dispatcher;
}

}  // namespace registry
