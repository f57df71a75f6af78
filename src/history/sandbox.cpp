/*
 * Turns an agent name and a path text into a canonical path under that agent's history root, and
 * opens such paths without following links. The validators resolve both path and root with
 * realpath before comparing them, so a link inside the root that leads out of it is refused. The
 * openers split the approved path into names and descend from "/" one descriptor at a time; a
 * canonical path holds no links, so one met on the way appeared after validation.
 */
#include "history/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "history/roots.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace history {

namespace {

constexpr std::string_view kCodexScheme = "codex://";

// The code is kept beside the text so that validate_history_path can tell a missing file from
// other failures.
struct OsError {
    int code = 0;
    std::string text;
};

// realpath(3): absolute, every link, "." and ".." resolved; the file must exist.
std::expected<std::filesystem::path, OsError> canonicalize(std::string_view path) {
    // realpath reads a C string and would stop at the NUL, resolving a shorter path than the one
    // given.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(OsError{EINVAL, "file name contained an unexpected NUL byte"});
    }
    const std::string text(path);
    char* resolved = ::realpath(text.c_str(), nullptr);
    if (resolved == nullptr) {
        const int err = errno;
        return std::unexpected(OsError{err, util::os_error_text(err)});
    }
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

// Both paths are canonical, so comparing bytes up to a separator compares components.
bool lies_under(const std::string& path, const std::string& root) {
    // This root already ends in the separator, so the test of the next character below would
    // refuse "/home".
    if (root == "/") return !path.empty() && path[0] == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    // The root itself passes. With root "/h/projects", "/h/projects/a" passes too, while
    // "/h/projects-old" has '-' after the shared prefix and fails.
    return path.size() == root.size() || path[root.size()] == '/';
}

bool is_codex_identity_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool valid_codex_identity(std::string_view rest) {
    if (rest.empty() || rest.size() > 128) return false;
    for (const char c : rest) {
        if (!is_codex_identity_char(c)) return false;
    }
    return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> validate_history_path(std::string_view agent,
                                                                        std::string_view path) {
    if (auto root = source_root(agent); !root) return std::unexpected(root.error());
    const bool codex = agent == "codex";

    // An identity names no file, so it returns before the name, existence and root checks. For
    // another agent the same text is treated as a path.
    if (codex && path.starts_with(kCodexScheme)) {
        if (!valid_codex_identity(path.substr(kCodexScheme.size()))) {
            return std::unexpected(std::string("Invalid Codex history identity"));
        }
        return std::filesystem::path(std::string(path));
    }

    const auto name = util::last_name(path);
    if (!name || !util::is_valid_utf8(*name))
        return std::unexpected(std::string("Invalid history path"));
    const bool zst = codex && name->ends_with(".jsonl.zst");
    if (!name->ends_with(".jsonl") && !zst) {
        return std::unexpected(std::string("Only persisted session history can be read"));
    }

    auto canonical = canonicalize(path);
    if (!canonical) {
        // Only a missing Codex file gets a second try; a permission error, for example, is
        // reported at once.
        if (!codex || canonical.error().code != ENOENT) {
            return std::unexpected("Cannot read session: " + canonical.error().text);
        }
        // "a.jsonl.zst" loses its last four characters and becomes "a.jsonl"; "a.jsonl" becomes
        // "a.jsonl.zst". The sibling goes through the same root check below.
        const std::string sibling_name =
            zst ? std::string(name->substr(0, name->size() - 4)) : std::string(*name) + ".zst";
        const auto sibling = util::with_last_name(path, sibling_name);
        canonical = canonicalize(sibling.value_or(sibling_name));
        if (!canonical) return std::unexpected("Cannot read session: " + canonical.error().text);
    }

    const auto root = source_root(agent);
    if (!root) return std::unexpected(root.error());
    // The root may itself be reached through a link; compared unresolved, its own files would look
    // outside it.
    const auto canonical_root = canonicalize(root->native());
    if (!canonical_root) {
        return std::unexpected("History directory unavailable: " + canonical_root.error().text);
    }
    if (!lies_under(canonical->native(), canonical_root->native())) {
        return std::unexpected(std::string("Session is outside this agent's history root"));
    }
    return *canonical;
}

std::expected<std::filesystem::path, std::string> validate_project(std::string_view agent,
                                                                   std::string_view project) {
    if (auto root = source_root(agent); !root) return std::unexpected(root.error());
    if (agent == "codex") return std::filesystem::path();

    // A key like "a/b" has two components and is refused, so the join below goes down one level
    // only.
    const auto comps = util::path_components(project);
    if (comps.size() != 1 || comps[0].kind != util::ComponentKind::normal) {
        return std::unexpected(std::string("Invalid Claude project identity"));
    }
    const auto root = source_root("claude");
    if (!root) return std::unexpected(root.error());
    const auto canonical_root = canonicalize(root->native());
    if (!canonical_root) return std::unexpected(canonical_root.error().text);
    // A plain name may still be a link, so the joined path is resolved before it is compared with
    // the root.
    const auto canonical = canonicalize((*canonical_root / std::string(comps[0].text)).native());
    if (!canonical) return std::unexpected(canonical.error().text);
    if (!lies_under(canonical->native(), canonical_root->native())) {
        return std::unexpected(std::string("Project is outside history root"));
    }
    return *canonical;
}

namespace {

// The components of an absolute path, each a plain name; the error is the errno value.
std::expected<std::vector<std::string>, int> plain_names(const std::filesystem::path& approved) {
    const std::string& text = approved.native();
    if (!util::is_absolute_path(text) || text.find('\0') != std::string::npos) {
        return std::unexpected(EINVAL);
    }
    std::vector<std::string> names;
    for (const util::PathComponent& c : util::path_components(text)) {
        // walk_dirs starts at "/", so the root component adds no name; "/" alone gives an empty
        // list.
        if (c.kind == util::ComponentKind::root) continue;
        if (c.kind != util::ComponentKind::normal) return std::unexpected(EINVAL);
        names.emplace_back(c.text);
    }
    return names;
}

// Walks `count` leading names from "/" without following any link.
std::expected<util::UniqueFd, int> walk_dirs(const std::vector<std::string>& names,
                                             std::size_t count) {
    util::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    for (std::size_t i = 0; i < count; ++i) {
        // O_NOFOLLOW covers only the last component of a path, so each call gets a single name.
        // O_PATH with O_NOFOLLOW alone would open a link as itself; O_DIRECTORY and the type check
        // below admit directories only.
        util::UniqueFd next(
            ::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        dir = std::move(next);
    }
    return dir;
}

}  // namespace

std::expected<util::UniqueFd, int> open_approved_with(const std::filesystem::path& approved,
                                                      int flags) {
    // The openat below passes no mode argument, and O_CREAT requires one.
    if ((flags & O_CREAT) != 0) return std::unexpected(EINVAL);
    const auto names = plain_names(approved);
    if (!names) return std::unexpected(names.error());
    // An empty list means "/". Stopping here also keeps size() - 1 from wrapping and back() valid.
    if (names->empty()) return std::unexpected(EISDIR);
    auto dir = walk_dirs(*names, names->size() - 1);
    if (!dir) return std::unexpected(dir.error());
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is cleared
    // again once the file is known to be a regular one.
    util::UniqueFd file(::openat(dir->get(), names->back().c_str(),
                                 flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::unexpected(errno);
    struct stat st {};
    // The type is asked of the open descriptor, not of the path, so the file tested is the file
    // handed out.
    if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // A caller that asked for O_NONBLOCK keeps it. F_SETFL replaces the status flags, so the
    // current ones are read first and only that bit is dropped.
    if ((flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(file.get(), F_GETFL);
        if (now < 0 || ::fcntl(file.get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
            return std::unexpected(errno);
        }
    }
    return file;
}

std::expected<util::UniqueFd, int> open_approved_dir(const std::filesystem::path& approved) {
    const auto names = plain_names(approved);
    if (!names) return std::unexpected(names.error());
    // The last name is walked too, unlike in open_approved_with; for "/" the count is zero and the
    // root's own descriptor is returned.
    return walk_dirs(*names, names->size());
}

std::expected<util::UniqueFd, std::string> open_approved(const std::filesystem::path& approved) {
    auto file = open_approved_with(approved, O_RDONLY);
    if (!file) return std::unexpected("Cannot read session: " + util::os_error_text(file.error()));
    return std::move(*file);
}

}  // namespace history
