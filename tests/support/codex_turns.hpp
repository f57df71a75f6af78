#pragma once

// Turns of a Codex rollout as the CLI writes them, for tests that read many of them: a
// prompt, reasoning (every third without a summary), a commentary, a shell call and its
// output, a patch through exec and its result, a final answer.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/codex_home.hpp"

namespace test_support::codex {

inline constexpr std::string_view kTurnsThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// "2025-03-01T10:00:00.000Z" plus `seconds`.
inline std::string at_second(std::size_t seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "2025-03-01T%02zu:%02zu:%02zu.000Z", 10 + seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return text;
}

inline std::string stamped(const std::string& line, const std::string& timestamp) {
    Json j = Json::parse(line);
    j["timestamp"] = timestamp;
    return j.dump();
}

// Turns as the CLI writes them: a prompt, reasoning (every third without a summary), a
// commentary, a shell call and its output, a patch through exec and its result, a final
// answer; each reply event is followed by the assistant's message that carries its phase.
// Each turn a second after the one before.
// The assistant's message of a reply, with its phase.
inline std::string said(const std::string& text, std::string_view phase) {
    return response("message", {{"role", "assistant"},
                                {"phase", phase},
                                {"content", Json::array({text_item(text, "output_text")})}});
}

inline std::vector<std::string> turn(std::size_t k) {
    const std::string t = "t" + std::to_string(k);
    const std::string n = std::to_string(k);
    const Json summary = k % 3 == 0
                             ? Json::array()
                             : Json::array({{{"type", "summary_text"}, {"text", "think " + n}}});
    std::vector<std::string> lines = {
        turn_context("gpt-5", t),
        event("task_started", {{"turn_id", t}}),
        user_message("do step " + n),
        response("reasoning", {{"id", "rs" + n}, {"summary", summary}}),
        event("agent_message", {{"message", "looking " + n}}),
        said("looking " + n, "commentary"),
        response("function_call", {{"name", "shell"},
                                   {"call_id", "c" + n},
                                   {"arguments", R"({"command":["ls"],"path":"/a"})"}}),
        response("function_call_output", {{"call_id", "c" + n}, {"output", "out " + n}}),
        response("custom_tool_call",
                 {{"name", "exec"},
                  {"call_id", "p" + n},
                  {"input",
                   "const p = \"*** Begin Patch\\n*** Update File: f.rs\\n@@\\n-a\\n+b\\n*** "
                   "End Patch\";\ntools.apply_patch(p)"}}),
        event("patch_apply_end",
              {{"call_id", "p" + n},
               {"success", true},
               {"changes", {{"f.rs", {{"type", "update"}, {"unified_diff", "@@\n-a\n+c\n"}}}}}}),
        response("custom_tool_call_output", {{"call_id", "p" + n}, {"output", "done " + n}}),
        event("agent_message", {{"message", "reply " + n}}),
        said("reply " + n, "final_answer"),
        event("task_complete", {{"turn_id", t}}),
    };
    for (std::string& line : lines) line = stamped(line, at_second(k));
    return lines;
}

// The id of the sub-agent thread spawned in turn `k`.
inline std::string child_id(std::size_t k) {
    char text[64];
    std::snprintf(text, sizeof text, "019f1a20-%04zx-7000-8000-%012zx", k % 0x10000, k);
    return text;
}

// The first line of a sub-agent's own rollout.
inline std::string child_meta(std::string_view id, std::string_view parent) {
    return record(
        "session_meta",
        {{"id", id},
         {"timestamp", kTimestamp},
         {"cwd", "/w/p"},
         {"source",
          {{"subagent",
            {{"thread_spawn",
              {{"parent_thread_id", parent}, {"depth", 1}, {"agent_role", "worker"}}}}}}}});
}

// A turn of `parent` that spawns a sub-agent, `author` by its path, and waits for its report,
// as the CLI writes it: the spawn call, its item and output, the sub-agent started, its
// message to the parent, the sub-agent completed, the final answer.
inline std::vector<std::string> spawn_turn(std::size_t k, std::string_view parent,
                                           const std::string& author) {
    const std::string t = "t" + std::to_string(k);
    const std::string n = std::to_string(k);
    const std::string child = child_id(k);
    const auto activity = [&](std::string_view kind) {
        return item_completed({{"type", "SubAgentActivity"},
                               {"id", "a" + n + std::string(kind)},
                               {"kind", kind},
                               {"agent_thread_id", child},
                               {"agent_path", author}});
    };
    std::vector<std::string> lines = {
        event("turn_started", {{"turn_id", t}}),
        turn_context("gpt-5", t),
        response_message("user", Json::array({text_item("check part " + n)})),
        response("function_call", {{"name", "spawn_agent"},
                                   {"call_id", "s" + n},
                                   {"arguments", R"({"agent_type": "worker", "message": "go"})"}}),
        item_completed({{"type", "CollabAgentToolCall"},
                        {"id", "s" + n},
                        {"tool", "spawn_agent"},
                        {"status", "completed"},
                        {"sender_thread_id", parent},
                        {"receiver_thread_ids", Json::array({child})},
                        {"prompt", "go"}}),
        response("function_call_output",
                 {{"call_id", "s" + n},
                  {"output", R"({"agent_id": ")" + child + R"(", "nickname": "worker"})"}}),
        activity("started"),
        record("inter_agent_communication", {{"author", author},
                                             {"recipient", "/root"},
                                             {"other_recipients", Json::array()},
                                             {"content", "part " + n + " holds"},
                                             {"trigger_turn", true}}),
        activity("completed"),
        said("part " + n + " holds", "final_answer"),
        event("turn_complete", {{"turn_id", t}}),
    };
    for (std::string& line : lines) line = stamped(line, at_second(k));
    return lines;
}

// Lines put after a turn (stamped with its second).
struct Insert {
    std::size_t after = 0;
    std::vector<std::string> lines;
};

// `turns` turns, with the inserts after theirs.
inline std::vector<std::string> thread(std::size_t turns, const std::vector<Insert>& inserts = {},
                                       std::string_view id = kTurnsThread) {
    std::vector<std::string> lines = {session_meta(id, "/w/p", at_second(0))};
    for (std::size_t k = 0; k < turns; ++k) {
        for (std::string& line : turn(k)) lines.push_back(std::move(line));
        for (const Insert& insert : inserts) {
            if (insert.after != k) continue;
            for (const std::string& line : insert.lines)
                lines.push_back(stamped(line, at_second(k)));
        }
    }
    return lines;
}

}  // namespace test_support::codex
