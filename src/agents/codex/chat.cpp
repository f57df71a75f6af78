/*
 * Builds the argument lists for the codex program, checks a thread before it is resumed, gathers
 * skills as slash commands, and turns the JSON lines of a headless turn into chat events. Each
 * line enters through parse_chat_line, which picks the event; a completed item goes on to
 * chat_item_to_msg, which handles text, errors and shell commands itself and passes other kinds to
 * tool_item_msg. That helper reshapes the item so the builders for stored histories can show it,
 * and an item it cannot place becomes a tool use holding its JSON. Nothing is remembered between
 * lines.
 */
#include "agents/codex/chat.hpp"

#include <fmt/format.h>

#include <limits>

#include "agents/codex/agent_chat.hpp"
#include "agents/codex/app_items.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/skill_files.hpp"
#include "history/roots.hpp"
#include "transcript/msg_builders.hpp"
#include "util/saturating.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"

namespace agents::codex {

namespace {

constexpr std::string_view kRolloutMissing =
    "The original Codex rollout is missing. Recovered display history can be viewed/exported "
    "but cannot be resumed.";
// The inner quotes belong to the argument: the value after "-c" is read as TOML, where a string
// needs them.
constexpr std::string_view kReadOnlySandbox = "sandbox_mode=\"read-only\"";
constexpr std::string_view kWorkspaceSandbox = "sandbox_mode=\"workspace-write\"";
// Counted in characters, not bytes; it limits the JSON shown for an item that no other case turned
// into a message.
constexpr std::size_t kItemChars = 1200;

// Reads a token counter without failing: a missing member, a negative number, a fraction or a text
// all count as 0.
std::uint64_t count_of(const Json* value) {
    if (value == nullptr) return 0;
    // Tested before the signed case because is_number_integer accepts unsigned values too. Read as
    // signed, a counter above the int64 range would turn negative and be reported as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const std::int64_t n = value->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

using util::saturating_add;

// Needs at least one block, since the first is taken with front() to create the message; the loop
// then starts at 1 because block 0 has been moved away. Callers check for an empty list or push a
// block first.
types::Msg assistant_msg(std::vector<types::Block> blocks) {
    types::Msg msg = transcript::simple_msg("assistant", std::nullopt, std::move(blocks.front()));
    for (std::size_t i = 1; i < blocks.size(); ++i) msg.blocks.push_back(std::move(blocks[i]));
    return msg;
}

// A headless turn's item of a kind the stored histories record too, shown as they show it:
// the item renamed to the history's type and its members to the history's names.
std::optional<types::Msg> tool_item_msg(const Json& item, std::string_view type) {
    if (type == "web_search") {
        return rollout::build_web_search(app_items::web_search_payload(item));
    }
    if (type == "plan") return agent_chat::codex_item_to_msg(item);
    // A copy, because the item is const. Members that are not renamed stay under their old names
    // next to the new ones.
    Json renamed = item;
    if (type == "file_change") {
        renamed["type"] = "fileChange";
        return agent_chat::codex_item_to_msg(renamed);
    }
    if (type == "mcp_tool_call") {
        renamed["type"] = "mcpToolCall";
        // The value is read from the untouched item and written to the copy. Finding it proves
        // that "result" is an object, so the nested assignment only adds a member.
        if (const Json* structured = member_at(item, {"result", "structured_content"})) {
            renamed["result"]["structuredContent"] = *structured;
        }
        if (auto message = text_at(item, {"error", "message"}))
            renamed["error"] = std::string(*message);
        // The completed-tool form is tried first; if the item cannot be read that way, or gives no
        // message, the general item conversion below decides.
        if (auto tool = tool_records::CompletedTool::read(renamed)) {
            if (auto msg = tool->message(renamed, std::nullopt)) return msg;
        }
        return agent_chat::codex_item_to_msg(renamed);
    }
    if (type == "collab_tool_call") {
        // Starts from an empty object instead of a copy, so only the members in the table below
        // reach the converter, and a member the item lacks stays absent rather than becoming null.
        renamed = Json{{"type", "collabAgentToolCall"}};
        const std::pair<std::string_view, std::string_view> names[] = {
            {"id", "id"},
            {"tool", "tool"},
            {"status", "status"},
            {"prompt", "prompt"},
            {"receiver_thread_ids", "receiverThreadIds"},
            {"agents_states", "agentsStates"}};
        for (const auto& [from, to] : names) {
            if (const Json* value = member(item, from)) renamed[std::string(to)] = *value;
        }
        auto msg = agent_chat::codex_item_to_msg(renamed);
        // A live turn's agents are not yet known as this thread's children.
        if (msg) {
            for (auto& block : msg->blocks) block.child_thread_ids.clear();
        }
        return msg;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// An id placed among the program's arguments: a thread id that cannot pass for an option.
bool resumable_id(std::string_view thread_id) {
    return reader::valid_thread_id(thread_id) && !thread_id.starts_with('-');
}

}  // namespace

std::optional<AgentCommand> resume_command(std::string_view thread_id) {
    if (!resumable_id(thread_id)) return std::nullopt;
    return AgentCommand{"codex", {}, {}}.arg("resume").arg(thread_id);
}

AgentCommand new_session_command() {
    return AgentCommand{"codex", {}, {}};
}

std::expected<void, std::string> validate_resume(std::string_view thread_id,
                                                 std::string_view path) {
    const auto rows = storage::threads(storage::codex_home());
    if (!rows) return std::unexpected(rows.error());
    // Points into `rows`, which must therefore stay alive until the last use of `row` below.
    const storage::ThreadRecord* row = nullptr;
    for (const auto& r : *rows) {
        if (r.id == thread_id) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        if (path.starts_with("codex://")) return std::unexpected(std::string(kRolloutMissing));
        return {};
    }
    if (!storage::rollout_path(row->rollout_path)) {
        return std::unexpected(std::string(kRolloutMissing));
    }
    return {};
}

std::string toml_string(std::string_view text) {
    return util::toml_basic_string(text);
}

std::optional<AgentCommand> chat_turn_command(const ChatTurnRequest& turn) {
    AgentCommand command{"codex", {}, {}};
    command.arg("exec");
    if (turn.session_id) {
        // The id stands among the options: one that is no thread id, or that the program
        // would read as an option, gives no command.
        if (!resumable_id(*turn.session_id)) return std::nullopt;
        // "resume" and the id directly follow "exec", ahead of the options shared by new and
        // resumed turns.
        command.arg("resume").arg(*turn.session_id);
    }
    command.arg("--json").arg("--skip-git-repo-check");
    if (turn.model) command.arg("-m").arg(*turn.model);
    if (turn.effort) {
        // Written as a TOML string, so an effort text cannot end the string and add
        // settings of its own.
        command.arg("-c").arg("model_reasoning_effort=" + toml_string(*turn.effort));
    }
    // Several mode names map to one setting. A name that is not listed adds no sandbox argument at
    // all, so the command then carries no choice of its own.
    const std::string_view mode = turn.permission_mode;
    if (mode == "ask" || mode == "plan") {
        command.arg("-c").arg(kReadOnlySandbox);
    } else if (mode == "approve" || mode == "default" || mode == "acceptEdits") {
        command.arg("-c").arg(kWorkspaceSandbox);
    } else if (mode == "fullAccess" || mode == "bypassPermissions") {
        command.arg("--dangerously-bypass-approvals-and-sandbox");
    }
    // Everything after "--" is the prompt, even a prompt that starts with "-".
    command.arg("--").arg(turn.prompt);
    return command;
}

std::vector<types::SlashCommand> chat_slash_commands(std::string_view project_path) {
    namespace fs = std::filesystem;
    std::vector<types::SlashCommand> list;
    // One set is handed to all four scans, which is how a name found earlier keeps later
    // directories from offering it again. The order of the calls is therefore the precedence:
    // project before user, and ".codex" before ".agents".
    std::set<std::string> seen;
    const std::optional<std::string> group = skill_files::project_basename(project_path);
    const std::optional<std::string> none;
    const fs::path project{std::string(project_path)};
    skill_files::scan_skills_dir(project / ".codex" / "skills", "project", group, none, list, seen);
    skill_files::scan_skills_dir(project / ".agents" / "skills", "project", group, none, list,
                                 seen);
    skill_files::scan_skills_dir(storage::codex_home() / "skills", "user", none, none, list, seen);
    skill_files::scan_skills_dir(history::home_dir() / ".agents" / "skills", "user", none, none,
                                 list, seen);
    return list;
}

types::UsageSummary parse_exec_usage(const Json& usage) {
    types::UsageSummary out;
    out.input_tokens = count_of(member(usage, "input_tokens"));
    out.cache_read_input_tokens = count_of(member(usage, "cached_input_tokens"));
    out.output_tokens = count_of(member(usage, "output_tokens"));
    out.reasoning_output_tokens = count_of(member(usage, "reasoning_output_tokens"));
    // The cached and reasoning counters are reported but not added. With input 1000, cached 800,
    // output 200 and reasoning 50, the total is 1200.
    out.total = saturating_add(out.input_tokens, out.output_tokens);
    return out;
}

// Tries the kinds in turn and returns at the first that fits; none means there is nothing to show.
// Only a missing or empty type, an unusable or deprecation error, reasoning, and blank agent text
// end that way, while an unknown type still produces a message.
std::optional<types::Msg> chat_item_to_msg(const Json& item) {
    const auto type = text_member(item, "type");
    if (!type || type->empty()) return std::nullopt;
    // An error item is a notice inside the turn, shown as a system event, and does not end the
    // turn. Deprecation notices are recognised by their wording and dropped.
    if (*type == "error") {
        const auto message = text_member(item, "message");
        if (!message || message->empty() ||
            message->find("is deprecated") != std::string_view::npos) {
            return std::nullopt;
        }
        return transcript::simple_msg("assistant", std::nullopt,
                                      transcript::text_block("system_event", *message));
    }
    if (*type == "reasoning") return std::nullopt;
    if (*type == "agent_message") {
        const std::string_view text = text_member(item, "text").value_or("");
        if (util::is_blank(text)) return std::nullopt;
        std::vector<types::Block> blocks = split_thinking_blocks(text);
        // Keeps the precondition of assistant_msg, which reads the first block unchecked.
        if (blocks.empty()) return std::nullopt;
        return assistant_msg(std::move(blocks));
    }
    if (*type == "command_execution") {
        // The same id goes on the call and on its result, so the two blocks can be matched;
        // without one both are left without an id.
        const auto id = text_member(item, "id");
        types::Block use;
        use.kind = "tool_use";
        use.tool_name = "shell";
        use.tool_input = std::string(text_member(item, "command").value_or(""));
        if (id) use.tool_id = std::string(*id);
        std::vector<types::Block> blocks;
        blocks.push_back(std::move(use));
        const std::string_view output = text_member(item, "aggregated_output").value_or("");
        bool has_exit_code = false;
        bool failed = false;
        // Exit code 0 gives a result that is no error, 1 or -1 one that is. A code that is
        // missing, null or not an integer leaves both flags false, so output alone never marks a
        // failure.
        if (const Json* code = member(item, "exit_code")) {
            // An unsigned value past the signed range is no exit code.
            if (code->is_number_unsigned()) {
                const std::uint64_t value = code->get<std::uint64_t>();
                has_exit_code =
                    value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                failed = has_exit_code && value != 0;
            } else if (code->is_number_integer()) {
                has_exit_code = true;
                failed = code->get<std::int64_t>() != 0;
            }
        }
        // A command that printed nothing but has an exit code still gets a result, with blank
        // text, which shows that it ended. With neither, only the call is shown.
        if (!util::is_blank(output) || has_exit_code) {
            types::Block result;
            result.kind = "tool_result";
            result.text = std::string(output);
            if (id) result.tool_id = std::string(*id);
            result.is_error = failed;
            blocks.push_back(std::move(result));
        }
        return assistant_msg(std::move(blocks));
    }
    // An empty answer covers both a type the helper does not know and a known one whose builder
    // made no message; either way the item falls through to the JSON form below.
    if (auto shown = tool_item_msg(item, *type)) return shown;
    std::string json = compact_json(item);
    if (util::char_count(json) > kItemChars) {
        // The cut text is no longer valid JSON and is meant for display only. An item of 1500
        // characters becomes 1202: the first 1200, a space and the ellipsis.
        json = std::string(util::take_chars(json, kItemChars)) + " …";
    }
    types::Block use;
    use.kind = "tool_use";
    use.tool_name = std::string(*type);
    use.tool_input = std::move(json);
    return transcript::simple_msg("assistant", std::nullopt, std::move(use));
}

// Blank lines, text that is not JSON, and events without a known type are ignored rather than
// reported, so stray output among the events does not disturb the chat.
ChatEvent parse_chat_line(std::string_view line) {
    const std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) return ChatIgnored{};
    const auto value = parse_json_lossy(trimmed);
    if (!value) return ChatIgnored{};
    const auto type = text_member(*value, "type");
    if (!type) return ChatIgnored{};
    if (*type == "thread.started") {
        // The start is reported even when the event has no thread id; the session id is then left
        // unset.
        ChatSessionStart start;
        if (auto id = text_member(*value, "thread_id")) start.session_id = std::string(*id);
        return start;
    }
    if (*type == "item.completed") {
        const Json* item = member(*value, "item");
        if (item == nullptr) return ChatIgnored{};
        if (auto msg = chat_item_to_msg(*item)) return std::move(*msg);
        return ChatIgnored{};
    }
    if (*type == "turn.completed") {
        ChatTurnResult result;
        result.success = true;
        // Usage stays unset when the event has none, which keeps "not reported" distinct from
        // counters of zero.
        if (const Json* usage = member(*value, "usage")) result.usage = parse_exec_usage(*usage);
        return result;
    }
    // This "error" is an event of its own and ends the turn as failed, unlike an error item inside
    // "item.completed". Its message text is not passed on.
    if (*type == "turn.failed" || *type == "error") return ChatTurnResult{std::nullopt, false};
    return ChatIgnored{};
}

}  // namespace agents::codex
