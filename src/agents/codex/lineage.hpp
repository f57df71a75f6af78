#pragma once

// What a thread inherited from the threads before it, decided here for every reader: the
// turns and usage of a session, its statistics, its LLM view and its transcript.
//
// A sub-agent spawned afresh copies nothing: its parent is never opened. A fork made the old
// way copied its parent's lines ahead of its own; the requests they count are the parent's.
// What the parent counted is read once, kept as the hashes of its request keys, charged to
// the asking read and cached by the fingerprints of the parent's files.
//
// What a paginated fork inherited. Its rollout holds only what the fork itself wrote; its
// "session_meta" names, as "history_base", the rollout it was forked from and the byte of
// that rollout where the fork was made. The history before it is that rollout's lines up to
// the byte, preceded in turn by what that rollout inherited. The parent's rollout is looked
// for only among the files discovery finds in the home's rollout roots (no link followed
// out of them), by the rollout id its name ends with; nothing after the fork point is read.
// Nothing outlives a call; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/codex/segments.hpp"
#include "agents/codex/sqlite.hpp"
#include "types/transcript.hpp"
#include "util/flat_string_map.hpp"

namespace agents::codex {

// One rollout of a fork's ancestry: the lines before `until_line` (1-based) of `path`.
struct InheritedPart {
    std::filesystem::path path;  // formed from the home as passed
    std::string thread_id;       // the thread it belongs to, from its first line
    std::uint64_t until_line = 0;

    bool operator==(const InheritedPart&) const = default;
};

// How many threads a lineage may chain, kept in rollouts or in the history database: far
// deeper than forks of forks go, and a bound on a crafted chain.
inline constexpr std::size_t kMaxLineage = 16;

// The threads a thread came from, as its first line and theirs chain them.
struct Lineage {
    // Parent first; none for a thread of its own, the parent alone for one that copied none
    // of its parent's lines.
    std::vector<std::string> ancestors;
    // The requests the lines it copied from its parent count (their request and replay keys,
    // as hashes): none for a thread that copied no lines, or whose parent cannot be read.
    std::shared_ptr<const util::FlatStringSet> inherited;

    // The thread that owns the replay keys of copied lines: the outermost ancestor.
    std::optional<std::string_view> root() const {
        if (ancestors.empty()) return std::nullopt;
        return ancestors.back();
    }
};

// The lineage of the thread whose rollout is `file`. A chain that comes back on itself is no
// lineage (the thread counts as one of its own); one deeper than kMaxLineage is cut there.
Lineage thread_lineage(const std::filesystem::path& home, const std::filesystem::path& file);

// The facts of a rollout's first line, through the cache, by the file's fingerprint now.
std::optional<Meta> rollout_meta(const std::filesystem::path& path);

// What a rollout names as the earlier part of its history ("rollout_reference"): each segment
// gets the rollout it names put right before it, and that one's in turn, when it lies in one
// of the home's rollout roots; another thread's only while unchanged since the naming
// rollout began. A rollout already among them is not added again.
void add_referenced_rollouts(const std::filesystem::path& home,
                             const std::filesystem::path& canonical_home,
                             std::vector<RolloutSegment>& segments);

// Which of a thread's segments are earlier rollouts of another thread that one of them names
// (a fork's parent's, say): what they hold is that thread's. Judged by the thread of the last
// segment, the one that names the others.
std::vector<bool> of_other_threads(const std::vector<std::filesystem::path>& segments);

// One thread of a database fork's ancestry: its rows up to `until`.
struct InheritedRows {
    std::string thread_id;
    std::int64_t until = 0;
};

// What the thread a history database keeps inherited, oldest first, and (in `parent`) the
// thread it was forked from. The fork point may lie in what the parent itself inherited,
// which its own rows then give nothing of. The chain is followed to no more than kMaxLineage
// threads and stops at a thread met before, a parent the database does not know (`known`)
// or a base that does not read; what is nearer than the break is kept.
std::vector<InheritedRows> inherited_rows(const sqlite::Connection& connection,
                                          const std::set<std::string>& known,
                                          std::string_view thread_id, std::string& parent);

// The inherited parts of the thread whose first segment is `first`, oldest first. Empty for a
// rollout that is no fork of another thread, and where the parent's rollout is not found or
// the fork point is not the end of one of its lines; a lineage broken further back keeps the
// nearer parts.
std::vector<InheritedPart> inherited_parts(const std::filesystem::path& home,
                                           const std::filesystem::path& first);

// The note that opens (`opening`: "inherited") or closes ("forked") what a fork inherited
// from `parent`, the thread it was forked from; what lies between the two is the parent's,
// not the fork's. A note (types::Note) naming the parent as "thread", which the page words;
// its one text block holds the parent's id.
types::Msg inherited_note(std::string_view parent, bool opening);

// Whether `msg` is the note that closes what a fork inherited.
bool closes_inherited(const types::Msg& msg);

}  // namespace agents::codex
