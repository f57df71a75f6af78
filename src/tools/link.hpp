#pragma once

// The entries of a skill store that are not plain skill directories: directory links and
// managed copies (a real directory whose ".brackwell-link.json" marker names the skill
// directory it was copied from). Markers are only read, never written.
//
// Every change here walks its path from "/" one component at a time without following a
// link and acts on the parent's descriptor, so a link planted on the way after a check
// cannot redirect it; renames never replace what is at their target. No state, no lock:
// the skill change executor calls the changing operations under the tool write lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::link {

using Path = std::filesystem::path;

inline constexpr std::size_t chain_limit = 16;
inline constexpr std::string_view marker_name = ".brackwell-link.json";
inline constexpr std::string_view marker_kind = "tolbrack/skill-copy";
// A marker is a few paths; anything larger is not one.
inline constexpr std::size_t marker_limit = 64 * 1024;

struct LinkChain {
    std::vector<Path> hops;
    std::optional<Path> resolved;
};

struct LinkExpectation {
    enum class Kind { dead_link, pointing_at };
    Kind kind = Kind::dead_link;
    Path target;  // pointing_at only

    static LinkExpectation dead() { return {}; }
    static LinkExpectation pointing_at(Path target) {
        return {Kind::pointing_at, std::move(target)};
    }
};

struct CopyMarker {
    std::string kind;
    std::string original;
    std::string source_fingerprint;
    std::string copy_fingerprint;
    std::string copy_path;
};

LinkChain resolve_chain(const Path& p);
bool same_path(const Path& a, const Path& b);

// The marker's five members, whatever their values; nothing for any other text.
std::optional<CopyMarker> parse_copy_marker(std::string_view bytes);
std::optional<CopyMarker> read_copy_marker(const Path& dir);
std::optional<Path> copy_original(const Path& dir);

std::expected<void, std::string> link_dir(const Path& source, const Path& link);
std::expected<void, std::string> remove_link(const Path& p, const LinkExpectation& expect);

// ---- Pieces the executor composes ----

// Whether `p` is a managed copy of `target`, or the reason it is not (the messages of
// remove_link).
std::expected<void, std::string> check_copy(const Path& p, const Path& target);
// Moves a managed copy of `target` at `p` aside to `staging` in the same directory and
// confirms its marker there; an unconfirmed copy is moved back. The copy is then still
// whole, under the staging name.
std::expected<void, std::string> stage_copy(const Path& p, const Path& target, const Path& staging);
// ".{name}.removing-{pid}-{ms}.tmp" beside `p`.
Path staging_path(const Path& p);

// rename(2) of `from` to `to` that never replaces anything at `to` and follows no link on
// either path: 0 or the errno (EXDEV for another file system). There is no fallback to a
// plain rename.
int rename_noreplace(const Path& from, const Path& to);
// Removes the directory tree at `p` through descriptors: links inside are removed as
// links, nothing is followed. 0 or the errno of the first failure; ENAMETOOLONG for a tree
// more than transaction::tree_depth_limit levels deep, which no stamp lets a change reach.
int remove_tree(const Path& p);
// Removes the link at `p` (and nothing else): 0 or the errno; EINVAL when `p` is no link.
int unlink_link(const Path& p);

}  // namespace tools::link
