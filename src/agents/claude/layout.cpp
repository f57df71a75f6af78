#include "agents/claude/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "agents/claude/record.hpp"
#include "agents/claude/subagents.hpp"
#include "engine/ranges.hpp"
#include "history/roots.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorktreeMarker = "--claude-worktrees-";

bool is_session_file_name(const fs::path& p) {
    return p.extension() == ".jsonl";
}

// The last "cwd" recorded in a session file, if any line records one.
std::optional<std::string> last_cwd_in(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    util::UniqueFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    util::LineReader lines(fd, static_cast<std::uint64_t>(st.st_size));
    lines.scan_window();
    RecordParser parser;
    std::optional<std::string> cwd;
    while (auto line = lines.next()) {
        std::string_view value;
        if (parser.parse_cwd(*line, lines.capacity_after(*line), value) ==
            RecordParser::CwdResult::cwd) {
            cwd = std::string(value);
        }
    }
    return cwd;
}

}  // namespace

namespace detail {

// The working directory the project stands for: the nearest of the recorded
// path and its ancestors whose encoding gives the directory name back.
// Ancestors are prefixes of the path, found walking back over its text by
// the component rules of util::parent_text (repeated "/" collapse, a "."
// counts only as a relative path's first component); an ancestor whose
// encoding would be longer than the directory name cannot match and is not
// encoded at all. A recorded path can be megabytes long, a directory name is
// short: the walk costs linear time and no memory.
std::string resolve_display_path(const std::string& candidate, std::string_view dir_name) {
    const std::string_view path = candidate;
    const std::size_t leading = std::min(path.find_first_not_of('/'), path.size());
    // Encoding never shortens a text once its leading "/" are gone (it
    // replaces single bytes, and an ill-formed byte by three).
    auto matches = [&](std::string_view p) {
        const std::string_view rest = p.substr(std::min(leading, p.size()));
        if (rest.size() > dir_name.size()) return false;
        return encode_project_path(rest) == dir_name;
    };
    const bool relative = path.empty() || path[0] != '/';
    std::string_view p = path;
    for (;;) {
        if (matches(p)) return std::string(p);
        // The start of the last component of p, if it has one besides the root.
        std::size_t end = p.size();
        std::optional<std::size_t> last;
        while (!last) {
            while (end > 0 && p[end - 1] == '/') --end;
            if (end == 0) break;
            const std::size_t slash = p.rfind('/', end - 1);
            const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
            const bool dot = end - start == 1 && p[start] == '.';
            if (!dot || (relative && start == 0)) last = start;
            end = start;
        }
        if (!last) break;
        std::string_view head = p.substr(0, *last);
        while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
        p = head;
    }
    return candidate;
}

}  // namespace detail

namespace {

// One project directory as the project list shows it; nothing when it holds
// no session file. Each entry's link-level metadata is read once, relative
// to the open directory: it tells links apart and, for everything else,
// holds the modification time too.
std::optional<types::ProjectInfo> read_project(const fs::path& dir) {
    types::ProjectInfo info;
    info.dir_name = path_text(dir.filename());
    std::optional<std::string> cwd;
    util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int listing_fd = dir_fd ? ::dup(dir_fd.get()) : -1;
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (listing == nullptr && listing_fd >= 0) ::close(listing_fd);
    if (listing != nullptr) {
        std::vector<std::string> names;
        std::vector<ListedFile> files;
        while (const dirent* e = ::readdir(listing)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == ".." || !is_session_file_name(fs::path(name))) continue;
            struct stat st {};
            if (::fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISLNK(st.st_mode))
                continue;
            names.emplace_back(name);
            files.push_back(
                {{}, static_cast<std::uint64_t>(st.st_size), util::mtime_millis(st.st_mtim)});
        }
        ::closedir(listing);
        for (std::size_t i = 0; i < files.size(); ++i) files[i].name = names[i];
        // The sessions the project's listing shows: a sub-agent kept beside its session is
        // none of them.
        const std::vector<bool> hidden = children_beside(dir, files);
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (hidden[i]) continue;
            ++info.session_count;
            info.last_modified = std::max(info.last_modified, files[i].mtime);
            if (!cwd) cwd = last_cwd_in(dir / fs::path(names[i]));
        }
    }
    if (info.session_count == 0) return std::nullopt;

    std::string candidate;
    if (cwd) {
        candidate = *cwd;
    } else {
        candidate = info.dir_name;
        std::replace(candidate.begin(), candidate.end(), '-', '/');
    }
    info.display_path = detail::resolve_display_path(candidate, info.dir_name);
    std::error_code dec;
    info.exists = fs::is_directory(fs::path(info.display_path), dec);
    if (auto at = info.dir_name.find(kWorktreeMarker); at != std::string::npos) {
        info.parent_dir_name = info.dir_name.substr(0, at);
        info.worktree_name = info.dir_name.substr(at + kWorktreeMarker.size());
    }
    return info;
}

}  // namespace

fs::path projects_dir() {
    return history::source_root("claude").value();
}

std::string path_text(const fs::path& path) {
    return util::utf8_lossy(path.native());
}

std::string encode_project_path(std::string_view raw) {
    std::string text = util::utf8_lossy(raw);
    std::size_t start = text.find_first_not_of('/');
    std::string_view rest =
        start == std::string::npos ? std::string_view() : std::string_view(text).substr(start);
    std::string mapped(rest);
    for (char& c : mapped) {
        if (c == '/' || c == ':' || c == '\\') c = '-';
    }
    if (rest.size() >= 2 && rest[1] == ':') return mapped;
    return "-" + mapped;
}

std::expected<std::vector<types::ProjectInfo>, std::string> list_projects_in(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::vector<types::ProjectInfo>{};
        return std::unexpected("Failed to read project directory: " + ec.message());
    }
    std::vector<fs::path> dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code sec;
        if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
        dirs.push_back(entry.path());
    }

    // Projects are independent of one another; each is read on the
    // data-parallel pool and they keep the listing's order.
    std::vector<std::optional<types::ProjectInfo>> found(dirs.size());
    engine::parallel_ranges(dirs.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) found[i] = read_project(dirs[i]);
    });
    std::vector<types::ProjectInfo> projects;
    projects.reserve(found.size());
    for (auto& info : found) {
        if (info) projects.push_back(std::move(*info));
    }
    std::stable_sort(projects.begin(), projects.end(),
                     [](const types::ProjectInfo& a, const types::ProjectInfo& b) {
                         return a.last_modified > b.last_modified;
                     });
    return projects;
}

}  // namespace agents::claude
