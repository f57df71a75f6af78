/*
 * Follows directory links, recognises managed copies by their marker file, and creates or removes
 * both. remove_link is the main path: a link is checked against the caller's expectation and
 * unlinked, while anything else must prove to be a managed copy. A copy is first renamed to a
 * staging name beside it, its marker is read again there, and only then is the tree removed.
 * Functions that change the disk open the parent directory first and act through its descriptor;
 * the low-level ones return 0 or an errno, which the others turn into messages.
 */
#include "tools/link.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "tools/path_probe.hpp"
#include "tools/transaction.hpp"
#include "types/json.hpp"
#include "util/fail_point.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/path_walk.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace tools::link {

namespace {

// For messages only: a path need not be UTF-8, so the result may differ from the real name and
// must not be used to open anything.
std::string shown(const Path& p) {
    return util::utf8_lossy(p.native());
}

std::optional<std::string> read_link_text(const Path& p) {
    // readlink neither ends the text with a zero nor reports that it was cut, so a completely
    // filled buffer counts as a failure.
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// A whole small regular file, opened without following a link or blocking on a FIFO.
std::optional<std::string> read_small(const Path& p, std::size_t limit) {
    auto parent = util::open_parent(p.native());
    if (!parent) return std::nullopt;
    auto fd = util::open_regular_at(parent->dir.get(), parent->name);
    if (!fd) return std::nullopt;
    auto bytes = util::read_bounded(fd->get(), limit, limit);
    // A file over the limit gives nothing rather than a shortened text.
    if (!bytes || bytes->size() > limit) return std::nullopt;
    return std::move(*bytes);
}

std::string os_text(int err) {
    return util::io_error_text(err);
}

// A directory being emptied: its descriptor and the entries it held when it was listed.
struct RemovalDir {
    util::UniqueFd fd;
    std::vector<std::string> names;
    // Index of the next name to handle. While a subdirectory is open above this level, names[next
    // - 1] is that subdirectory's name.
    std::size_t next = 0;
};

// Opens the directory `name` in `parent` without following a link and lists it.
int open_for_removal(int parent, const std::string& name, std::vector<RemovalDir>& open) {
    // Should the name have become a link since it was examined, O_NOFOLLOW makes the open fail
    // instead of leading the removal elsewhere.
    util::UniqueFd fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    auto names = util::entry_names(fd.get());
    if (!names) return names.error();
    // Growing the vector may move the levels, so a RemovalDir reference taken before this call
    // must not be used after it. The loop in remove_tree_at takes `top` anew each round for that
    // reason.
    open.push_back(RemovalDir{std::move(fd), std::move(*names), 0});
    return 0;
}

// Depth first through descriptors, the open levels kept on the heap: each directory is
// emptied relative to its own descriptor and then removed from its parent's. A tree more
// than tree_depth_limit levels deep is refused with ENAMETOOLONG once the walk gets there
// (what was already removed stays removed).
int remove_tree_at(int parent, const std::string& name) {
    std::vector<RemovalDir> open;
    if (const int err = open_for_removal(parent, name, open); err != 0) return err;
    while (!open.empty()) {
        RemovalDir& top = open.back();
        // This level is empty now. Popping it closes its descriptor, and the directory is then
        // removed through the level below, which stepped past the name when it opened it: with
        // next at 3 the name is names[2]. The lowest level is the tree itself, known by `name` in
        // `parent`.
        if (top.next == top.names.size()) {
            open.pop_back();
            const int holder = open.empty() ? parent : open.back().fd.get();
            const std::string& emptied =
                open.empty() ? name : open.back().names[open.back().next - 1];
            if (::unlinkat(holder, emptied.c_str(), AT_REMOVEDIR) != 0) return errno;
            continue;
        }
        const std::string& n = top.names[top.next++];
        struct stat st {};
        // An entry that vanished after the listing is already what the removal wants, so ENOENT is
        // no failure here or at the unlink below.
        if (::fstatat(top.fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            // The root of the tree makes the size 1, so with a limit of N a directory N levels
            // below the root is still opened and one at N + 1 is refused.
            if (open.size() > transaction::tree_depth_limit) return ENAMETOOLONG;
            if (const int err = open_for_removal(top.fd.get(), n, open); err != 0) return err;
        } else if (::unlinkat(top.fd.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        } else {
            // A crash here leaves the tree half removed, under the name it was staged by.
            (void)util::test_seam::fail_at("skill-tree-entry-removed");
        }
    }
    return 0;
}

// Holds for a marker that has already moved with its copy: `copy_path` still names the old place,
// so it is compared with `removed` and not with the staging path. Nothing should exist at
// `removed` by then, in which case same_path compares the two as text.
bool confirms(const CopyMarker& m, const Path& target, const Path& removed) {
    return m.kind == marker_kind && same_path(Path(m.original), target) &&
           same_path(Path(m.copy_path), removed);
}

}  // namespace

// Collects the target of each link on the way and sets `resolved` only when the end exists. A path
// that is no link gives no hops and resolves to itself; a broken link gives its hops and no
// `resolved`. Two links that point at each other stop at 16 hops, also without `resolved`.
LinkChain resolve_chain(const Path& start) {
    LinkChain chain;
    Path current = start;
    while (true) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        auto target = read_link_text(current);
        if (!target) return chain;
        Path next;
        // A relative target counts from the directory that holds the link, not from the working
        // directory: /s/a pointing to ../b gives /s/../b.
        if (util::is_absolute_path(*target)) {
            next = Path(*target);
        } else {
            const auto parent = util::parent_text(current.native());
            next =
                parent && !parent->empty() ? Path(std::string(*parent)) / *target : Path(*target);
        }
        chain.hops.push_back(next);
        // Cut off after the last allowed link, whatever it leads to.
        if (chain.hops.size() == chain_limit) return chain;
        current = std::move(next);
    }
    struct stat st {};
    // stat rather than lstat, so that links among the parent directories are followed as well.
    if (::stat(current.c_str(), &st) == 0) chain.resolved = current;
    return chain;
}

// When both paths exist their real locations are compared, so a link and its target are the same
// path. If either cannot be resolved, only the components of the two texts count.
bool same_path(const Path& a, const Path& b) {
    char* ca = ::realpath(a.c_str(), nullptr);
    char* cb = ::realpath(b.c_str(), nullptr);
    const bool both = ca != nullptr && cb != nullptr;
    const bool equal = both && std::string_view(ca) == std::string_view(cb);
    ::free(ca);
    ::free(cb);
    if (both) return equal;
    return util::same_components(a.native(), b.native());
}

std::optional<CopyMarker> parse_copy_marker(std::string_view bytes) {
    auto doc = types::parse_json_text(bytes);
    if (!doc) return std::nullopt;
    // The order matters three times: it is the order of the array form, of `values`, and of the
    // CopyMarker members filled from it at the end.
    static constexpr const char* keys[] = {"kind", "original", "source_fingerprint",
                                           "copy_fingerprint", "copy_path"};
    std::string values[5];
    if (doc->is_array()) {
        if (doc->size() != 5) return std::nullopt;
        for (std::size_t i = 0; i < 5; ++i) {
            if (!(*doc)[i].is_string()) return std::nullopt;
            values[i] = (*doc)[i].get<std::string>();
        }
    } else if (doc->is_object()) {
        for (std::size_t i = 0; i < 5; ++i) {
            const auto it = doc->find(keys[i]);
            if (it == doc->end() || !it->is_string()) return std::nullopt;
            values[i] = it->get<std::string>();
        }
        // A repeated member of any name makes the file invalid.
        for (const auto& member : doc->items())
            if (member.value().is_discarded()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return CopyMarker{values[0], values[1], values[2], values[3], values[4]};
}

// Beyond the form of the marker this asks for the right kind, a non-empty original, and a
// `copy_path` that leads back to `dir`. A managed copy that was duplicated or moved by hand
// therefore no longer counts as one. The fingerprints are not compared.
std::optional<CopyMarker> read_copy_marker(const Path& dir) {
    const Path file = dir / std::string(marker_name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = read_small(file, marker_limit);
    if (!bytes) return std::nullopt;
    auto marker = parse_copy_marker(*bytes);
    if (!marker || marker->kind != marker_kind || marker->original.empty() ||
        !same_path(Path(marker->copy_path), dir))
        return std::nullopt;
    return marker;
}

std::optional<Path> copy_original(const Path& dir) {
    auto marker = read_copy_marker(dir);
    if (!marker) return std::nullopt;
    return Path(marker->original);
}

// `source` may itself be a link to a directory, since stat follows it. Its text is stored in the
// new link unchanged, so it needs to be absolute to mean the same directory here and when the link
// is followed.
std::expected<void, std::string> link_dir(const Path& source, const Path& link) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("Link source is not a directory: {}", shown(source)));
    if (exists_nofollow(link))
        return std::unexpected(fmt::format("Link target already exists: {}", shown(link)));
    auto parent = util::open_parent(link.native(), true, 0777);
    if (!parent)
        return std::unexpected(
            fmt::format("Failed to create link parent directory: {}", os_text(parent.error())));
    // symlinkat fails with EEXIST if something took the name after the check above, so nothing is
    // replaced.
    if (::symlinkat(source.c_str(), parent->dir.get(), parent->name.c_str()) != 0)
        return std::unexpected(fmt::format("Failed to create symlink: {}", os_text(errno)));
    return {};
}

// The check and the removal use one parent descriptor, so both act in the same directory even if
// the path to it changes in between. Without AT_REMOVEDIR the unlink also fails on a directory.
int unlink_link(const Path& p) {
    auto parent = util::open_parent(p.native());
    if (!parent) return parent.error();
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISLNK(st.st_mode)) return EINVAL;
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return errno;
    return 0;
}

int rename_noreplace(const Path& from, const Path& to) {
    auto a = util::open_parent(from.native());
    if (!a) return a.error();
    auto b = util::open_parent(to.native());
    if (!b) return b.error();
    return util::rename_noreplace_at(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str());
}

int remove_tree(const Path& p) {
    auto parent = util::open_parent(p.native());
    if (!parent) return parent.error();
    return remove_tree_at(parent->dir.get(), parent->name);
}

// Staying in the same directory keeps the later rename on one file system. For /s/foo, process 42
// and time 1700 the result is /s/.foo.removing-42-1700.tmp. A name that is not UTF-8 is replaced
// by "skill", and a clock before 1970 counts as 0.
Path staging_path(const Path& p) {
    const auto last = util::last_name(p.native());
    const std::string name =
        last && util::is_valid_utf8(*last) ? std::string(*last) : std::string("skill");
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = since.count() < 0
                        ? 0
                        : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const std::string leaf = fmt::format(".{}.removing-{}-{}.tmp", name, ::getpid(), ms);
    const auto parent = util::parent_text(p.native());
    return Path(std::string(parent ? *parent : std::string_view())) / leaf;
}

// Only reads. The last check is there because the copy will be staged beside itself, which needs a
// parent directory.
std::expected<void, std::string> check_copy(const Path& p, const Path& target) {
    auto marker = read_copy_marker(p);
    if (!marker)
        return std::unexpected(
            fmt::format("Refusing to remove {}: it is not a link or a managed copy", shown(p)));
    if (!same_path(Path(marker->original), target))
        return std::unexpected(fmt::format("Refusing to remove {}: it is a copy of {}, not of {}",
                                           shown(p), marker->original, shown(target)));
    const auto parent = util::parent_text(p.native());
    if (!parent || parent->empty())
        return std::unexpected(fmt::format("Managed copy has no parent: {}", shown(p)));
    return {};
}

std::expected<void, std::string> stage_copy(const Path& p, const Path& target,
                                            const Path& staging) {
    // A first check at the original place, so that a directory which is plainly no managed copy is
    // never moved at all.
    if (auto ok = check_copy(p, target); !ok) return ok;
    if (const int err = rename_noreplace(p, staging); err != 0)
        return std::unexpected(
            fmt::format("Failed to stage {} for removal: {}", shown(p), os_text(err)));
    (void)util::test_seam::fail_at("skill-copy-staged");
    // Read again where nobody else can reach it, still without following a link.
    auto bytes = read_small(staging / std::string(marker_name), marker_limit);
    // read_copy_marker would not do here: it wants `copy_path` to lead to the directory being
    // read, which is now the staging path.
    std::optional<CopyMarker> marker;
    if (bytes) marker = parse_copy_marker(*bytes);
    // The way back never replaces anything either. If something new has taken `p`, the directory
    // stays under its staging name, and the caller gets the same message.
    if (!marker || !confirms(*marker, target, p)) {
        (void)rename_noreplace(staging, p);
        return std::unexpected(
            fmt::format("Refusing to remove {}: it changed while we were verifying it", shown(p)));
    }
    return {};
}

std::expected<void, std::string> remove_link(const Path& p, const LinkExpectation& expect) {
    struct stat st {};
    // A path that cannot be examined counts as no link, so a missing one ends in the refusal
    // messages below.
    const bool link = ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const auto remove = [&]() -> std::expected<void, std::string> {
        if (const int err = unlink_link(p); err != 0)
            return std::unexpected(fmt::format("Failed to remove link: {}", os_text(err)));
        return {};
    };
    // Both conditions are needed: the entry is a link, and its chain ends nowhere. A chain cut off
    // at the hop limit counts as ending nowhere.
    if (expect.kind == LinkExpectation::Kind::dead_link) {
        if (!link)
            return std::unexpected(fmt::format(
                "Refusing to remove {}: it is not a link, so there is no broken link to clean up",
                shown(p)));
        if (resolve_chain(p).resolved)
            return std::unexpected(fmt::format(
                "Refusing to remove {}: it still resolves to something. Use PointingAt when you "
                "know what it should point to.",
                shown(p)));
        return remove();
    }
    if (link) {
        const LinkChain chain = resolve_chain(p);
        bool matches = false;
        // A working link is judged by where its whole chain ends. A broken one has no end, so the
        // text stored in the link itself is compared with the target.
        if (chain.resolved) {
            matches = same_path(*chain.resolved, expect.target);
        } else if (auto text = read_link_text(p)) {
            matches = same_path(Path(*text), expect.target);
        }
        if (!matches)
            return std::unexpected(fmt::format("Refusing to remove {}: it does not point at {}",
                                               shown(p), shown(expect.target)));
        return remove();
    }
    // What remains must be a managed copy. Once it is staged, `p` is free, and a removal that
    // fails halfway leaves the remainder under the staging name.
    const Path staging = staging_path(p);
    if (auto ok = stage_copy(p, expect.target, staging); !ok) return ok;
    if (const int err = remove_tree(staging); err != 0)
        return std::unexpected(fmt::format("Failed to remove copied link: {}", os_text(err)));
    return {};
}

}  // namespace tools::link
