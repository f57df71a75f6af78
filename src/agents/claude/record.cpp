/*
 * Turns one line of a session file into a Record and a Record into the message shown for it.
 * RecordParser::parse walks the line's JSON members in the order they stand in the text, rendering
 * tool inputs and results to owned strings on the way and keeping other texts as views, so a
 * Record is good until the parser takes its next line. record_to_msg then drops or converts it:
 * content_blocks makes the blocks, classify_meta_kind tells injected texts from typed prompts, and
 * typed prompts have their file references pulled out. Size limits run through all of it, and what
 * they leave out is marked by a cut text. Conversion moves texts out of the Record, so a Record
 * should be converted once.
 */
#include "agents/claude/record.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "agents/claude/format.hpp"
#include "agents/claude/prompt_refs.hpp"
#include "agents/json_fields.hpp"
#include "transcript/msg_builders.hpp"
#include "util/json_members.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace {

using simdjson::SUCCESS;
using simdjson::ondemand::json_type;
using simdjson::ondemand::value;
namespace od = simdjson::ondemand;
namespace k = format::key;
namespace pk = format::part_key;
using json::each_element;
using json::each_member;
using json::read_bool;
using json::read_text;

// A tool input or result shown as JSON: members sorted by key (a key given twice keeps its
// last value, as a map would), numbers as the JSON writer writes them. The value is read
// once into a flat tree and then written, so that no child is copied into its parent.
// Nesting deeper than simdjson's own limit is shown as the raw text of the deeper value,
// and an indented text that would grow far beyond the value is written compact instead.
// A value of more than kMaxNodes values (each costs a node many times the two bytes a tiny
// value takes in the line) shows its first kMaxNodes and ends as a cut text does.
class JsonRender {
  public:
    // Reads `v` whole; false on an error (the line is then not read on).
    bool read(value v) {
        // The walk uses its own stack of open containers in place of recursion. One pass of the
        // loop handles one child of the innermost container, and a child that is itself a
        // container becomes the new innermost one, so the tree is built in document order.
        nodes_.clear();
        frames_.clear();
        cut_ = false;
        if (!add(v, {}, kNone)) return false;
        while (!frames_.empty()) {
            Frame& f = frames_.back();
            // Copied out of the frame because add may push to frames_ and move it, which would
            // leave `f` dangling.
            const std::uint32_t parent = f.node;
            if (f.object) {
                // The step to the next member waits until this frame is on top again. simdjson
                // reads forward only, so the iterator may move on only after the child it handed
                // out has been read or passed over.
                if (f.advance) ++f.members;
                f.advance = false;
                if (!(f.members != f.members_end)) {
                    frames_.pop_back();
                    continue;
                }
                od::field field;
                if ((*f.members).get(field) != SUCCESS) return false;
                std::string_view key;
                if (field.unescaped_key().get(key) != SUCCESS) return false;
                // Set before the child is added, since the frame can no longer be reached through
                // `f` afterwards.
                f.advance = true;
                if (!add(field.value(), key, parent)) return false;  // `f` may be gone now
            } else {
                if (f.advance) ++f.elements;
                f.advance = false;
                if (!(f.elements != f.elements_end)) {
                    frames_.pop_back();
                    continue;
                }
                value element;
                if ((*f.elements).get(element) != SUCCESS) return false;
                f.advance = true;
                if (!add(element, {}, parent)) return false;
            }
        }
        return true;
    }

    // Appends the value read last: indented by two spaces per level, or compact.
    void write(std::string& out, bool pretty) {
        if (nodes_.empty()) return;
        const std::size_t start = out.size();
        if (pretty) {
            std::size_t estimate = 0;
            // A guess at the compact size: key and string bytes plus 8 per value for punctuation,
            // numbers and literals. For {"a":[1]} that is 8 + 9 + 8 = 25, which gives a budget of
            // 1 MiB + 200 bytes, or what the line has left if that is less.
            for (const Node& n : nodes_) estimate += n.key.size() + n.text.size() + 8;
            const std::size_t budget = std::min(kBudgetFloor + 8 * estimate, line_left_);
            bool within = true;
            {
                // The writer lives in its own block and is flushed there, so that `out` holds the
                // full text before its size is taken or it is cut back.
                util::json::Writer w(out, util::json::Writer::Indent::two_spaces);
                within = write_node(w, 0, start, budget);
                (void)w.flush();
            }
            if (within) {
                // The budget is tested before a value is written, not after, so the text can end a
                // little over it. The min keeps the unsigned subtraction from wrapping round to a
                // huge allowance.
                line_left_ -= std::min(line_left_, out.size() - start);
                mark_cut(out);
                return;
            }
            // Drops the half-written indented text but keeps what the caller had in `out` before
            // the call.
            out.resize(start);
        }
        {
            util::json::Writer w(out);
            // With this budget write_node has no reason to stop, so its answer is not needed.
            // Compact text is not charged against the line's allowance.
            write_node(w, 0, start, std::numeric_limits<std::size_t>::max());
            (void)w.flush();
        }
        mark_cut(out);
    }

    // The indented texts of one line's values share what the line allows them: the floor
    // above is each value's own, and a line of thousands of small, deeply nested values
    // would otherwise grow to gigabytes. A line allows them kLineFactor times its length in
    // all, far above what indenting the values of a real line adds; past that, a value is
    // written compact.
    void begin_line(std::size_t line_bytes) { line_left_ = kLineFactor * line_bytes; }

    // The thread keeps its buffers for the next value, unless one far above the usual
    // size grew them.
    void release_if_large() {
        // clear() alone would keep the memory, so the buffers are swapped with empty ones. The
        // node buffer's size stands for all three; 16,384 nodes or fewer are kept for reuse.
        if (nodes_.capacity() <= kKeptNodes) return;
        std::vector<Node>().swap(nodes_);
        std::vector<Frame>().swap(frames_);
        std::vector<std::uint32_t>().swap(order_);
    }

    // Far more values than any tool's input or result that agents record.
    static constexpr std::size_t kMaxNodes = std::size_t{1} << 18;

  private:
    // Stands for no parent, no child and the end of a sibling list. Node indexes stay below
    // kMaxNodes, so none can equal it.
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kKeptNodes = 16 * 1024;

    // Runs after the indented and the compact form alike, since the nodes left out are missing
    // from both.
    void mark_cut(std::string& out) const {
        if (!cut_) return;
        out += "\n\n";
        out += json::kCutMarker;
    }

