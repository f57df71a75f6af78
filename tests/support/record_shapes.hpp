/*
 * Generates JSON-lines files of any length in which each line is a function of its number n. A
 * Shape pairs a name with such a function; codex_shapes and claude_shapes list them, and the write
 * functions call one with n from 0 upward and put the lines into a file. Lines are built by
 * joining strings, not through a JSON library, so callers of the small builders pass text that is
 * already valid JSON. Records follow from n alone, so the same arguments give the same file again.
 */
#pragma once

// Files that repeat one record type, for each record type the readers of either agent tell
// apart: a short record written as the agent writes it, the n-th of a file made different
// from the others (its time, its identities, its counts), so that nothing dedupes it away.
// What a command keeps per record shows on such a file as growth with its length; the
// memory tests run every session command on each, small, and the benchmarks large.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codex_home.hpp"

namespace test_support::shapes {

namespace fs = std::filesystem;

// The n-th record of a shape, ending with its line feed.
using Unit = std::function<std::string(std::uint64_t n)>;

// The write functions do not apply `scale`: they write the number of records they are given, so
// whoever picks that number multiplies first. An entry that names no scale gets 1.
struct Shape {
    std::string name;  // also the project the file lands in
    Unit unit;
    // The records of a file of this shape for one of the others': lines of a few bytes need
    // many more to cost what records do, lines of long fields fewer.
    double scale = 1.0;
};

// A text of `bytes` bytes that names the n-th record, as long as a file may make an identity,
// a name or a key.
inline std::string long_field(char tag, std::uint64_t n, std::size_t bytes) {
    // The number comes right after the tag and the rest is filled with the tag: 'r', 12 and 6 give
    // "r12rrr". The tag must not be a digit, or the number would run into the filling.
    std::string text(1, tag);
    text += std::to_string(n);
    // The larger of the two sizes, so the number is never cut off: 'r', 12345 and 3 give "r12345",
    // and different n stay different.
    text.resize(std::max(bytes, text.size()), tag);
    return text;
}

// Lines that give no entry, as a damaged, truncated or hostile file holds them: JSON that is
// no record, and text that is no JSON.
inline std::string no_entry_line(std::uint64_t n) {
    static constexpr std::string_view kLines[] = {"{}", "[]", "1", "x", "null", "\"s\"", "{", ""};
    return std::string(kLines[n % std::size(kLines)]) + "\n";
}
// The eight lines take 22 bytes with their line feeds, 2.75 each on average, so a hundred of them
// come to about 275 bytes.
constexpr double kNoEntryScale = 100;
// Fields of two kilobytes: files of a quarter of the records of the others, some as large.
constexpr std::size_t kLongField = 2048;
constexpr double kLongScale = 0.25;

// A time of 2025-03-01 that moves on by a millisecond per record.
inline std::string shape_time(std::uint64_t n) {
    // n is milliseconds since midnight: 3,723,004 gives 01:02:03.004. The hour wraps after
    // 86,400,000 records, from where the times repeat; the date never moves. The casts make the
    // arguments fit %llu whatever type std::uint64_t is.
    char text[40];
    std::snprintf(text, sizeof text, "2025-03-01T%02llu:%02llu:%02llu.%03lluZ",
                  static_cast<unsigned long long>((n / 3'600'000) % 24),
                  static_cast<unsigned long long>((n / 60'000) % 60),
                  static_cast<unsigned long long>((n / 1000) % 60),
                  static_cast<unsigned long long>(n % 1000));
    return text;
}

// Not padded, so a record grows by a character when n reaches 10, 100 and so on.
inline std::string shape_number(std::uint64_t n) {
    return std::to_string(n);
}

// --- Codex -------------------------------------------------------------------------------

inline std::string codex_line(std::uint64_t n, std::string_view type, std::string_view payload) {
    // `type` and `payload` go in unescaped: the payload has to be one complete JSON value without
    // a raw line feed, or the record would break into two lines.
    return "{\"timestamp\":\"" + shape_time(n) + "\",\"type\":\"" + std::string(type) +
           "\",\"payload\":" + std::string(payload) + "}\n";
}

// `body` is the members without their braces, beginning with the event's own "type"; the braces
// are added here.
inline std::string codex_event(std::uint64_t n, std::string_view body) {
    return codex_line(n, "event_msg", "{" + std::string(body) + "}");
}

// Takes members without braces as codex_event does, but under the record type response_item.
inline std::string codex_item(std::uint64_t n, std::string_view body) {
    return codex_line(n, "response_item", "{" + std::string(body) + "}");
}

// Gives counts that agree with each other and rise with n. For n = 4, k is 5: input 51, cached 5,
// output 7 and total 58, which is 51 + 7. Each further record adds 10 to the input.
inline std::string codex_usage(std::uint64_t n) {
    // Digits are appended to k, so starting from 0 would give 01 as the first input count, which
    // JSON does not allow.
    const std::string k = shape_number(n + 1);  // no leading zero
    return "{\"input_tokens\":" + k + "1,\"cached_input_tokens\":" + k +
           ",\"output_tokens\":7,\"reasoning_output_tokens\":2,\"total_tokens\":" + k + "8}";
}

// Every record type a Codex reader knows, each as short as the agent writes it.
inline std::vector<Shape> codex_shapes() {
    using N = std::uint64_t;
    // The shapes that use it capture it by copy, as they are called after this function has
    // returned. A call and its output both use "c" and n, but they are separate shapes, so no file
    // holds a matching pair.
    const auto id = [](N n) { return "c" + shape_number(n); };
    // Names have to differ within the list, because each also becomes the working directory in the
    // file's first line.
    return {
        {"session_meta",
         [](N n) {
             // The cwd is the one write_codex_shape gives this shape's first line, "/w/" and the
             // shape's name, so the many metas agree on the project while their ids differ.
             return codex_line(n, "session_meta",
                               "{\"id\":\"0195a1b2-0000-7000-8000-" + shape_number(n) +
                                   "\",\"cwd\":\"/w/session_meta\",\"originator\":\"cli\"}");
         }},
        {"turn_context",
         [](N n) {
             // Each record opens a new turn id under an unchanged model; turn_context_long_ids
             // varies both.
             return codex_line(
                 n, "turn_context",
                 "{\"cwd\":\"/w\",\"model\":\"gpt-5\",\"turn_id\":\"t" + shape_number(n) + "\"}");
         }},
        {"user_message",
         [](N n) {
             return codex_event(n, "\"type\":\"user_message\",\"message\":\"Check step " +
                                       shape_number(n) + ".\"");
         }},
        {"agent_message",
         [](N n) {
             return codex_event(n, "\"type\":\"agent_message\",\"message\":\"Checked step " +
                                       shape_number(n) + ".\"");
         }},
        {"agent_reasoning",
         [](N n) {
             return codex_event(
                 n, "\"type\":\"agent_reasoning\",\"text\":\"Step " + shape_number(n) + "\"");
         }},
        {"token_count",
         [](N n) {
             // Total and last usage carry the same numbers. They are there to differ from record
             // to record, not to add up: the totals of records 0 and 1 are 18 and 28, and so are
             // their last usages.
             return codex_event(
                 n, "\"type\":\"token_count\",\"info\":{\"total_token_usage\":" + codex_usage(n) +
                        ",\"last_token_usage\":" + codex_usage(n) + "}");
         }},
        {"token_usage_record",
         [](N n) {
             // A record type of its own, so it goes through codex_line and its usage sits directly
             // in the payload, not under "info".
             return codex_line(n, "token_usage_record", "{\"usage\":" + codex_usage(n) + "}");
         }},
        {"task_started",
         [](N n) {
             // Only starts: in a file of this shape no turn is completed, so whatever a reader
             // holds for open turns grows with the file.
             return codex_event(
                 n, "\"type\":\"task_started\",\"turn_id\":\"t" + shape_number(n) + "\"");
         }},
        {"task_complete",
         [](N n) {
             // The counterpart of task_started: ends of turns whose start the file does not
             // contain.
             return codex_event(n, "\"type\":\"task_complete\",\"turn_id\":\"t" + shape_number(n) +
                                       "\",\"duration_ms\":5");
         }},
        {"turn_aborted",
         [](N n) {
             return codex_event(n, "\"type\":\"turn_aborted\",\"turn_id\":\"t" + shape_number(n) +
                                       "\",\"reason\":\"interrupted\"");
         }},
        {"exec_command_end",
         [=](N n) {
             // A command's end without the call it belongs to; the call id is new each time, so
             // nothing joins two records.
             return codex_event(n, "\"type\":\"exec_command_end\",\"call_id\":\"" + id(n) +
                                       "\",\"exit_code\":0,\"stdout\":\"ok\"");
         }},
        {"patch_apply_end",
         [=](N n) {
             // The changes are empty, so the record costs its call id and little more.
             return codex_event(n, "\"type\":\"patch_apply_end\",\"call_id\":\"" + id(n) +
                                       "\",\"success\":true,\"changes\":{}");
         }},
        {"mcp_tool_call_end",
         [=](N n) {
             return codex_event(n, "\"type\":\"mcp_tool_call_end\",\"call_id\":\"" + id(n) +
                                       "\",\"invocation\":{\"server\":\"s\",\"tool\":\"t\"}");
         }},
        {"item_completed_user",
         [](N n) {
             // Two types are nested here: the event's is item_completed and the item's own is
             // UserMessage, which tells this shape from the next.
             return codex_event(n,
                                "\"type\":\"item_completed\",\"item\":{\"type\":\"UserMessage\","
                                "\"content\":[{\"type\":\"text\",\"text\":\"Step " +
                                    shape_number(n) + "\"}]}");
         }},
        {"item_completed_command",
         [=](N n) {
             // The item type and exitCode are in camel case here, unlike UserMessage above and
             // exit_code in exec_command_end; the spelling is part of the data.
             return codex_event(n,
                                "\"type\":\"item_completed\",\"item\":{\"type\":"
                                "\"commandExecution\",\"id\":\"" +
                                    id(n) + "\",\"command\":\"ls\",\"exitCode\":0}");
         }},
        {"thread_settings_applied",
         [](N n) {
             // The model cycles through gpt-5.0 to gpt-5.6, so record 9 has gpt-5.2. Neighbouring
             // records always differ, yet there are only seven distinct values, so a table by
             // model stays small.
             return codex_event(n,
                                "\"type\":\"thread_settings_applied\",\"thread_settings\":{"
                                "\"model\":\"gpt-5." +
                                    shape_number(n % 7) + "\"}");
         }},
        {"thread_name_updated",
         [](N n) {
             // Each record renames the thread again, so a file holds as many names as records.
             return codex_event(n, "\"type\":\"thread_name_updated\",\"thread_name\":\"Name " +
                                       shape_number(n) + "\"");
         }},
        {"message_user",
         [](N n) {
             // User and developer content is of type input_text, the assistant's of type
             // output_text; the three message shapes differ by that and by role.
             return codex_item(n,
                               "\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":"
                               "\"input_text\",\"text\":\"Check step " +
                                   shape_number(n) + ".\"}]");
         }},
        {"message_assistant",
         [](N n) {
             return codex_item(n,
                               "\"type\":\"message\",\"role\":\"assistant\",\"content\":[{"
                               "\"type\":\"output_text\",\"text\":\"Checked " +
                                   shape_number(n) + ".\"}]");
         }},
        {"message_developer",
         [](N n) {
             return codex_item(n,
                               "\"type\":\"message\",\"role\":\"developer\",\"content\":[{"
                               "\"type\":\"input_text\",\"text\":\"Rule " +
                                   shape_number(n) + ".\"}]");
         }},
        {"reasoning",
         [](N n) {
             return codex_item(n,
                               "\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\","
                               "\"text\":\"Step " +
                                   shape_number(n) + "\"}]");
         }},
        {"function_call",
         [=](N n) {
             // The arguments are JSON inside a JSON string, hence the double escaping: the file
             // holds {\"command\":[\"ls\"]}, which decodes to an object with the command array.
             return codex_item(n,
                               "\"type\":\"function_call\",\"name\":\"shell\",\"arguments\":"
                               "\"{\\\"command\\\":[\\\"ls\\\"]}\",\"call_id\":\"" +
                                   id(n) + "\"");
         }},
        {"function_call_output",
         [=](N n) {
             return codex_item(n, "\"type\":\"function_call_output\",\"call_id\":\"" + id(n) +
                                      "\",\"output\":\"ok\"");
         }},
        {"custom_tool_call",
         [=](N n) {
             // The input is only the opening line of a patch, which keeps the record short; the
             // call id makes it distinct.
             return codex_item(n,
                               "\"type\":\"custom_tool_call\",\"name\":\"apply_patch\",\"input\":"
                               "\"*** Begin Patch\",\"call_id\":\"" +
                                   id(n) + "\"");
         }},
        {"custom_tool_call_output",
         [=](N n) {
             return codex_item(n, "\"type\":\"custom_tool_call_output\",\"call_id\":\"" + id(n) +
                                      "\",\"output\":\"Done\"");
         }},
        {"local_shell_call",
         [=](N n) {
             // The command is a plain JSON array within the action, not a string to be parsed
             // again as in function_call.
             return codex_item(n, "\"type\":\"local_shell_call\",\"call_id\":\"" + id(n) +
                                      "\",\"status\":\"completed\",\"action\":{\"type\":\"exec\","
                                      "\"command\":[\"ls\"]}");
         }},
        {"web_search_call",
         [](N n) {
             // Has no call id; the query alone sets one record apart from the next.
             return codex_item(n,
                               "\"type\":\"web_search_call\",\"status\":\"completed\","
                               "\"action\":{\"type\":\"search\",\"query\":\"q" +
                                   shape_number(n) + "\"}");
         }},
        {"compacted",
         [](N n) {
             // A top-level type like session_meta, neither event nor item. The empty history
             // leaves the message as the part that varies.
             return codex_line(
                 n, "compacted",
                 "{\"message\":\"Summary " + shape_number(n) + "\",\"replacement_history\":[]}");
         }},
        {"no_entry", [](N n) { return no_entry_line(n); }, kNoEntryScale},
        // Every field a route keeps, as long as a file makes it: response and request ids,
        // rate limit ids, turn ids, models, call ids and tool names.
        {"token_count_long_ids",
         [](N n) {
             // Different tags keep the two ids of a record apart even though they share n. With
             // the usages the line is a little over 4 KiB.
             return codex_event(n, "\"type\":\"token_count\",\"response_id\":\"" +
                                       long_field('r', n, kLongField) +
                                       "\",\"info\":{\"total_token_usage\":" + codex_usage(n) +
                                       ",\"last_token_usage\":" + codex_usage(n) +
                                       "},\"rate_limits\":{\"limit_id\":\"" +
                                       long_field('l', n, kLongField) + "\"}");
         },
         kLongScale},
        {"token_usage_record_long_ids",
         [](N n) {
             // Here the model changes with every record as well, so a table by model grows with
             // the file, which the short shapes never cause.
             return codex_line(n, "token_usage_record",
                               "{\"request_id\":\"" + long_field('q', n, kLongField) +
                                   "\",\"model\":\"" + long_field('m', n, kLongField) +
                                   "\",\"usage\":" + codex_usage(n) + "}");
         },
         kLongScale},
        {"turn_context_long_ids",
         [](N n) {
             return codex_line(n, "turn_context",
                               "{\"cwd\":\"/w\",\"model\":\"" + long_field('m', n, kLongField) +
                                   "\",\"turn_id\":\"" + long_field('t', n, kLongField) + "\"}");
         },
         kLongScale},
        {"function_call_long_ids",
         [](N n) {
             // The tool name is new in each record too, so counts kept by tool name grow along
             // with those by call id.
             return codex_item(n, "\"type\":\"function_call\",\"name\":\"" +
                                      long_field('n', n, kLongField) +
                                      "\",\"arguments\":\"{}\",\"call_id\":\"" +
                                      long_field('c', n, kLongField) + "\"");
         },
         kLongScale},
    };
}

// A rollout of `records` records of one shape after its session meta, written as it is made.
inline void write_codex_shape(const fs::path& path, const Shape& shape, std::string_view thread,
                              std::uint64_t records) {
    // The first line is a session meta that `records` does not count, so the file has one line
    // more than asked for. An existing file is replaced.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << codex::session_meta(thread, "/w/" + shape.name) << "\n";
    std::string chunk;
    for (std::uint64_t n = 0; n < records; ++n) {
        chunk += shape.unit(n);
        // Written out whenever more than 1 MiB has gathered, so memory stays at about that plus
        // one record however long the file gets.
        if (chunk.size() > (1u << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    // What is left since the last flush; for a small file that is all its records.
    out << chunk;
}

// The same, compressed.
inline void write_codex_shape_zst(const fs::path& path, const Shape& shape, std::string_view thread,
                                  std::uint64_t records) {
    // Built whole in memory, since the compression takes the complete text; unlike
    // write_codex_shape, its memory grows with `records`. The decompressed content equals what
    // that function writes for the same arguments.
    std::string text = codex::session_meta(thread, "/w/" + shape.name) + "\n";
    for (std::uint64_t n = 0; n < records; ++n) text += shape.unit(n);
    fs::create_directories(path.parent_path());
    const std::string packed = codex::zstd_compress(text, 1);
    std::ofstream(path, std::ios::binary)
        .write(packed.data(), static_cast<std::streamsize>(packed.size()));
}

// --- Claude Code -------------------------------------------------------------------------

inline std::string claude_uuid(std::uint64_t n) {
    // The last group is padded to twelve digits: 42 gives 000000000042 at the end. Even a
    // twenty-digit n fits the buffer, with 24 + 20 characters and the terminator.
    char text[48];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu",
                  static_cast<unsigned long long>(n));
    return text;
}

// A record of a conversation: the n-th, child of the one before.
inline std::string claude_line(std::uint64_t n, std::string_view type, std::string_view body) {
    // Record 0 is the root with a null parent, and record 3 names the uuid of record 2. The chain
    // is unbroken only if n runs upward from 0 without gaps, as write_claude_shape does, and it is
    // then as deep as the file is long.
    const std::string parent = n == 0 ? "null" : "\"" + claude_uuid(n - 1) + "\"";
    // `body` stands between two commas, so it has to be at least one member, without braces. The
    // directory and session id are the same for all records.
    return "{\"parentUuid\":" + parent +
           ",\"cwd\":\"/w/short\",\"sessionId\":\"short\",\"timestamp\":\"" + shape_time(n) +
           "\",\"type\":\"" + std::string(type) + "\"," + std::string(body) + ",\"uuid\":\"" +
           claude_uuid(n) + "\"}\n";
}

// `content` is the elements of the array without its brackets. Each n gets a message id of its
// own, so no two records count as parts of one reply; the output tokens stay within 0 to 96, with
// 3 for n = 100.
inline std::string claude_reply(std::uint64_t n, std::string_view content) {
    return claude_line(
        n, "assistant",
        "\"message\":{\"id\":\"msg_" + shape_number(n) +
            "\",\"role\":\"assistant\",\"model\":\"claude-x\",\"content\":[" +
            std::string(content) +
            "],\"usage\":{\"input_tokens\":3,\"output_tokens\":" + shape_number(n % 97) + "}}");
}

// Every record type a Claude Code reader knows, each short.
inline std::vector<Shape> claude_shapes() {
    using N = std::uint64_t;
    // Shapes that go through claude_line or claude_reply form a parent chain. The others write
    // their whole line themselves, without parent, and have to add the line feed on their own.
    return {
        {"user",
         [](N n) {
             return claude_line(n, "user",
                                "\"message\":{\"role\":\"user\",\"content\":\"Check step " +
                                    shape_number(n) + ".\"}");
         }},
        {"assistant_text",
         [](N n) {
             return claude_reply(
                 n, "{\"type\":\"text\",\"text\":\"Checked " + shape_number(n) + ".\"}");
         }},
        {"assistant_tool_use",
         [](N n) {
             // The tool id varies while the name and input stay the same, so the file is a run of
             // calls that never get a result.
             return claude_reply(n, "{\"type\":\"tool_use\",\"id\":\"toolu_" + shape_number(n) +
                                        "\",\"name\":\"Bash\",\"input\":{\"command\":\"ls\"}}");
         }},
        {"assistant_thinking",
         [](N n) {
             return claude_reply(n, "{\"type\":\"thinking\",\"thinking\":\"Step " +
                                        shape_number(n) + "\",\"signature\":\"s\"}");
         }},
        {"tool_result",
         [](N n) {
             // A tool's result is a record of type user whose content is an array, where the user
             // shape above has a plain string. The call it answers is not in the file.
             return claude_line(n, "user",
                                "\"message\":{\"role\":\"user\",\"content\":[{\"type\":"
                                "\"tool_result\",\"tool_use_id\":\"toolu_" +
                                    shape_number(n) + "\",\"content\":\"ok\"}]}");
         }},
        {"summary",
         [](N n) {
             // Carries neither a time nor a session id. Its leafUuid is a valid uuid, but a file
             // of summaries alone has no record with it.
             return "{\"type\":\"summary\",\"summary\":\"Step " + shape_number(n) +
                    "\",\"leafUuid\":\"" + claude_uuid(n) + "\"}\n";
         }},
        {"system",
         [](N n) {
             return claude_line(n, "system",
                                "\"subtype\":\"informational\",\"content\":\"Note " +
                                    shape_number(n) + "\",\"level\":\"info\"");
         }},
        {"progress",
         [](N n) {
             // All records name the same tool call, toolu_1; only the hook's name varies, so
             // progress piles up on one call.
             return claude_line(n, "progress",
                                "\"data\":{\"type\":\"hook_progress\",\"hookName\":\"h" +
                                    shape_number(n) + "\"},\"toolUseID\":\"toolu_1\"");
         }},
        {"file_history_snapshot",
         [](N n) {
             // The message id appears twice, outside and inside the snapshot, with the same value;
             // the time is inside the snapshot only.
             return "{\"type\":\"file-history-snapshot\",\"messageId\":\"" + claude_uuid(n) +
                    "\",\"snapshot\":{\"messageId\":\"" + claude_uuid(n) +
                    "\",\"trackedFileBackups\":{},\"timestamp\":\"" + shape_time(n) +
                    "\"},\"isSnapshotUpdate\":false}\n";
         }},
        {"queue_operation",
         [](N n) {
             return "{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"timestamp\":\"" +
                    shape_time(n) + "\",\"sessionId\":\"short\",\"content\":\"Q" + shape_number(n) +
                    "\"}\n";
         }},
        {"attachment",
         [](N n) {
             // The count cycles through 0 to 8; the uuid and the time are what make each record
             // distinct.
             return claude_line(n, "attachment",
                                "\"attachment\":{\"type\":\"todo\",\"content\":[],\"itemCount\":" +
                                    shape_number(n % 9) + "}");
         }},
        {"custom_title",
         [](N n) {
             // Each record gives the same session another title and, having no time, can be
             // ordered only by its place in the file.
             return "{\"type\":\"custom-title\",\"customTitle\":\"T" + shape_number(n) +
                    "\",\"sessionId\":\"short\"}\n";
         }},
        {"cost_state",
         [](N n) {
             // The duration is a bare number equal to n, so it rises by one from record to record.
             return "{\"type\":\"cost-state\",\"totalDuration\":" + shape_number(n) +
                    ",\"sessionId\":\"short\"}\n";
         }},
        // A reply that consulted the advisor: its call, and the advisor's tokens at its own
        // model, a call of their own.
        {"assistant_advisor",
         [](N n) {
             // The top-level usage equals the "message" iteration, 3 in and 2 out; the advisor's 5
             // in and n % 89 out appear only in its own iteration. For n = 100 that is 11 out.
             return claude_line(
                 n, "assistant",
                 "\"message\":{\"id\":\"msg_" + shape_number(n) +
                     "\",\"role\":\"assistant\",\"model\":\"claude-x\",\"content\":[{\"type\":"
                     "\"server_tool_use\",\"id\":\"srvtoolu_" +
                     shape_number(n) +
                     "\",\"name\":\"advisor\",\"input\":{}}],\"usage\":{\"input_tokens\":3,"
                     "\"output_tokens\":2,\"iterations\":[{\"type\":\"message\",\"input_tokens\":3,"
                     "\"output_tokens\":2},{\"type\":\"advisor_message\",\"model\":\"claude-y\","
                     "\"input_tokens\":5,\"output_tokens\":" +
                     shape_number(n % 89) + "}]}}");
         }},
        {"no_entry", [](N n) { return no_entry_line(n); }, kNoEntryScale},
        // Every field a route keeps, as long as a file makes it: uuids, message and request
        // ids, models, tool ids and names.
        {"assistant_long_ids",
         [](N n) {
             // Must be built with the same tag and length as the uuid at the end of the record, or
             // the parent would not match the record before.
             const std::string parent =
                 n == 0 ? "null" : "\"" + long_field('u', n - 1, kLongField / 2) + "\"";
             // Written out in full because claude_line would put in the short uuids. The long
             // fields come to 7,680 bytes: two of 2,048, three of 1,024 and two of 256.
             return "{\"parentUuid\":" + parent +
                    ",\"cwd\":\"/w/short\",\"sessionId\":\"short\",\"timestamp\":\"" +
                    shape_time(n) + "\",\"type\":\"assistant\",\"requestId\":\"" +
                    long_field('q', n, kLongField) + "\",\"message\":{\"id\":\"" +
                    long_field('i', n, kLongField) + "\",\"role\":\"assistant\",\"model\":\"" +
                    long_field('m', n, 256) + "\",\"content\":[{\"type\":\"tool_use\",\"id\":\"" +
                    long_field('t', n, kLongField / 2) + "\",\"name\":\"" +
                    long_field('n', n, 256) +
                    "\",\"input\":{}}],\"usage\":{\"input_tokens\":3,\"output_tokens\":" +
                    shape_number(n % 97) + "}},\"uuid\":\"" + long_field('u', n, kLongField / 2) +
                    "\"}\n";
         },
         kLongScale},
        {"usage_long_ids",
         [](N n) {
             // The barest record with usage: no type, time, uuid or session, just a long message
             // id and the counts. It shows what is kept for the id alone.
             return "{\"message\":{\"id\":\"" + long_field('i', n, kLongField) +
                    "\",\"usage\":{\"input_tokens\":" + shape_number(n % 89) +
                    ",\"output_tokens\":2}}}\n";
         },
         kLongScale},
    };
}

// Takes no thread id and writes no line ahead of the shape's, so the file has exactly `records`
// lines and is empty for 0.
inline void write_claude_shape(const fs::path& path, const Shape& shape, std::uint64_t records) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    for (std::uint64_t n = 0; n < records; ++n) {
        chunk += shape.unit(n);
        // Bounds memory in the same way as write_codex_shape.
        if (chunk.size() > (1u << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
}

}  // namespace test_support::shapes
