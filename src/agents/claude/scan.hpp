#pragma once

// The session list of a project: one SessionMeta per session file from a
// single forward pass that parses as little JSON as possible, a process-wide
// cache keyed by path and validated by modification time and size, and the
// page of a project listed in parallel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/listing.hpp"

namespace agents::claude {

// The string value of the first occurrence of "field" in a (possibly cut
// short) line of JSON, without parsing the line; nothing when that first
// occurrence is not followed by a complete JSON string. Damaged characters
// (ill-formed bytes, half a surrogate pair) read as U+FFFD.
std::optional<std::string> json_str_field_prefix(std::string_view text, std::string_view field);

// The string value of the member `key` of the outermost object of a line of
// JSON, wherever it stands among the members (not the first "key" of the text,
// which may belong to a nested object); nothing when the member is missing, is
// not a string, or the line ends first. Strings are skipped without being
// decoded, so a line costs about as much as finding its quotes.
std::optional<std::string> top_level_text(std::string_view line, std::string_view key);

// The listing data of one session file; never fails (an unreadable file is an
// untitled session without messages). Served from the cache while the file's
// modification time and size are unchanged.
types::SessionMeta scan(const std::filesystem::path& file);

// One page of the sessions of `project` (a directory name under the history
// root), newest first: `total` counts them all, `sessions` holds at most
// `limit` from `offset` on. "Failed to read session directory: {}" when the
// directory cannot be listed.
std::expected<types::SessionPage, std::string> list_sessions_in(const std::filesystem::path& root,
                                                                std::string_view project,
                                                                std::uint64_t offset,
                                                                std::uint64_t limit);

// The latest custom title or agent name written near the end of a session
// file (its last 256 KiB), or nothing.
std::optional<std::string> metadata_fingerprint(const std::filesystem::path& file);

// For tests: the number of cached entries, and dropping them all.
std::size_t scan_cache_size();
void clear_scan_cache();

}  // namespace agents::claude
