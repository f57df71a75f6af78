#include "agents/codex/source.hpp"

#include "agents/codex/chat.hpp"
#include "agents/codex/rename.hpp"
#include "agents/codex/turns.hpp"

namespace agents::codex {

namespace {

std::unexpected<std::string> unavailable() {
    return std::unexpected(std::string(kUnavailable));
}

}  // namespace

std::string CodexSource::name() const {
    return "codex";
}

Result<std::vector<types::ProjectInfo>> CodexSource::list_projects(bool, bool) const {
    return unavailable();
}

Result<types::SessionPage> CodexSource::list_sessions(std::string_view, std::uint64_t,
                                                      std::uint64_t, bool, bool) const {
    return unavailable();
}

Result<std::vector<types::Msg>> CodexSource::read_session(std::string_view) const {
    return unavailable();
}

Result<types::SessionTranscript> CodexSource::read_child_session(std::string_view,
                                                                 std::string_view) const {
    return unavailable();
}

Status CodexSource::rename_session(std::string_view path, std::string_view new_name) const {
    return codex::rename_session(path, new_name);
}

// No title can be known without reading the thread.
std::string CodexSource::trash_title(std::string_view) const {
    return {};
}

AgentCommand CodexSource::resume_command(std::string_view session_id) const {
    return codex::resume_command(session_id);
}

Status CodexSource::validate_resume(std::string_view session_id, std::string_view path) const {
    return codex::validate_resume(session_id, path);
}

AgentCommand CodexSource::new_session_command() const {
    return codex::new_session_command();
}

std::vector<types::SlashCommand> CodexSource::chat_slash_commands(
    std::string_view working_dir) const {
    return codex::chat_slash_commands(working_dir);
}

ChatEvent CodexSource::parse_chat_line(std::string_view line) const {
    return codex::parse_chat_line(line);
}

std::optional<AgentCommand> CodexSource::chat_turn_command(const ChatTurnRequest& turn) const {
    return codex::chat_turn_command(turn);
}

Status CodexSource::validate_session_path(std::string_view path) const {
    return codex::validate_session_path(path);
}

std::uint8_t CodexSource::chat_process_model() const {
    return 2;
}

std::optional<std::string> CodexSource::image_src(const nlohmann::json&) const {
    return std::nullopt;
}

Result<types::UsageSummary> CodexSource::usage_summary(std::string_view path) const {
    return codex::session_usage_summary(path);
}

Result<std::optional<std::string>> CodexSource::last_prompt(std::string_view) const {
    return unavailable();
}

Result<std::vector<stats::types::Turn>> CodexSource::read_turns(std::string_view path) const {
    return codex::session_turns(path);
}

std::optional<std::string> CodexSource::metadata_fingerprint(std::string_view) const {
    return std::nullopt;
}

// A Codex thread is deleted through its own transactional bundle; the generic file removal
// must not stand in for it.
Status CodexSource::hard_delete_session(std::string_view) const {
    return unavailable();
}

std::unique_ptr<SessionSource> make_source() {
    return std::make_unique<CodexSource>();
}

}  // namespace agents::codex
