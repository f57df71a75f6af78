/*
 * Builds session transcripts as JSON Lines text, one record per line, from words and numbers drawn
 * from a shared Rng, and writes them to disk. SessionWriter::build appends records to one string;
 * those that go through head and tail are linked to the one before by parent_ and stamped from a
 * simulated clock. write_session saves that text and its sub-agent transcripts.
 * write_trace_session then reads the saved session back, adds request records around its messages
 * and replaces the file. The random choices advance the same Rng, so adding, dropping or
 * reordering one draw can change everything generated after it.
 */
#pragma once

// Synthetic Claude Code homes for benchmarks: session files with the mix of
// records a real history has (prompts, replies with thinking, tool calls and
// usage, tool results small and large, edits with patches, base64 images,
// sub-agent runs with their transcripts, titles, summaries, snapshots and
// local commands). Deterministic for a given seed.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace bench_gen {

namespace fs = std::filesystem;

// SplitMix64: the state is a counter stepped by a fixed odd constant, and each output is a mix of
// its new value. The arithmetic relies on unsigned 64-bit wraparound. A copy would repeat the same
// sequence, so the functions here take the generator by reference.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Result is in 0..n-1. For n = 0 it returns 0 without a draw, so the generator does not
    // advance.
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
    // Draws exactly once whatever p is. With p = 0.2 it is true when the draw modulo 1,000,000
    // falls below 200,000.
    bool chance(double p) { return static_cast<double>(next() % 1'000'000) < p * 1'000'000; }

  private:
    std::uint64_t s_;
};

// The order matters. Callers index the first 20 or 30 entries to make file names, paths and
// unescaped JSON text, so those must stay plain ASCII words without quotes, slashes or braces. The
// multi-byte and punctuation entries sit after them, from index 40 to 47, and reach the output
// only through words().
inline constexpr std::string_view kWords[] = {
    "the",    "function", "returns", "value",  "error", "file",    "path",    "config", "build",
    "test",   "session",  "token",   "parser", "cache", "request", "handler", "update", "fix",
    "module", "state",    "index",   "render", "query", "result",  "check",   "before", "after",
    "with",   "into",     "from",    "async",  "await", "import",  "export",  "const",  "let",
    "struct", "impl",     "match",   "loop",   "étape", "データ",  "模块",    "=>",     "{",
    "}",      "(x)",      "a.b",     "user",   "model"};

// Appends n words, not n bytes, to whatever `out` already holds. Separators go between words only,
// and about 8% of them are newlines, so the text has to be escaped before it goes into a record,
// where a raw newline would split the line.
inline void words(Rng& rng, std::string& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(rng.chance(0.08) ? '\n' : ' ');
        out += kWords[rng.below(std::size(kWords))];
    }
}

inline std::string words(Rng& rng, std::size_t n) {
    std::string s;
    words(rng, s, n);
    return s;
}

// Appends `text` as a JSON string literal.
inline void jstr(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Dashes go in before digits 8, 12, 16 and 20, giving the 8-4-4-4-12 layout of 36 characters. All
// 32 digits are random, with no version or variant bits set. Callers that take a prefix with
// substr may therefore get dashes in it.
inline std::string uuid(Rng& rng) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
        s.push_back(hex[rng.below(16)]);
    }
    return s;
}

// Produces random characters of the base64 alphabet at the length an encoding of `bytes` bytes
// would have, without encoding anything. For 300 bytes that is 400 characters and no padding. The
// alphabet has no character that JSON escapes, so callers write the result straight between
// quotes.
inline std::string base64(Rng& rng, std::size_t bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve(bytes * 4 / 3 + 4);
    for (std::size_t i = 0; i < bytes * 4 / 3; ++i) s.push_back(alphabet[rng.below(64)]);
    while (s.size() % 4) s.push_back('=');
    return s;
}

