/*
 * Decides whether a path lies within the tool scope and reads files there under a size limit, with
 * failures returned as error text or, for links, as an empty optional. A caller turns the chosen
 * workspace into a checked path with `project`, passes that to `stores` for the list of skill
 * directories, and hands the list to `store`, `entry`, `body` or `link_target`. These checks end
 * in `path`, which walks the components from the root and refuses symbolic links. No state is kept
 * between calls, so an answer describes the disk at that moment.
 */
#include "tools/scope.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/source.hpp"
#include "history/roots.hpp"
#include "tools/surface.hpp"
#include "util/path_text.hpp"
#include "util/path_walk.hpp"
#include "util/text.hpp"

namespace tools::scope {

namespace {

std::string shown(std::string_view p) {
    return util::utf8_lossy(p);
}

const std::string outside = "Expected an absolute path within the selected tool scope";

}  // namespace

// Success does not mean the path exists: the walk stops contentedly at the first missing
// component, since nothing below it can be a link. Callers that need a file or directory must test
// for it themselves, as `project` and `body` do.
std::expected<void, std::string> path(const Path& p, bool allow_final_link) {
    const std::string& text = p.native();
    // The system reads a path only up to a NUL: what it checked and what it opened would differ.
    if (!util::is_absolute_path(text) || text.find('\0') != std::string::npos)
        return std::unexpected(outside);
    const auto comps = util::path_components(text);
    // The walk below skips components that are not normal names, so a ".." let through would make
    // it inspect a different path from the one the system resolves.
    for (const auto& c : comps)
        if (c.kind == util::ComponentKind::parent) return std::unexpected(outside);
    std::string prefix;
    std::size_t normals = 0;
    // Counted beforehand so that the walk can tell the last name from the ones above it; a link
    // higher up is refused even when `allow_final_link` is set.
    for (const auto& c : comps) normals += c.kind == util::ComponentKind::normal;
    std::size_t seen = 0;
    for (const auto& c : comps) {
        if (c.kind != util::ComponentKind::normal) continue;
        ++seen;
        prefix += '/';
        prefix += c.text;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            // Other errors, such as a denied search permission, are refusals, because the rest of
            // the path could not be checked for links.
            if (errno == ENOENT) return {};
            return std::unexpected(
                fmt::format("Cannot inspect {}: {}", shown(prefix), util::io_error_text(errno)));
        }
        if (S_ISLNK(st.st_mode)) {
            if (allow_final_link && seen == normals) return {};
            return std::unexpected(fmt::format(
                "Symbolic link is outside the managed path boundary: {}", shown(prefix)));
        }
    }
    return {};
}

// An absent or empty `cwd` succeeds with an empty optional, meaning no workspace is selected.
// Otherwise the directory must exist and be listed by at least one agent source, so an arbitrary
// directory sent by the caller is refused.
std::expected<std::optional<Path>, std::string> project(const std::optional<std::string>& cwd) {
    if (!cwd || cwd->empty()) return std::optional<Path>{};
    const Path p(*cwd);
    if (auto ok = path(p, false); !ok) return std::unexpected(std::move(ok.error()));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(std::string("The selected workspace is no longer available"));
    const auto listed = [&](const agents::SessionSource& source) {
        auto projects = source.list_projects(true, true);
        // A source that cannot list its projects counts as not knowing this one, and the remaining
        // sources are still asked.
        if (!projects) return false;
        for (const auto& info : *projects)
            if (info.exists && util::same_components(info.display_path, *cwd)) return true;
        return false;
    };
    for (const auto& source : agents::all_sources())
        if (listed(*source)) return std::optional<Path>(p);
    return std::unexpected(std::string("Select a discovered Codex or Claude Code workspace first"));
}

// Candidates are neither checked for existence nor deduplicated; `store` searches the list for a
// match, so repeats change nothing.
std::vector<Path> stores(const std::optional<Path>& project) {
    std::vector<Path> out;
    for (std::string_view agent : agents::agent_names())
        for (const SkillSource& s : surface_of(agent)->skills_sources(project))
            out.push_back(s.path);
    const Path home = history::home_dir();
    out.push_back(home / ".agents" / "skills");
    out.push_back(home / ".skills-manager" / "skills");
    out.push_back(home / ".cc-switch" / "skills");
    return out;
}

// The match is by path components against the list, then the path itself is walked, so a listed
// store that is or sits beneath a symbolic link is still refused.
std::expected<void, std::string> store(const Path& p, const std::vector<Path>& list) {
    for (const Path& s : list)
        if (util::same_components(s.native(), p.native())) return path(p, false);
    return std::unexpected(
        std::string("Skill store is outside this workspace and its configured agents"));
}

// Accepts exactly one normal component, so joining the name to a store cannot leave that store.
// The explicit length 3 keeps the NUL in the searched set, and the leading dot test rules out
// hidden names along with "." and "..".
std::expected<void, std::string> name(std::string_view text) {
    const auto comps = util::path_components(text);
    if (text.empty() || text.front() == '.' ||
        text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        comps.size() != 1 || comps[0].kind != util::ComponentKind::normal || comps[0].text != text)
        return std::unexpected(std::string("Invalid Skill directory name"));
    return {};
}