    // simdjson's own nesting limit; containers below it are shown raw.
    static constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;
    static constexpr std::size_t kBudgetFloor = std::size_t{1} << 20;
    // A line of 1,000 bytes allows 8,000 bytes for all its indented values together. The min in
    // write applies this even below the 1 MiB floor, so on a short line the line's allowance is
    // what decides.
    static constexpr std::size_t kLineFactor = 8;

    enum class Kind : std::uint8_t { object, array, string, number, boolean, null, raw };
    enum class Number : std::uint8_t { signed_integer, unsigned_integer, floating };

    // One value of the tree. Children form a linked list by index: `first` starts it, `next` goes
    // on, and `last` lets add append without walking the list. Indexes are used because nodes_
    // moves its elements as it grows. Keys and texts are views into the parsed line's memory, so a
    // tree must be written before the next line is parsed.
    struct Node {
        Kind kind = Kind::null;
        Number number = Number::floating;
        bool flag = false;  // the boolean's value
        std::uint32_t first = kNone;
        std::uint32_t last = kNone;
        std::uint32_t next = kNone;
        std::string_view key;
        std::string_view text;  // a string's value, a raw value's JSON text
        // `number` tells which member holds the value, and it means something only for nodes of
        // kind number.
        union {
            std::int64_t i;
            std::uint64_t u;
            double d;
        } num{};
    };

    // An object or array whose children are still being read. The number of frames is the current
    // nesting depth. `object` tells which pair of iterators is set; the other pair stays at its
    // default.
    struct Frame {
        std::uint32_t node = 0;
        bool object = false;
        bool advance = false;
        od::object_iterator members, members_end;
        od::array_iterator elements, elements_end;
    };

    static std::string_view trim_raw(std::string_view text) {
        // The raw text of a container can run up to the start of the next token, so "{} " followed
        // by a newline has to come back as "{}".
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                                 text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    }

    // Appends one node for `v`, links it under `parent` and reads it. Scalars are finished here,
    // while an object or array just gets a frame and has its children added by the loop in read.
    // False means the JSON could not be read and ends the whole line.
    bool add(value v, std::string_view key, std::uint32_t parent) {
        json_type t;
        if (v.type().get(t) != SUCCESS) return false;
        if (nodes_.size() >= kMaxNodes) {
            // Left out; its parent's walk skips over it.
            cut_ = true;
            // Answers true because the line is still good: the walk goes on to the end so that the
            // members after this value can be read.
            return true;
        }
        const auto index = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_.back().key = key;
        if (parent != kNone) {
            // Taken after the new node was appended, as growing nodes_ may move the parent. The
            // same goes for `n` below, which stays valid because no other node is added before
            // this call returns.
            Node& p = nodes_[parent];
            if (p.last == kNone) {
                p.first = index;
            } else {
                nodes_[p.last].next = index;
            }
            p.last = index;
        }
        Node& n = nodes_.back();
        switch (t) {
            case json_type::object: {
                od::object obj;
                if (v.get_object().get(obj) != SUCCESS) return false;
                // The raw text is taken in one step and becomes a leaf. Besides ending the walk at
                // this depth, this bounds the recursion of write_node, which follows the same
                // tree.
                if (frames_.size() >= kMaxDepth) {
                    std::string_view raw;
                    if (obj.raw_json().get(raw) != SUCCESS) return false;
                    n.kind = Kind::raw;
                    n.text = trim_raw(raw);
                    return true;
                }
                n.kind = Kind::object;
                Frame f;
                f.node = index;
                f.object = true;
                if (obj.begin().get(f.members) != SUCCESS) return false;
                if (obj.end().get(f.members_end) != SUCCESS) return false;
                frames_.push_back(f);
                return true;
            }
            case json_type::array: {
                od::array arr;
                if (v.get_array().get(arr) != SUCCESS) return false;
                if (frames_.size() >= kMaxDepth) {
                    std::string_view raw;
                    if (arr.raw_json().get(raw) != SUCCESS) return false;
                    n.kind = Kind::raw;
                    n.text = trim_raw(raw);
                    return true;
                }
                n.kind = Kind::array;
                Frame f;
                f.node = index;
                if (arr.begin().get(f.elements) != SUCCESS) return false;
                if (arr.end().get(f.elements_end) != SUCCESS) return false;
                frames_.push_back(f);
                return true;
            }
            case json_type::string:
                n.kind = Kind::string;
                return v.get_string().get(n.text) == SUCCESS;
            case json_type::number:
                n.kind = Kind::number;
                return read_number(v, n);
            case json_type::boolean:
                n.kind = Kind::boolean;
                return v.get_bool().get(n.flag) == SUCCESS;
            case json_type::null: {
                bool is_null = false;
                // The type is judged from the first character alone, so the token still has to
                // prove to be null; one that merely begins with an n ends the read.
                if (v.is_null().get(is_null) != SUCCESS || !is_null) return false;
                n.kind = Kind::null;
                return true;
            }
        }
        return false;
    }

    // Integers as they are; anything else (fractions, exponents, integers beyond 64 bits)
    // as the nearest double.
    static bool read_number(value v, Node& n) {
        od::number number;
        if (v.get_number().get(number) == SUCCESS) {
            switch (number.get_number_type()) {
                case od::number_type::signed_integer:
                    n.number = Number::signed_integer;
                    n.num.i = number.get_int64();
                    return true;
                case od::number_type::unsigned_integer:
                    n.number = Number::unsigned_integer;
                    n.num.u = number.get_uint64();
                    return true;
                default:
                    n.number = Number::floating;
                    n.num.d = number.get_double();
                    return true;
            }
        }
        // Reached when simdjson could not give the number in one of its own types, as for
        // 18446744073709551616, which is one more than 64 bits hold and becomes about
        // 1.8446744073709552e19. The token may carry trailing space, so only characters that can
        // belong to a number are taken.
        std::string_view token = v.raw_json_token();
        std::size_t end = 0;
        while (end < token.size() &&
               (std::isdigit(static_cast<unsigned char>(token[end])) || token[end] == '-' ||
                token[end] == '+' || token[end] == '.' || token[end] == 'e' || token[end] == 'E'))
            ++end;
        // strtod needs a terminated string, and the token is a view into the middle of the line.
        const std::string copy(token.substr(0, end));
        char* stop = nullptr;
        n.num.d = std::strtod(copy.c_str(), &stop);
        n.number = Number::floating;
        // If strtod took no character there was no number, and the value counts as an error.
        return stop != copy.c_str();
    }

