#pragma once

// The print of a Claude Code history that its listings are made from.
//
// list_projects is a function of the entries of the history root (names and types) and, in
// every project directory, of the ".jsonl" entries: their names, their order in the
// directory, their link-level type and their contents (the working directory of the first
// one that records one, the newest modification time, and of each "agent-<id>.jsonl" whether
// it is a sub-agent kept beside its session). list_sessions of one project is a
// function of that directory's ".jsonl" entries alone. Contents are judged by size,
// modification and change times, inode and device, as the listing's own metadata cache
// judges them by size and modification time.

#include <filesystem>
#include <optional>

#include "agents/source.hpp"

namespace agents::claude {

// The print of the history below `root`: `projects` holds the root's entries in listing
// order (name, NUL, type), `pages` one print per directory (not link) of the root, keyed by
// its name. None when the root cannot be read to its end.
std::optional<ListingStamp> take_listing_stamp(const std::filesystem::path& root);

}  // namespace agents::claude
