/*
 * Builds Codex homes and rollout texts from a seeded random generator. RolloutWriter appends JSONL
 * records to a string the caller owns; write_home calls its thread() for each segment, stores the
 * text plain or packed, and adds matching rows to two SQLite databases and a title index.
 * HeavyRollout uses the same writer for its envelopes but steers the byte shares of its record
 * types, and streams through a RolloutFile. Writer and caller share one generator and one clock by
 * reference, so the order of calls decides the bytes that come out. A failed SQL statement or
 * compression call ends the process.
 */
#pragma once

// Synthetic Codex CLI homes for benchmarks, beside the Claude Code generator: rollouts with
// the mix a real history has (prompts with files blocks and pasted images, reasoning,
// exec and apply_patch calls with their outputs, MCP items, token_count events and
// token_usage_record lines, sub-agent child threads, threads split over several segments,
// some compressed with zstd and some archived), the state database with its thread rows and
// spawn edges, the paginated-history database with threads that exist only there, and the
// title index. Deterministic for a given seed.

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "claude_home_gen.hpp"

namespace bench_gen::codex {

namespace fs = std::filesystem;

// projects must not be 0, as threads are dealt out with t % projects. thread_kb is the middle of a
// range: at 200 a thread gets a target of 102,400 to 307,199 bytes, shared among its segments.
struct HomeOptions {
    std::size_t projects = 3;
    std::size_t threads = 30;
    std::size_t thread_kb = 200;
    std::size_t db_only_threads = 5;
};

// "2025-03-DDTHH:MM:SS.mmmZ" for a running second counter.
inline std::string timestamp(std::uint64_t second) {
    // Days wrap after 28, so the date stays valid but times repeat every 2,419,200 seconds; within
    // one such span text order is time order. 1000 gives 2025-03-01T00:16:40.000Z and 1001 gives
    // 2025-03-01T00:16:41.007Z, the milliseconds being the second times 7, modulo 1000.
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-03-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                  static_cast<unsigned long long>(1 + (second / 86400) % 28),
                  static_cast<unsigned long long>((second / 3600) % 24),
                  static_cast<unsigned long long>((second / 60) % 60),
                  static_cast<unsigned long long>(second % 60),
                  static_cast<unsigned long long>((second * 7) % 1000));
    return buf;
}

// One Codex agent_message record of about 130 bytes, the n-th, the shortest record Codex
// writes in numbers. Its words vary as a model's do, so that a rollout of them compresses
// about as well as real ones (some 16 times).
inline void short_agent_record(std::string& out, std::uint64_t n) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz234567";
    // The record depends on n alone, so it can be made again without any generator state. For n =
    // 0 the mixing leaves x at 0, and the word is the letter a ten times.
    std::uint64_t x = n * 0x9E3779B97F4A7C15ull;
    // Has no terminating zero; the %.10s below stops the read after ten characters.
    char word[10];
    for (char& c : word) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        c = kLetters[(x >> 40) & 31];
    }
    char line[200];
    // Each field has a fixed width, so all records are equally long and fit the 200 bytes. n = 7
    // and n = 107 both end in 07.
    const int len = std::snprintf(
        line, sizeof line,
        "{\"timestamp\":\"%s\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
        "\"message\":\"Checked %.10s %02llu.\"}}\n",
        timestamp(1000 + n).c_str(), word, static_cast<unsigned long long>(n % 100));
    out.append(line, static_cast<std::size_t>(len));
}

