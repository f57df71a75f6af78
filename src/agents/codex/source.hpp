#pragma once

// The Codex CLI session source: threads of the Codex home (rollout files and the CLI's
// databases) listed, read, searched and watched. It keeps no state; every operation finds
// the home afresh, so a changed CODEX_HOME counts from the next call. The caches it reaches
// (first lines, body scans, activity times, the home snapshot) carry their own locks.

#include <memory>

#include "agents/source.hpp"

namespace agents::codex {

class CodexSource final : public SessionSource, public SessionActions {
  public:
    std::string name() const override;
    Result<std::vector<types::ProjectInfo>> list_projects(bool include_internal,
                                                          bool include_archived) const override;
    Result<types::SessionPage> list_sessions(std::string_view project_key, std::uint64_t offset,
                                             std::uint64_t limit, bool include_internal,
                                             bool include_archived) const override;
    Result<std::vector<types::Msg>> read_session(std::string_view path) const override;
    Result<TailedRead> read_session_tailed(std::string_view path) const override;
    Result<std::vector<types::Msg>> read_session_early(std::string_view path,
                                                       std::optional<std::string_view> leaf_id,
                                                       EarlyMessages& early) const override;
    Result<types::SessionTranscript> read_child_session(
        std::string_view parent_path, std::string_view child_thread_id) const override;
    Status rename_session(std::string_view path, std::string_view new_name) const override;
    std::string trash_title(std::string_view path) const override;
    std::optional<AgentCommand> resume_command(std::string_view session_id) const override;
    Status validate_resume(std::string_view session_id, std::string_view path) const override;
    AgentCommand new_session_command() const override;
    std::vector<types::SlashCommand> chat_slash_commands(
        std::string_view working_dir) const override;
    ChatEvent parse_chat_line(std::string_view line) const override;
    std::uint8_t chat_process_model() const override;
    std::optional<AgentCommand> chat_turn_command(const ChatTurnRequest& turn) const override;
    std::optional<std::string> image_src(const nlohmann::json& item) const override;
    Result<types::UsageSummary> usage_summary(std::string_view path) const override;
    Result<std::optional<std::string>> last_prompt(std::string_view path) const override;
    Result<std::vector<::usage::types::Turn>> read_turns(std::string_view path) const override;
    Result<StatsSessions> collect_stats_sessions(
        std::optional<std::uint64_t> lower, const std::function<bool()>& keep_going) const override;
    Result<::usage::types::HistoryStatistics> read_stats(
        const StatsSession& session) const override;
    Result<std::vector<std::filesystem::path>> session_files(std::string_view path) const override;
    std::uint64_t source_mtime(std::string_view path) const override;
    bool contains_text(std::string_view path, std::string_view query) const override;
    std::optional<bool> stream_user_texts(std::string_view path,
                                          const UserTextTake& take) const override;
    std::vector<std::filesystem::path> watch_targets(std::string_view path) const override;
    std::optional<std::string> metadata_fingerprint(std::string_view path) const override;
    Status validate_session_path(std::string_view path) const override;
    Result<SessionStorageUnit> session_storage_unit(std::string_view path) const override;
    Status hard_delete_session(std::string_view path) const override;

  private:
    // A session read whole, or with its leading messages handed on to `early` when given.
    Result<std::vector<types::Msg>> read(std::string_view path, EarlyMessages* early) const;
};

std::unique_ptr<SessionSource> make_source();

}  // namespace agents::codex
