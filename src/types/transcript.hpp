#pragma once

// The common transcript model every agent's history is turned into. These are
// plain values: the UI reads their JSON, and the watch digest hashes exactly
// those bytes, so field order here is the key order on the wire.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/boxed.hpp"
#include "util/sha256.hpp"

namespace util::json {
class Writer;
}  // namespace util::json

namespace types {

struct QuestionReply {
    std::string tool_name;
    std::string call_id;
    std::uint64_t index = 0;
    std::string question;
    std::string answer;
    bool linked = false;

    bool operator==(const QuestionReply&) const = default;
};

struct DiffLine {
    std::string kind;  // "add", "del" or "ctx"
    std::optional<std::uint32_t> old_no;
    std::optional<std::uint32_t> new_no;
    std::string text;

    bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
    std::uint32_t old_start = 0;
    std::uint32_t new_start = 0;
    std::vector<DiffLine> lines;

    bool operator==(const DiffHunk&) const = default;
};

struct PiTodoTask {
    std::string subject;
    std::string status;

    bool operator==(const PiTodoTask&) const = default;
};

struct PiTodoSummary {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::vector<PiTodoTask> tasks;

    bool operator==(const PiTodoSummary&) const = default;
};

// A line of a plain JSONL file (1-based).
struct JsonlLocator {
    std::string path;
    std::uint64_t line = 0;

    bool operator==(const JsonlLocator&) const = default;
};

// A line of the decompressed text of a zstd-compressed JSONL file (1-based).
struct ZstdJsonlLocator {
    std::string path;
    std::uint64_t line = 0;

    bool operator==(const ZstdJsonlLocator&) const = default;
};

// An item projected from the Codex paginated history database.
struct CodexProjectionLocator {
    std::string path;
    std::string thread_id;
    std::optional<std::string> turn_id;
    std::string item_id;
    std::int64_t ordinal = 0;

    bool operator==(const CodexProjectionLocator&) const = default;
};

using TranscriptLocator = std::variant<JsonlLocator, ZstdJsonlLocator, CodexProjectionLocator>;

// A value a note names: the thread it comes from, what a review looked at.
struct NoteValue {
    std::string name;
    std::string text;

    bool operator==(const NoteValue&) const = default;
};

// What a message says in no one's words but this program's: the kind of note, and the values
// its sentence names, in the order of their names. The page words it in its own language;
// the message's blocks hold only what was recorded.
struct Note {
    std::string kind;
    std::vector<NoteValue> values;

    bool operator==(const Note&) const = default;
};

// The members most blocks leave empty are boxed: a block is made for nearly every message
// of every transcript, and inline they would make each one several times its size.
struct Block {
    std::string block_id;
    std::string kind;
    std::optional<std::string> text;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_input;
    std::optional<std::string> tool_id;
    util::Boxed<std::string> code_mode_parent_id;
    std::optional<std::int64_t> exit_code;
    util::Boxed<std::string> mcp_service;
    util::Boxed<std::string> mcp_app;
    util::Boxed<QuestionReply> question_reply;
    std::optional<bool> thinking_unavailable;
    util::Boxed<std::string> agent_author;
    util::Boxed<std::string> agent_activity;
    std::vector<std::string> child_thread_ids;
    bool is_error = false;
    util::Boxed<std::string> file_path;
    util::Boxed<std::string> file_change_type;
    std::optional<bool> is_dir;
    util::Boxed<std::vector<DiffHunk>> diff;
    util::Boxed<std::string> image_src;
    std::optional<bool> image_unavailable;
    util::Boxed<std::string> inline_placeholder;
    util::Boxed<PiTodoSummary> pi_todo_summary;

    bool operator==(const Block&) const = default;
};

struct Msg {
    std::string msg_id;
    std::optional<std::string> uuid;
    std::string role;  // "user" or "assistant"
    std::optional<std::string> timestamp;
    std::optional<std::string> model;
    std::optional<std::string> turn_id;
    std::optional<std::string> parent_uuid;
    std::optional<std::string> phase;  // "final" or "commentary"
    std::optional<TranscriptLocator> source_locator;
    bool sidechain = false;
    std::vector<Block> blocks;
    std::optional<std::string> meta_kind;
    util::Boxed<Note> note;

    bool operator==(const Msg&) const = default;
};

struct SessionTranscript {
    std::uint8_t schema_version = 1;
    std::string agent;
    std::string path;
    std::vector<Msg> messages;
    std::optional<util::Sha256Digest> watch_digest;
    std::optional<std::uint64_t> matched_message_count;
    // The reader cut the session short (engine/session_budget.hpp): written only when set.
    bool partial = false;
    // Of a partial transcript that shows the newest part: how many entries from the start
    // it leaves out (written only when not 0).
    std::uint64_t left_out = 0;

    bool operator==(const SessionTranscript&) const = default;
};

// Their JSON, written at the writer's current position (transcript.cpp). Key
// order and the null-versus-omitted choice of every optional field are fixed
// there and nowhere else.
void write_json(util::json::Writer& w, const QuestionReply& v);
void write_json(util::json::Writer& w, const DiffLine& v);
void write_json(util::json::Writer& w, const DiffHunk& v);
void write_json(util::json::Writer& w, const PiTodoTask& v);
void write_json(util::json::Writer& w, const PiTodoSummary& v);
void write_json(util::json::Writer& w, const Note& v);
void write_json(util::json::Writer& w, const TranscriptLocator& v);
void write_json(util::json::Writer& w, const Block& v);
void write_json(util::json::Writer& w, const Msg& v);
void write_json(util::json::Writer& w, const SessionTranscript& v);
// A digest as an array of its 32 bytes in decimal.
void write_json(util::json::Writer& w, const util::Sha256Digest& v);

// An upper estimate of the length of `m`'s JSON, its locator's path counted as
// `path_size` bytes: enough to reserve a buffer once, or to cut a list of messages
// into pieces of about even length.
std::size_t estimated_json_size(const Msg& m, std::size_t path_size);

// What holding `m` costs a read until it is answered, about: the record with its blocks and
// texts in memory, then its JSON in the answer. What a read charges against
// engine::SessionBudget for each message it builds.
std::size_t estimated_read_cost(const Msg& m, std::size_t path_size);

}  // namespace types