// A rollout file written as it is made, as a zstd stream when asked (level 3, as Codex's own
// compressed rollouts), so that a generator of gigabytes never holds one whole. The stream
// ends when the writer goes.
class RolloutFile {
  public:
    // A null cctx_ means plain text, and the other methods branch on it.
    RolloutFile(const fs::path& path, bool zst)
        : file_(path, std::ios::binary | std::ios::trunc),
          cctx_(zst ? ZSTD_createCCtx() : nullptr) {
        if (cctx_ == nullptr) return;
        (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
        packed_.resize(ZSTD_CStreamOutSize());
    }
    ~RolloutFile() {
        if (cctx_ == nullptr) return;
        // Ends the frame: without it, data still held in the context would be lost and the stream
        // would be incomplete. The ofstream member closes after this body, so these last bytes
        // still reach the file.
        push({}, ZSTD_e_end);
        ZSTD_freeCCtx(cctx_);
    }
    // The context is a raw pointer freed in the destructor, and a copy would free it a second
    // time.
    RolloutFile(const RolloutFile&) = delete;
    RolloutFile& operator=(const RolloutFile&) = delete;

    void write(std::string_view text) {
        decoded_ += text.size();
        if (cctx_ == nullptr)
            file_.write(text.data(), static_cast<std::streamsize>(text.size()));
        else
            push(text, ZSTD_e_continue);
    }
    // The bytes written before compression.
    std::uint64_t decoded() const { return decoded_; }

  private:
    void push(std::string_view in, ZSTD_EndDirective end) {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        // zstd may fill the output buffer before it is done, so each round writes what was
        // produced and goes on. A continue is done once the input is consumed, even if data
        // remains inside the context; an end is done only when the call returns 0, meaning the
        // frame is closed and fully flushed.
        for (;;) {
            ZSTD_outBuffer output{packed_.data(), packed_.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx_, &output, &input, end);
            if (ZSTD_isError(left)) std::exit(1);
            file_.write(packed_.data(), static_cast<std::streamsize>(output.pos));
            if (end == ZSTD_e_end ? left == 0 : input.pos == input.size) return;
        }
    }

    std::ofstream file_;
    ZSTD_CCtx* cctx_;
    std::string packed_;
    std::uint64_t decoded_ = 0;
};

// Appends records to a string passed in and keeps no text itself. Its only state is the shared
// generator and clock, both held by reference, so they must outlive the writer.
class RolloutWriter {
  public:
    RolloutWriter(Rng& rng, std::uint64_t& clock) : rng_(rng), clock_(clock) {}

    // One JSONL line of the record envelope around `payload` (a JSON object text).
    void record(std::string& out, std::string_view type, std::string_view payload) {
        // Each record moves the clock on by one second. The payload is copied as it is, so it must
        // be valid JSON without raw newlines, or the rule of one record per line breaks.
        out += "{\"timestamp\":\"" + timestamp(clock_++) + "\",\"type\":\"";
        out += type;
        out += "\",\"payload\":";
        out += payload;
        out += "}\n";
    }

    void session_meta(std::string& out, std::string_view id, std::string_view cwd,
                      std::string_view parent) {
        std::string p = "{\"id\":";
        jstr(p, id);
        // Reads the clock without moving it; record() then stamps the envelope with the same
        // second.
        p += ",\"timestamp\":\"" + timestamp(clock_) + "\",\"cwd\":";
        jstr(p, cwd);
        p += ",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.50.0\"";
        if (!parent.empty()) {
            p += ",\"source\":{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":";
            jstr(p, parent);
            p += "}}}";
        } else {
            p += ",\"source\":\"cli\"";
        }
        p += "}";
        record(out, "session_meta", p);
    }

