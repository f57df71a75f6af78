#pragma once

// Repairing the text of agent history lines. A line is UTF-8 JSON written by another
// program, and two kinds of damage are common: ill-formed byte sequences (a file cut or
// corrupted on disk) and "\uD83D"-style escapes of half a surrogate pair (a string cut
// inside an emoji before it was written). Neither may cost more than the characters it
// touches: both read as U+FFFD and the rest of the line is read as usual. Every reader of
// history lines repairs them here, with the decoder of util/text.hpp, so that they agree
// on what a damaged line says.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The line with every ill-formed UTF-8 sequence replaced by U+FFFD (maximal-subpart rule)
// and every escape of an unpaired surrogate replaced by "\ufffd"; nothing when the line
// needs neither. A lone-surrogate escape keeps its length, so the repair of a line with
// well-formed bytes is exactly as long as the line.
std::optional<std::string> repair_json_text(std::string_view line);

// The value of a JSON string literal given without its quotes. Unpaired surrogate
// escapes and ill-formed bytes decode as U+FFFD; nothing for a control character, an
// unknown escape or a cut escape, which no JSON string may hold.
std::optional<std::string> decode_json_string(std::string_view body);

}  // namespace util
