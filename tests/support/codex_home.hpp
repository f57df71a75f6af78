/*
 * Builds test data in layers: small functions turn values into JSON record lines, `joined` makes
 * the lines one text, and the zstd functions pack such text. Every record builder ends in
 * `record`, most of them by way of `event`, `response` or `stamped`. `Db` runs the SQL that the
 * schema and insert functions put together, and `CodexHome` places rollouts, index and databases
 * under one root. Tables must exist before rows go in, and both steps must be given the same
 * schema. SQL and compression errors are reported with ADD_FAILURE, which fails the test but lets
 * it run on, so a caller can still receive an empty or partial result.
 */
#pragma once

// Builds Codex CLI homes in code for tests: rollout lines of every record type, plain and
// zstd-compressed rollout files (also cut short), the state and paginated-history SQLite
// databases in their full and minimal schemas (NULL rows and write-ahead logs included),
// and the title index. Point CODEX_HOME (or FENNELWICK_TEST_HOME) at the home's root.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace test_support::codex {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Records built without a time of their own all carry this one, so only their place in the file
// orders them.
inline constexpr std::string_view kTimestamp = "2025-03-01T10:00:00.000Z";

// --- Rollout lines -----------------------------------------------------------------------

inline std::string record(std::string_view type, Json payload,
                          std::string_view timestamp = kTimestamp) {
    // nlohmann::json keeps object keys sorted, so the text starts with "payload", then "timestamp"
    // and "type", whatever the order written here. `dump()` without an indent escapes line feeds
    // inside strings, which keeps a record on one line. It throws on text that is not valid UTF-8,
    // so lines with broken bytes have to be written by hand.
    Json line = {{"timestamp", timestamp}, {"type", type}, {"payload", std::move(payload)}};
    return line.dump();
}

// The same time goes into the payload and onto the record around it, so the two cannot disagree.
inline std::string session_meta(std::string_view id, std::string_view cwd,
                                std::string_view timestamp = kTimestamp) {
    return record("session_meta", {{"id", id}, {"timestamp", timestamp}, {"cwd", cwd}});
}

inline std::string turn_context(std::string_view model, std::string_view turn_id) {
    return record("turn_context", {{"model", model}, {"turn_id", turn_id}});
}

inline std::string event(std::string_view type, Json fields = Json::object()) {
    // Set last, so a "type" already in `fields` is replaced. `fields` must be an object or null: a
    // string key on an array throws.
    fields["type"] = type;
    return record("event_msg", std::move(fields));
}

inline std::string response(std::string_view type, Json fields = Json::object()) {
    // The payload's type, for example "function_call"; the outer record type stays
    // "response_item".
    fields["type"] = type;
    return record("response_item", std::move(fields));
}

// A record stamped at `time` ("HH:MM:SS.mmm") of 2025-03-01, the day the thread tests write.
inline std::string stamped(std::string_view time, std::string_view type, Json payload) {
    // A `time` of "10:00:05.250" gives "2025-03-01T10:00:05.250Z". The joined string is a
    // temporary, but it lives until `record` returns, and by then its text has been copied into
    // the line.
    return record(type, std::move(payload), std::string("2025-03-01T") + std::string(time) + "Z");
}

inline std::string prompt_at(std::string_view time, std::string_view text) {
    return stamped(time, "event_msg", {{"type", "user_message"}, {"message", text}});
}

// Unlike `agent_reply`, this writes no "phase" key.
inline std::string reply_at(std::string_view time, std::string_view text) {
    return stamped(time, "event_msg", {{"type", "agent_message"}, {"message", text}});
}

// The default type suits message content in response items; the completed user item in
// `every_record_type` passes "text" instead.
inline Json text_item(std::string_view text, std::string_view type = "input_text") {
    return {{"type", type}, {"text", text}};
}

inline std::string user_message(std::string_view text) {
    return event("user_message", {{"message", text}});
}