    // One turn: prompt (sometimes with a files block and images), reasoning, commentary,
    // tool calls, MCP items, usage, final answer.
    void turn(std::string& out, std::string_view cwd, std::size_t n) {
        const std::string turn_id =
            "turn-" + std::to_string(n) + "-" + std::to_string(rng_.next() % 100000);
        record(out, "turn_context",
               "{\"model\":\"gpt-5-codex\",\"turn_id\":\"" + turn_id + "\",\"cwd\":\"" +
                   std::string(cwd) + "\"}");
        record(out, "event_msg", "{\"type\":\"task_started\",\"turn_id\":\"" + turn_id + "\"}");
        std::string prompt = words(rng_, 6 + rng_.below(50));
        const bool images = rng_.chance(0.1);
        // chance() is the left operand, so it runs even when images is already true. An image
        // forces the files block, since its path is listed there, and the marker added to the
        // prompt matches the name in the image tag further down.
        if (rng_.chance(0.2) || images) {
            std::string block = "# Files mentioned by the user:\n";
            block += "## main.rs: " + std::string(cwd) + "/src/main.rs\n";
            if (images) {
                block += "## a.png: /tmp/tolbrack-images/clip-1.png\n";
                prompt += " [Image #1]";
            }
            prompt = block + "## My request for Codex:\n" + prompt;
        }
        // The prompt is written twice: the response_item holds it together with the picture data,
        // while the images list of the event stays empty.
        std::string msg = "{\"type\":\"user_message\",\"message\":";
        jstr(msg, prompt);
        msg += ",\"images\":[]}";
        std::string content = "[{\"type\":\"input_text\",\"text\":";
        jstr(content, prompt);
        content += "}";
        if (images) {
            content +=
                ",{\"type\":\"input_text\",\"text\":\"<image name=[Image #1]>\"},"
                "{\"type\":\"input_image\",\"image_url\":\"data:image/png;base64," +
                base64(rng_, 2048) + "\"},{\"type\":\"input_text\",\"text\":\"</image>\"}";
        }
        content += "]";
        record(out, "response_item",
               "{\"type\":\"message\",\"role\":\"user\",\"content\":" + content + "}");
        record(out, "event_msg", msg);

        const std::size_t steps = 1 + rng_.below(6);
        for (std::size_t s = 0; s < steps; ++s) {
            std::string summary;
            jstr(summary, "**" + words(rng_, 3) + "**\n\n" + words(rng_, 20 + rng_.below(60)));
            record(out, "response_item",
                   "{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":" +
                       summary + "}],\"encrypted_content\":\"" + base64(rng_, 300) + "\"}");
            if (rng_.chance(0.4)) reply(out, words(rng_, 8 + rng_.below(40)), "commentary");
            // Ties a call to its output, which are separate records for the shell and patch kinds.
            const std::string call = "call_" + std::to_string(rng_.next() % 1000000000);
            const auto kind = rng_.below(10);
            // Of the ten values, 0 to 4 give a shell call, 5 and 6 a patch, 7 and 8 an MCP item
            // and 9 a finished command. The last two kinds put call and result into a single
            // record.
            if (kind < 5) {
                std::string args;
                // The arguments are JSON inside a JSON string. jstr quotes the whole for the outer
                // level; the inner level is joined by hand, so cwd and the words must hold nothing
                // that needs escaping there.
                jstr(args, "{\"command\":[\"bash\",\"-lc\",\"rg " + words(rng_, 2) +
                               "\"],\"workdir\":\"" + std::string(cwd) + "\"}");
                record(out, "response_item",
                       "{\"type\":\"function_call\",\"name\":\"shell\",\"arguments\":" + args +
                           ",\"call_id\":\"" + call + "\"}");
                std::string output;
                jstr(output, "{\"output\":" + std::string("\"") +
                                 words(rng_, 40 + rng_.below(400)) +
                                 "\",\"metadata\":{\"exit_code\":0,\"duration_seconds\":0.1}}");
                record(out, "response_item",
                       "{\"type\":\"function_call_output\",\"call_id\":\"" + call +
                           "\",\"output\":" + output + "}");
            } else if (kind < 7) {
                std::string patch;
                jstr(patch, "*** Begin Patch\n*** Update File: src/lib.rs\n@@\n-" + words(rng_, 6) +
                                "\n+" + words(rng_, 6) + "\n*** End Patch\n");
                record(out, "response_item",
                       "{\"type\":\"custom_tool_call\",\"status\":\"completed\",\"call_id\":\"" +
                           call + "\",\"name\":\"apply_patch\",\"input\":" + patch + "}");
                record(out, "event_msg",
                       "{\"type\":\"patch_apply_end\",\"call_id\":\"" + call +
                           "\",\"success\":true,\"changes\":{\"src/lib.rs\":{\"update\":{"
                           "\"unified_diff\":\"@@ -1 +1 @@\\n-a\\n+b\\n\"}}}}");
                record(out, "response_item",
                       "{\"type\":\"custom_tool_call_output\",\"call_id\":\"" + call +
                           "\",\"output\":\"Success. Updated the following files:\\nM "
                           "src/lib.rs\\n\"}");
            } else if (kind < 9) {
                std::string text;
                jstr(text, words(rng_, 30 + rng_.below(200)));
                record(
                    out, "event_msg",
                    "{\"type\":\"item_completed\",\"turn_id\":\"" + turn_id +
                        "\",\"item\":{\"type\":\"mcpToolCall\",\"id\":\"" + call +
                        "\",\"server\":\"docs\",\"tool\":\"search\",\"status\":\"completed\","
                        "\"arguments\":{\"query\":\"parser\"},\"result\":{\"content\":[{\"type\":"
                        "\"text\",\"text\":" +
                        text + "}]}}}");
            } else {
                record(
                    out, "event_msg",
                    "{\"type\":\"item_completed\",\"turn_id\":\"" + turn_id +
                        "\",\"item\":{\"type\":\"commandExecution\",\"id\":\"" + call +
                        "\",\"command\":\"cargo test\",\"aggregatedOutput\":\"ok\",\"exitCode\":0,"
                        "\"status\":\"completed\"}}");
            }
            // Cached input is below the input and reasoning is a third of the output, so both are
            // parts of larger figures and the total adds just input and output: 10,000 in and 600
            // out give 200 reasoning and a total of 10,600. The same object goes into both records
            // below.
            const auto input = 2000 + rng_.below(50000);
            const auto cached = rng_.below(input);
            const auto output = 50 + rng_.below(2000);
            const std::string usage = "{\"input_tokens\":" + std::to_string(input) +
                                      ",\"cached_input_tokens\":" + std::to_string(cached) +
                                      ",\"output_tokens\":" + std::to_string(output) +
                                      ",\"reasoning_output_tokens\":" + std::to_string(output / 3) +
                                      ",\"total_tokens\":" + std::to_string(input + output) + "}";
            record(out, "event_msg",
                   "{\"type\":\"token_count\",\"info\":{\"total_token_usage\":" + usage +
                       ",\"last_token_usage\":" + usage + ",\"model_context_window\":272000}}");
            record(out, "token_usage_record",
                   "{\"request_id\":\"req_" + std::to_string(rng_.next() % 1000000000) +
                       "\",\"turn_id\":\"" + turn_id +
                       "\",\"model\":\"gpt-5-codex\",\"usage\":" + usage + "}");
        }
        reply(out, words(rng_, 20 + rng_.below(120)), "final_answer");
        record(out, "event_msg", "{\"type\":\"task_complete\",\"turn_id\":\"" + turn_id + "\"}");
    }

