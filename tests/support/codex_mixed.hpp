/*
 * Produces rollout lines by drawing from a generator that starts at a given seed. `mixed_rollout`
 * owns the generator and hands it by reference to `mixed_line` for one line after another, so each
 * line depends on the draws made before it. A line first draws its shared parts (id, turn, time
 * and text), then its kind, and some kinds draw again. Adding, removing or moving a draw therefore
 * changes the lines that follow for the same seed.
 */
#pragma once

// Generated rollouts that mix every record type the Codex reader handles: calls and their
// outputs with ids drawn from a small pool (so outputs, completed items and applied patches
// meet calls, repeat and miss, also across turns), turns that start and end, every item
// type, images, MCP names, and damaged lines.

#include <cstdint>
#include <string>
#include <vector>

#include "support/codex_home.hpp"
#include "support/lcg.hpp"

namespace test_support::codex {

// One line of a mixed rollout: calls and their outputs with ids drawn from a small pool (so
// outputs, completed items and applied patches meet calls, repeat and miss), turns that
// start and end, every item type, images, MCP names, and damaged lines.
inline std::string mixed_line(Lcg& rng, std::size_t n) {
    // Every call, output and patch that uses `id` takes it from this one pool, and nothing checks
    // that a call came first. An output may thus precede its call, repeat or have none.
    const std::string id = "c" + std::to_string(rng.next(24));
    const std::string turn = "t" + std::to_string(rng.next(4));
    // Adding 10 keeps the minute at two digits: a draw of 7 gives 10:17:00. Only the session line
    // uses this time; the other built records carry `kTimestamp`. The draw is made for every line
    // all the same.
    const std::string ts = "2025-03-01T10:" + std::to_string(10 + rng.next(50)) + ":00.000Z";
    // The line number tells texts apart, and a draw of 0 adds a failure notice, so outputs of both
    // sorts occur.
    const std::string text =
        "line " + std::to_string(n) + (rng.next(5) == 0 ? " patch FAILED" : "");
    const Json image = {{"type", "input_image"},
                        {"image_url", "data:image/png;base64,iVBORw0KGgo="}};
    switch (rng.next(30)) {
        case 0:
            return session_meta("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/w/p", ts);
        case 1:
            return turn_context(rng.next(2) ? "gpt-5" : "gpt-5-codex", turn);
        case 2:
            return event(rng.next(2) ? "task_started" : "turn_started", {{"turn_id", turn}});
        case 3:
            return event(rng.next(2) ? "task_complete" : "turn_aborted", {{"turn_id", turn}});
        case 4:
            return event("user_message", {{"message", "do " + text}});
        case 5:
            // Two equal images in one message. The braces make a JSON array here because the
            // elements are objects, not pairs that start with a string.
            return response("message", {{"role", "user"}, {"id", id}, {"content", {image, image}}});
        case 6:
            return event("agent_message", {{"message", "<thinking>hm</thinking>" + text},
                                           {"phase", rng.next(2) ? "commentary" : "final"}});
        case 7:
            return response(
                "reasoning",
                {{"id", id}, {"summary", {{{"type", "summary_text"}, {"text", text}}}}});
        case 8:
            return response("function_call", {{"name", "shell"},
                                              {"call_id", id},
                                              {"arguments", R"({"command":["ls"],"path":"/a"})"}});
        case 9:
            // The patch sits inside a string literal of a script, so its line breaks are a
            // backslash and an "n", not real line feeds. The file name is drawn from the same few
            // names as in the "patch_apply_end" case, so the two can agree or differ.
            return response(
                "custom_tool_call",
                {{"name", "exec"},
                 {"call_id", id},
                 {"input", "const p = \"*** Begin Patch\\n*** Update File: f" +
                               std::to_string(rng.next(3)) +
                               ".rs\\n@@\\n-a\\n+b\\n*** End Patch\";\ntools.apply_patch(p)"}});
        case 10:
            // The arguments are a JSON object here, while the shell call above passes them as a
            // string of JSON.
            return response(
                "function_call",
                {{"name", "mcp__docs__search"}, {"call_id", id}, {"arguments", {{"q", n}}}});
        case 11:
            // Here the arguments are the bare patch text, with real line feeds, and not JSON at
            // all.
            return response("function_call", {{"name", "apply_patch"},
                                              {"call_id", id},
                                              {"arguments",
                                               "*** Begin Patch\n*** Add File: "
                                               "g.rs\n+x\n*** End Patch"}});
        case 12:
            return response("function_call_output", {{"call_id", id}, {"output", text}});
        case 13:
            // One output list mixes a text item, an image, a bare string and an object without a
            // "type".
            return response(
                "custom_tool_call_output",
                {{"call_id", id},
                 {"output",
                  {{{"type", "input_text"}, {"text", text}}, image, "plain", {{"k", 1}}}}});
        case 14:
            return response("web_search_call", {{"action", {{"query", text}}}});
        case 15:
            return item_completed({{"type", "commandExecution"},
                                   {"id", rng.next(2) ? id : "k" + std::to_string(n)},
                                   {"command", "ls -la"},
                                   {"aggregatedOutput", text},
                                   {"exitCode", static_cast<int>(rng.next(3))},
                                   {"parent_call_id", "c" + std::to_string(rng.next(24))}});
        case 16:
            return item_completed(
                {{"type", "mcpToolCall"},
                 {"id", id},
                 {"server", "docs"},
                 {"tool", "search"},
                 {"status", rng.next(2) ? "completed" : "failed"},
                 {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
        case 17:
            return item_completed({{"type", "agentMessage"},
                                   {"id", id},
                                   {"text", text},
                                   {"content", {{{"type", "text"}, {"text", text}}}}});
        case 18:
            return item_completed(
                {{"type", "reasoning"}, {"id", id}, {"summary", {text}}, {"content", {text}}});
        case 19:
            // Both spellings of the type occur, as a reader may meet either.
            return item_completed({{"type", rng.next(2) ? "Plan" : "plan"}, {"text", text}});
        case 20:
            return item_completed({{"type", "userMessage"},
                                   {"id", id},
                                   {"content", {{{"type", "text"}, {"text", text}}}}});
        case 21:
            return event("patch_apply_end",
                         {{"call_id", id},
                          {"success", true},
                          {"changes",
                           {{"f" + std::to_string(rng.next(3)) + ".rs",
                             {{"type", "update"}, {"unified_diff", "@@\n-a\n+c\n"}}}}}});
        case 22:
            // A draw of 0 gives a name that is only a space, which is neither missing nor empty.
            return event("thread_name_updated", {{"thread_name", rng.next(3) ? text : " "}});
        case 23:
            return response("agent_message", {{"id", id}, {"author", "sub"}, {"message", text}});
        case 24:
            return item_completed({{"type", "subAgentActivity"}, {"id", id}, {"text", text}});
        case 25:
            // Written by hand because `dump()` throws on the bytes 0xFF 0xFE, which are not UTF-8.
            // The space after them also ends the hex escape; a "b" straight after it would be read
            // as another digit. This record has no timestamp.
            return "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
                   "\"call_id\":\"" +
                   id + "\",\"output\":\"bad \xff\xfe bytes\"}}";
        case 26:
            // A blank line or a line that breaks off inside an object.
            return rng.next(2) ? "" : "{not json";
        case 27:
            return event("token_count", {{"info", nullptr}});
        case 28:
            // The output is an object with a text and a real boolean, where the earlier cases give
            // a string or a list.
            return response(
                "function_call_output",
                {{"call_id", id}, {"output", {{"content", text}, {"success", rng.next(2) == 0}}}});
        default:
            // Takes each draw without a case of its own, so a line is always returned. The call
            // has null arguments, its data in "input", and the MCP part of its name in a separate
            // "namespace".
            return response("function_call", {{"name", "exec"},
                                              {"call_id", id},
                                              {"namespace", "mcp__tools"},
                                              {"arguments", nullptr},
                                              {"input", {{"cmd", text}}}});
    }
}

// `lines` decides only where the loop stops and how much is reserved, so a longer rollout from the
// same seed begins with the lines of a shorter one. Zero lines give an empty vector.
inline std::vector<std::string> mixed_rollout(std::uint64_t seed, std::size_t lines) {
    Lcg rng{seed};
    std::vector<std::string> out;
    out.reserve(lines);
    for (std::size_t n = 0; n < lines; ++n) out.push_back(mixed_line(rng, n));
    return out;
}

}  // namespace test_support::codex
