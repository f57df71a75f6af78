#pragma once

// What a paginated fork inherited. Its rollout holds only what the fork itself wrote; its
// "session_meta" names, as "history_base", the rollout it was forked from and the byte of
// that rollout where the fork was made. The history before it is that rollout's lines up to
// the byte, preceded in turn by what that rollout inherited. The parent's rollout is looked
// for only among the files discovery finds in the home's rollout roots (no link followed
// out of them), by the rollout id its name ends with; nothing after the fork point is read.
// Nothing outlives a call; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "types/transcript.hpp"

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
