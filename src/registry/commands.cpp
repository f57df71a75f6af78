#include "registry/commands.hpp"

#include <string_view>
#include <vector>

#include "commands/app_commands.hpp"
#include "commands/search_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/watch_commands.hpp"
#include "llm_trace/trace_commands.hpp"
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
constexpr ArgSpec args_review_selection_preview[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
    {"watchDigest", ArgType::digest, false},
    {"selectedIndices", ArgType::indices, false},
    {"contextIndices", ArgType::indices, false},
    {"turnStarts", ArgType::indices, false},
    {"includeStatistics", ArgType::flag, true},
    {"includeBackground", ArgType::flag, true},
};
constexpr ArgSpec args_capture_review_evidence[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
    {"watchDigest", ArgType::digest, false},
    {"selectedIndices", ArgType::indices, false},
    {"contextIndices", ArgType::indices, false},
    {"turnStarts", ArgType::indices, true},
    {"historyScope", ArgType::object, true},
    {"executionSnapshot", ArgType::object, true},
};
constexpr ArgSpec args_test_review_model_connection[] = {
    {"input", ArgType::object, false},
};
constexpr ArgSpec args_save_review_model_config[] = {
    {"input", ArgType::object, false},
};
constexpr ArgSpec args_benchmark_review[] = {
    {"id", ArgType::text, false},
    {"review", ArgType::value, true},
};
constexpr ArgSpec args_save_benchmark_comparison[] = {
    {"comparison", ArgType::value, false},
};
constexpr ArgSpec args_benchmark_history[] = {
    {"offset", ArgType::uint32, true},
    {"limit", ArgType::uint32, true},
};
constexpr ArgSpec args_review_background[] = {
    {"captureId", ArgType::text, false},
    {"segment", ArgType::count, true},
    {"totalSegments", ArgType::count, true},
};
constexpr ArgSpec args_review_detail[] = {
    {"id", ArgType::text, false},
};
constexpr ArgSpec args_review_history[] = {
    {"agent", ArgType::text, true},
    {"sessionPath", ArgType::text, true},
    {"offset", ArgType::uint32, true},
    {"limit", ArgType::uint32, true},
};
constexpr ArgSpec args_review_cancel[] = {
    {"requestId", ArgType::text, false},
};
constexpr ArgSpec args_review_progress[] = {
    {"requestId", ArgType::text, false},
};
constexpr ArgSpec args_review_start[] = {
    {"captureId", ArgType::text, false},      {"modelVersion", ArgType::uint64, false},
    {"promptVersion", ArgType::text, false},  {"requestId", ArgType::text, false},
    {"onAssessment", ArgType::channel, true}, {"resume", ArgType::flag, true},
    {"question", ArgType::text, true},
};
constexpr ArgSpec args_review_preview[] = {
    {"captureId", ArgType::text, false},
};
// Most review commands: application and window hidden, guarded, on the
// blocking pool.
constexpr CommandSpec review_row(std::string_view name, std::span<const ArgSpec> args) {
    return {.name = name,
            .args = args,
            .hidden_app = true,
            .hidden_window = true,
            .runs = Runs::pool,
            .guard = "REVIEW_RUNTIME_UNAVAILABLE",
            .abnormal = AbnormalEnd::review_unavailable};
}

constexpr CommandSpec unbuilt[] = {
    {.name = "review_selection_preview",
     .args = args_review_selection_preview,
     .hidden_window = true,
     .runs = Runs::pool,
     .guard = "REVIEW_INVALID_SELECTION",
     .abnormal = AbnormalEnd::review_unavailable},
    {.name = "capture_review_evidence",
     .args = args_capture_review_evidence,
     .hidden_app = true,
     .hidden_window = true,
     .runs = Runs::pool,
     .guard = "REVIEW_INVALID_SELECTION",
     .abnormal = AbnormalEnd::review_unavailable},
    review_row("test_review_model_connection", args_test_review_model_connection),
    review_row("save_review_model_config", args_save_review_model_config),
    review_row("get_review_model_config", {}),
    review_row("benchmark_review", args_benchmark_review),
    review_row("save_benchmark_comparison", args_save_benchmark_comparison),
    review_row("benchmark_history", args_benchmark_history),
    review_row("review_background", args_review_background),
    review_row("review_detail", args_review_detail),
    review_row("review_history", args_review_history),
    review_row("review_cancel", args_review_cancel),
    review_row("review_progress", args_review_progress),
    review_row("review_start", args_review_start),
    review_row("review_preview", args_review_preview),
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
