// Reading transcripts back from JSON. Rare (one preview reads it) and small,
// so it works on a parsed document rather than on the hot-path parser.

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "types/json.hpp"
#include "types/json_keys.hpp"

namespace types {
namespace {

using nlohmann::json;
using K = std::string_view;

// ---- Parsing that keeps evidence of a key given twice ----

class DomBuilder final : public nlohmann::json_sax<json> {
  public:
    json root;
    // Filled just before a callback returns false, which stops the parse; parse_json_text then
    // puts it in its answer.
    std::string error;
    bool repeated_key = false;

    bool null() override { return place(json(nullptr)); }
    bool boolean(bool v) override { return place(json(v)); }
    bool number_integer(number_integer_t v) override { return place(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return place(json(v)); }
    // The parser hands over its own buffer by mutable reference, so the text can be moved out
    // instead of copied.
    bool string(string_t& v) override { return place(json(std::move(v))); }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }

    // Counts open containers: with 2, [[1]] is accepted and [[[1]]] is refused at its third
    // bracket. With 0 only a bare scalar passes.
    std::size_t max_depth = static_cast<std::size_t>(-1);

    // The depth is checked before anything is stored. The new object's address then goes on the
    // stack, so that the keys and values that follow land inside it until end_object pops it.
    bool start_object(std::size_t) override {
        if (!deeper()) return false;
        stack_.push_back(slot_for(json::object()));
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!deeper()) return false;
        stack_.push_back(slot_for(json::array()));
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    // Runs before each member's value and leaves in member_ the place where slot_for will put that
    // value. For {"a":1,"a":2} the first call creates the member and 1 fills it; the second finds
    // it, marks it discarded and sends 2 to scratch space.
    bool key(string_t& k) override {
        json& object = *stack_.back();
        auto it = object.find(k);
        if (it == object.end()) {
            // Indexing creates the member as null at once, so a later equal key is found even if
            // this value was null.
            member_ = &object[k];
        } else {
            // The member stays, poisoned; the value that follows is parsed
            // into scratch space and dropped.
            *it = json(json::value_t::discarded);
            repeated_key = true;
            // Each dropped value has its own heap allocation, because member_ and stack_ may point
            // into it while scratch_ grows. It must be parsed in full, as it can be a container
            // with keys of its own.
            scratch_.push_back(std::make_unique<json>());
            member_ = scratch_.back().get();
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

  private:
    bool deeper() {
        if (stack_.size() < max_depth) return true;
        error = "nested too deeply";
        return false;
    }

    // Stores a value where the parse currently stands and returns its final address: the root when
    // nothing is open, the end of an open array, or the member chosen by the last key call. The
    // start callbacks need the address; place ignores it.
    json* slot_for(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool place(json value) {
        slot_for(std::move(value));
        return true;
    }

    // Open containers, innermost last. The pointers stay valid because an array grows only while
    // it is on top, when its earlier elements are already closed, and adding a member to an object
    // does not move the others.
    std::vector<json*> stack_;
    // Set by key before slot_for uses it. A nested object may overwrite it freely, since the outer
    // value has been stored by then.
    json* member_ = nullptr;
    std::vector<std::unique_ptr<json>> scratch_;
};

// ---- Record readers ----

// A failure on the way down; the path of the failing part is prepended as the
// error travels up.
struct ReadError {
    // Outermost part first; empty while the failure has not passed through any within call.
    std::string path;
    std::string message;

    std::string text() const { return path.empty() ? message : path + ": " + message; }
};

// Being noreturn, it lets readers end in a failure without a return value. The path starts empty
// and is filled by within.
[[noreturn]] void fail(std::string message) {
    throw ReadError{{}, std::move(message)};
}

std::string in_quotes(K key) {
    return "\"" + std::string(key) + "\"";
}

// Runs f and prefixes the path of any failure with `segment`.
template <class F>
auto within(const std::string& segment, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (ReadError& e) {
        // Joins segments with a dot, except before an index. A bad kind in a diff line grows from
        // lines[3] to diff[0].lines[3], then blocks[2].diff[0].lines[3]; the list reader adds [5]
        // and the last step gives messages[5].blocks[2].diff[0].lines[3].
        if (e.path.empty())
            e.path = segment;
        else if (e.path.front() == '[')
            e.path = segment + e.path;
        else
            e.path = segment + "." + e.path;
        // Rethrows the same object, which was caught by reference, so the longer path reaches the
        // next level.
        throw;
    }
}

// One record's object: refuses a key given twice, treats null as absent.
class Fields {
  public:
    // Scans every direct member up front, so a repeated key fails the record even when no reader
    // knows that key. Objects nested under an unknown key are not looked into.
    explicit Fields(const json& value) : object_(value) {
        if (!value.is_object()) fail("expected an object");
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.value().is_discarded()) fail("duplicate key " + in_quotes(it.key()));
        }
    }

    // The pointer refers into the parsed document and is valid only as long as that document is.
    const json* find(K key) const {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // An explicit null fails here too, as a missing key, because find reports it as absent.
    const json& require(K key) const {
        const json* v = find(key);
        if (v == nullptr) fail("missing key " + in_quotes(key));
        return *v;
    }

  private:
    const json& object_;
};

std::string as_string(const json& v, K key) {
    if (!v.is_string()) fail(in_quotes(key) + " must be a string");
    return v.get<std::string>();
}

bool as_bool(const json& v, K key) {
    if (!v.is_boolean()) fail(in_quotes(key) + " must be a boolean");
    return v.get<bool>();
}

// The parser stores non-negative whole numbers as unsigned, so -1 and 1.0 are both refused, as is
// a number beyond 64 bits, which it stores as floating point.
std::uint64_t as_u64(const json& v, K key) {
    if (!v.is_number_unsigned()) fail(in_quotes(key) + " must be an unsigned 64-bit integer");
    return v.get<std::uint64_t>();
}

// Compares at 64 bits before narrowing: 4294967295 passes, while 4294967296 fails instead of
// wrapping to 0.
std::uint32_t as_u32(const json& v, K key) {
    if (!v.is_number_unsigned() ||
        v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        fail(in_quotes(key) + " must be an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

std::int64_t as_i64(const json& v, K key) {
    // Unsigned values are handled first because is_number_integer is true for them as well.
    // 9223372036854775807 passes and one more fails; -5 skips this branch and is read below.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(in_quotes(key) + " must be a signed 64-bit integer");
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (!v.is_number_integer()) fail(in_quotes(key) + " must be a signed 64-bit integer");
    return v.get<std::int64_t>();
}

// Reads the elements in order and stops at the first failure, which gets a segment such as
// blocks[2]. A null element is not skipped: it goes to read_item like any other. An empty array
// gives an empty list.
template <class T, class F>
std::vector<T> as_list(const json& v, K key, F read_item) {
    if (!v.is_array()) fail(in_quotes(key) + " must be an array");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        out.push_back(within(std::string(key) + "[" + std::to_string(i) + "]",
                             [&] { return read_item(v[i]); }));
    }
    return out;
}

// Optional fields: absent and null both give nullopt.
template <class F>
auto opt(const Fields& f, K key, F convert)
    -> std::optional<decltype(convert(std::declval<const json&>(), key))> {
    const json* v = f.find(key);
    if (v == nullptr) return std::nullopt;
    return convert(*v, key);
}

std::optional<std::string> opt_string(const Fields& f, K key) {
    return opt(f, key, as_string);
}
std::optional<bool> opt_bool(const Fields& f, K key) {
    return opt(f, key, as_bool);
}

QuestionReply read_question_reply(const json& v) {
    namespace k = keys::question_reply;
    Fields f(v);
    QuestionReply out;
    out.tool_name = as_string(f.require(k::tool_name), k::tool_name);
    out.call_id = as_string(f.require(k::call_id), k::call_id);
    out.index = as_u64(f.require(k::index), k::index);
    out.question = as_string(f.require(k::question), k::question);
    out.answer = as_string(f.require(k::answer), k::answer);
    out.linked = as_bool(f.require(k::linked), k::linked);
    return out;
}

DiffLine read_diff_line(const json& v) {
    namespace k = keys::diff_line;
    Fields f(v);
    DiffLine out;
    out.kind = as_string(f.require(k::kind), k::kind);
    // Null and absent both leave the number empty, but a present value must still fit 32 bits.
    out.old_no = opt(f, k::old_no, as_u32);
    out.new_no = opt(f, k::new_no, as_u32);
    out.text = as_string(f.require(k::text), k::text);
    return out;
}

DiffHunk read_diff_hunk(const json& v) {
    namespace k = keys::diff_hunk;
    Fields f(v);
    DiffHunk out;
    out.old_start = as_u32(f.require(k::old_start), k::old_start);
    out.new_start = as_u32(f.require(k::new_start), k::new_start);
    out.lines = as_list<DiffLine>(f.require(k::lines), k::lines, read_diff_line);
    return out;
}

PiTodoTask read_pi_todo_task(const json& v) {
    namespace k = keys::pi_todo_task;
    Fields f(v);
    PiTodoTask out;
    out.subject = as_string(f.require(k::subject), k::subject);
    out.status = as_string(f.require(k::status), k::status);
    return out;
}

PiTodoSummary read_pi_todo_summary(const json& v) {
    namespace k = keys::pi_todo_summary;
    Fields f(v);
    PiTodoSummary out;
    out.completed = as_u64(f.require(k::completed), k::completed);
    out.total = as_u64(f.require(k::total), k::total);
    out.tasks = as_list<PiTodoTask>(f.require(k::tasks), k::tasks, read_pi_todo_task);
    return out;
}

Note read_note(const json& v) {
    namespace k = keys::note;
    Fields f(v);
    Note out;
    out.kind = as_string(f.require(k::kind), k::kind);
    const json& values = f.require(k::values);
    if (!values.is_object()) fail(in_quotes(k::values) + " must be an object");
    // An object's members come in the order of their names, as a note gives them.
    for (auto it = values.begin(); it != values.end(); ++it) {
        // These members bypass Fields, so null does not count as absent here. A null value and the
        // discarded value of a repeated name both fail as_string.
        out.values.push_back(NoteValue{it.key(), as_string(it.value(), it.key())});
    }
    return out;
}

// Reads kind first, because it decides which keys are required and which alternative of the
// locator is returned.
TranscriptLocator read_locator(const json& v) {
    namespace k = keys::locator;
    Fields f(v);
    const std::string kind = as_string(f.require(k::kind), k::kind);
    // Both line-based kinds carry the same two fields and differ only in the type returned.
    if (kind == k::kind_jsonl || kind == k::kind_zstd_jsonl) {
        std::string path = as_string(f.require(k::path), k::path);
        const std::uint64_t line = as_u64(f.require(k::line), k::line);
        if (kind == k::kind_jsonl) return JsonlLocator{std::move(path), line};
        return ZstdJsonlLocator{std::move(path), line};
    }
    if (kind == k::kind_codex_projection) {
        CodexProjectionLocator out;
        out.path = as_string(f.require(k::path), k::path);
        out.thread_id = as_string(f.require(k::thread_id), k::thread_id);
        out.turn_id = opt_string(f, k::turn_id);
        out.item_id = as_string(f.require(k::item_id), k::item_id);
        out.ordinal = as_i64(f.require(k::ordinal), k::ordinal);
        return out;
    }
    // Reached when no known kind matched, so a new kind needs a branch above before its records
    // can be read.
    fail("unknown locator kind " + in_quotes(kind));
}

std::string read_string_item(const json& v) {
    if (!v.is_string()) fail("expected a string");
    return v.get<std::string>();
}

// For nested records: their readers do not know the key they sit under, so within adds it to the
// path of a failure.
template <class T, class F>
std::optional<T> opt_record(const Fields& f, K key, F read) {
    const json* v = f.find(key);
    if (v == nullptr) return std::nullopt;
    return within(std::string(key), [&] { return read(*v); });
}

// Accepts any string as kind and does not tie the other fields to it; each is checked only for its
// own type.
Block read_block(const json& v) {
    namespace k = keys::block;
    Fields f(v);
    Block out;
    out.block_id = opt_string(f, k::block_id).value_or(std::string());
    out.kind = as_string(f.require(k::kind), k::kind);
    out.text = opt_string(f, k::text);
    out.tool_name = opt_string(f, k::tool_name);
    out.tool_input = opt_string(f, k::tool_input);
    out.tool_id = opt_string(f, k::tool_id);
    out.code_mode_parent_id = opt_string(f, k::code_mode_parent_id);
    out.exit_code = opt(f, k::exit_code, as_i64);
    out.mcp_service = opt_string(f, k::mcp_service);
    out.mcp_app = opt_string(f, k::mcp_app);
    out.question_reply = opt_record<QuestionReply>(f, k::question_reply, read_question_reply);
    out.thinking_unavailable = opt_bool(f, k::thinking_unavailable);
    out.agent_author = opt_string(f, k::agent_author);
    out.agent_activity = opt_string(f, k::agent_activity);
    // When the key is absent or null the field keeps its default; the same holds for diff below.
    if (const json* ids = f.find(k::child_thread_ids))
        out.child_thread_ids = as_list<std::string>(*ids, k::child_thread_ids, read_string_item);
    out.is_error = opt_bool(f, k::is_error).value_or(false);
    out.file_path = opt_string(f, k::file_path);
    out.file_change_type = opt_string(f, k::file_change_type);
    out.is_dir = opt_bool(f, k::is_dir);
    if (const json* diff = f.find(k::diff))
        out.diff = as_list<DiffHunk>(*diff, k::diff, read_diff_hunk);
    out.image_src = opt_string(f, k::image_src);
    out.image_unavailable = opt_bool(f, k::image_unavailable);
    out.inline_placeholder = opt_string(f, k::inline_placeholder);
    out.pi_todo_summary = opt_record<PiTodoSummary>(f, k::pi_todo_summary, read_pi_todo_summary);
    return out;
}

Msg read_msg(const json& v) {
    namespace k = keys::msg;
    Fields f(v);
    Msg out;
    out.msg_id = opt_string(f, k::msg_id).value_or(std::string());
    out.uuid = opt_string(f, k::uuid);
    out.role = as_string(f.require(k::role), k::role);
    out.timestamp = opt_string(f, k::timestamp);
    out.model = opt_string(f, k::model);
    out.turn_id = opt_string(f, k::turn_id);
    out.parent_uuid = opt_string(f, k::parent_uuid);
    out.phase = opt_string(f, k::phase);
    out.source_locator = opt_record<TranscriptLocator>(f, k::source_locator, read_locator);
    out.sidechain = opt_bool(f, k::sidechain).value_or(false);
    // An empty array is accepted, but absent or null blocks fail the message, and so does one bad
    // block.
    out.blocks = as_list<Block>(f.require(k::blocks), k::blocks, read_block);
    out.meta_kind = opt_string(f, k::meta_kind);
    if (auto note = opt_record<Note>(f, k::note, read_note)) out.note = std::move(*note);
    return out;
}

template <class T, class F>
std::expected<T, std::string> guarded(F&& f) {
    // Turns exceptions into the error side of the result at the public boundary. ReadError does
    // not derive from std::exception and so needs its own handler; the second one takes library
    // and allocation failures.
    try {
        return f();
    } catch (const ReadError& e) {
        return std::unexpected(e.text());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid transcript JSON: ") + e.what());
    }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text,
                                                           bool* repeated_key,
                                                           std::size_t max_depth) {
    DomBuilder builder;
    builder.max_depth = max_depth;
    try {
        // A false result means that a callback refused the text or the parser reported a syntax
        // error; in both cases builder.error holds the reason.
        if (!json::sax_parse(text.begin(), text.end(), &builder)) {
            return std::unexpected("invalid JSON: " + builder.error);
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid JSON: ") + e.what());
    }
    // Written only on success, so after a failed parse the caller's flag keeps its earlier value.
    if (repeated_key != nullptr) *repeated_key = builder.repeated_key;
    // The move is explicit because returning a member of a local object would otherwise copy the
    // whole document.
    return std::move(builder.root);
}

std::expected<std::vector<Msg>, std::string> read_messages_json(const nlohmann::json& value) {
    return guarded<std::vector<Msg>>([&] {
        // Checked here so that the message names the list; the check in as_list would quote an
        // empty key.
        if (!value.is_array()) fail("messages must be an array");
        // The empty key makes each segment a bare index such as [5], which within joins to the
        // name without a dot.
        return within("messages", [&] { return as_list<Msg>(value, "", read_msg); });
    });
}

// No outer segment is added, so paths start inside the message, for example at blocks[0].
std::expected<Msg, std::string> read_msg_json(const nlohmann::json& value) {
    return guarded<Msg>([&] { return read_msg(value); });
}

std::expected<Block, std::string> read_block_json(const nlohmann::json& value) {
    return guarded<Block>([&] { return read_block(value); });
}

}  // namespace types
