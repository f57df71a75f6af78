#pragma once

// Driving the Codex CLI's program "codex" for a chat: the command lines that resume a
// thread, start one, or run one headless turn, the check before resuming, the skills a
// chat offers as slash commands, and the JSON event lines of a headless turn. Nothing here
// starts the program.

#include <optional>
#include <string_view>
#include <vector>

#include "agents/chat_event.hpp"
#include "agents/codex/format.hpp"
#include "agents/source.hpp"
#include "types/listing.hpp"
#include "types/slash_command.hpp"

namespace agents::codex {

// "codex resume {id}"; none when the id is no thread id or begins with "-", which the
// program would read as an option.
std::optional<AgentCommand> resume_command(std::string_view thread_id);
AgentCommand new_session_command();

// Whether the thread can be resumed: a thread the state database knows must still have
// its rollout; a "codex://" thread must be known there.
std::expected<void, std::string> validate_resume(std::string_view thread_id, std::string_view path);

// "codex exec [resume {id}] --json --skip-git-repo-check [-m model] [-c effort] {mode
// arguments} -- {prompt}". None when the id to resume is not a valid thread id or begins
// with "-": it is placed among the options and must not be read as one.
std::optional<AgentCommand> chat_turn_command(const ChatTurnRequest& turn);

// The skills of the project (".codex/skills", ".agents/skills") and of the user (the Codex
// home's "skills", "~/.agents/skills"); the first directory to offer a name wins.
std::vector<types::SlashCommand> chat_slash_commands(std::string_view project_path);

// One event line of a headless turn.
ChatEvent parse_chat_line(std::string_view line);

// The message of a completed item, if it makes one.
std::optional<types::Msg> chat_item_to_msg(const Json& item);

// The counters of a turn's "usage".
types::UsageSummary parse_exec_usage(const Json& usage);

// The value of a TOML basic string holding `text`, quotes included.
std::string toml_string(std::string_view text);

}  // namespace agents::codex