// Requires a direct child of a listed store: with a store /h/skills, /h/skills/a passes this step
// but /h/skills/a/b fails because its parent /h/skills/a is not listed. `allow_final_link` covers
// the child alone, never the store above it.
std::expected<void, std::string> entry(const Path& p, const std::vector<Path>& list,
                                       bool allow_final_link) {
    const auto parent = util::parent_text(p.native());
    if (!parent || parent->empty())
        return std::unexpected(std::string("Expected a Skill store path"));
    if (auto ok = store(Path(std::string(*parent)), list); !ok) return ok;
    const auto last = util::last_name(p.native());
    if (!last || !util::is_valid_utf8(*last))
        return std::unexpected(std::string("Invalid Skill path"));
    if (auto ok = name(*last); !ok) return ok;
    return path(p, allow_final_link);
}

std::expected<void, std::string> body(const Path& p, const std::vector<Path>& list) {
    if (auto ok = entry(p, list, false); !ok) return ok;
    const Path skill = p / "SKILL.md";
    if (auto ok = path(skill, false); !ok) return ok;
    struct stat st {};
    // `path` accepts a missing SKILL.md, so its presence and type are settled here.
    if (::lstat(skill.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
    return std::unexpected(
        std::string("Expected an installed Skill containing a regular SKILL.md"));
}

// Follows one hop only and works on the text of the link, so the result may be missing or itself a
// link. Anything that is not a direct child of a listed store gives an empty optional.
std::optional<Path> link_target(const Path& link, const std::vector<Path>& list) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // `readlink` truncates silently, so a result that fills the buffer may be cut short and is
    // discarded.
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    std::string joined;
    if (util::is_absolute_path(target)) {
        joined = target;
    } else {
        const auto parent = util::parent_text(link.native());
        if (!parent || parent->empty()) return std::nullopt;
        joined = std::string(*parent) + "/" + target;
    }
    // `path` refuses "..", so relative targets are folded first: /h/a/skills/x pointing to
    // ../../.agents/skills/x becomes /h/.agents/skills/x. Climbing above the root gives up.
    std::vector<std::string_view> parts;
    for (const auto& c : util::path_components(joined)) {
        if (c.kind == util::ComponentKind::root || c.kind == util::ComponentKind::current) continue;
        if (c.kind == util::ComponentKind::parent) {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(c.text);
    }
    std::string normal;
    for (auto part : parts) {
        normal += '/';
        normal += part;
    }
    if (normal.empty()) return std::nullopt;
    if (!entry(Path(normal), list, true)) return std::nullopt;
    return Path(normal);
}

// An empty optional means the file is absent, whereas an empty file yields an empty string. A file
// larger than `limit` is an error and is never returned cut short.
std::expected<std::optional<std::string>, std::string> read(const Path& p, std::size_t limit) {
    if (auto ok = path(p, false); !ok) return std::unexpected(std::move(ok.error()));
    const std::string shown_path = shown(p.native());
    const auto inspect = [&](int err) {
        return std::unexpected(
            fmt::format("Cannot inspect {}: {}", shown_path, util::io_error_text(err)));
    };
    auto parent = util::open_parent(p.native());
    if (!parent) {
        if (parent.error() == ENOENT) return std::optional<std::string>{};
        return inspect(parent.error());
    }
    struct stat st {};
    // Looked up relative to the opened parent directory, as is the open further down, so both use
    // the same directory even if its path is renamed in between.
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return inspect(errno);
    }
    const auto not_regular = [&] {
        return std::unexpected(fmt::format("Expected a regular file at {}", shown_path));
    };
    const auto too_large = [&] {
        return std::unexpected(
            fmt::format("File exceeds the tool management size limit: {}", shown_path));
    };
    if (!S_ISREG(st.st_mode)) return not_regular();
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    // Opened without following a link and without blocking, then checked again: a FIFO or
    // link swapped in after the check above neither hangs the caller nor is read.
    auto file = util::open_regular_at(parent->dir.get(), parent->name);
    if (!file) {
        if (file.error() == EINVAL || file.error() == EISDIR || file.error() == ELOOP)
            return not_regular();
        return std::unexpected(
            fmt::format("Cannot open {}: {}", shown_path, util::io_error_text(file.error())));
    }
    std::string bytes;
    // The extra byte leaves room for the read that reports end of file, so a file of unchanged
    // size needs no regrowth. The stated size is just a starting guess, as the file may grow
    // meanwhile.
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
    std::size_t got = 0;
    while (true) {
        if (got == bytes.size()) {
            // Growth stops at `limit` + 1 bytes, enough to prove the file too large. With a limit
            // of 10 and a stated size of 4, the buffer goes 5, 10, 11, and filling the 11 ends the
            // loop.
            if (bytes.size() > limit) break;
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = util::read_some(file->get(), bytes.data() + got, bytes.size() - got);
        if (n < 0)
            return std::unexpected(
                fmt::format("Cannot read {}: {}", shown_path, util::io_error_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return too_large();
    bytes.resize(got);
    return std::optional<std::string>(std::move(bytes));
}

// An absent file passes through as an empty optional; text that is not UTF-8 is refused rather
// than repaired, so callers never receive altered content.
std::expected<std::optional<std::string>, std::string> read_config(const Path& p) {
    auto bytes = read(p, config_limit);
    if (!bytes) return bytes;
    if (*bytes && !util::is_valid_utf8(**bytes))
        return std::unexpected(
            fmt::format("Tool configuration is not UTF-8: {}", shown(p.native())));
    return bytes;
}

}  // namespace tools::scope
