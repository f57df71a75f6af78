#pragma once

// The files whose change means a Codex session changed: its rollout segments, or, for a
// thread known only to the databases, the newest state and paginated-history databases and
// their write-ahead logs. The live watch asks on every poll and the change stamp of every
// listed row asks too, so a repeated call serves first lines from META_CACHE and
// canonicalises once per directory root, not once per file.

#include <filesystem>
#include <string_view>
#include <vector>

namespace agents::codex::storage {

// State database, its "-wal", paginated-history database, its "-wal" (each when present)
// for a "codex://" identity or a session without segments; the segments otherwise; nothing
// when the segment lookup fails.
std::vector<std::filesystem::path> watch_targets(const std::filesystem::path& home,
                                                 std::string_view path);

}  // namespace agents::codex::storage