struct SessionOptions {
    // Becomes the file name stem, the directory name for sub-agent transcripts and the sessionId
    // in the records, so it must be usable as a path component and differ between sessions of one
    // project.
    std::string session_id;
    std::string cwd = "/Users/dev/proj";
    // A threshold, not an exact size: generation stops once the text has reached it, and the
    // record in progress, a closing reply and the summary still follow.
    std::size_t target_bytes = 64 * 1024;
    // Writes sub-agent transcripts beside the session when set.
    bool subagents = true;
    // One user prompt holding a pasted log of this many bytes (0: none).
    std::size_t pasted_log_bytes = 0;
    // One user prompt whose content is an array of this many one-letter text parts (0: none).
    std::size_t dense_parts = 0;
    // One tool call whose input is an object of this many members, each holding
    // `wide_input_value`, and its result (0: none).
    std::size_t wide_input_members = 0;
    // Raw JSON, pasted in without escaping. The default is the number 0; a string value must bring
    // its own quotes.
    std::string wide_input_value = "0";
};

// Holds the state of one session: the link to the previous record and the clock. build() does not
// reset either, nor subagent_files, so use a fresh writer for each session.
class SessionWriter {
  public:
    SessionWriter(Rng& rng, const SessionOptions& opt) : rng_(rng), opt_(opt) {}

    // The session's lines; sub-agent transcripts land in `subagent_files`.
    std::string build() {
        std::string out;
        // The extra 256 KiB leaves room for records that run past the target, such as a large tool
        // result or an image, so that the string rarely has to be reallocated.
        out.reserve(opt_.target_bytes + 256 * 1024);
        line_snapshot(out);
        // These optional records come before the ordinary turns and count towards target_bytes. If
        // they already reach it, the loop below does not run and the session holds only them, the
        // snapshot and the summary.
        if (opt_.pasted_log_bytes) prompt(out, pasted_log());
        if (opt_.dense_parts) dense_prompt(out, opt_.dense_parts);
        if (opt_.wide_input_members) wide_tool_call(out, opt_.wide_input_members);
        std::size_t turn = 0;
        while (out.size() < opt_.target_bytes) {
            ++turn;
            std::string text = words(rng_, 8 + rng_.below(60));
            if (rng_.chance(0.2))
                text += " in @\"src/" + std::string(kWords[rng_.below(20)]) + ".ts\"";
            if (rng_.chance(0.15))
                text +=
                    " see /Users/dev/proj/src/" + std::string(kWords[rng_.below(20)]) + ".rs:42";
            if (rng_.chance(0.03))
                text += "\n/var/folders/T/clipboard-" + std::to_string(turn) + ".png";
            if (rng_.chance(0.04)) {
                prompt_with_image(out, text);
            } else {
                prompt(out, text);
            }
            std::size_t calls = 1 + rng_.below(6);
            // One to six rounds, cut short once the target is reached. The size is checked only
            // between rounds, and a round writes both a call and its result, so no call is left
            // without its result. The reply after the loop is written in any case, which closes
            // every turn with an end_turn message.
            for (std::size_t c = 0; c < calls && out.size() < opt_.target_bytes; ++c)
                tool_round(out);
            reply(out, words(rng_, 20 + rng_.below(120)), true);
            if (rng_.chance(0.05)) local_command(out);
            if (rng_.chance(0.03)) queued(out);
            if (turn == 3) custom_title(out);
        }
        // Must come last: it stores parent_, which by now is the uuid of the last linked record.
        summary(out);
        return out;
    }

    std::vector<std::pair<std::string, std::string>> subagent_files;  // (agent id, lines)

