#include "agents/claude/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "agents/claude/record.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorktreeMarker = "--claude-worktrees-";

bool is_session_file_name(const fs::path& p) { return p.extension() == ".jsonl"; }

// The last "cwd" recorded in a session file, if any line records one.
std::optional<std::string> last_cwd_in(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    util::UniqueFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    util::LineReader lines(fd, static_cast<std::uint64_t>(st.st_size));
    RecordParser parser;
    std::optional<std::string> cwd;
    while (auto line = lines.next()) {
        std::string_view value;
        if (parser.parse_cwd(*line, lines.capacity_after(*line), value) == RecordParser::CwdResult::cwd) {
            cwd = std::string(value);
        }
    }
    return cwd;
}

// The working directory the project stands for: the nearest of the recorded
// path and its ancestors whose encoding gives the directory name back.
std::string resolve_display_path(const std::string& candidate, std::string_view dir_name) {
    std::string_view p = candidate;
    for (;;) {
        if (encode_project_path(p) == dir_name) return std::string(p);
        auto parent = util::parent_text(p);
        if (!parent || *parent == p) break;
        p = *parent;
    }
    return candidate;
}

}  // namespace

fs::path projects_dir() {
    if (auto dir = util::env_path("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / "projects";
    return util::home_dir() / ".claude" / "projects";
}

std::string path_text(const fs::path& path) { return util::utf8_lossy(path.native()); }

std::string encode_project_path(std::string_view raw) {
    std::string text = util::utf8_lossy(raw);
    std::size_t start = text.find_first_not_of('/');
    std::string_view rest = start == std::string::npos ? std::string_view() : std::string_view(text).substr(start);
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
    std::vector<types::ProjectInfo> projects;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code sec;
        if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
        types::ProjectInfo info;
        info.dir_name = path_text(entry.path().filename());

        std::optional<std::string> cwd;
        std::error_code lec;
        fs::directory_iterator files(entry.path(), lec);
        for (; !lec && files != fs::directory_iterator(); files.increment(lec)) {
            const fs::directory_entry& f = *files;
            if (!is_session_file_name(f.path())) continue;
            std::error_code fec;
            auto status = f.symlink_status(fec);
            if (fec || fs::is_symlink(status)) continue;
            ++info.session_count;
            info.last_modified = std::max(info.last_modified, util::mtime_millis(f.path()));
            if (!cwd) cwd = last_cwd_in(f.path());
        }
        if (info.session_count == 0) continue;

        std::string candidate;
        if (cwd) {
            candidate = *cwd;
        } else {
            candidate = info.dir_name;
            std::replace(candidate.begin(), candidate.end(), '-', '/');
        }
        info.display_path = resolve_display_path(candidate, info.dir_name);
        std::error_code dec;
        info.exists = fs::is_directory(fs::path(info.display_path), dec);
        if (auto at = info.dir_name.find(kWorktreeMarker); at != std::string::npos) {
            info.parent_dir_name = info.dir_name.substr(0, at);
            info.worktree_name = info.dir_name.substr(at + kWorktreeMarker.size());
        }
        projects.push_back(std::move(info));
    }
    std::stable_sort(projects.begin(), projects.end(),
                     [](const types::ProjectInfo& a, const types::ProjectInfo& b) { return a.last_modified > b.last_modified; });
    return projects;
}

}  // namespace agents::claude