inline std::string agent_reply(std::string_view text, std::string_view phase = "final_answer") {
    return event("agent_message", {{"message", text}, {"phase", phase}});
}

inline std::string response_message(std::string_view role, Json content) {
    return response("message", {{"role", role}, {"content", std::move(content)}});
}

// The item is nested under "item", so its own "type" survives when `event` sets the payload's type
// to "item_completed".
inline std::string item_completed(Json item) {
    return event("item_completed", {{"item", std::move(item)}});
}

// One line of each record and payload type a Codex reader tells apart.
inline std::vector<std::string> every_record_type(std::string_view thread_id) {
    // Related lines share ids: the shell call and its output use "c1", while the custom call, its
    // output and the applied patch use "c2". "turn-1" is started and ended under both the task and
    // the turn names; "turn-2" is aborted without ever having started. The prompt appears three
    // times, as an event, a response message and a completed item.
    return {
        session_meta(thread_id, "/work/project"),
        turn_context("gpt-5", "turn-1"),
        event("task_started", {{"turn_id", "turn-1"}}),
        event("turn_started", {{"turn_id", "turn-1"}}),
        user_message("Fix the parser"),
        response_message("user", Json::array({text_item("Fix the parser")})),
        response(
            "reasoning",
            {{"summary", Json::array({{{"type", "summary_text"}, {"text", "Looking at it"}}})}}),
        response("agent_message", {{"author", "/root"}, {"content", "note"}}),
        response("function_call",
                 {{"name", "shell"}, {"arguments", R"({"command":["ls"]})"}, {"call_id", "c1"}}),
        response("function_call_output", {{"call_id", "c1"}, {"output", "a.txt"}}),
        response("custom_tool_call",
                 {{"name", "apply_patch"}, {"input", "*** Begin Patch"}, {"call_id", "c2"}}),
        response("custom_tool_call_output", {{"call_id", "c2"}, {"output", "Done"}}),
        response("web_search_call", {{"action", {{"query", "simdjson"}}}}),
        event("patch_apply_end", {{"call_id", "c2"}, {"changes", Json::object()}}),
        item_completed({{"type", "UserMessage"},
                        {"content", Json::array({text_item("Fix the parser", "text")})}}),
        item_completed({{"type", "AgentMessage"}, {"text", "Done."}}),
        item_completed({{"type", "Reasoning"}, {"summary", "thought"}}),
        item_completed({{"type", "SubAgentActivity"}, {"kind", "started"}}),
        item_completed({{"type", "Plan"}, {"text", "1. read"}}),
        item_completed({{"type", "mcpToolCall"}, {"tool", "search"}, {"status", "completed"}}),
        item_completed({{"type", "commandExecution"}, {"command", "ls"}, {"exitCode", 0}}),
        agent_reply("Done."),
        event("token_count",
              {{"info", {{"total_token_usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}}}),
        record("token_usage_record", {{"input_tokens", 10}, {"output_tokens", 5}}),
        event("thread_settings_applied", {{"model", "gpt-5"}}),
        event("thread_name_updated", {{"thread_name", "Parser fix"}}),
        event("task_complete", {{"turn_id", "turn-1"}}),
        event("turn_complete", {{"turn_id", "turn-1"}}),
        event("turn_aborted", {{"turn_id", "turn-2"}}),
    };
}

// The lines of the checked-in rollout written as the Codex CLI writes one: two turns, each
// reply event followed by the assistant's message that carries its phase; four commentary
// replies (two of them with the same text in one turn) and two final answers.
inline constexpr std::string_view kRepliesThread = "0199a7e2-5c1b-7d40-9e63-2f8a4b1c9d07";
inline constexpr std::string_view kRepliesCwd = "/home/dev/parser";
inline std::vector<std::string> replies_fixture() {
    // The thread id is part of the file name, so changing `kRepliesThread` also changes which file
    // is opened.
    std::ifstream in(test_paths::fixtures() / "codex" / "replies" /
                     ("rollout-2025-10-02T09-14-03-" + std::string(kRepliesThread) + ".jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // This check does not stop the test: a missing file still returns an empty vector, so callers
    // should not index into the result without looking at its size.
    EXPECT_EQ(lines.size(), 45u) << "the fixture is missing or cut";
    return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    // The last line gets its line feed too. An empty string becomes a blank line, and no lines at
    // all give an empty text.
    for (const auto& line : lines) text += line + "\n";
    return text;
}

inline std::string zstd_compress(std::string_view text, int level = 3) {
    // With a buffer of the bound's size, one-shot compression cannot run out of room; the string
    // is cut to the real length afterwards.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
    if (ZSTD_isError(n)) ADD_FAILURE() << ZSTD_getErrorName(n);
    // On an error `n` is an error code, a huge number, and must not be used as a length. The
    // result is then empty.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// A zstd stream of `head` followed by `unit` repeated `times` times, compressed as it is
// made: a few kilobytes or megabytes that stand for as many short lines as asked.
inline std::string zstd_repeat(std::string_view head, std::string_view unit, std::uint64_t times) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    std::string out;
    std::string chunk(ZSTD_CStreamOutSize(), '\0');
    // Input is fed in blocks of about 1 MiB, so the uncompressed text is never held whole. `unit`
    // must not be empty, as its size is the divisor. A unit above 1 MiB would give 0, and the loop
    // below would never advance, hence the minimum of 1.
    const std::uint64_t per_block =
        std::max<std::uint64_t>(1, (std::size_t{1} << 20) / unit.size());
    std::string block;
    for (std::uint64_t i = 0; i < per_block; ++i) block += unit;
    const auto push = [&](std::string_view in, ZSTD_EndDirective end) {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            // Each round starts again at the front of `chunk`; what it produced is appended to
            // `out` before the next round overwrites it.
            ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, end);
            if (ZSTD_isError(left)) {
                ADD_FAILURE() << ZSTD_getErrorName(left);
                return;
            }
            out.append(chunk.data(), output.pos);
            // While continuing, a call is done once its input is taken in, even if the compressor
            // still holds data back. When ending, only a return of 0 says that everything held
            // back and the frame's end have been written.
            if (end == ZSTD_e_end ? left == 0 : input.pos == input.size) return;
        }
    };
    push(head, ZSTD_e_continue);
    for (std::uint64_t done = 0; done < times; done += per_block) {
        // The last block may be shorter. For a one-byte unit and 2,500,000 repeats, `per_block` is
        // 1,048,576 and the blocks hold 1,048,576, 1,048,576 and 402,848 units.
        const auto n = std::min(per_block, times - done);
        push(std::string_view(block).substr(0, n * unit.size()), ZSTD_e_continue);
    }
    // Without this step the frame would stay open and lack the data still buffered in the context.
    push({}, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    return out;
}

// A zstd stream of `head` followed by `newlines` line feeds (or as many `fill` bytes): a few
// kilobytes that stand for as many empty lines as asked.
inline std::string zstd_bomb(std::string_view head, std::uint64_t newlines, char fill = '\n') {
    // The view points at the parameter `fill`, which outlives the call because `zstd_repeat`
    // returns a finished string.
    return zstd_repeat(head, std::string_view(&fill, 1), newlines);
}

using test_support::write_file;

// --- Databases ---------------------------------------------------------------------------

// A read-write connection for building a database; statements fail the test.
class Db {
  public:
    explicit Db(const fs::path& path) {
        // SQLite normally sets the handle even when opening fails, so the message can be read from
        // it and the destructor still has to close it. A file that does not exist is created.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    // The object owns its connection; a copy would close the same handle twice.
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() { sqlite3_close_v2(db_); }

    // A failed statement is reported with its SQL, and later statements still run.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
        }
        // SQLite allocates the message, so it must be freed with SQLite's own function, which
        // accepts null.
        sqlite3_free(error);
    }
    // The connection still belongs to this object, so the caller must not close it or use it after
    // the object is gone.
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// A SQL text literal.
inline std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        // A quote inside the text is doubled, so that it does not end the literal: it's becomes
        // 'it''s'. The text should hold no NUL byte, because `Db::exec` passes the statement as a
        // C string, which would end there.
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// A value of a `threads` row; absent columns are left to the schema's default (NULL).
struct ThreadRow {
    std::string id;
    std::optional<std::string> rollout_path;
    // Set by default, unlike the other optional columns; assign std::nullopt to store NULL.
    std::optional<std::string> cwd = "/work/project";
    std::optional<std::string> title;
    // Milliseconds and the plain columns are independent, so a row can fill either one, both or
    // neither.
    std::optional<std::int64_t> created_at_ms, created_at, updated_at_ms, updated_at;
    std::optional<std::int64_t> archived;
    std::optional<std::string> source, thread_source, model;
};

enum class StateSchema { full, minimal };

// The primary key makes a repeated id fail the insert; the minimal table has no key and accepts
// it.
inline constexpr std::string_view kFullThreads =
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, title TEXT, "
    "created_at INTEGER, created_at_ms INTEGER, updated_at INTEGER, updated_at_ms INTEGER, "
    "archived INTEGER, source TEXT, thread_source TEXT, model TEXT)";
inline constexpr std::string_view kMinimalThreads =
    "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT)";
inline constexpr std::string_view kSpawnEdges =
    "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT)";

// The minimal schema also lacks the spawn edges table, so a reader meets a missing table as well
// as missing columns.
inline void create_state(Db& db, StateSchema schema) {
    db.exec(std::string(schema == StateSchema::full ? kFullThreads : kMinimalThreads));
    if (schema == StateSchema::full) db.exec(std::string(kSpawnEdges));
}

// `schema` must be the one the table was created with. The minimal insert gives three values by
// position, which the full table rejects, and the full insert names columns the minimal table does
// not have.
inline void insert_thread(Db& db, const ThreadRow& row, StateSchema schema = StateSchema::full) {
    const auto text = [](const std::optional<std::string>& v) {
        return v ? sql_text(*v) : std::string("NULL");
    };
    const auto num = [](const std::optional<std::int64_t>& v) {
        return v ? std::to_string(*v) : std::string("NULL");
    };
    if (schema == StateSchema::minimal) {
        db.exec("INSERT INTO threads VALUES (" + sql_text(row.id) + ", " + text(row.rollout_path) +
                ", " + text(row.cwd) + ")");
        return;
    }
    // Values must follow the column list, where the plain time comes before the millisecond one,
    // the reverse of their order in `ThreadRow`.
    db.exec(
        "INSERT INTO threads (id, rollout_path, cwd, title, created_at, created_at_ms, "
        "updated_at, updated_at_ms, archived, source, thread_source, model) VALUES (" +
        sql_text(row.id) + ", " + text(row.rollout_path) + ", " + text(row.cwd) + ", " +
        text(row.title) + ", " + num(row.created_at) + ", " + num(row.created_at_ms) + ", " +
        num(row.updated_at) + ", " + num(row.updated_at_ms) + ", " + num(row.archived) + ", " +
        text(row.source) + ", " + text(row.thread_source) + ", " + text(row.model) + ")");
}

// Only `turn_id` may be NULL. There is no key, so repeated items and ordinals are stored as given.
inline constexpr std::string_view kThreadItems =
    "CREATE TABLE thread_items (thread_id TEXT NOT NULL, turn_id TEXT, item_id TEXT NOT NULL, "
    "rollout_ordinal INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, item_json TEXT NOT NULL)";
inline constexpr std::string_view kProjectionState =
    "CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY)";

inline void create_history(Db& db, bool with_projection_state = true) {
    db.exec(std::string(kThreadItems));
    if (with_projection_state) db.exec(std::string(kProjectionState));
}

inline void insert_item(Db& db, std::string_view thread_id, std::optional<std::string> turn_id,
                        std::string_view item_id, std::int64_t ordinal, std::int64_t created_ms,
                        std::string_view item_json) {
    // Values go in by position, so their order must match the columns of `kThreadItems`.
    db.exec("INSERT INTO thread_items VALUES (" + sql_text(thread_id) + ", " +
            (turn_id ? sql_text(*turn_id) : "NULL") + ", " + sql_text(item_id) + ", " +
            std::to_string(ordinal) + ", " + std::to_string(created_ms) + ", " +
            sql_text(item_json) + ")");
}

// --- The home ----------------------------------------------------------------------------

class CodexHome {
  public:
    explicit CodexHome(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

    const fs::path& root() const { return root_; }

    // sessions/YYYY/MM/DD/<name>; `name` ends ".jsonl".
    fs::path session_path(std::string_view name, bool archived = false) const {
        // Archived rollouts lie flat in one folder, while the others go into a fixed day folder
        // that matches the date of `kTimestamp`.
        return archived ? root_ / "archived_sessions" / name
                        : root_ / "sessions" / "2025" / "03" / "01" / name;
    }

    fs::path write_rollout(std::string_view name, const std::vector<std::string>& lines,
                           bool archived = false) const {
        const fs::path path = session_path(name, archived);
        write_file(path, joined(lines));
        return path;
    }

    // The compressed twin "<name>.zst"; `cut` bytes are dropped from its end.
    fs::path write_zst(std::string_view name, const std::vector<std::string>& lines,
                       std::size_t cut = 0, bool archived = false) const {
        std::string bytes = zstd_compress(joined(lines));
        // Cutting the end leaves an unfinished frame: 120 bytes with a `cut` of 20 keep 100. A
        // `cut` as large as the data or larger gives an empty file instead of wrapping around.
        bytes.resize(bytes.size() > cut ? bytes.size() - cut : 0);
        const fs::path path = session_path(std::string(name) + ".zst", archived);
        write_file(path, bytes);
        return path;
    }

    void write_session_index(const std::vector<Json>& entries) const {
        std::string text;
        for (const auto& entry : entries) text += entry.dump() + "\n";
        write_file(root_ / "session_index.jsonl", text);
    }

    // A state database "state_<n>.sqlite" with the given rows.
    fs::path write_state(std::uint64_t n, const std::vector<ThreadRow>& rows,
                         StateSchema schema = StateSchema::full) const {
        const fs::path path = root_ / ("state_" + std::to_string(n) + ".sqlite");
        // The connection closes on return. Use each `n` once per home: a second call would open
        // the same file and fail to create tables that exist.
        Db db(path);
        create_state(db, schema);
        for (const auto& row : rows) insert_thread(db, row, schema);
        return path;
    }

    // A state database in WAL mode whose rows live in its "-wal" file: the returned
    // connection keeps the log from being folded back into the database until it is
    // dropped, like a running Codex CLI.
    std::unique_ptr<Db> write_state_wal(std::uint64_t n, const std::vector<ThreadRow>& rows) const {
        // The tables are created and the connection closed before WAL mode is on, so the main file
        // holds the schema and no rows.
        const fs::path path = write_state(n, {});
        auto db = std::make_unique<Db>(path);
        db->exec("PRAGMA journal_mode=WAL");
        // Turns off the automatic checkpoint, which would otherwise copy the rows into the main
        // file once the log grew long enough.
        db->exec("PRAGMA wal_autocheckpoint=0");
        for (const auto& row : rows) insert_thread(*db, row);
        return db;
    }

    // Both tables start empty; to add rows, open a `Db` on the returned path and call
    // `insert_item`.
    fs::path write_history(std::uint64_t n) const {
        const fs::path path = root_ / ("thread_history_" + std::to_string(n) + ".sqlite");
        Db db(path);
        create_history(db);
        return path;
    }

  private:
    fs::path root_;
};

}  // namespace test_support::codex
