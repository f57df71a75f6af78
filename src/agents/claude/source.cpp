#include "agents/claude/source.hpp"

// Holds the place of the Claude Code reader until it lands: every operation that needs the
// reader answers that it is not available, and nothing is made up.

namespace agents::claude {

namespace {

constexpr std::string_view kUnavailable = "Claude Code history is not available in this build";

std::unexpected<std::string> unavailable() {
    return std::unexpected(std::string(kUnavailable));
}

}  // namespace

std::string ClaudeSource::name() const {
    return "claude";
}

Result<std::vector<types::ProjectInfo>> ClaudeSource::list_projects(bool, bool) const {
    return unavailable();
}

Result<types::SessionPage> ClaudeSource::list_sessions(std::string_view, std::uint64_t,
                                                       std::uint64_t, bool, bool) const {
    return unavailable();
}

Result<std::vector<types::Msg>> ClaudeSource::read_session(std::string_view) const {
    return unavailable();
}

Result<types::SessionTranscript> ClaudeSource::read_child_session(std::string_view,
                                                                  std::string_view) const {
    return unavailable();
}

Status ClaudeSource::rename_session(std::string_view, std::string_view) const {
    return unavailable();
}

std::string ClaudeSource::trash_title(std::string_view) const {
    return {};
}

AgentCommand ClaudeSource::resume_command(std::string_view session_id) const {
    return AgentCommand{"claude", {}, {}}.arg("--resume").arg(session_id);
}

AgentCommand ClaudeSource::new_session_command() const {
    return AgentCommand{"claude", {}, {}};
}

std::vector<types::SlashCommand> ClaudeSource::chat_slash_commands(std::string_view) const {
    return {};
}

ChatEvent ClaudeSource::parse_chat_line(std::string_view) const {
    return ChatIgnored{};
}

std::optional<std::string> ClaudeSource::image_src(const nlohmann::json&) const {
    return std::nullopt;
}

Result<types::UsageSummary> ClaudeSource::usage_summary(std::string_view) const {
    return unavailable();
}

Result<std::optional<std::string>> ClaudeSource::last_prompt(std::string_view) const {
    return unavailable();
}

Result<std::vector<stats::types::Turn>> ClaudeSource::read_turns(std::string_view) const {
    return unavailable();
}

std::optional<std::string> ClaudeSource::metadata_fingerprint(std::string_view) const {
    return std::nullopt;
}

std::unique_ptr<SessionSource> make_source() {
    return std::make_unique<ClaudeSource>();
}

}  // namespace agents::claude