    // False when the text has outgrown `budget` bytes.
    bool write_node(util::json::Writer& w, std::uint32_t index, std::size_t start,
                    std::size_t budget) {
        // Tested once per value on entry, so the text may pass the budget by the one value written
        // last and the brackets that close after it.
        if (w.offset() - start > budget) return false;
        const Node& n = nodes_[index];
        switch (n.kind) {
            case Kind::object: {
                w.begin_object();
                // The members' order by key, on a stack shared by all levels.
                const std::size_t base = order_.size();
                for (std::uint32_t c = n.first; c != kNone; c = nodes_[c].next) order_.push_back(c);
                // The sort must be stable: equal keys then stay in document order, so the last of
                // a run is the one given last. {"b":1,"a":2,"a":3} is written as a = 3, then b =
                // 1.
                std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
                                 [this](std::uint32_t a, std::uint32_t b) {
                                     return nodes_[a].key < nodes_[b].key;
                                 });
                bool ok = true;
                for (std::size_t i = base; ok && i < order_.size(); ++i) {
                    const std::uint32_t c = order_[i];
                    // Skips a member when the next one has the same key, leaving the last of the
                    // run to be written.
                    if (i + 1 < order_.size() && nodes_[order_[i + 1]].key == nodes_[c].key)
                        continue;
                    w.key_text(nodes_[c].key);
                    ok = write_node(w, c, start, budget);
                }
                // Done on failure too. Otherwise the leftover indexes would sit below the base of
                // the next value written and build up.
                order_.resize(base);
                // The object is left unclosed here, which does no harm because write discards the
                // text when the budget was exceeded.
                if (!ok) return false;
                w.end_object();
                return true;
            }
            case Kind::array: {
                w.begin_array();
                for (std::uint32_t c = n.first; c != kNone; c = nodes_[c].next) {
                    if (!write_node(w, c, start, budget)) return false;
                }
                w.end_array();
                return true;
            }
            case Kind::string:
                w.string(n.text);
                return true;
            case Kind::number:
                switch (n.number) {
                    case Number::signed_integer:
                        w.integer(n.num.i);
                        break;
                    case Number::unsigned_integer:
                        w.unsigned_integer(n.num.u);
                        break;
                    case Number::floating:
                        w.floating(n.num.d);
                        break;
                }
                return true;
            case Kind::boolean:
                w.boolean(n.flag);
                return true;
            case Kind::null:
                w.null();
                return true;
            case Kind::raw:
                w.raw_value(n.text);
                return true;
        }
        return true;
    }

    // The root is node 0, where write starts.
    std::vector<Node> nodes_;
    std::vector<Frame> frames_;
    std::vector<std::uint32_t> order_;
    bool cut_ = false;
    // No limit applies until begin_line has been called for a line.
    std::size_t line_left_ = std::numeric_limits<std::size_t>::max();
};

JsonRender& json_render() {
    // One renderer per thread lets RecordParser::parse set the line's allowance and the readers
    // below draw on it without passing it down. A read clears the previous tree, so a value has to
    // be written before the next one is read.
    thread_local JsonRender render;
    return render;
}

// Renders `v` as JSON text into `out`.
bool render(value v, bool pretty, std::string& out) {
    JsonRender& r = json_render();
    const bool ok = r.read(v);
    if (ok) r.write(out, pretty);
    // Also runs after a failed read, which may have grown the buffers just as much. It comes after
    // the write because it can free the tree.
    r.release_if_large();
    return ok;
}

bool read_source(value v, std::optional<ImageSource>& out);

// The result text of a tool result's "content".
bool read_result_text(value v, std::string& out) {
    // A string is taken as it is, an array becomes one line per part it can show, and anything
    // else is shown as compact JSON. An array holding the text "a" and an image gives "a", a
    // newline and "[image]".
    json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    if (t == json_type::string) {
        std::string_view s;
        if (v.get_string().get(s) != SUCCESS) return false;
        out.assign(s);
        return true;
    }
    if (t != json_type::array) return render(v, false, out);
    bool first = true;
    std::string marker;
    return each_element(v, [&](value e) {
        // All members are collected before the part is judged, because "type" may stand after the
        // text it describes.
        Text type;
        Text text;
        Text tool_name;
        Text title;
        std::optional<ImageSource> source;
        const bool ok = each_member(e, [&](std::string_view key, value f) {
            if (key == pk::type) return read_text(f, type);
            if (key == pk::text) return read_text(f, text);
            if (key == pk::tool_name) return read_text(f, tool_name);
            if (key == pk::title) return read_text(f, title);
            if (key == pk::source) return read_source(f, source);
            return true;
        });
        if (!ok) return false;
        std::string_view line;
        if (type == format::part_type::image) {
            line = "[image]";
        } else if (type == format::part_type::text && text) {
            line = *text;
        } else if (type == format::part_type::tool_reference && tool_name) {
            // A tool search answers with the tools it found.
            line = *tool_name;
        } else if (type == format::part_type::document) {
            // A file read whole (a PDF) comes back as a document.
            marker = document_marker(source, title);
            line = marker;
        } else {
            // A part with nothing to show is left out before the separator is added, so it leaves
            // no empty line. A text part with an empty string does count as a line.
            return true;
        }
        if (!first) out.push_back('\n');
        first = false;
        out.append(line);
        return true;
    });
}

bool read_source(value v, std::optional<ImageSource>& out) {
    json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    // Cleared before the type is looked at, so a "source" given twice does not leave the first one
    // standing when the second is not an object.
    out.reset();
    if (t != json_type::object) return true;
    ImageSource src;
    const bool ok = each_member(v, [&](std::string_view key, value f) {
        namespace sk = format::source_key;
        if (key == sk::type) return read_text(f, src.type);
        if (key == sk::url) return read_text(f, src.url);
        if (key == sk::media_type) return read_text(f, src.media_type);
        if (key == sk::data) return read_text(f, src.data);
        return true;
    });
    if (!ok) return false;
    out = src;
    return true;
}