  private:
    // Opens a record and leaves it unfinished after a trailing comma, so the caller must write at
    // least one member next, without a leading comma, and then call tail with the same id. An
    // empty parent_ gives a null parentUuid, which marks the start of a chain. `type` is not
    // escaped and must be plain text.
    void head(std::string& out, std::string_view type, const std::string& id,
              bool sidechain = false) {
        out += "{\"parentUuid\":";
        if (parent_.empty()) {
            out += "null";
        } else {
            jstr(out, parent_);
        }
        out += ",\"isSidechain\":";
        out += sidechain ? "true" : "false";
        out += ",\"userType\":\"external\",\"cwd\":";
        jstr(out, opt_.cwd);
        out += ",\"sessionId\":";
        jstr(out, opt_.session_id);
        out += ",\"version\":\"2.0.14\",\"gitBranch\":\"main\",\"type\":\"";
        out += type;
        out += "\",";
        (void)id;
    }
    // Closes the record that head opened. It starts with a comma, so the caller's last member must
    // end without one. Storing the id in parent_ makes this record the parent of the next one,
    // which is why records must be finished in the order they are begun.
    void tail(std::string& out, const std::string& id) {
        out += ",\"uuid\":";
        jstr(out, id);
        out += ",\"timestamp\":\"2025-06-";
        // clock_ counts seconds from the start of 10 June. At 90,061 seconds this gives day 11 and
        // T01:01:01. The modulo keeps the day between 10 and 27, so it always has two digits and
        // stays inside the month; after 18 simulated days the dates start over.
        out += std::to_string(10 + (clock_ / 86400) % 18);
        char buf[32];
        std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u.%03uZ", (clock_ / 3600) % 24,
                      (clock_ / 60) % 60, clock_ % 60, static_cast<unsigned>(rng_.below(1000)));
        out += buf;
        out += "\"}\n";
        // Moves 1 to 20 seconds on, never 0, so consecutive records have increasing times until
        // the days wrap, whatever their random milliseconds.
        clock_ += 1 + static_cast<unsigned>(rng_.below(20));
        parent_ = id;
    }

    // Written without head and tail, so it has no uuid, does not move the clock and leaves the
    // first prompt with a null parent.
    void line_snapshot(std::string& out) {
        out += "{\"type\":\"file-history-snapshot\",\"messageId\":";
        jstr(out, uuid(rng_));
        out +=
            ",\"snapshot\":{\"trackedFileBackups\":{},\"timestamp\":\"2025-06-10T00:00:00.000Z\"},"
            "\"isSnapshotUpdate\":false}\n";
    }

    void prompt(std::string& out, const std::string& text) {
        std::string id = uuid(rng_);
        head(out, "user", id);
        out += "\"message\":{\"role\":\"user\",\"content\":";
        jstr(out, text);
        out += "}";
        tail(out, id);
    }

    // Each part is 26 bytes plus a comma, so 1,000 parts make 26,999 bytes of array contents for
    // only 1,000 characters of text. That puts the weight on the JSON structure rather than on the
    // strings.
    void dense_prompt(std::string& out, std::size_t parts) {
        std::string id = uuid(rng_);
        head(out, "user", id);
        out += "\"message\":{\"role\":\"user\",\"content\":[";
        for (std::size_t i = 0; i < parts; ++i) {
            if (i) out += ',';
            out += "{\"type\":\"text\",\"text\":\"x\"}";
        }
        out += "]}";
        tail(out, id);
    }

    // A tool call whose input is an object of `members` members "k0000000":<value> ..., then
    // its result.
    void wide_tool_call(std::string& out, std::size_t members) {
        std::string id = uuid(rng_);
        head(out, "assistant", id);
        out +=
            "\"message\":{\"id\":\"msg_w\",\"type\":\"message\",\"role\":\"assistant\",\"model\":"
            "\"claude-sonnet-4-5-20250929\",\"content\":[{\"type\":\"tool_use\",\"id\":"
            "\"toolu_wide\",\"name\":\"Run\",\"input\":{";
        char key[32];
        for (std::size_t i = 0; i < members; ++i) {
            // Zero padding keeps every key the same width up to 10,000,000 members, so sorting
            // keys as text also gives their numeric order. The comma is part of the key text and
            // is left out for the first member.
            std::snprintf(key, sizeof key, "%s\"k%07zu\":", i ? "," : "", i);
            out += key;
            out += opt_.wide_input_value;
        }
        out += "}}],\"stop_reason\":\"tool_use\"}";
        tail(out, id);
        std::string rid = uuid(rng_);
        head(out, "user", rid);
        out +=
            "\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_wide\","
            "\"type\":\"tool_result\",\"content\":\"ok\"}]}";
        tail(out, rid);
    }

    void prompt_with_image(std::string& out, const std::string& text) {
        std::string id = uuid(rng_);
        head(out, "user", id);
        out +=
            "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"type\":"
            "\"base64\",\"media_type\":\"image/png\",\"data\":\"";
        // 30,000 to 149,999 simulated bytes, which makes one line of roughly 40,000 to 200,000
        // characters.
        out += base64(rng_, 30'000 + rng_.below(120'000));
        out += "\"}},{\"type\":\"text\",\"text\":";
        jstr(out, "[Image #1] " + text);
        out += "}]}";
        tail(out, id);
    }

    // Writes one assistant message, in about 60% of cases with a thinking part ahead of the text.
    // The request id is "req_" plus random hex digits and dashes, so it can never equal the fixed
    // "req_y" of tool_round; write_trace_session tells the two kinds of record apart by that.
    void reply(std::string& out, const std::string& text, bool end_turn) {
        std::string id = uuid(rng_);
        head(out, "assistant", id);
        out += "\"message\":{\"id\":\"msg_";
        out += uuid(rng_).substr(0, 24);
        out +=
            "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-"
            "20250929\",\"content\":[";
        if (rng_.chance(0.6)) {
            out += "{\"type\":\"thinking\",\"thinking\":";
            jstr(out, words(rng_, 40 + rng_.below(200)));
            out += ",\"signature\":\"";
            out += base64(rng_, 300);
            out += "\"},";
        }
        out += "{\"type\":\"text\",\"text\":";
        jstr(out, text);
        out += "}],\"stop_reason\":";
        out += end_turn ? "\"end_turn\"" : "null";
        usage(out);
        out += "},\"requestId\":\"req_";
        out += uuid(rng_).substr(0, 20);
        out += "\"";
        tail(out, id);
    }

    // Continues an open message object and begins with a comma, so it has to follow a member, here
    // stop_reason. The caller still has to close the message.
    void usage(std::string& out) {
        out += ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":";
        out += std::to_string(3 + rng_.below(400));
        out += ",\"cache_creation_input_tokens\":";
        out += std::to_string(rng_.below(9000));
        out += ",\"cache_read_input_tokens\":";
        out += std::to_string(10'000 + rng_.below(90'000));
        out +=
            ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":0,\"ephemeral_1h_input_tokens\":0},"
            "\"output_tokens\":";
        out += std::to_string(20 + rng_.below(3000));
        out += ",\"service_tier\":\"standard\"}";
    }

    // Appends two linked records: an assistant message with the tool call, then a user message
    // with its result. They share call_id, and the `tool` chosen here decides the shape of both
    // the input and toolUseResult.
    void tool_round(std::string& out) {
        static constexpr std::string_view tools[] = {"Read", "Bash",  "Edit",      "Grep",
                                                     "Glob", "Write", "TodoWrite", "Task"};
        std::string_view tool = tools[rng_.below(std::size(tools))];
        // Task comes up in one draw of eight and is kept 30% of the time, so about 3.75% of rounds
        // start a sub-agent. The rest become Read, which makes Read more frequent than the other
        // tools.
        if (tool == "Task" && !rng_.chance(0.3)) tool = "Read";
        std::string call_id = "toolu_" + uuid(rng_).substr(0, 24);
        std::string id = uuid(rng_);
        head(out, "assistant", id);
        out +=
            "\"message\":{\"id\":\"msg_x\",\"type\":\"message\",\"role\":\"assistant\",\"model\":"
            "\"claude-sonnet-4-5-20250929\",\"content\":[";
        if (rng_.chance(0.4)) {
            out += "{\"type\":\"text\",\"text\":";
            jstr(out, words(rng_, 5 + rng_.below(30)));
            out += "},";
        }
        out += "{\"type\":\"tool_use\",\"id\":";
        jstr(out, call_id);
        out += ",\"name\":\"";
        out += tool;
        out += "\",\"input\":{";
        std::string file = "/Users/dev/proj/src/" + std::string(kWords[rng_.below(30)]) + ".ts";
        if (tool == "Bash") {
            out += "\"command\":";
            jstr(out, "cd /Users/dev/proj && npm test -- " + std::string(kWords[rng_.below(30)]));
            out += ",\"description\":";
            jstr(out, words(rng_, 4));
        } else if (tool == "Edit") {
            out += "\"file_path\":";
            jstr(out, file);
            out += ",\"old_string\":";
            jstr(out, words(rng_, 10 + rng_.below(40)));
            out += ",\"new_string\":";
            jstr(out, words(rng_, 10 + rng_.below(40)));
        } else if (tool == "Write") {
            out += "\"file_path\":";
            jstr(out, file);
            out += ",\"content\":";
            jstr(out, words(rng_, 200 + rng_.below(2000)));
        } else if (tool == "Task") {
            out += "\"description\":";
            jstr(out, words(rng_, 3));
            out += ",\"prompt\":";
            jstr(out, words(rng_, 30));
            out += ",\"subagent_type\":\"general-purpose\"";
        } else if (tool == "TodoWrite") {
            out += "\"todos\":[{\"content\":";
            jstr(out, words(rng_, 6));
            out += ",\"status\":\"in_progress\",\"activeForm\":";
            jstr(out, words(rng_, 4));
            out +=
                "},{\"content\":\"write "
                "tests\",\"status\":\"pending\",\"activeForm\":\"writing\"}]";
        } else {
            // Read, Grep and Glob all end up here and share the same input shape.
            out += "\"file_path\":";
            jstr(out, file);
            out += ",\"limit\":2000,\"offset\":1";
        }
        out += "}}],\"stop_reason\":\"tool_use\"";
        usage(out);
        out += "},\"requestId\":\"req_y\"";
        tail(out, id);

        // The result.
        std::string rid = uuid(rng_);
        head(out, "user", rid);
        out += "\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":";
        jstr(out, call_id);
        out += ",\"type\":\"tool_result\",\"content\":";
        // Counts words, not bytes: 4% of results have 8,000 to 47,999 words, the others 30 to
        // 1,229.
        std::size_t n = rng_.chance(0.04) ? 8000 + rng_.below(40'000) : 30 + rng_.below(1200);
        std::string output = words(rng_, n);
        if (tool == "Task") {
            out += "[{\"type\":\"text\",\"text\":";
            jstr(out, words(rng_, 60));
            out += "}]";
        } else {
            jstr(out, output);
        }
        out += ",\"is_error\":";
        out += rng_.chance(0.05) ? "true" : "false";
        out += "}]},\"toolUseResult\":{";
        if (tool == "Edit") {
            out += "\"filePath\":";
            jstr(out, file);
            out += ",\"oldString\":\"a\",\"newString\":\"b\",\"structuredPatch\":[{\"oldStart\":";
            out += std::to_string(1 + rng_.below(400));
            out += ",\"oldLines\":3,\"newStart\":12,\"newLines\":3,\"lines\":[";
            for (int i = 0; i < 6; ++i) {
                if (i) out += ",";
                // The first character is the diff marker: i = 0 to 5 gives space, minus, plus,
                // space, minus, plus.
                jstr(out, std::string(i % 3 == 0 ? " " : i % 3 == 1 ? "-" : "+") + words(rng_, 6));
            }
            out += "]}],\"userModified\":false";
        } else if (tool == "Task") {
            std::string agent = uuid(rng_).substr(0, 8);
            out += "\"status\":\"completed\",\"agentId\":";
            jstr(out, agent);
            out += ",\"totalDurationMs\":12000,\"totalTokens\":42000";
            // The transcript is generated while the result record is still open. That works
            // because subagent builds its own string, this record's parent is already written, and
            // the shared clock puts the sub-agent's times between the call and its result. With
            // subagents off nothing is drawn here, so the same seed gives a different session from
            // this point on.
            if (opt_.subagents) subagent_files.emplace_back(agent, subagent(agent));
        } else {
            out += "\"stdout\":";
            // stdout repeats the first half of the output, which may hold multi-byte words.
            // Stepping back over UTF-8 continuation bytes (10xxxxxx) puts the cut at the start of
            // a character: a cut before the fifth byte of a nine-byte, three-character word moves
            // back to before its fourth. A split character would make the line invalid JSON, and
            // the parser in write_trace_session would reject it.
            std::size_t half = output.size() / 2;
            while (half > 0 && (static_cast<unsigned char>(output[half]) & 0xC0) == 0x80) --half;
            jstr(out, output.substr(0, half));
            out += ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false";
        }
        out += "}";
        tail(out, rid);
    }

    // Returns three linked records, user, assistant, user, marked as a sidechain. Clearing parent_
    // gives the transcript its own root, and restoring it afterwards keeps these uuids out of the
    // main chain. The clock is not restored and runs on.
    std::string subagent(const std::string& agent) {
        std::string saved_parent = parent_;
        parent_.clear();
        std::string out;
        for (int i = 0; i < 3; ++i) {
            std::string id = uuid(rng_);
            head(out, i % 2 ? "assistant" : "user", id, true);
            out += "\"agentId\":";
            jstr(out, agent);
            out += ",\"message\":{\"role\":\"";
            out += i % 2 ? "assistant" : "user";
            out += "\",\"content\":";
            jstr(out, words(rng_, 40));
            out += "}";
            tail(out, id);
        }
        parent_ = saved_parent;
        return out;
    }

    void local_command(std::string& out) {
        std::string id = uuid(rng_);
        head(out, "system", id);
        out += "\"subtype\":\"local_command\",\"content\":\"<local-command-stdout>";
        // Goes in without escaping, which holds only because the first 20 words contain nothing
        // that JSON escapes.
        out += std::string(kWords[rng_.below(20)]);
        out += "</local-command-stdout>\",\"level\":\"info\"";
        tail(out, id);
    }

    void queued(std::string& out) {
        std::string id = uuid(rng_);
        head(out, "attachment", id);
        out += "\"attachment\":{\"type\":\"queued_command\",\"prompt\":";
        jstr(out, words(rng_, 12));
        out += ",\"commandMode\":\"prompt\"}";
        tail(out, id);
    }

    // Like the snapshot and the summary, this skips head and tail, so it takes no place in the
    // parent chain.
    void custom_title(std::string& out) {
        out += "{\"type\":\"custom-title\",\"customTitle\":";
        jstr(out, words(rng_, 4));
        out += ",\"sessionId\":";
        jstr(out, opt_.session_id);
        out += "}\n";
    }

    void summary(std::string& out) {
        out += "{\"type\":\"summary\",\"summary\":";
        jstr(out, words(rng_, 6));
        out += ",\"leafUuid\":";
        jstr(out, parent_);
        out += "}\n";
    }

    // Adds whole entries until the size is reached, so the log may exceed it by part of one entry.
    // Entries are joined by a newline or a space with equal chance, which gives lines of very
    // different lengths.
    std::string pasted_log() {
        std::string log = "Why does the build fail? Here is the log:\n";
        while (log.size() < opt_.pasted_log_bytes) {
            log +=
                "2025-06-11T10:00:00Z INFO [worker-3] loaded /usr/lib/x86_64-linux-gnu/libfoo.so.1 "
                "from ";
            log += "/home/dev/.cache/build/" + std::string(kWords[rng_.below(30)]) + "/out/app.js:";
            log += std::to_string(rng_.below(900));
            log += rng_.chance(0.1) ? " see /tmp/clipboard-cache/x" : "";
            log += rng_.chance(0.5) ? "\n" : " ";
        }
        return log;
    }

    Rng& rng_;
    // A reference, so the options must outlive the writer.
    const SessionOptions& opt_;
    std::string parent_;
    unsigned clock_ = 0;
};

