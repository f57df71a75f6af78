#pragma once

// Small text rules the readers share: session titles, rename names, reference spans at the
// edges of a prompt, and deferred follow-ups. Pure functions.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// A session title: trimmed; empty for a text starting "Caveat:"; angle-bracket markup
// removed (nesting counted, an unmatched ">" kept, an unclosed "<" swallows the rest);
// white space folded to single spaces; at most 100 characters.
std::string clean_title(std::string_view text);

// The trimmed name (a view into the argument), or "Name cannot be empty" / "Name too long"
// (more than 200 characters).
std::expected<std::string_view, std::string> validate_rename_name(std::string_view name);

// A byte span [first, second) of a text.
using ByteSpan = std::pair<std::size_t, std::size_t>;

// The text without those of the spans (in order, not overlapping) that are separated from
// its start or its end only by white space and other such spans; inner spans and all text
// between spans stay.
std::string strip_edge_references(std::string_view text, std::span<const ByteSpan> spans);

// The user's text inside a deferred follow-up wrapper, or the text itself when it is not
// wrapped.
std::string_view visible_deferred_follow_up(std::string_view text);

// `text` as a TOML basic string: quoted, with quotes, backslashes and every control
// character escaped, so that nothing in it can end the string or the line.
std::string toml_basic_string(std::string_view text);

}  // namespace util