    // A reply as Codex writes it: the event without its phase, then the assistant's message
    // that carries it.
    void reply(std::string& out, const std::string& said, std::string_view phase) {
        std::string text;
        jstr(text, said);
        record(out, "event_msg", "{\"type\":\"agent_message\",\"message\":" + text + "}");
        record(out, "response_item",
               "{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":"
               "\"output_text\",\"text\":" +
                   text + "}],\"phase\":\"" + std::string(phase) + "\"}");
    }

    std::string thread(std::string_view id, std::string_view cwd, std::string_view parent,
                       std::size_t target_bytes) {
        std::string out;
        // The size is checked only between turns, so the text can pass the target by up to one
        // turn; the extra 64 KiB leaves room for that.
        out.reserve(target_bytes + 64 * 1024);
        session_meta(out, id, cwd, parent);
        record(out, "event_msg",
               "{\"type\":\"user_message\",\"message\":\"<environment_context>\\n<cwd>" +
                   std::string(cwd) + "</cwd>\\n</environment_context>\"}");
        // A target already met by the two opening records gives no turns. n starts at 1 for each
        // text, so the segments of a thread reuse the numbers, and the random tail of the turn id
        // tells them apart.
        for (std::size_t n = 1; out.size() < target_bytes; ++n) turn(out, cwd, n);
        return out;
    }

  private:
    Rng& rng_;
    std::uint64_t& clock_;
};

inline void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string zstd_compress(std::string_view text, int level = 3) {
    // Room for the worst case, so a single call suffices; the string is cut to the real size
    // afterwards.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
    // n is either a size or an error code, so it must be tested before it is used as a length.
    if (ZSTD_isError(n)) {
        std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
    }
    out.resize(n);
    return out;
}

inline void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), error ? error : "?");
        std::exit(1);
    }
}

