#pragma once

// How the agents' readers walk a line with simdjson's on-demand parser: every reader of
// Claude Code lines, and the fast road of the Codex turn reader (which hands a line it
// cannot take to its lossy parser instead of reporting nothing).
//
// An on-demand document is a cursor over the line: after an error it is in no defined
// state, and reading it again (looking a key up out of order, say) can run past what it
// indexed. So the readers share one discipline, kept here:
// - the members of an object are visited once, in order, and a key the reader does not
//   know is skipped; nothing is looked up out of order;
// - a missing key or a value of another type is absent, not an error;
// - any other error ends the line at once, and the reader reports nothing for it;
// - a line counts only when it was one complete JSON value with nothing behind it;
// - a line with ill-formed UTF-8 or an unpaired surrogate escape is read once more,
//   repaired (util/utf8.hpp), so that damage costs the characters it touches, not the
//   record.

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace agents::json {

namespace od = simdjson::ondemand;
using Text = std::optional<std::string_view>;

// Whether the whole line was read: nothing may follow the value.
inline bool at_end(od::document& doc) {
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// Calls `on_member(key, value)` for each member of `obj` in order; `on_member` returns
// false on an error. False on any error.
template <class F>
bool each_member(od::object obj, F&& on_member) {
    for (auto member : obj) {
        od::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS) return false;
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        if (!on_member(key, field.value())) return false;
    }
    return true;
}

// As above for a value: one that is not an object has no members (and is no error).
template <class F>
bool each_member(od::value v, F&& on_member) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type != od::json_type::object) return true;
    od::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    return each_member(obj, std::forward<F>(on_member));
}

// Calls `on_element(value)` for each element of an array value in order; a value that
// is not an array has none.
template <class F>
bool each_element(od::value v, F&& on_element) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type != od::json_type::array) return true;
    od::array arr;
    if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
    for (auto element : arr) {
        od::value e;
        if (std::move(element).get(e) != simdjson::SUCCESS) return false;
        if (!on_element(e)) return false;
    }
    return true;
}

// How many parts of one list a reader keeps: the parts of a message's content, of a prompt, of
// a tool's output. Each part becomes a block or a line that
// costs some hundred bytes beside the few bytes it may take in the line, so a line of
// millions of tiny parts (no agent writes one; a damaged or hostile file may) would cost
// gigabytes. No real record comes near the bound. The parts past it are still walked, so that
// the line must be whole as before, but not kept, and the message that lost them ends with a
// text block holding kCutMarker, the word a cut text ends with too.
inline constexpr std::size_t kMaxParts = 4096;
inline constexpr std::string_view kCutMarker = "[truncated]";

// How many values (elements and members, at every level) one conversion of a line's value
// builds: the bound on each list still lets a list of thousands of lists of thousands of
// values through, millions of values from a line of some megabytes. Past it every list or
// object that meets a further value ends with the marker. The same order as the most values
// a Claude tool input shows, and far above any real record.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 18;

// As each_element, for at most `limit` elements: the others are skipped, and `cut` is set
// when there were any.
template <class F>
bool each_element_upto(od::value v, std::size_t limit, bool& cut, F&& on_element) {
    std::size_t seen = 0;
    return each_element(v, [&](od::value e) {
        if (seen == limit) {
            cut = true;
            return true;
        }
        ++seen;
        return on_element(e);
    });
}

// A string value; any other type leaves `out` absent (a later duplicate key overrides
// an earlier one).
inline bool read_text(od::value v, Text& out) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    out.reset();
    if (type != od::json_type::string) return true;
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    out = s;
    return true;
}

inline bool read_bool(od::value v, std::optional<bool>& out) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    out.reset();
    if (type != od::json_type::boolean) return true;
    bool b = false;
    if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
    out = b;
    return true;
}

// A token count: a non-negative integer that fits in 64 bits. Another number (negative,
// fractional, too large) or another type is absent; a token that is no number at all
// is an error.
inline bool read_count(od::value v, std::optional<std::uint64_t>& out) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    out.reset();
    if (type != od::json_type::number) return true;
    std::uint64_t n = 0;
    if (v.get_uint64().get(n) == simdjson::SUCCESS) {
        out = n;
        return true;
    }
    double d = 0;
    return v.get_double().get(d) == simdjson::SUCCESS;
}

// One parser for the lines of a file (or of a thread): its buffers are reused from line to
// line, and a line far above the usual size gets a parser of its own that is let go at the
// next line, so that one huge line does not pin its memory for the life of the thread.
class LineParser {
  public:
    LineParser() : parser_(std::make_unique<od::parser>(kKeptCapacity)) {}

    // Reads `line` with `read(document&)` (false on an error). `room` is how many bytes may
    // be read behind the line's end: at least simdjson's padding, or fewer to have the line
    // copied. True when `read` succeeded and the line was one complete value. Texts read
    // from the document stay valid until the next call.
    template <class F>
    bool parse(std::string_view line, std::size_t room, F&& read) {
        let_go_of_long_line();
        if (room < simdjson::SIMDJSON_PADDING) {
            copy_.reserve(line.size() + simdjson::SIMDJSON_PADDING);
            copy_.assign(line);
            line = copy_;
            room = copy_.capacity() - copy_.size();
        }
        if (attempt(line, room, read)) return true;
        std::optional<std::string> repaired = util::repair_json_text(line);
        if (!repaired) return false;
        repaired_ = std::move(*repaired);
        repaired_.reserve(repaired_.size() + simdjson::SIMDJSON_PADDING);
        return attempt(repaired_, repaired_.capacity() - repaired_.size(), read);
    }

    // Gives back at once what a line far above the usual size made the parser take, which
    // the next call would: a parser kept on a thread may not see another line for long.
    // The texts of the last line are no longer valid afterwards.
    void let_go_of_long_line() {
        big_.reset();
        if (copy_.capacity() > kKeptCapacity) std::string().swap(copy_);
        if (repaired_.capacity() > kKeptCapacity) std::string().swap(repaired_);
    }

  private:
    static constexpr std::size_t kKeptCapacity = 1u << 20;

    template <class F>
    bool attempt(std::string_view text, std::size_t room, F& read) {
        od::parser* parser = parser_.get();
        if (text.size() + simdjson::SIMDJSON_PADDING > kKeptCapacity) {
            big_ = std::make_unique<od::parser>();
            parser = big_.get();
        }
        od::document doc;
        if (parser
                ->iterate(
                    simdjson::padded_string_view(text.data(), text.size(), text.size() + room))
                .get(doc) != simdjson::SUCCESS) {
            return false;
        }
        return read(doc) && at_end(doc);
    }

    std::unique_ptr<od::parser> parser_;
    std::unique_ptr<od::parser> big_;
    std::string copy_;      // a padded copy of a line without room behind it
    std::string repaired_;  // the repaired form of a damaged line
};

}  // namespace agents::json
