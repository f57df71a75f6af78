/*
 * Declares the class through which the rest of the program reaches Claude Code sessions, and a
 * factory that returns it behind the general interface. Callers typically list projects, use a
 * project's key to list its sessions, and pass a session's path to the reading methods. All
 * methods are const and the class declares no fields, so one call leaves nothing in the object for
 * the next.
 */
#pragma once

// The Claude Code session source.

#include <memory>

#include "agents/source.hpp"

namespace agents::claude {

// Implements two interfaces in one object and is final, so its overrides are the last word on
// their behaviour.
class ClaudeSource final : public SessionSource, public SessionActions {
  public:
    std::string name() const override;
    // Both flags exist for the interface; this source accepts and ignores them, as it does in
    // list_sessions.
    Result<std::vector<types::ProjectInfo>> list_projects(bool include_internal,
                                                          bool include_archived) const override;
    Result<types::SessionPage> list_sessions(std::string_view project_key, std::uint64_t offset,
                                             std::uint64_t limit, bool include_internal,
                                             bool include_archived) const override;
    Result<std::vector<types::Msg>> read_session(std::string_view path) const override;
    Result<TailedRead> read_session_tailed(std::string_view path) const override;
    Result<std::vector<types::Msg>> read_session_texts(std::string_view path) const override;
    // Nothing means the read gave no result, which differs from a result of false.
    std::optional<bool> stream_user_texts(std::string_view path,
                                          const UserTextTake& take) const override;
    Result<types::SessionTranscript> read_child_session(
        std::string_view parent_path, std::string_view child_thread_id) const override;
    Status rename_session(std::string_view path, std::string_view new_name) const override;
    Result<std::string> fork_session(std::string_view project_key, std::string_view session_id,
                                     std::string_view title) const override;
    Result<std::string> fork_session_before_user_turn(std::string_view project_key,
                                                      std::string_view session_id,
                                                      std::string_view title,
                                                      std::uint64_t user_turn) const override;
    std::string trash_title(std::string_view path) const override;
    // Nothing for an empty id or one starting with '-', which the command line would take for an
    // option.
    std::optional<AgentCommand> resume_command(std::string_view session_id) const override;
    AgentCommand new_session_command() const override;
    std::vector<types::SlashCommand> chat_slash_commands(
        std::string_view working_dir) const override;
    std::optional<AgentCommand> chat_command(std::optional<std::string_view> session_id,
                                             std::string_view permission_mode,
                                             std::optional<std::string_view> model,
                                             std::optional<std::string_view> effort,
                                             bool fork) const override;
    ChatEvent parse_chat_line(std::string_view line) const override;
    types::UsageSummary context_usage(std::string_view path) const override;
    // Gives either the item's own URL or a data URL built from its base64 text; nothing for other
    // items.
    std::optional<std::string> image_src(const nlohmann::json& item) const override;
    Result<types::UsageSummary> usage_summary(std::string_view path) const override;
    // Two levels: an error when the read fails, and an empty optional when it succeeds without a
    // prompt to return.
    Result<std::optional<std::string>> last_prompt(std::string_view path) const override;
    Result<std::vector<usage::types::Turn>> read_turns(std::string_view path) const override;
    Result<std::vector<types::SessionMeta>> discover_stats_sessions(
        std::string_view project_key) const override;
    // Validates the session's path against the history sandbox itself before reading, so it can
    // fail without opening the file.
    Result<::usage::types::HistoryStatistics> read_stats(
        const StatsSession& session) const override;
    std::vector<types::SessionMeta> discover_session_companions(
        std::string_view path) const override;
    std::optional<std::string> metadata_fingerprint(std::string_view path) const override;
    std::optional<ListingStamp> listing_stamp() const override;
};

// What agents::source("claude") hands out.
std::unique_ptr<SessionSource> make_source();

}  // namespace agents::claude