inline std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        // A single quote is doubled, the one escape an SQL string literal needs: it's becomes
        // 'it''s'. Backslashes of JSON text pass unchanged.
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Writes a whole Codex home under `home` (its "sessions", "archived_sessions", databases
// and title index).
inline void write_home(const fs::path& home, std::uint64_t seed, const HomeOptions& opt) {
    Rng rng(seed);
    // The writer holds a reference to this clock, so the loop below sees it move with every record
    // and can name files after it.
    std::uint64_t clock = 1000;
    RolloutWriter writer(rng, clock);
    fs::create_directories(home / "sessions");

    sqlite3* state = nullptr;
    sqlite3* history = nullptr;
    sqlite3_open((home / "state_5.sqlite").c_str(), &state);
    sqlite3_open((home / "thread_history_2.sqlite").c_str(), &history);
    // Has to run before BEGIN, as SQLite cannot change the journal mode inside a transaction.
    exec(state, "PRAGMA journal_mode=WAL");
    exec(state,
         "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, cwd TEXT NOT "
         "NULL, title TEXT NOT NULL DEFAULT '', created_at INTEGER, created_at_ms INTEGER, "
         "updated_at INTEGER, updated_at_ms INTEGER, archived INTEGER NOT NULL DEFAULT 0, source "
         "TEXT NOT NULL DEFAULT '', thread_source TEXT, model TEXT)");
    exec(state,
         "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT NOT NULL, child_thread_id TEXT "
         "NOT NULL)");
    exec(history,
         "CREATE TABLE thread_items (thread_id TEXT NOT NULL, turn_id TEXT, item_id TEXT NOT "
         "NULL, rollout_ordinal INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, item_json TEXT "
         "NOT NULL)");
    exec(history, "CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY)");
    // One transaction per database for all the inserts; otherwise each would be committed on its
    // own, which is far slower.
    exec(state, "BEGIN");
    exec(history, "BEGIN");

    std::string index;
    std::vector<std::string> ids;
    for (std::size_t t = 0; t < opt.threads; ++t) {
        const std::string id = uuid(rng);
        const std::string cwd = "/Users/dev/project-" + std::to_string(t % opt.projects);
        // The first thread cannot be a child. A parent comes from the ids already made, and a
        // thread adds its own id last, so the spawn edges cannot form a cycle.
        const bool child = !ids.empty() && rng.chance(0.15);
        const std::string parent = child ? ids[rng.below(ids.size())] : std::string();
        const std::size_t segments = rng.chance(0.2) ? 2 + rng.below(2) : 1;
        const bool archived = rng.chance(0.1);
        const std::size_t bytes = opt.thread_kb * 1024 / 2 + rng.below(opt.thread_kb * 1024);
        fs::path first;
        for (std::size_t s = 0; s < segments; ++s) {
            const std::string text = writer.thread(id, cwd, parent, bytes / segments);
            // Read after the text is made, so the folder and file name carry the time just after
            // the segment's last record. Segments of one thread thus get different names although
            // they share the id.
            const std::string day = timestamp(clock).substr(0, 10);
            std::string stamp = timestamp(clock).substr(0, 19);
            for (char& c : stamp) {
                if (c == ':') c = '-';
            }
            const std::string name = "rollout-" + stamp + "-" + id + ".jsonl";
            // An archived thread has all its segments in the archive. Of another thread split into
            // segments only the first may go there, and the draw for it is made in that case
            // alone. Live files go under year, month and day, as in 2025/03/01.
            fs::path dir =
                archived || (segments > 1 && s == 0 && rng.chance(0.5))
                    ? home / "archived_sessions"
                    : home / "sessions" / day.substr(0, 4) / day.substr(5, 2) / day.substr(8, 2);
            const fs::path path = dir / name;
            if (rng.chance(0.3)) {
                write_bytes(path.native() + ".zst", zstd_compress(text));
            } else {
                write_bytes(path, text);
            }
            // The row in threads gets the first segment's path with its .jsonl name, even where
            // the file on disk has .zst added.
            if (s == 0) first = path;
        }
        const std::string title = words(rng, 3 + rng.below(5));
        // Rows are an hour apart and updated ten minutes after creation: t = 2 gives 1740007200
        // and 1740007800. These times do not follow the generator's clock.
        const auto created = static_cast<long long>(1740000000 + t * 3600);
        // The twelve values are matched to columns by position, so they must stay in the order of
        // CREATE TABLE.
        exec(state, "INSERT INTO threads VALUES (" + sql_text(id) + ", " +
                        sql_text(first.string()) + ", " + sql_text(cwd) + ", " + sql_text(title) +
                        ", " + std::to_string(created) + ", " + std::to_string(created * 1000) +
                        ", " + std::to_string(created + 600) + ", " +
                        std::to_string((created + 600) * 1000) + ", " + (archived ? "1" : "0") +
                        ", 'cli', " + (child ? "'subagent'" : "NULL") + ", 'gpt-5-codex')");
        if (child) {
            exec(state, "INSERT INTO thread_spawn_edges VALUES (" + sql_text(parent) + ", " +
                            sql_text(id) + ")");
        }
        if (rng.chance(0.5)) {
            std::string entry = "{\"id\":";
            jstr(entry, id);
            entry += ",\"thread_name\":";
            // Differs from the title in the database, so it shows which of the two sources a
            // reader took.
            jstr(entry, "Renamed " + title);
            entry += ",\"updated_at\":\"" + timestamp(clock) + "\"}\n";
            index += entry;
        }
        ids.push_back(id);
    }
    // Threads that only the paginated history knows.
    for (std::size_t t = 0; t < opt.db_only_threads; ++t) {
        const std::string id = uuid(rng);
        exec(history, "INSERT INTO thread_history_projection_state VALUES (" + sql_text(id) + ")");
        // Twenty items make five turns of four: prompt, command, reasoning, answer. Item 6 belongs
        // to turn-1 (6 / 4) and is reasoning (6 % 4 = 2).
        for (std::size_t i = 0; i < 20; ++i) {
            std::string text;
            jstr(text, words(rng, 10 + rng.below(80)));
            const std::string item =
                i % 4 == 0
                    ? "{\"type\":\"userMessage\",\"content\":[{\"type\":\"text\",\"text\":" + text +
                          "}]}"
                : i % 4 == 1
                    ? "{\"type\":\"commandExecution\",\"command\":\"ls\",\"aggregatedOutput\":" +
                          text + ",\"exitCode\":0}"
                : i % 4 == 2 ? "{\"type\":\"reasoning\",\"summary\":[" + text + "]}"
                             : "{\"type\":\"agentMessage\",\"text\":" + text + "}";
            exec(history, "INSERT INTO thread_items VALUES (" + sql_text(id) + ", 'turn-" +
                              std::to_string(i / 4) + "', 'item-" + std::to_string(i) + "', " +
                              std::to_string(i) + ", " + std::to_string(1740000000000LL + i) +
                              ", " + sql_text(item) + ")");
        }
    }
    // Needed before the close, which would roll back an open transaction.
    exec(state, "COMMIT");
    exec(history, "COMMIT");
    sqlite3_close(state);
    sqlite3_close(history);
    write_bytes(home / "session_index.jsonl", index);
}

// The rollout files of a home (live and archived), in path order.
inline std::vector<fs::path> rollout_files(const fs::path& home) {
    std::vector<fs::path> out;
    for (const char* dir : {"sessions", "archived_sessions"}) {
        // The iterator throws on a missing folder, and a home without archived threads has no
        // archive folder.
        if (!fs::exists(home / dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(home / dir)) {
            if (e.is_regular_file()) out.push_back(e.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A rollout of the shape heavy users' real ones have, as reported for homes of rollouts of
// 0.7-2 GB: compactions re-embedding the conversation so far 46 % of the bytes (the latest
// history, up to about 2 MB: the largest records), tool outputs 31 %, reasoning 7.5 %, token
// counts 3.6 %, turn contexts 2.5 %, the rest prompts, calls and answers, in the order Codex
// writes them (a reply's event before the message that carries its phase). Turn n's id is
// "turn-n". A thread continued across files is several calls of write() on one writer: the
// turns and the history go on.
class HeavyRollout {
  public:
    // The record types whose bytes are counted, in this order, then all the others.
    static constexpr const char* kTypes[] = {"compacted",   "function_call_output", "reasoning",
                                             "token_count", "turn_context",         "other"};

    // Fills about 4 MiB with text that is already escaped: jstr adds quotes, and the append leaves
    // out the first and last character. Later pieces can thus go between quotes as they are. Some
    // pieces are followed by a line of code, which brings escaped newlines and quotes into the
    // text.
    explicit HeavyRollout(std::uint64_t seed) : rng_(seed), writer_(rng_, clock_) {
        while (pool_.size() < (std::size_t{4} << 20)) {
            std::string quoted;
            jstr(quoted, words(rng_, 12));
            pool_.append(quoted, 1, quoted.size() - 2);
            pool_ += rng_.below(3) == 0 ? "\\n    if (x) { return \\\"ok\\\"; }\\n" : " ";
        }
    }

    // Writes a file of the thread `id` of about `bytes` of text, and then, when `last_word` is
    // given, one turn more whose prompt holds it. Answers the number of its last turn.
    std::uint64_t write(RolloutFile& file, std::string_view id, std::uint64_t bytes,
                        std::string_view last_word = {}) {
        std::string chunk;
        // The file may already hold text, so the size of this part is measured from here.
        const std::uint64_t start = file.decoded();
        writer_.session_meta(chunk, id, "/Users/dev/heavy", "");
        std::uint64_t last = turn_;
        // Counts what is written plus what still waits in chunk. A turn is not split, so this part
        // can pass the asked size by up to one turn.
        while (file.decoded() + chunk.size() - start < bytes) {
            last = turn_;
            one_turn(chunk, {});
            if (chunk.size() > (std::size_t{8} << 20)) {
                file.write(chunk);
                chunk.clear();
            }
        }
        if (!last_word.empty()) {
            last = turn_;
            one_turn(chunk, last_word);
        }
        file.write(chunk);
        return last;
    }
    // The bytes of each of kTypes written so far, and of the largest record.
    const std::uint64_t* shares() const { return shares_; }
    std::uint64_t largest() const { return largest_; }

  private:
    // About `n` bytes of a JSON string body, never cut inside an escape or a character.
    std::string_view take(std::size_t n) {
        // Half the pool at most, so below() gets a positive bound and at + n stays inside the
        // pool.
        n = std::min(n, pool_.size() / 2);
        std::size_t at = rng_.below(pool_.size() - n);
        // A cut is bad right after a backslash or before a UTF-8 continuation byte, whose top two
        // bits are 10. A start on the quote of an escaped quote, for example, steps back to its
        // backslash. Both ends only move backwards, and the end is counted from the moved start,
        // so the piece is at most n bytes long.
        const auto inside = [&](std::size_t i) {
            return pool_[i - 1] == '\\' || (static_cast<unsigned char>(pool_[i]) & 0xC0) == 0x80;
        };
        while (at > 0 && inside(at)) --at;
        std::size_t end = at + n;
        while (end > at && inside(end)) --end;
        return std::string_view(pool_).substr(at, end - at);
    }
    // Adds the quotes only; the body must be escaped already, as text from take() is.
    static std::string quoted(std::string_view body) { return "\"" + std::string(body) + "\""; }
    void put(std::string& out, std::size_t share, std::string_view type,
             const std::string& payload) {
        // The size is taken from the growth of out, so the envelope and the newline count towards
        // the share too. share is an index into kTypes.
        const std::size_t before = out.size();
        writer_.record(out, type, payload);
        shares_[share] += out.size() - before;
        largest_ = std::max<std::uint64_t>(largest_, out.size() - before);
    }

    void one_turn(std::string& out, std::string_view word) {
        const std::string id = "turn-" + std::to_string(turn_);
        put(out, 4, "turn_context",
            "{\"turn_id\":\"" + id +
                "\",\"cwd\":\"/Users/dev/heavy\",\"approval_policy\":\"on-request\","
                "\"sandbox_policy\":{\"type\":\"workspace-write\",\"network_access\":false},"
                "\"model\":\"gpt-5-codex\",\"effort\":\"high\",\"summary\":\"auto\","
                "\"user_instructions\":" +
                quoted(take(1500)) + "}");
        put(out, 5, "event_msg", "{\"type\":\"task_started\",\"turn_id\":\"" + id + "\"}");
        std::string prompt(take(300 + rng_.below(900)));
        // The word goes in unescaped, so it must hold nothing that a JSON string would need
        // escaped.
        if (!word.empty()) prompt += " " + std::string(word);
        put(out, 5, "response_item",
            "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\","
            "\"text\":" +
                quoted(prompt) + "}]}");
        put(out, 5, "event_msg",
            "{\"type\":\"user_message\",\"message\":" + quoted(prompt) + ",\"images\":[]}");
        // Only prompts and answers enter the history, in the form of their response_item payload;
        // reasoning, calls and tool outputs stay out of it.
        history_.push_back(
            "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":"
            "\"input_text\",\"text\":" +
            quoted(prompt) + "}]}");
        for (int step = 0; step < 3; ++step) {
            put(out, 2, "response_item",
                "{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":" +
                    quoted(take(200)) + "}],\"content\":null,\"encrypted_content\":\"" +
                    base64(rng_, 950) + "\"}");
            const std::string call = "call_" + std::to_string(turn_) + "_" + std::to_string(step);
            put(out, 5, "response_item",
                "{\"type\":\"function_call\",\"name\":\"shell\",\"arguments\":" +
                    quoted("{\\\"command\\\":[\\\"bash\\\",\\\"-lc\\\",\\\"rg -n main src\\\"]}") +
                    ",\"call_id\":\"" + call + "\"}");
            put(out, 1, "response_item",
                "{\"type\":\"function_call_output\",\"call_id\":\"" + call +
                    "\",\"output\":" + quoted(take(3000 + rng_.below(8000))) + "}");
            // The total's input_tokens rises by 1000 with each report, across files too: turn 2,
            // step 1 gives 1000 * (6 + 1 + 1) = 8000. The other token figures are constant.
            put(out, 3, "event_msg",
                "{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":" +
                    std::to_string(1000 * (3 * turn_ + step + 1)) +
                    ",\"cached_input_tokens\":900,\"output_tokens\":300,"
                    "\"reasoning_output_tokens\":200,\"total_tokens\":1300},"
                    "\"last_token_usage\":{\"input_tokens\":1000,\"cached_input_tokens\":900,"
                    "\"output_tokens\":300,\"reasoning_output_tokens\":200,\"total_tokens\":1300},"
                    "\"model_context_window\":272000},\"rate_limits\":{\"primary\":{\"used_"
                    "percent\":12.0,\"window_minutes\":300,\"resets_in_seconds\":1200},"
                    "\"secondary\":{\"used_percent\":3.0,\"window_minutes\":10080,"
                    "\"resets_in_seconds\":86400}}}");
        }
        const std::string answer(take(400 + rng_.below(800)));
        put(out, 5, "event_msg", "{\"type\":\"agent_message\",\"message\":" + quoted(answer) + "}");
        put(out, 5, "response_item",
            "{\"type\":\"message\",\"role\":\"assistant\",\"phase\":\"final_answer\","
            "\"content\":[{\"type\":\"output_text\",\"text\":" +
                quoted(answer) + "}]}");
        history_.push_back(
            "{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":"
            "\"output_text\",\"text\":" +
            quoted(answer) + "}]}");
        put(out, 5, "event_msg", "{\"type\":\"task_complete\",\"turn_id\":\"" + id + "\"}");
        // The test below compares shares in whole numbers: compacted / (compacted + others) < 0.46
        // is the same as compacted * 54 < others * 46. With 5.4 MB of others, a compaction is due
        // while the compacted bytes are below 4.6 MB.
        std::uint64_t others = 0;
        for (std::size_t k = 1; k < std::size(kTypes); ++k) others += shares_[k];
        // A compaction whenever compactions fall below their share: the latest history, up to
        // about 2 MB.
        if (shares_[0] * 54 < others * 46) {
            std::string replacement;
            // Walks back from the newest entry and puts each in front, so the result is in time
            // order. It stops at the first entry that does not fit, so the history kept has no
            // gaps.
            for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
                if (replacement.size() + it->size() > (std::size_t{2} << 20)) break;
                if (!replacement.empty()) replacement.insert(0, ",");
                replacement.insert(0, *it);
            }
            put(out, 0, "compacted",
                "{\"message\":" + quoted(take(2000)) + ",\"replacement_history\":[" + replacement +
                    "]}");
            // Done only after a compaction has used the latest part. Each turn adds two entries,
            // so 4002 of them, for example, leave the newest 2002.
            if (history_.size() > 4000) history_.erase(history_.begin(), history_.begin() + 2000);
        }
        // Comes last, since the ids above are built from it. It is not reset, so a second file
        // goes on counting.
        ++turn_;
    }

    // writer_ refers to rng_ and clock_ of this same object, so a copied or moved HeavyRollout
    // would go on using those of the original.
    Rng rng_;
    std::uint64_t clock_ = 1000;
    RolloutWriter writer_;
    std::string pool_;
    std::vector<std::string> history_;
    std::uint64_t shares_[std::size(kTypes)] = {};
    std::uint64_t turn_ = 0;
    std::uint64_t largest_ = 0;
};

}  // namespace bench_gen::codex
