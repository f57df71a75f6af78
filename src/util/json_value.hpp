#pragma once

// Parsed JSON values written back out, from simdjson's DOM (agent files and recordings
// read for traces) or from nlohmann (records that are read, changed and written back). Agent files
// and recordings are parsed with simdjson's DOM parser; whenever such a value is written again (a
// preview, a digest, a tool's arguments) it goes through this one writer, on the string and number
// rules of util::json::Writer: the members of every object in ascending byte order of their names,
// and of a name repeated within one object only the last value. The result is the same
// whatever order the agent wrote the members in, which is what makes digests of records
// comparable.
//
// Parsing is bounded too: a value nests at most kMaxDepth levels deep (deeper is no JSON
// to us, never a deep recursion), and a line with ill-formed UTF-8 or an unpaired
// surrogate escape is read repaired (util/utf8.hpp) instead of being dropped.

#include <simdjson.h>

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_writer.hpp"

namespace util::json {

using Value = simdjson::dom::element;

inline constexpr std::size_t kMaxDepth = 1024;
inline constexpr std::size_t kNoBudget = std::numeric_limits<std::size_t>::max();

// Writes `value` at the writer's position.
void write_value(Writer& w, Value value);

// The text of `value`, compact or indented by two spaces a level. With a budget, writing
// stops soon after `budget` bytes: the text then holds at least budget + 1 bytes, of which
// the first `budget` are exact, and a 10 MB string costs no more than its first bytes.
// The JSON text of a string, any ill-formed UTF-8 in it replaced by U+FFFD.
std::string string_text(std::string_view text);

std::string value_text(Value value, Writer::Indent indent = Writer::Indent::none,
                       std::size_t budget = kNoBudget);

// The last member named `key` of an object; nothing for another value or a missing key.
std::optional<Value> member(Value value, std::string_view key);
// A member's text when it is a JSON string.
std::optional<std::string_view> text_member(Value value, std::string_view key);
// A JSON string's text.
std::optional<std::string_view> as_text(Value value);

// A DOM parser for one JSON value at a time, kept and reused.
class Parser {
  public:
    Parser();
    // Exactly one JSON value (white space around it allowed). `padding` is how many
    // readable bytes follow `text` (simdjson reads a little past the end); with less than
    // simdjson needs the text is copied first. Nothing when it is no JSON value, nests too
    // deep, or is still broken after the repair. The value lives until the next parse.
    std::optional<Value> parse(std::string_view text, std::size_t padding = 0);

    // A buffer of `size` bytes followed by simdjson's padding, kept between parses so that
    // a caller reading a whole file into it touches no fresh memory; parse its bytes with
    // parse(std::string_view(buffer(n), n), SIMDJSON_PADDING).
    char* buffer(std::size_t size);

  private:
    std::optional<Value> parse_copy(std::string_view text);

    simdjson::dom::parser parser_;
    std::string copy_;
    std::string file_;
};

// ---- nlohmann values ----

// How deep a JSON value from outside may nest: deeper than any agent or tool writes, and
// shallow enough that recursion over a parsed value (printing, comparing, copying) stays
// safe on any thread.
inline constexpr std::size_t kNlohmannMaxDepth = 512;

// Whether `text` opens more than `max_depth` arrays or objects inside one
// another (a cheap scan before a recursive parser sees it).
bool nests_deeper_than(std::string_view text, std::size_t max_depth);

// One JSON value from outside: ill-formed UTF-8 and unpaired surrogate escapes read as
// U+FFFD; nothing when the text is not exactly one JSON value or nests deeper than any
// agent writes (the bound keeps recursion over the value safe).
std::optional<nlohmann::json> parse_value(std::string_view text);

// As parse_value, but without repairs: text that needs one is not JSON here. For copies
// that keep every line they cannot read exactly as it was.
std::optional<nlohmann::json> parse_value_exact(std::string_view text);

// Writes `value` at the writer's position; object members in ascending byte order.
void write_value(Writer& w, const nlohmann::json& value);

// The compact text of `value` as write_value writes it.
std::string compact_text(const nlohmann::json& value);

// How many elements of one array, and how many members of one object, a conversion builds.
// The elements and members past `keep` are still walked, so a value fails where it failed
// before, but not built; `marker` (when given) is appended to an array that lost some, and an
// object that lost some gains the member `member_marker` (when not empty) holding that same
// text. Members are counted as they come, a repeated one too, so a member repeated past the
// bound is left out. A line of millions of tiny values then costs a JSON value of bounded
// size, whatever its length.
//
// `total` bounds the values (elements and members, at every level) of the whole conversion:
// an object of thousands of lists of thousands of values keeps each list within `keep` and
// still would build millions. Once `total` values are built, every container that meets a
// further value loses it and is marked as above, so what was built stays and every cut shows.
struct PartBound {
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    const nlohmann::json* marker = nullptr;
    std::string_view member_marker;
    std::size_t total = std::numeric_limits<std::size_t>::max();
};

// An on-demand value as nlohmann JSON, numbers typed as nlohmann's own parser types them
// ("-0" an integer) and a repeated member keeping its last value; DEPTH_ERROR past
// `max_depth` levels (`depth` is the level of `value`). The walk keeps its nesting on the
// heap: a value at the cap needs no more stack than a flat one, on any thread. `built`, when
// given, carries the count of values against bound.total from one conversion to the next, so
// that the parts of one list converted one by one share a single budget.
simdjson::error_code ondemand_to_nlohmann(simdjson::ondemand::value value, nlohmann::json& out,
                                          int depth, int max_depth, const PartBound& bound = {},
                                          std::size_t* built = nullptr);

// Walks an on-demand value as ondemand_to_nlohmann would convert it, building nothing: a
// value left unconverted fails exactly where converting it would have failed.
simdjson::error_code check_ondemand(simdjson::ondemand::value value, int depth, int max_depth);

}  // namespace util::json
