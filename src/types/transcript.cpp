#include "types/transcript.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "types/json_fields.hpp"
#include "types/json_keys.hpp"

namespace types {

using namespace fields;

namespace {

// Large transcripts are far bigger than the caches and their strings live in
// separate heap blocks: asking for all of a message's text up front lets
// those memory reads overlap instead of stalling one after another.
[[gnu::always_inline]] inline void prefetch_text(const std::string& s) {
    // In libstdc++ a string of up to 15 characters sits inside the object itself, so only from 16
    // on is there a separate block to fetch. Only the start of the text is asked for.
    if (s.size() >= 16) __builtin_prefetch(s.data());
}
// Takes the optional strings; a plain std::string still picks the overload above, because a
// non-template wins an equal match.
template <class Optional>
[[gnu::always_inline]] inline void prefetch_text(const Optional& s) {
    if (s) prefetch_text(*s);
}

void prefetch_message(const Msg& v) {
    prefetch_text(v.msg_id);
    prefetch_text(v.uuid);
    prefetch_text(v.timestamp);
    prefetch_text(v.model);
    prefetch_text(v.parent_uuid);
    if (v.source_locator) {
        // Works for each kind of locator because all of them have a path; a new alternative needs
        // one too.
        std::visit([](const auto& loc) { prefetch_text(loc.path); }, *v.source_locator);
    }
    // Walking the blocks also loads the block records themselves. Diff lines and image sources are
    // not asked for.
    for (const Block& b : v.blocks) {
        prefetch_text(b.text);
        prefetch_text(b.tool_input);
        prefetch_text(b.tool_id);
        prefetch_text(b.file_path);
    }
}

}  // namespace

void write_json(Writer& w, const QuestionReply& v) {
    namespace k = keys::question_reply;
    w.begin_object();
    member(w, k::tool_name, v.tool_name);
    member(w, k::call_id, v.call_id);
    member(w, k::index, v.index);
    member(w, k::question, v.question);
    member(w, k::answer, v.answer);
    member(w, k::linked, v.linked);
    w.end_object();
}

void write_json(Writer& w, const DiffLine& v) {
    namespace k = keys::diff_line;
    w.begin_object();
    member(w, k::kind, v.kind);
    // A line that lacks a number on one side gets null there, so both keys are present on each
    // line.
    or_null(w, k::old_no, v.old_no);
    or_null(w, k::new_no, v.new_no);
    member(w, k::text, v.text);
    w.end_object();
}

void write_json(Writer& w, const DiffHunk& v) {
    namespace k = keys::diff_hunk;
    w.begin_object();
    member(w, k::old_start, v.old_start);
    member(w, k::new_start, v.new_start);
    list(w, k::lines, v.lines);
    w.end_object();
}

void write_json(Writer& w, const PiTodoTask& v) {
    namespace k = keys::pi_todo_task;
    w.begin_object();
    member(w, k::subject, v.subject);
    member(w, k::status, v.status);
    w.end_object();
}

void write_json(Writer& w, const PiTodoSummary& v) {
    namespace k = keys::pi_todo_summary;
    w.begin_object();
    member(w, k::completed, v.completed);
    member(w, k::total, v.total);
    list(w, k::tasks, v.tasks);
    w.end_object();
}

void write_json(Writer& w, const Note& v) {
    namespace k = keys::note;
    w.begin_object();
    member(w, k::kind, v.kind);
    // The values form a nested object whose keys come from the data, in the order of the vector.
    // Names should be distinct within a note, since nothing here merges two equal ones.
    w.key(k::values);
    w.begin_object();
    for (const NoteValue& value : v.values) member(w, value.name, value.text);
    w.end_object();
    w.end_object();
}

void write_json(Writer& w, const TranscriptLocator& v) {
    namespace k = keys::locator;
    w.begin_object();
    std::visit(
        [&w](const auto& loc) {
            using L = std::decay_t<decltype(loc)>;
            // The choice is made at compile time because the alternatives have different fields:
            // thread_id would not compile for a locator that has only a path and a line.
            if constexpr (std::is_same_v<L, CodexProjectionLocator>) {
                w.key(k::kind);
                w.string(k::kind_codex_projection);
                member(w, k::path, loc.path);
                member(w, k::thread_id, loc.thread_id);
                or_omit(w, k::turn_id, loc.turn_id);
                member(w, k::item_id, loc.item_id);
                member(w, k::ordinal, loc.ordinal);
            } else {
                w.key(k::kind);
                // Everything that is neither a projection nor a JsonlLocator is labelled zstd
                // here, so a new alternative with a path and a line would compile and get the
                // wrong kind unless it has its own branch.
                w.string(std::is_same_v<L, JsonlLocator> ? k::kind_jsonl : k::kind_zstd_jsonl);
                member(w, k::path, loc.path);
                member(w, k::line, loc.line);
            }
        },
        v);
    w.end_object();
}

// Fields written with or_null keep their key when absent, and those with or_omit lose it. Moving a
// field from one group to the other changes what the reader sees.
void write_json(Writer& w, const Block& v) {
    namespace k = keys::block;
    w.begin_object();
    member(w, k::block_id, v.block_id);
    member(w, k::kind, v.kind);
    or_null(w, k::text, v.text);
    or_null(w, k::tool_name, v.tool_name);
    or_null(w, k::tool_input, v.tool_input);
    or_null(w, k::tool_id, v.tool_id);
    or_omit(w, k::code_mode_parent_id, v.code_mode_parent_id);
    or_omit(w, k::exit_code, v.exit_code);
    or_omit(w, k::mcp_service, v.mcp_service);
    or_omit(w, k::mcp_app, v.mcp_app);
    or_omit(w, k::question_reply, v.question_reply);
    or_omit(w, k::thinking_unavailable, v.thinking_unavailable);
    or_omit(w, k::agent_author, v.agent_author);
    or_omit(w, k::agent_activity, v.agent_activity);
    // An empty list is left out, so a missing key means no child threads.
    if (!v.child_thread_ids.empty()) list(w, k::child_thread_ids, v.child_thread_ids);
    member(w, k::is_error, v.is_error);
    or_null(w, k::file_path, v.file_path);
    or_omit(w, k::file_change_type, v.file_change_type);
    or_omit(w, k::is_dir, v.is_dir);
    or_null(w, k::diff, v.diff);
    or_null(w, k::image_src, v.image_src);
    or_omit(w, k::image_unavailable, v.image_unavailable);
    or_omit(w, k::inline_placeholder, v.inline_placeholder);
    or_omit(w, k::pi_todo_summary, v.pi_todo_summary);
    w.end_object();
}

void write_json(Writer& w, const Msg& v) {
    namespace k = keys::msg;
    // Comes before the first write, so that the memory reads are under way by the time the texts
    // are needed.
    prefetch_message(v);
    w.begin_object();
    member(w, k::msg_id, v.msg_id);
    or_null(w, k::uuid, v.uuid);
    member(w, k::role, v.role);
    or_null(w, k::timestamp, v.timestamp);
    or_null(w, k::model, v.model);
    or_omit(w, k::turn_id, v.turn_id);
    or_omit(w, k::parent_uuid, v.parent_uuid);
    or_omit(w, k::phase, v.phase);
    or_omit(w, k::source_locator, v.source_locator);
    member(w, k::sidechain, v.sidechain);
    list(w, k::blocks, v.blocks);
    or_omit(w, k::meta_kind, v.meta_kind);
    or_omit(w, k::note, v.note);
    w.end_object();
}

// Written as an array of numbers, not as hex text: bytes 0x00 and 0xff become 0 and 255.
void write_json(Writer& w, const util::Sha256Digest& v) {
    w.begin_array();
    for (std::uint8_t byte : v) w.unsigned_integer(byte);
    w.end_array();
}

void write_json(Writer& w, const SessionTranscript& v) {
    w.begin_object();
    w.key("schemaVersion");
    w.unsigned_integer(v.schema_version);
    member(w, "agent", v.agent);
    member(w, "path", v.path);
    list(w, "messages", v.messages);
    or_omit(w, "watchDigest", v.watch_digest);
    or_omit(w, "matchedMessageCount", v.matched_message_count);
    // Complete transcripts carry neither key. A left_out of 5 is written only if partial is set as
    // well; with partial set and nothing left out, only partial appears.
    if (v.partial) member(w, "partial", true);
    if (v.partial && v.left_out > 0) member(w, "leftOut", v.left_out);
    w.end_object();
}

namespace {

template <class Optional>
std::size_t opt_size(const Optional& s) {
    return s ? s->size() : 0;
}

}  // namespace

namespace {

// The parts of estimated_json_size: what each record adds whatever it holds, and its texts.
std::pair<std::size_t, std::size_t> json_parts(const Msg& m, std::size_t path_size) {
    // The path's length comes from the caller and is charged even when the message has no locator.
    std::size_t fixed = 256 + path_size;
    std::size_t text = m.msg_id.size() + opt_size(m.uuid) + opt_size(m.timestamp) +
                       opt_size(m.model) + opt_size(m.turn_id) + opt_size(m.parent_uuid) +
                       opt_size(m.meta_kind);
    if (m.note) {
        fixed += 64;
        text += m.note->kind.size();
        for (const NoteValue& value : m.note->values)
            text += value.name.size() + value.text.size() + 8;
    }
    // A block with a diff of one hunk and three lines adds 224 + 64 + 3 * 64 = 480 to the fixed
    // part, and its texts are counted apart. Fields such as question_reply and pi_todo_summary are
    // not measured, so the result is an estimate and not an upper bound.
    for (const Block& b : m.blocks) {
        fixed += 224;
        text += b.kind.size() + opt_size(b.text) + opt_size(b.tool_name) + opt_size(b.tool_input) +
                opt_size(b.tool_id) + opt_size(b.file_path) + opt_size(b.image_src) +
                opt_size(b.inline_placeholder);
        for (const auto& c : b.child_thread_ids) text += c.size() + 4;
        if (b.diff) {
            for (const auto& h : *b.diff) {
                fixed += 64;
                for (const auto& l : h.lines) {
                    fixed += 64;
                    text += l.text.size();
                }
            }
        }
    }
    return {fixed, text};
}

}  // namespace

// With a path of 40, one block without a diff and 1000 bytes of text, the fixed part is 256 + 40 +
// 224 = 520 and the result 520 + 1000 + 250 = 1770.
std::size_t estimated_json_size(const Msg& m, std::size_t path_size) {
    const auto [fixed, text] = json_parts(m, path_size);
    // Escapes lengthen texts; a quarter more covers code and logs.
    return fixed + text + text / 4;
}

// Takes only the text part of json_parts; the fixed part describes JSON alone, and the sum below
// replaces it with record sizes and its own allowance.
std::size_t estimated_read_cost(const Msg& m, std::size_t path_size) {
    // Measured on the readers: a message costs a read some three kilobytes besides its texts,
    // whatever it holds (the record with room for the list to grow, its blocks, the small
    // allocations of identities, times and the locator's path, and its JSON, mostly names and
    // nulls, in an answer that grows as it is written), and each byte of text about twice:
    // held, then written.
    const std::size_t text = json_parts(m, path_size).second;
    // A diff's lines are records of their own, each with its part of the answer.
    std::size_t diff_lines = 0;
    for (const Block& b : m.blocks) {
        if (!b.diff) continue;
        // Each hunk counts as one record besides its lines, so a hunk of three lines adds 4. The
        // text of the lines is already in the sum from json_parts.
        for (const auto& h : *b.diff) diff_lines += 1 + h.lines.size();
    }
    // For two blocks without diffs, a path of 40 and 1000 bytes of text, this gives three Msg and
    // two Block sizes plus 80 + 512 + 2000 bytes. The result depends on sizeof, so it follows when
    // a field is added to these structs.
    return 3 * sizeof(Msg) + m.blocks.size() * sizeof(Block) + 2 * path_size + 512 + 2 * text +
           diff_lines * (sizeof(DiffLine) + 64);
}

}  // namespace types