// `tool_inputs` false leaves every "input" unread (absent).
bool read_part(value v, ContentPart& part, bool tool_inputs) {
    // The keys are kept apart from any check of the part's type, since that may come later. A key
    // given twice overwrites its earlier value, and unknown keys are passed over unread.
    return each_member(v, [&](std::string_view key, value f) {
        if (key == pk::type) return read_text(f, part.type);
        if (key == pk::text) return read_text(f, part.text);
        if (key == pk::thinking) return read_text(f, part.thinking);
        if (key == pk::name) return read_text(f, part.name);
        if (key == pk::id) return read_text(f, part.id);
        if (key == pk::tool_use_id) return read_text(f, part.tool_use_id);
        if (key == pk::is_error) return read_bool(f, part.is_error);
        if (key == pk::input) {
            // Returning without touching the value is enough to skip it, and this is what saves
            // the cost of rendering it.
            if (!tool_inputs) return true;
            std::string rendered;
            if (!render(f, true, rendered)) return false;
            part.input = std::move(rendered);
            return true;
        }
        if (key == pk::content) {
            json_type t;
            if (f.type().get(t) != SUCCESS) return false;
            // Noted here because the rendered text no longer tells an object from a string that
            // looks like one. advisor_result_text relies on this to decide whether to parse the
            // text again.
            part.content_object = t == json_type::object;
            std::string text;
            if (!read_result_text(f, text)) return false;
            part.result_text = std::move(text);
            return true;
        }
        if (key == pk::source) return read_source(f, part.source);
        if (key == pk::title) return read_text(f, part.title);
        return true;
    });
}

// A string or an array of parts (the message content, a queued prompt).
bool read_content(value v, ContentKind& kind, std::string_view& text,
                  std::vector<ContentPart>& parts, bool& cut, bool tool_inputs) {
    json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    // The outputs are cleared first because the same key may come twice in one object, and the
    // parts of the first value must not mix with those of the second.
    parts.clear();
    cut = false;
    text = {};
    if (t == json_type::string) {
        kind = ContentKind::string;
        return v.get_string().get(text) == SUCCESS;
    }
    if (t != json_type::array) {
        kind = ContentKind::other;
        return true;
    }
    kind = ContentKind::array;
    // An element that is not an object gives an empty part.
    return json::each_element_upto(v, json::kMaxParts, cut, [&](value e) {
        // The part is filled in place, so one that fails halfway stays in the list; the failure
        // ends the line, and the record is then not handed out.
        return read_part(e, parts.emplace_back(), tool_inputs);
    });
}

bool read_message(value v, MessageInfo& m, bool tool_inputs) {
    // A "message" that is null or not an object leaves `present` false without an error.
    // record_to_msg then drops a user or assistant record, while other kinds of record are not
    // affected.
    m = MessageInfo{};
    json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    if (t != json_type::object) return true;
    m.present = true;
    return each_member(v, [&](std::string_view key, value f) {
        if (key == format::message_key::model) return read_text(f, m.model);
        if (key == format::message_key::stop_reason) return read_text(f, m.stop_reason);
        if (key == format::message_key::content)
            return read_content(f, m.content_kind, m.content_text, m.parts, m.cut, tool_inputs);
        return true;
    });
}

// "oldStart" / "newStart": a non-negative integer keeps its low 32 bits;
// anything else is 0.
bool read_line_start(value v, std::uint32_t& out) {
    out = 0;
    json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    if (t != json_type::number) return true;
    od::number n;
    if (v.get_number().get(n) != SUCCESS) return true;  // beyond 64 bits
    // simdjson uses the unsigned type for integers of 2^63 and above, so usual line numbers come
    // through the signed branch below. 4294967297 is cut to 1; -3 and 2.5 leave the 0 set at the
    // start.
    if (n.get_number_type() == od::number_type::unsigned_integer) {
        out = static_cast<std::uint32_t>(n.get_uint64());
    } else if (n.get_number_type() == od::number_type::signed_integer && n.get_int64() >= 0) {
        out = static_cast<std::uint32_t>(n.get_int64());
    }
    return true;
}

// `room` is how many more lines the patch may keep; `cut` is set when lines were left out.
bool read_hunk(value v, types::DiffHunk& hunk, std::size_t& room, bool& cut) {
    // "lines" may come before the starts, so keep them raw until the end.
    std::vector<std::optional<std::string_view>> lines;
    bool have_lines = false;
    // Remembers the room at the start of this hunk, so that a second "lines" member replaces the
    // first and its cost rather than adding to it.
    const std::size_t room_before = room;
    const bool ok = each_member(v, [&](std::string_view key, value f) {
        if (key == "oldStart") return read_line_start(f, hunk.old_start);
        if (key == "newStart") return read_line_start(f, hunk.new_start);
        if (key == "lines") {
            json_type lt;
            if (f.type().get(lt) != SUCCESS) return false;
            lines.clear();
            room = room_before;
            have_lines = lt == json_type::array;
            return json::each_element_upto(f, room_before, cut, [&](value e) {
                --room;
                return read_text(e, lines.emplace_back());
            });
        }
        return true;
    });
    if (!ok) return false;
    if (!have_lines) return true;
    // Numbers are counted on from the starts, which are known by now. With old 10 and new 12, the
    // lines " a", "-b", "+c" become context 10/12, deletion 11 and addition 13. A deletion moves
    // just the old counter, an addition just the new one, a context line both.
    std::uint32_t old_no = hunk.old_start;
    std::uint32_t new_no = hunk.new_start;
    hunk.lines.reserve(lines.size());
    for (const auto& s : lines) {
        types::DiffLine line;
        if (s && !s->empty() && (*s)[0] == '-') {
            line.kind = "del";
            line.text = std::string(s->substr(1));
            line.old_no = old_no++;
        } else if (s && !s->empty() && (*s)[0] == '+') {
            line.kind = "add";
            line.text = std::string(s->substr(1));
            line.new_no = new_no++;
        } else {
            // An absent or empty text lands here as well and becomes an empty context line, which
            // keeps the numbers of the lines after it in step. At most one leading space is the
            // diff's marker; further spaces belong to the text.
            line.kind = "ctx";
            if (s) {
                std::string_view rest = *s;
                if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
                line.text = std::string(rest);
            }
            line.old_no = old_no++;
            line.new_no = new_no++;
        }
        hunk.lines.push_back(std::move(line));
    }
    return true;
}

