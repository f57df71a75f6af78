#pragma once

// Timestamps as the agents write them and as the statistics bucket them.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Milliseconds since 1970-01-01T00:00:00 UTC of a text such as "2025-03-01T12:34:56.789Z".
// Fields are read at fixed byte positions; up to three fraction digits count (further
// ones are ignored, no rounding); anything after them, a "Z" or an offset alike, is not
// read: every timestamp is taken as UTC. Absent when the text does not have that shape.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text);

// Milliseconds since the epoch of an RFC 3339 date-time ("2025-03-01T14:34:56.123456+02:00"):
// the offset counts, digits of the fraction below the millisecond are dropped (no
// rounding), and the result is negative before the epoch. "T" and "Z" may be lowercase.
// Absent when the text is not a valid RFC 3339 date-time (calendar and clock checked).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for whole seconds since the epoch and milliseconds below 1000.
std::string format_iso8601_utc(std::int64_t seconds, std::uint32_t millis);

// The local calendar date ("%Y-%m-%d", in the process's time zone) of an instant; the UTC
// date when the instant lies beyond what the calendar represents.
std::string yyyymmdd_local(std::uint64_t millis);

// Modification time in milliseconds since the epoch (links followed); 0 when it cannot be
// read or lies before the epoch.
std::uint64_t mtime_millis(const std::filesystem::path& path);
// The same from a modification time already read: milliseconds since the
// epoch, 0 before it.
std::uint64_t mtime_millis(const struct timespec& mtime);

}  // namespace util
