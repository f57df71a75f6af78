/*
 * Turns completed tool items into transcript messages and tracks the open calls, so that an item
 * can be linked to the exec call it ran under. CompletedTool::read accepts a command or an MCP
 * call and rejects other items; its message overloads then build the blocks, from the item itself
 * or from facts gathered before. OpenCalls is kept current through start, finish and clear, and
 * the id its wrapper method finds can be handed to message as the parent. The last functions split
 * and form MCP tool names.
 */
#include "agents/codex/tool_records.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "agents/codex/agent_chat.hpp"

namespace agents::codex::tool_records {

namespace {

constexpr std::string_view kMcpPrefix = "mcp__";

// A blank text counts as absent. The view points into the JSON value, so it must not outlive it.
std::optional<std::string_view> non_blank_text(const Json& value, std::string_view key) {
    auto text = text_member(value, key);
    if (!text || !non_blank(*text)) return std::nullopt;
    return text;
}

// The script of a shell wrapper (["/bin/zsh", "-lc", script]), else the words joined.
std::optional<std::string> command_text(const Json& command) {
    if (command.is_string()) return command.get<std::string>();
    if (!command.is_array()) return std::nullopt;
    // Settled for the whole array first, because the get_ref calls below need strings.
    for (const Json& part : command) {
        if (!part.is_string()) return std::nullopt;
    }
    if (command.size() == 3) {
        const auto& program = command[0].get_ref<const std::string&>();
        const auto& flag = command[1].get_ref<const std::string&>();
        // Only the last path component is compared: "/bin/zsh" gives "zsh", and a bare "bash"
        // stays as it is.
        const std::size_t slash = program.rfind('/');
        const std::string_view shell = slash == std::string::npos
                                           ? std::string_view(program)
                                           : std::string_view(program).substr(slash + 1);
        constexpr std::array<std::string_view, 6> kShells = {"bash", "zsh",  "sh",
                                                             "fish", "dash", "ksh"};
        // Both the flag and the program must fit: ["git", "-c", "x"] is no wrapper and is joined
        // as "git -c x".
        const bool wrapper = (flag == "-lc" || flag == "-c" || flag == "-ic") &&
                             std::find(kShells.begin(), kShells.end(), shell) != kShells.end();
        if (wrapper) {
            const auto& script = command[2].get_ref<const std::string&>();
            // A wrapper around a blank script gives no command at all, so read drops the item.
            if (!non_blank(script)) return std::nullopt;
            return script;
        }
    }
    // Joined without quoting: ["echo", "a b"] becomes "echo a b", which is fit to show but not to
    // run again. An empty array gives an empty text, which read rejects.
    std::string joined;
    bool first = true;
    for (const Json& part : command) {
        if (!first) joined.push_back(' ');
        first = false;
        joined += part.get_ref<const std::string&>();
    }
    return joined;
}

bool failing_status(const Json& item) {
    const auto status = text_member(item, "status");
    return status && is_failing_status(*status);
}

CommandFacts command_facts(const CommandTool& tool, const Json& item) {
    CommandFacts facts;
    // "exit_code" wins whenever it exists, even as null.
    const Json* code_member = member(item, "exit_code");
    if (code_member == nullptr) code_member = member(item, "exitCode");
    // With {"exit_code": null, "exitCode": 1} the command thus has no exit code.
    facts.exit_code = exit_code(code_member);
    facts.failing_status = failing_status(item);
    // Unlike the exit code, a blank "aggregated_output" does give way to the other spelling.
    // Output that is blank in both stays unset, which command_message treats as none.
    if (auto text = non_blank_text(item, "aggregated_output")) {
        facts.output.emplace(*text);
    } else if (auto camel = non_blank_text(item, "aggregatedOutput")) {
        facts.output.emplace(*camel);
    }
    const Json* cwd = member(item, "cwd");
    Json input = Json::object();
    // The command is the text read extracted, without its shell wrapper. "cwd" is written even
    // when the item has none, then as null.
    input["command"] = tool.command;
    input["cwd"] = cwd != nullptr ? *cwd : Json(nullptr);
    facts.input = pretty_json(input);
    return facts;
}

types::Msg command_message(const CommandTool& tool, CommandFacts facts) {
    const std::optional<std::int64_t> code = facts.exit_code;
    // Either sign is enough: code 0 with status "declined" is an error, and so is code 1 with
    // status "completed".
    const bool error = (code && *code != 0) || facts.failing_status;

    types::Msg msg;
    msg.role = "assistant";
    types::Block use;
    use.kind = "tool_use";
    use.tool_name = "exec_command";
    use.tool_input = std::move(facts.input);
    use.tool_id = tool.id;
    use.is_error = error;
    msg.blocks.push_back(std::move(use));
    // Without a code, output or failure there is nothing to report, and the call stands without a
    // result block. Code 0 alone is enough for one, with no text.
    if (code || facts.output || error) {
        types::Block result;
        result.kind = "tool_result";
        result.text = std::move(facts.output);
        result.tool_id = tool.id;
        result.exit_code = code;
        result.is_error = error;
        msg.blocks.push_back(std::move(result));
    }
    return msg;
}

}  // namespace

// Accepts whole JSON numbers alone; 1.0 or "1" gives no code.
std::optional<std::int64_t> exit_code(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        // The unsigned case comes first because is_number_integer is true for unsigned values too.
        // A value above the signed maximum is dropped, since the cast would turn
        // 18446744073709551615 into -1.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// An exec call enters two sets: open_exec holds it until it finishes, turn_exec until clear. Other
// calls matter only while open, when they rule out the guess in wrapper.
void OpenCalls::start(std::string_view call_id, std::string_view name) {
    if (name == kExecTool) {
        open_exec.emplace(call_id);
        turn_exec.emplace(call_id);
    } else {
        open_other.emplace(call_id);
    }
}

// Also forgets the finished exec calls in turn_exec, so an item that comes later can no longer be
// linked to them by id.
void OpenCalls::clear() {
    open_exec.clear();
    turn_exec.clear();
    open_other.clear();
}

// turn_exec keeps the id, so an item reported after its exec call has ended still finds its
// parent. An id in neither set changes nothing.
void OpenCalls::finish(const std::string& call_id) {
    open_exec.erase(call_id);
    open_other.erase(call_id);
}

// The order is the priority: wrapper takes the first candidate it knows as an exec call.
std::vector<std::string> wrapper_candidates(const Json& item) {
    std::vector<std::string> out;
    for (std::string_view key :
         {keys::model_visible_call_id, keys::parent_call_id, keys::call_id}) {
        if (const auto text = non_blank_text(item, key)) out.emplace_back(*text);
    }
    return out;
}

std::optional<std::string> OpenCalls::wrapper(const Json& item, std::string_view id) const {
    return wrapper(wrapper_candidates(item), id);
}

std::optional<std::string> OpenCalls::wrapper(const std::vector<std::string>& candidates,
                                              std::string_view id) const {
    for (const std::string& text : candidates) {
        if (turn_exec.contains(text)) return text;
    }
    // No candidate matched, so the parent is inferred, and only where one answer is possible: a
    // single exec call open, nothing else open, and that call not the item itself. With two exec
    // calls open the choice would be arbitrary.
    if (open_other.empty() && open_exec.size() == 1 && *open_exec.begin() != id) {
        return *open_exec.begin();
    }
    return std::nullopt;
}

bool is_mcp_type(std::string_view type) {
    return type == "mcpToolCall" || type == "McpToolCall";
}

bool is_command_type(std::string_view type) {
    return type == "commandExecution" || type == "CommandExecution";
}

bool is_failing_status(std::string_view status) {
    for (std::string_view word : {"failed", "declined", "canceled", "cancelled", "interrupted"}) {
        if (status == word) return true;
    }
    return false;
}

const std::string& CompletedTool::id() const {
    return std::visit([](const auto& t) -> const std::string& { return t.id; }, tool);
}

// An item lacking an id, a type or what its kind needs is no tool and gives nothing. The app name
// alone may be absent without the item being refused.
std::optional<CompletedTool> CompletedTool::read(const Json& item) {
    const auto id = non_blank_text(item, "id");
    const auto type = non_blank_text(item, "type");
    if (!id || !type) return std::nullopt;
    if (is_mcp_type(*type)) {
        const auto server = non_blank_text(item, "server");
        const auto tool = non_blank_text(item, "tool");
        if (!server || !tool) return std::nullopt;
        McpTool mcp{std::string(*id), std::string(*server), std::string(*tool), std::nullopt};
        if (auto app = non_blank_text(item, "appName")) mcp.app_name = std::string(*app);
        return CompletedTool{std::move(mcp)};
    }
    if (is_command_type(*type)) {
        const Json* command = member(item, "command");
        if (command == nullptr) return std::nullopt;
        auto text = command_text(*command);
        if (!text || !non_blank(*text)) return std::nullopt;
        return CompletedTool{CommandTool{std::string(*id), std::move(*text)}};
    }
    return std::nullopt;
}

// The item must be the one this tool was read from, since the arguments and results are taken from
// it again.
std::optional<types::Msg> CompletedTool::message(const Json& item,
                                                 std::optional<std::string> wrapper) const {
    std::optional<types::Msg> msg;
    if (const auto* command = std::get_if<CommandTool>(&tool)) {
        msg = message(command_facts(*command, item));
    } else {
        auto call = agent_chat::codex_item_to_msg(item);
        if (!call) return std::nullopt;
        msg = decorated(std::move(*call));
    }
    if (!msg) return std::nullopt;
    // The first block exists on both ways here: command_message starts with the tool_use block,
    // and decorated refuses a message without blocks.
    msg->blocks.front().code_mode_parent_id = std::move(wrapper);
    return msg;
}

// Gives nothing when the tool is an MCP call. The overloads that take facts set no parent id, so a
// caller that knows one has to set it on the first block.
std::optional<types::Msg> CompletedTool::message(CommandFacts facts) const {
    const auto* command = std::get_if<CommandTool>(&tool);
    if (command == nullptr) return std::nullopt;
    return command_message(*command, std::move(facts));
}

std::optional<types::Msg> CompletedTool::message(agent_chat::ToolCallFacts facts) const {
    if (!std::holds_alternative<McpTool>(tool)) return std::nullopt;
    return decorated(agent_chat::tool_call_message(std::move(facts)));
}

// The tool must hold an McpTool, or std::get throws; both callers settle that before the call.
// Only the first block gets the MCP names; the others stay as they came.
std::optional<types::Msg> CompletedTool::decorated(types::Msg msg) const {
    if (msg.blocks.empty()) return std::nullopt;
    const auto& mcp = std::get<McpTool>(tool);
    types::Block& first = msg.blocks.front();
    first.tool_name = mcp_tool_name(mcp.server, mcp.tool);
    first.mcp_service = mcp.server;
    first.mcp_app = mcp.app_name;
    return msg;
}

std::optional<std::pair<std::string, std::string>> mcp_identity(std::string_view name,
                                                                const Json& value) {
    return mcp_identity(name, text_member(value, "namespace"));
}

// "mcp__files__read" gives files and read. The split is at the first "__" after the prefix, so
// "mcp__a__b__c" gives a and b__c.
std::optional<std::pair<std::string, std::string>> mcp_identity(
    std::string_view name, std::optional<std::string_view> ns) {
    if (name.starts_with(kMcpPrefix)) {
        const std::string_view rest = name.substr(kMcpPrefix.size());
        const std::size_t split = rest.find("__");
        // Both halves must be non-empty: "mcp____x" and "mcp__a__" fail here and fall through to
        // the namespace.
        if (split != std::string_view::npos && split != 0 && split + 2 < rest.size()) {
            return std::pair{std::string(rest.substr(0, split)),
                             std::string(rest.substr(split + 2))};
        }
    }
    // Here the server comes from the namespace and the name is kept whole as the tool: "read" in
    // "mcp__files" gives files and read.
    if (ns && non_blank(*ns) && ns->starts_with(kMcpPrefix) && ns->size() > kMcpPrefix.size()) {
        return std::pair{std::string(ns->substr(kMcpPrefix.size())), std::string(name)};
    }
    return std::nullopt;
}

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
    // A dot marks a name that already carries its qualifier: "read" on files becomes "files.read",
    // while "files.read" stays and does not get the server twice.
    if (tool.find('.') != std::string_view::npos) return std::string(tool);
    std::string name;
    name.reserve(server.size() + 1 + tool.size());
    name.append(server).push_back('.');
    name.append(tool);
    return name;
}

}  // namespace agents::codex::tool_records