bool read_tool_use_result(value v, ToolUseResultInfo& info) {
    info = ToolUseResultInfo{};
    json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    if (t != json_type::object) return true;
    info.present = true;
    return each_member(v, [&](std::string_view key, value f) {
        if (key == "filePath") return read_text(f, info.file_path);
        if (key == k::agent_id) return read_text(f, info.agent_id);
        if (key == format::kRunIdKey) return read_text(f, info.run_id);
        if (key == "structuredPatch") {
            // Everything known of an earlier patch is forgotten before this one is read, in case
            // the key comes twice.
            info.structured_patch.reset();
            info.patch_values = 0;
            info.patch_cut = false;
            std::vector<types::DiffHunk> hunks;
            // Every hunk and every line takes one of the patch's values.
            std::size_t room = kMaxPatchValues;
            const bool read = each_element(f, [&](value e) {
                // Hunks beyond the limit are walked over but not read, so the line stays valid and
                // the patch just counts as cut.
                if (room == 0) {
                    info.patch_cut = true;
                    return true;
                }
                --room;
                return read_hunk(e, hunks.emplace_back(), room, info.patch_cut);
            });
            if (!read) return false;
            // What the patch costs when shown once: two hunks of 3 and 5 lines use 2 + 8 = 10
            // values. content_blocks charges this for each tool result that shows it.
            info.patch_values = kMaxPatchValues - room;
            // A patch without hunks stays absent, so the tool result gets no diff at all rather
            // than an empty one.
            if (!hunks.empty()) info.structured_patch = std::move(hunks);
        }
        return true;
    });
}

bool read_attachment(value v, AttachmentInfo& a, bool tool_inputs) {
    a = AttachmentInfo{};
    json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    if (t != json_type::object) return true;
    a.present = true;
    return each_member(v, [&](std::string_view key, value f) {
        if (key == "type") return read_text(f, a.type);
        if (key == "filename") return read_text(f, a.filename);
        if (key == "commandMode") return read_text(f, a.command_mode);
        if (key == "prompt")
            return read_content(f, a.prompt_kind, a.prompt_text, a.prompt_parts, a.prompt_cut,
                                tool_inputs);
        if (key == "content") {
            // Four fields describe this one member, and all are reset so that a repeated "content"
            // cannot leave a mix of two values.
            a.content_is_object = false;
            a.content_has_file_path = false;
            a.content_file_path.reset();
            a.content_file_file_path.reset();
            json_type ct;
            if (f.type().get(ct) != SUCCESS) return false;
            if (ct != json_type::object) return true;
            a.content_is_object = true;
            return each_member(f, [&](std::string_view ckey, value cf) {
                if (ckey == "filePath") {
                    // Set even when the path turns out not to be a string. file_attachment_block
                    // chooses by this flag, so such a content does not fall back to the path
                    // inside "file".
                    a.content_has_file_path = true;
                    return read_text(cf, a.content_file_path);
                }
                if (ckey == "file") {
                    a.content_file_file_path.reset();
                    return each_member(cf, [&](std::string_view fkey, value ff) {
                        if (fkey == "filePath") return read_text(ff, a.content_file_file_path);
                        return true;
                    });
                }
                return true;
            });
        }
        return true;
    });
}

bool read_origin_kind(value v, Text& out) {
    out.reset();
    return each_member(v, [&](std::string_view key, value f) {
        if (key == "kind") return read_text(f, out);
        return true;
    });
}

bool read_record(od::document& doc, Record& r, bool tool_inputs) {
    json_type t;
    if (doc.type().get(t) != SUCCESS) return false;
    // A scalar or an array is valid JSON but no record: nothing to read.
    if (t != json_type::object) return false;
    r.is_object = true;
    od::object obj;
    if (doc.get_object().get(obj) != SUCCESS) return false;
    return each_member(obj, [&](std::string_view key, value v) {
        std::optional<bool> flag;
        // Choosing by key length first spares most string comparisons on lines with many members.
        // A new key must go under the case of its own length, or it will not be matched.
        switch (key.size()) {
            case 3:
                if (key == k::cwd) return read_text(v, r.cwd);
                break;
            case 4:
                if (key == k::type) return read_text(v, r.type);
                if (key == k::uuid) return read_text(v, r.uuid);
                break;
            case 6:
                if (key == k::is_meta) {
                    if (!read_bool(v, flag)) return false;
                    // An absent flag compares unequal to true, so it counts as false.
                    r.is_meta = flag == true;
                    return true;
                }
                if (key == k::origin) return read_origin_kind(v, r.origin_kind);
                break;
            case 7:
                if (key == k::subtype) return read_text(v, r.subtype);
                if (key == k::content) return read_text(v, r.content);
                if (key == k::message) return read_message(v, r.message, tool_inputs);
                if (key == k::agent_id) return read_text(v, r.agent_id);
                break;
            case 9:
                if (key == k::timestamp) return read_text(v, r.timestamp);
                if (key == k::session_id) return read_text(v, r.session_id);
                if (key == k::agent_name) return read_text(v, r.agent_name);
                break;
            case 10:
                if (key == k::parent_uuid) return read_text(v, r.parent_uuid);
                if (key == k::attachment) return read_attachment(v, r.attachment, tool_inputs);
                break;
            case 11:
                if (key == k::is_sidechain) {
                    if (!read_bool(v, r.is_sidechain_raw)) return false;
                    // Both forms are kept: the raw one still tells an absent flag from a false
                    // one.
                    r.is_sidechain = r.is_sidechain_raw == true;
                    return true;
                }
                if (key == k::custom_title) return read_text(v, r.custom_title);
                break;
            case 12:
                if (key == k::prompt_source) return read_text(v, r.prompt_source);
                break;
            case 13:
                if (key == k::tool_use_result) return read_tool_use_result(v, r.tool_use_result);
                break;
            case 15:
                if (key == k::source_tool_use_id) return read_text(v, r.source_tool_use_id);
                break;
            case 16:
                if (key == k::is_compact_summary) {
                    if (!read_bool(v, flag)) return false;
                    r.is_compact_summary = flag == true;
                    return true;
                }
                break;
            default:
                break;
        }
        // Keys not listed are accepted and their values passed over unread.
        return true;
    });
}

types::Block text_part_block(std::string_view kind, std::string_view text) {
    return transcript::text_block(kind, text);
}

// A document's marker is a text block, but none that a prompt's file references or image
// placeholders are read from: it keeps this kind until the message is built.
constexpr std::string_view kDocumentBlock = "document";

