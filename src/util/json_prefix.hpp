#pragma once

// The leading part of a JSON text closed into a whole one, for the scans that read only the
// first bytes of a line too long to keep (util/line_reader.hpp): the members that begin
// before the cut keep their values, a text value cut short ends where the cut fell, and
// every member, element or token that the cut split is left out. So a scan that wants a
// record's type, a few names and the start of its text reads them from a bounded window
// with the parser it uses for every other line.

#include <string>
#include <string_view>

namespace util {

// `prefix` (the first bytes of a JSON value) closed: cut back to the last point where the
// text can end, or inside a string value at the last whole character, then every open
// string, array and object closed. Empty when the prefix holds no array or object begun.
std::string close_json_prefix(std::string_view prefix);

}  // namespace util
