#pragma once

// The review runtime's diagnostics log: "desktop-diagnostics.log" in the evidence
// directory, one line "{UTC time} {CODE}\n" per event, rotated once to
// "desktop-diagnostics.log.1" before it would grow past 32,768 bytes. Writing never fails
// its caller: when the line cannot be written, the code goes to standard error instead.
//
// Any thread may log (blocking-pool threads, the launcher's reaper). One process-wide gate
// makes the size test, the rotation and the append a single step; it is private to this
// module and taken after any lock a caller holds, never before.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/io.hpp"

namespace review_runtime {

inline constexpr std::string_view desktop_log_name = "desktop-diagnostics.log";
inline constexpr std::string_view desktop_log_rotated_name = "desktop-diagnostics.log.1";
inline constexpr std::size_t desktop_log_limit = 32768;

// Appends "{time} {code}\n" to the log of `evidence_dir`.
void desktop_event(const std::filesystem::path& evidence_dir, std::string_view code);

// Opens `path` for appending: created 0600 when missing, never through a symbolic link, not
// blocking on a FIFO, refused unless it is a regular file ("invalid diagnostic file"), and
// narrowed to 0600 through the open descriptor.
std::expected<util::UniqueFd, std::string> open_desktop_log(const std::filesystem::path& path);

}  // namespace review_runtime