// The text an advisor's answer shows: the advice, or what became of it. The answer's
// "content" object was read as any tool result's is, into compact JSON; only the members
// looked at here are built from it again, so a redacted answer's encrypted text never is.
std::string advisor_result_text(ContentPart& part, bool& failed) {
    namespace ac = format::advisor_content;
    failed = false;
    if (!part.result_text) return {};
    // A content that was no object is already the text to show. Here and at the end the text is
    // moved out of the part, which must not be read for it again.
    if (!part.content_object) return std::move(*part.result_text);
    static const util::json::MemberFilter kMembers{"type", "text", "error_code"};
    const auto read = kMembers.parse(*part.result_text);
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto it = read->find(key);
        if (it == read->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // If the text does not parse there is no type, none of the cases below match, and the compact
    // JSON is shown as it stands. The same happens with a type not known here.
    const auto type = read ? text_of("type") : std::nullopt;
    if (type == ac::result) return text_of("text").value_or(std::string());
    if (type == ac::redacted) return "[advice redacted]";
    if (type == ac::error) {
        // The error is told through `failed` because the part's own error flag may not be set;
        // content_blocks joins the two.
        failed = true;
        const auto code = text_of("error_code");
        return code ? "[advisor error: " + *code + "]" : std::string("[advisor error]");
    }
    return std::move(*part.result_text);
}

// The blocks of a message content, by the part table. `cut` is set when the message lost
// parts or a patch.
std::vector<types::Block> content_blocks(MessageInfo& m, const Record& r, bool& cut) {
    std::vector<types::Block> blocks;
    cut = false;
    // The patch's values that the tool results may still show between them.
    std::size_t patch_room = kMaxPatchValues;
    if (m.content_kind == ContentKind::string) {
        if (!util::is_blank(m.content_text))
            blocks.push_back(text_part_block("text", m.content_text));
        return blocks;
    }
    if (m.content_kind != ContentKind::array) return blocks;
    cut = cut || m.cut;
    blocks.reserve(m.parts.size());
    for (ContentPart& part : m.parts) {
        // Without a type there is no way to tell what the part holds, so it gives no block.
        if (!part.type) continue;
        std::string_view type = *part.type;
        if (type == "text") {
            if (part.text && !util::is_blank(*part.text))
                blocks.push_back(text_part_block("text", *part.text));
        } else if (type == "image") {
            if (auto src = image_src(part)) {
                types::Block b;
                b.kind = "image";
                b.image_src = std::move(*src);
                blocks.push_back(std::move(b));
            } else {
                // Keeps a trace of an image whose source is missing or of an unknown kind, instead
                // of letting it vanish from the message.
                blocks.push_back(text_part_block("text", "[image]"));
            }
        } else if (type == "thinking") {
            if (part.thinking && !util::is_blank(*part.thinking))
                blocks.push_back(text_part_block("thinking", *part.thinking));
        } else if (type == "tool_use" || type == format::part_type::server_tool_use) {
            // A call the service ran (the advisor) is shown as any call is.
            types::Block b;
            b.kind = "tool_use";
            b.tool_name = part.name ? std::string(*part.name) : std::string("tool");
            // Moved rather than copied, as inputs can be large; the record's part is left without
            // its text.
            if (part.input) b.tool_input = std::move(*part.input);
            if (part.id) b.tool_id = std::string(*part.id);
            blocks.push_back(std::move(b));
        } else if (type == "tool_result") {
            types::Block b;
            b.kind = "tool_result";
            if (part.tool_use_id) b.tool_id = std::string(*part.tool_use_id);
            b.is_error = part.is_error.value_or(false);
            b.text = part.result_text ? std::move(*part.result_text) : std::string();
            if (r.tool_use_result.present) {
                if (r.tool_use_result.file_path)
                    b.file_path = std::string(*r.tool_use_result.file_path);
                if (r.tool_use_result.structured_patch) {
                    const std::size_t values = r.tool_use_result.patch_values;
                    if (values <= patch_room) {
                        patch_room -= values;
                        // Copied, not moved, because a later tool result of the same record may
                        // need the patch too.
                        b.diff = *r.tool_use_result.structured_patch;
                        // A shortened patch marks the message as cut only where the patch is
                        // really shown.
                        cut = cut || r.tool_use_result.patch_cut;
                    } else {
                        cut = true;
                    }
                }
            }
            blocks.push_back(std::move(b));
        } else if (type == format::part_type::advisor_tool_result) {
            types::Block b;
            b.kind = "tool_result";
            if (part.tool_use_id) b.tool_id = std::string(*part.tool_use_id);
            bool failed = false;
            b.text = advisor_result_text(part, failed);
            b.is_error = failed || part.is_error.value_or(false);
            blocks.push_back(std::move(b));
        } else if (type == format::part_type::document) {
            blocks.push_back(
                text_part_block(kDocumentBlock, document_marker(part.source, part.title)));
        }
    }
    return blocks;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

// "[Image: source: ...]" / "[Image: original ...]" notes that Claude Code adds
// beside an image as a meta record.
bool is_image_note(std::string_view text) {
    std::string_view t = util::trim(text);
    // Only the two ends of the text are checked, so several notes in a row count as one. "[Image:
    // source: /a.png]" is left with "source: /a.png]" once the seven characters of the opening are
    // gone.
    if (!t.starts_with("[Image:") || !t.ends_with("]")) return false;
    while (t.starts_with("[Image:")) t.remove_prefix(7);
    t = util::trim_start(t);
    return t.starts_with("source:") || t.starts_with("original");
}

}  // namespace

struct RecordParser::Impl {
    // Declared before the record, so it outlives the views the record holds.
    json::LineParser lines;
    Record record;
};

RecordParser::RecordParser() : impl_(new Impl) {}
RecordParser::~RecordParser() {
    delete impl_;
}

RecordParser::CwdResult RecordParser::parse_cwd(std::string_view line, std::size_t capacity_after,
                                                std::string_view& cwd) {
    Text found;
    const bool ok = impl_->lines.parse(line, capacity_after, [&](od::document& doc) {
        // Cleared inside the callback, so that the callback would start afresh if it were run
        // again on the same line.
        found.reset();
        od::object obj;
        if (doc.get_object().get(obj) != SUCCESS) return false;
        return each_member(obj, [&](std::string_view key, value v) {
            if (key == k::cwd) return read_text(v, found);
            return true;
        });
    });
    // The line is walked to its end even after a cwd was found, so an error behind it still makes
    // the line invalid, and the last of several cwd members counts. `cwd` is written for the
    // result `cwd` alone; otherwise the caller's value stays.
    if (!ok) return CwdResult::invalid;
    if (!found) return CwdResult::no_cwd;
    cwd = *found;
    return CwdResult::cwd;
}

Record* RecordParser::parse(std::string_view line, std::size_t capacity_after, bool tool_inputs) {
    Impl& im = *impl_;
    // Has to come before the parse, because tool inputs and results are rendered while the line is
    // being walked.
    json_render().begin_line(line.size());
    const bool ok = im.lines.parse(line, capacity_after, [&](od::document& doc) {
        im.record = Record{};
        return read_record(doc, im.record, tool_inputs);
    });
    // The pointer leads into this parser: the next parse or let_go_of_long_line overwrites what it
    // points to.
    return ok ? &im.record : nullptr;
}

void RecordParser::let_go_of_long_line() {
    // The record goes first, since its views would otherwise point into memory that the line
    // parser is about to give up.
    impl_->record = Record{};
    impl_->lines.let_go_of_long_line();
}

std::string document_marker(const std::optional<ImageSource>& source, Text title) {
    // Stays empty when the source has no data or is of a kind whose size cannot be told, such as a
    // link; the marker then has no size.
    std::optional<std::uint64_t> bytes;
    if (source && source->data) {
        std::string_view data = *source->data;
        if (source->type == "base64") {
            // Base64 packs three bytes into four characters, and padding stands for no bytes.
            // "QUJDRA==" loses its two signs, leaving 6 characters: 6 / 4 * 3 = 3, plus 2 * 3 / 4
            // = 1, makes 4 bytes.
            for (int pad = 0; pad < 2 && data.ends_with('='); ++pad) data.remove_suffix(1);
            bytes = data.size() / 4 * 3 + (data.size() % 4) * 3 / 4;
        } else if (source->type == "text") {
            bytes = data.size();
        }
    }
    // A PDF titled Report of 1,536 bytes gives "[PDF: Report, 1.5 KB]"; with neither title nor
    // data nor media type it is "[document]". Units step at 1,024.
    std::string out = "[";
    out += source && source->media_type == "application/pdf" ? "PDF" : "document";
    if (title && !util::is_blank(*title)) {
        out += ": ";
        out += util::trim(*title);
    }
    if (bytes) {
        constexpr double kKiB = 1024.0;
        if (*bytes < 1024) {
            out += fmt::format(", {} B", *bytes);
        } else if (*bytes < 1024 * 1024) {
            out += fmt::format(", {:.1f} KB", static_cast<double>(*bytes) / kKiB);
        } else {
            out += fmt::format(", {:.1f} MB", static_cast<double>(*bytes) / (kKiB * kKiB));
        }
    }
    out += ']';
    return out;
}

std::optional<std::string> image_src(const ContentPart& part) {
    if (part.type != "image" || !part.source) return std::nullopt;
    const ImageSource& s = *part.source;
    // The address is handed on as it is, while embedded data is wrapped into a data URL below. Any
    // other source gives nothing, and each caller decides what to show instead.
    if (s.type == "url") {
        if (s.url) return std::string(*s.url);
        return std::nullopt;
    }
    if (s.type == "base64") {
        if (!s.data) return std::nullopt;
        // A data URL needs a media type to be shown as an image, so a missing one is taken to be
        // PNG.
        std::string_view media = s.media_type.value_or("image/png");
        std::string out;
        // 5 and 8 are the lengths of "data:" and ";base64,". The data can be large, so the exact
        // size is reserved to avoid growing the string.
        out.reserve(5 + media.size() + 8 + s.data->size());
        out += "data:";
        out += media;
        out += ";base64,";
        out += *s.data;
        return out;
    }
    return std::nullopt;
}

Text user_text(const Record& record) {
    const MessageInfo& m = record.message;
    if (!m.present) return std::nullopt;
    // Returned even when empty or blank, and as a view, so it must be used before the parser takes
    // its next line.
    if (m.content_kind == ContentKind::string) return m.content_text;
    if (m.content_kind == ContentKind::array) {
        for (const ContentPart& p : m.parts) {
            // The first text part decides, blank or not; later ones are not joined to it.
            if (p.type == "text" && p.text) return p.text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> classify_meta_kind(const Record& record,
                                              const std::vector<types::Block>& blocks) {
    // The first match wins, and what the record says of itself comes before what its text looks
    // like: a compact summary that is also flagged meta is "compact". No result means an ordinary
    // message, which is what makes record_to_msg look for file references in a user's text.
    if (record.is_compact_summary) return "compact";
    if (record.is_meta || record.source_tool_use_id) return "meta";
    if (record.origin_kind == "task-notification") return "task-notification";
    if (record.prompt_source == "system") return "system";
    if (record.attachment.present && record.attachment.command_mode == "task-notification")
        return "task-notification";
    // Only the first text block is looked at, so a message that merely quotes such a marker in a
    // later block is not classified by it.
    std::string_view first;
    for (const types::Block& b : blocks) {
        if (b.kind == "text") {
            if (b.text) first = *b.text;
            break;
        }
    }
    first = util::trim_start(first);
    if (starts_with_any(first, {"<local-command-stdout>", "<bash-stdout>", "<bash-stderr>"}))
        return "command-output";
    if (first.starts_with("<task-notification>")) return "task-notification";
    if (first.starts_with("This session is being continued from a previous conversation"))
        return "compact";
    if (first.starts_with("Base directory for this skill:")) return "meta";
    // The tag may stand anywhere in the text, while the other markers must open it.
    if (first.starts_with("Another Claude session sent a message:") ||
        first.find("<teammate-message") != std::string_view::npos)
        return "teammate-message";
    return std::nullopt;
}

std::optional<types::Block> file_attachment_block(const Record& record) {
    const AttachmentInfo& a = record.attachment;
    if (!a.present || a.type != "file") return std::nullopt;
    Text path;
    // The places are tried from the outside in: the attachment's filename, then content's
    // filePath, then the filePath inside its "file". The choice goes by which is present, not by
    // which is usable, so a blank filename ends in no block.
    if (a.filename) {
        path = a.filename;
    } else if (a.content_is_object && a.content_has_file_path) {
        path = a.content_file_path;
    } else if (a.content_is_object) {
        path = a.content_file_file_path;
    }
    if (!path) return std::nullopt;
    std::string_view trimmed = util::trim(*path);
    if (trimmed.empty()) return std::nullopt;
    types::Block b;
    b.kind = "file";
    b.file_path = std::string(trimmed);
    std::error_code ec;
    // Asks the disk at the time of reading. With the error code given, a path that no longer
    // exists or cannot be looked at answers false instead of throwing, and the block is then shown
    // as a file.
    if (std::filesystem::is_directory(std::filesystem::path(std::string(trimmed)), ec))
        b.is_dir = true;
    return b;
}

std::optional<std::vector<types::Block>> queued_command_blocks(const Record& record) {
    const AttachmentInfo& a = record.attachment;
    if (!a.present || a.type != "queued_command") return std::nullopt;
    std::vector<types::Block> blocks;
    if (a.prompt_kind == ContentKind::string) {
        if (!util::is_blank(a.prompt_text))
            blocks.push_back(transcript::text_block("text", a.prompt_text));
    } else if (a.prompt_kind == ContentKind::array) {
        for (const ContentPart& p : a.prompt_parts) {
            if (p.type == "image") {
                // An image without a usable source is left out here, whereas content_blocks puts
                // "[image]" in its place.
                if (auto src = image_src(p)) {
                    types::Block b;
                    b.kind = "image";
                    b.image_src = std::move(*src);
                    blocks.push_back(std::move(b));
                }
            } else if (p.type == "text" && p.text && !util::is_blank(*p.text)) {
                blocks.push_back(transcript::text_block("text", *p.text));
            } else if (p.type == format::part_type::document) {
                // Given the kind "text" at once: no file references are read from the blocks of an
                // attachment, so the marker needs no kind of its own.
                blocks.push_back(
                    transcript::text_block("text", document_marker(p.source, p.title)));
            }
        }
    }
    // Added before the test for emptiness, so a prompt that was cut still gives a message even if
    // none of the parts kept could be shown.
    if (a.prompt_kind == ContentKind::array && a.prompt_cut)
        blocks.push_back(transcript::text_block("text", json::kCutMarker));
    if (blocks.empty()) return std::nullopt;
    return blocks;
}

std::optional<types::Msg> record_to_msg(Record& r) {
    if (!r.is_object || !r.type) return std::nullopt;
    std::string_view type = *r.type;
    types::Msg msg;
    // The fields that every kind of message shares. It is called once the record is known to give
    // a message.
    auto set_common = [&] {
        if (r.uuid) msg.uuid = std::string(*r.uuid);
        if (r.timestamp) msg.timestamp = std::string(*r.timestamp);
        msg.sidechain = r.is_sidechain;
    };

    if (type == "user" || type == "assistant") {
        if (!r.message.present) return std::nullopt;
        // A cut message is kept whatever its first parts were: they are not all it held.
        bool cut = false;
        // This moves the tool texts out of the record, so everything below works on the blocks;
        // the record is still read for its flags, model and cwd.
        std::vector<types::Block> blocks = content_blocks(r.message, r, cut);
        if (blocks.empty() && !cut) return std::nullopt;
        const bool user = type == "user";
        if (!cut && !user && r.message.model == "<synthetic>" && blocks.size() == 1 &&
            blocks[0].kind == "text" && util::trim(*blocks[0].text) == "No response requested.")
            return std::nullopt;
        // The blocks cannot be empty here, as that case has returned already, so all_of does not
        // pass on an empty list. One block that is not an image note keeps the whole record.
        if (!cut && user && r.is_meta &&
            std::all_of(blocks.begin(), blocks.end(), [](const types::Block& b) {
                return b.kind == "text" && b.text && is_image_note(*b.text);
            }))
            return std::nullopt;
        msg.role = user ? "user" : "assistant";
        set_common();
        if (r.message.model) msg.model = std::string(*r.message.model);
        if (user) {
            // Done while the texts are still as recorded. Taking file references out first could
            // change how the first text begins and so what it is matched as.
            msg.meta_kind = classify_meta_kind(r, blocks);
            if (!msg.meta_kind) {
                // Comes before the loop below, which rewrites the texts and shifts the blocks.
                bind_claude_inline_placeholders(r.message, blocks);
                std::vector<types::Block> out;
                out.reserve(blocks.size());
                std::string_view base = r.cwd.value_or(std::string_view());
                for (types::Block& b : blocks) {
                    // Images, tool results and document markers pass through in their places; the
                    // markers do because their kind is still "document".
                    if (b.kind != "text" || !b.text) {
                        out.push_back(std::move(b));
                        continue;
                    }
                    // Without a cwd the extraction is told so by an empty optional, not by an
                    // empty path.
                    FileRefs refs = extract_file_refs(
                        *b.text, r.cwd ? std::optional<std::string_view>(base) : std::nullopt);
                    // The files a text refers to go before what is left of that text. A text made
                    // up of references alone leaves no text block behind.
                    for (types::Block& fb : refs.blocks) out.push_back(std::move(fb));
                    if (!util::is_blank(refs.text))
                        out.push_back(transcript::text_block("text", refs.text));
                }
                blocks = std::move(out);
            }
        }
        // Added last, so the marker ends the message and is neither classified nor searched for
        // file references.
        if (cut) blocks.push_back(transcript::text_block("text", json::kCutMarker));
        for (types::Block& b : blocks) {
            if (b.kind == kDocumentBlock) b.kind = "text";
        }
        msg.blocks = std::move(blocks);
        return msg;
    }
    if (type == "system") {
        // Of the system records, those that hold a local command's text become messages. They are
        // shown on the user's side, and their text usually earns them a meta kind such as
        // "command-output".
        if (r.subtype != "local_command" || !r.content || util::is_blank(*r.content))
            return std::nullopt;
        msg.role = "user";
        msg.blocks.push_back(transcript::text_block("text", *r.content));
        set_common();
        msg.meta_kind = classify_meta_kind(r, msg.blocks);
        return msg;
    }
    if (type == "attachment") {
        std::vector<types::Block> blocks;
        // The two attempts exclude each other, as each asks for its own attachment type. A queued
        // prompt with nothing to show therefore falls through both and gives no message.
        if (auto queued = queued_command_blocks(r)) {
            blocks = std::move(*queued);
        } else if (auto file = file_attachment_block(r)) {
            blocks.push_back(std::move(*file));
        } else {
            return std::nullopt;
        }
        msg.role = "user";
        set_common();
        msg.meta_kind = classify_meta_kind(r, blocks);
        msg.blocks = std::move(blocks);
        return msg;
    }
    return std::nullopt;
}

}  // namespace agents::claude
