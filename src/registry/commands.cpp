#include "commands/table.hpp"

#include <array>

#include "commands/root.hpp"
#include "commands/search_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/watch_commands.hpp"
#include "stats/pricing_commands.hpp"

namespace commands {

namespace {

// Arguments of each command, in extraction order.
constexpr ArgSpec args_list_projects[] = {
    {"agent", ArgType::text, false},
    {"includeCodexInternal", ArgType::flag, true},
    {"includeCodexArchived", ArgType::flag, true},
};
constexpr ArgSpec args_list_sessions[] = {
    {"agent", ArgType::text, false},
    {"projectKey", ArgType::text, false},
    {"offset", ArgType::count, false},
    {"limit", ArgType::count, false},
    {"includeCodexInternal", ArgType::flag, true},
    {"includeCodexArchived", ArgType::flag, true},
};
constexpr ArgSpec args_read_session[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
    {"leafId", ArgType::text, true},
    {"matchDigest", ArgType::digest, true},
};
constexpr ArgSpec args_read_child_session[] = {
    {"agent", ArgType::text, false},
    {"parentPath", ArgType::text, false},
    {"childThreadId", ArgType::text, false},
};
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
constexpr ArgSpec args_session_usage[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
};
constexpr ArgSpec args_session_last_prompt[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
};
constexpr ArgSpec args_search_sessions[] = {
    {"agent", ArgType::text, false},       {"query", ArgType::text, false},
    {"requestId", ArgType::uint64, false}, {"projectKey", ArgType::text, true},
    {"scope", ArgType::text, true},
};
constexpr ArgSpec args_watch_session[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
    {"knownCount", ArgType::count, true},
    {"knownDigest", ArgType::digest, true},
};
constexpr ArgSpec args_start_agent_stats[] = {
    {"scope", ArgType::text, false},
    {"range", ArgType::text, false},
    {"requestId", ArgType::uint64, false},
};
constexpr ArgSpec args_cancel_stats[] = {
    {"requestId", ArgType::uint64, true},
};
constexpr ArgSpec args_tools_write_skill_file[] = {
    {"body", ArgType::text, false},  {"rel", ArgType::text, false}, {"text", ArgType::text, false},
    {"rev", ArgType::object, false}, {"cwd", ArgType::text, true},
};
constexpr ArgSpec args_tools_read_skill_file[] = {
    {"body", ArgType::text, false},
    {"rel", ArgType::text, false},
    {"cwd", ArgType::text, true},
};
constexpr ArgSpec args_tools_list_skill_files[] = {
    {"body", ArgType::text, false},
    {"cwd", ArgType::text, true},
};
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
constexpr ArgSpec args_tools_skill_detail[] = {
    {"name", ArgType::text, false},
    {"cwd", ArgType::text, true},
    {"extra", ArgType::texts, false},
};
constexpr ArgSpec args_tools_scan_skills[] = {
    {"cwd", ArgType::text, true},
    {"extra", ArgType::texts, false},
};
constexpr ArgSpec args_tools_apply_mcp[] = {
    {"edits", ArgType::objects, false},
    {"cwd", ArgType::text, true},
    {"dryRun", ArgType::flag, false},
    {"stamps", ArgType::objects, false},
};
constexpr ArgSpec args_tools_scan_mcp[] = {
    {"cwd", ArgType::text, true},
};
constexpr ArgSpec args_tool_surfaces[] = {
    {"cwd", ArgType::text, true},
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
constexpr ArgSpec args_review_history_metadata[] = {
    {"agent", ArgType::text, false},
    {"paths", ArgType::texts, false},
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
constexpr ArgSpec args_read_llm_trace[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
};

// name, arguments, hidden application handle, hidden calling window, where it
// runs, guard answer, answer of an abnormal end, own argument checks, body.
// A row without a body is a command that is not built yet: its name stays
// unknown to the dispatcher. `refresh_pricing` only starts work on the main
// thread; the work and the answer come from the blocking pool.
constexpr std::array<CommandSpec, 49> rows = {{
    // 0
    {"list_projects", args_list_projects, false, false, Runs::task, "", AbnormalEnd::description,
     nullptr, session::list_projects_command},
    // 1
    {"list_sessions", args_list_sessions, false, false, Runs::task, "", AbnormalEnd::description,
     nullptr, session::list_sessions_command},
    // 2
    {"read_session", args_read_session, false, false, Runs::task, "", AbnormalEnd::description,
     nullptr, session::read_session_command},
    // 3
    {"read_child_session", args_read_child_session, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, watch_commands::read_child_session},
    // 4
    {"review_selection_preview", args_review_selection_preview, false, true, Runs::pool,
     "REVIEW_INVALID_SELECTION", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 5
    {"capture_review_evidence", args_capture_review_evidence, true, true, Runs::pool,
     "REVIEW_INVALID_SELECTION", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 6
    {"session_usage", args_session_usage, false, false, Runs::task, "", AbnormalEnd::description,
     nullptr, search::session_usage},
    // 7
    {"session_last_prompt", args_session_last_prompt, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, search::session_last_prompt},
    // 8
    {"search_sessions", args_search_sessions, false, false, Runs::pool, "",
     AbnormalEnd::search_failed, search::search_sessions_check, search::search_sessions},
    // 9
    {"cancel_search",
     {},
     false,
     false,
     Runs::main,
     "",
     AbnormalEnd::description,
     nullptr,
     search::cancel_search},
    // 10
    {"watch_session", args_watch_session, true, false, Runs::task, "", AbnormalEnd::description,
     nullptr, watch_commands::watch_session},
    // 11
    {"unwatch_session",
     {},
     false,
     false,
     Runs::main,
     "",
     AbnormalEnd::description,
     nullptr,
     watch_commands::unwatch_session},
    // 12
    {"check_watched_session",
     {},
     true,
     false,
     Runs::task,
     "",
     AbnormalEnd::description,
     nullptr,
     watch_commands::check_watched_session},
    // 13
    {"start_agent_stats", args_start_agent_stats, true, false, Runs::main, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 14
    {"cancel_stats", args_cancel_stats, false, false, Runs::main, "", AbnormalEnd::description,
     nullptr, nullptr},
    // 15
    {"pricing_status",
     {},
     false,
     false,
     Runs::main,
     "",
     AbnormalEnd::description,
     nullptr,
     stats::pricing::pricing_status_command},
    // 16
    {"refresh_pricing",
     {},
     false,
     false,
     Runs::pool,
     "",
     AbnormalEnd::description,
     nullptr,
     stats::pricing::refresh_pricing_command},
    // 17
    {"data_directory",
     {},
     false,
     false,
     Runs::main,
     "",
     AbnormalEnd::description,
     nullptr,
     root::data_directory},
    // 18
    {"local_video_poster",
     {},
     false,
     false,
     Runs::main,
     "",
     AbnormalEnd::description,
     nullptr,
     root::local_video_poster},
    // 19
    {"window_exit_app",
     {},
     true,
     false,
     Runs::main,
     "",
     AbnormalEnd::description,
     nullptr,
     root::window_exit_app},
    // 20
    {"tools_write_skill_file", args_tools_write_skill_file, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 21
    {"tools_read_skill_file", args_tools_read_skill_file, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 22
    {"tools_list_skill_files", args_tools_list_skill_files, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 23
    {"tools_repair_links", args_tools_repair_links, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 24
    {"tools_unlink_ref", args_tools_unlink_ref, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 25
    {"tools_delete_skill", args_tools_delete_skill, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 26
    {"tools_delete_body", args_tools_delete_body, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 27
    {"tools_toggle_skill", args_tools_toggle_skill, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 28
    {"tools_adopt_skills", args_tools_adopt_skills, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 29
    {"tools_skill_detail", args_tools_skill_detail, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 30
    {"tools_scan_skills", args_tools_scan_skills, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 31
    {"tools_apply_mcp", args_tools_apply_mcp, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 32
    {"tools_scan_mcp", args_tools_scan_mcp, false, false, Runs::task, "", AbnormalEnd::description,
     nullptr, nullptr},
    // 33
    {"tool_surfaces", args_tool_surfaces, false, false, Runs::task, "", AbnormalEnd::description,
     nullptr, nullptr},
    // 34
    {"test_review_model_connection", args_test_review_model_connection, true, true, Runs::pool,
     "REVIEW_RUNTIME_UNAVAILABLE", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 35
    {"save_review_model_config", args_save_review_model_config, true, true, Runs::pool,
     "REVIEW_RUNTIME_UNAVAILABLE", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 36
    {"get_review_model_config",
     {},
     true,
     true,
     Runs::pool,
     "REVIEW_RUNTIME_UNAVAILABLE",
     AbnormalEnd::review_unavailable,
     nullptr,
     nullptr},
    // 37
    {"benchmark_review", args_benchmark_review, true, true, Runs::pool,
     "REVIEW_RUNTIME_UNAVAILABLE", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 38
    {"save_benchmark_comparison", args_save_benchmark_comparison, true, true, Runs::pool,
     "REVIEW_RUNTIME_UNAVAILABLE", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 39
    {"benchmark_history", args_benchmark_history, true, true, Runs::pool,
     "REVIEW_RUNTIME_UNAVAILABLE", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 40
    {"review_background", args_review_background, true, true, Runs::pool,
     "REVIEW_RUNTIME_UNAVAILABLE", AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 41
    {"review_detail", args_review_detail, true, true, Runs::pool, "REVIEW_RUNTIME_UNAVAILABLE",
     AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 42
    {"review_history_metadata", args_review_history_metadata, false, false, Runs::task, "",
     AbnormalEnd::description, nullptr, nullptr},
    // 43
    {"review_history", args_review_history, true, true, Runs::pool, "REVIEW_RUNTIME_UNAVAILABLE",
     AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 44
    {"review_cancel", args_review_cancel, true, true, Runs::pool, "REVIEW_RUNTIME_UNAVAILABLE",
     AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 45
    {"review_progress", args_review_progress, true, true, Runs::pool, "REVIEW_RUNTIME_UNAVAILABLE",
     AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 46
    {"review_start", args_review_start, true, true, Runs::pool, "REVIEW_RUNTIME_UNAVAILABLE",
     AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 47
    {"review_preview", args_review_preview, true, true, Runs::pool, "REVIEW_RUNTIME_UNAVAILABLE",
     AbnormalEnd::review_unavailable, nullptr, nullptr},
    // 48
    {"read_llm_trace", args_read_llm_trace, false, true, Runs::pool,
     "Only the local session reader can inspect LLM requests", AbnormalEnd::description, nullptr,
     nullptr},
}};

}  // namespace

std::span<const CommandSpec> table() {
    return rows;
}

}  // namespace commands