// Writes one session (and its sub-agent transcripts) into `project_dir`;
// returns the session file's path.
inline fs::path write_session(const fs::path& project_dir, Rng& rng, const SessionOptions& opt) {
    fs::create_directories(project_dir);
    SessionWriter writer(rng, opt);
    std::string lines = writer.build();
    fs::path file = project_dir / (opt.session_id + ".jsonl");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Callers can therefore read it or take its size as soon as the path is returned. Binary
    // mode keeps the bytes exactly as built.
    std::ofstream(file, std::ios::binary)
        .write(lines.data(), static_cast<std::streamsize>(lines.size()));
    for (const auto& [agent, body] : writer.subagent_files) {
        // The directory is named after the session and created only if there is a transcript.
        // Repeating create_directories for each one does no harm, since an existing directory is
        // not an error.
        fs::path dir = project_dir / opt.session_id / "subagents";
        fs::create_directories(dir);
        std::ofstream(dir / ("agent-" + agent + ".jsonl"), std::ios::binary)
            .write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    return file;
}

// A session with the request records of a recent Claude Code (one shape, a blob per
// message, an "api-request" per model call continuing its predecessor's input) and, in
// `recordings`, native recordings of the replies: an "index.jsonl" and request bodies that
// carry the conversation so far (its last `body_cap` bytes), until `recording_bytes` are
// written. Returns the session file's path.
inline fs::path write_trace_session(const fs::path& project_dir, const fs::path& recordings,
                                    Rng& rng, const SessionOptions& opt,
                                    std::size_t recording_bytes, std::size_t body_cap = 2u << 20) {
    using nlohmann::json;
    // All random draws happen in this call, so the conversation is the same one that write_session
    // gives for this Rng state and these options.
    const fs::path plain = write_session(project_dir, rng, opt);
    std::ifstream in(plain, std::ios::binary);
    std::string out;
    out.reserve(opt.target_bytes + opt.target_bytes / 3);
    fs::create_directories(recordings / "bodies");
    std::ofstream index(recordings / "index.jsonl", std::ios::binary);
    const json tools = json::array({{{"name", "Read"}, {"input_schema", {{"type", "object"}}}},
                                    {{"name", "Bash"}, {"input_schema", {{"type", "object"}}}}});
    const std::string system = "You are Claude Code, a coding agent.";
    std::deque<std::pair<std::string, std::size_t>> conversation;  // (message JSON, bytes)
    // Sum of the message texts held in `conversation`. The commas and the system and tools parts
    // of a body are not counted, so a body can be slightly larger than body_cap.
    std::size_t conversation_bytes = 0;
    // Hashes of the messages added since the last request; the next request lists them and empties
    // this.
    std::vector<std::string> tail;
    // Number of messages covered by all requests so far, written as `keep` in the next one.
    std::uint64_t total = 0;
    std::string previous;
    // Numbers blobs and requests from one counter, so no number is used twice across the two
    // kinds.
    std::size_t n = 0;
    std::size_t written = 0;
    bool shaped = false;
    std::string line;
    const auto blob = [&](const json& message, const std::string& sid) {
        const std::string hash = "blob-" + std::to_string(++n);
        out += json({{"type", "api-request-blob"},
                     {"hash", hash},
                     {"sessionId", sid},
                     {"message", message}})
                   .dump();
        out += '\n';
        tail.push_back(hash);
        std::string text = message.dump();
        // The size has to be added before the text is moved into the deque on the next line.
        conversation_bytes += text.size();
        conversation.emplace_back(std::move(text), 0);
        // Drops the oldest messages until the rest fit. The newest always stays, so one message
        // larger than body_cap is kept whole.
        while (conversation_bytes > body_cap && conversation.size() > 1) {
            conversation_bytes -= conversation.front().first.size();
            conversation.pop_front();
        }
    };
    while (std::getline(in, line)) {
        // With exceptions turned off, a line that does not parse comes back as a discarded value.
        // Such lines, and records without a message such as snapshots, titles and summaries, are
        // copied through as they are.
        json rec = json::parse(line, nullptr, false);
        if (rec.is_discarded() || !rec.is_object() || !rec.contains("message")) {
            out += line + '\n';
            continue;
        }
        const std::string type = rec.value("type", "");
        const std::string sid = rec.value("sessionId", "");
        if (type == "assistant") {
            // The shape is written once, just ahead of the first request, because every request
            // refers to it as "shape-1".
            if (!shaped) {
                out += json({{"type", "api-request-shape"},
                             {"shapeHash", "shape-1"},
                             {"sessionId", sid},
                             {"shape", {{"system", system}, {"tools", tools}}}})
                           .dump();
                out += '\n';
                shaped = true;
            }
            // The request goes in before the reply it produced and lists only what came earlier.
            // For a prompt, a tool call, its result and a reply: the prompt becomes blob-1; rq-2
            // has keep 0 and tail [blob-1]; the call and its result become blob-3 and blob-4; rq-5
            // has base rq-2, keep 1 and tail [blob-3, blob-4]. The first request has no base.
            const std::string id = "rq-" + std::to_string(++n);
            json req = {
                {"type", "api-request"},  {"id", id},
                {"sessionId", sid},       {"timestamp", rec.value("timestamp", "")},
                {"shapeHash", "shape-1"}, {"params", {{"model", "claude-sonnet-4-5-20250929"}}},
                {"keep", total},          {"tail", tail}};
            if (!previous.empty()) req["base"] = previous;
            out += req.dump();
            out += '\n';
            total += tail.size();
            tail.clear();
            previous = id;
            rec["requestRef"] = id;
            const std::string request_id = rec.value("requestId", "");
            // Skips the records of tool_round, which all carry "req_y"; they still get a request
            // record and a requestRef. The limit is checked before each recording, so the last one
            // may pass it, and a limit of 0 leaves the index empty.
            if (written < recording_bytes && request_id != "req_y") {
                std::string body = "{\"system\":" + json(system).dump() +
                                   ",\"tools\":" + tools.dump() + ",\"messages\":[";
                bool first = true;
                // Joins message texts that are already serialized instead of building the whole
                // conversation as JSON again for every recording. The current reply is not among
                // them, because it is added by the blob call further down.
                for (const auto& [m, _] : conversation) {
                    if (!first) body += ',';
                    first = false;
                    body += m;
                }
                body += "]}\n";
                const std::string name = "bodies/" + id;
                std::ofstream(recordings / (name + ".request.json"), std::ios::binary) << body;
                const json response = {{"id", rec["message"].value("id", "")},
                                       {"content", rec["message"]["content"]}};
                const std::string response_text = response.dump();
                std::ofstream(recordings / (name + ".response.json"), std::ios::binary)
                    << response_text;
                index << json({{"message_uuid", rec.value("uuid", "")},
                               {"session_id", sid},
                               {"request_id", request_id},
                               {"message_id", rec["message"].value("id", "")},
                               {"request_file", name + ".request.json"},
                               {"response_file", name + ".response.json"},
                               {"model", "claude-sonnet-4-5-20250929"}})
                             .dump()
                      << '\n';
                written += body.size() + response_text.size();
            }
            // nlohmann::json keeps object members sorted by key, so assistant lines come out with
            // their members in a new order, while user lines keep their original text.
            out += rec.dump();
            out += '\n';
            // Has to follow the request above, so that this reply counts as input to the next
            // request and not to its own.
            blob(rec["message"], sid);
        } else {
            out += line + '\n';
            if (type == "user") blob(rec["message"], sid);
        }
    }
    // The file has been read to its end and is closed before the same path is opened again and
    // truncated.
    in.close();
    std::ofstream(plain, std::ios::binary | std::ios::trunc)
        .write(out.data(), static_cast<std::streamsize>(out.size()));
    return plain;
}

}  // namespace bench_gen
