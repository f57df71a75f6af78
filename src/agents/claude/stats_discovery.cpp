#include "agents/claude/stats_discovery.hpp"

#include <sys/stat.h>
#include <tbb/blocked_range.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "agents/claude/layout.hpp"
#include "agents/claude/scan.hpp"
#include "agents/claude/subagents.hpp"
#include "engine/ranges.hpp"
#include "history/sandbox.hpp"
#include "util/time.hpp"

namespace agents::claude {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSubagents = "subagents";

// The entry's own type; links are not followed. Nothing when it cannot be read.
std::optional<fs::file_type> own_type(const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return std::nullopt;
    return status.type();
}

bool is_real_directory(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && status.type() == fs::file_type::directory;
}

bool is_transcript(const fs::directory_entry& entry, fs::file_type type) {
    return type == fs::file_type::regular && entry.path().extension() == ".jsonl";
}

// The transcripts directly inside `dir`, appended in listing order. False when the
// directory cannot be listed to the end.
bool list_transcripts(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const auto type = own_type(*it);
        if (type && is_transcript(*it, *type)) out.push_back(it->path());
    }
    return !ec;
}

// The agents' transcripts of each workflow run of the "subagents" directory `subagents`,
// appended run by run in listing order; a run's other files (its journal) are none, and a
// run that cannot be listed to the end adds nothing.
void add_workflow_agents(const fs::path& subagents, std::vector<fs::path>& out) {
    for (const fs::path& run : workflow_run_dirs(subagents)) {
        std::vector<fs::path> found;
        if (!list_transcripts(run, found)) continue;
        for (fs::path& file : found) {
            if (agent_of_file_name(path_text(file.filename()))) out.push_back(std::move(file));
        }
    }
}

// The sub-agent transcripts of the session directory `dir`, those of its workflows' runs
// after them, or none at all when its "subagents" directory is missing, a link, or cannot
// be listed.
void add_subagents(const fs::path& dir, std::vector<fs::path>& out) {
    const fs::path subagents = dir / kSubagents;
    if (!is_real_directory(subagents)) return;
    std::vector<fs::path> found;
    if (!list_transcripts(subagents, found)) return;
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
    add_workflow_agents(subagents, out);
}

// The sub-agent transcripts that Claude Code 2.0.x kept beside the session file `session`
// (agent-<id>.jsonl in its directory, naming the session), appended in listing order.
void add_beside(const fs::path& session, std::vector<fs::path>& out) {
    const fs::path project = session.parent_path();
    const std::string id = fs::path(session.filename()).replace_extension().native();
    std::error_code ec;
    fs::directory_iterator it(project.empty() ? fs::path(".") : project, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto type = own_type(*it);
        if (!type || !is_transcript(*it, *type) || it->path() == session) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const std::string name = it->path().filename().native();
        const ListedFile file{name, static_cast<std::uint64_t>(st.st_size),
                              util::mtime_millis(st.st_mtim)};
        if (beside_session_of(project, file) == id) out.push_back(it->path());
    }
}

// The listing data of every candidate that the sandbox accepts, in candidate order.
// Scanning reads the files, so it runs in parallel.
std::vector<types::SessionMeta> scan_accepted(const std::vector<fs::path>& candidates) {
    std::vector<std::optional<types::SessionMeta>> scanned(candidates.size());
    engine::parallel_ranges(candidates.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) {
            const fs::path& file = candidates[i];
            if (!history::validate_history_path("claude", path_text(file))) continue;
            scanned[i] = scan(file);
        }
    });
    std::vector<types::SessionMeta> sessions;
    sessions.reserve(candidates.size());
    for (auto& meta : scanned) {
        if (meta) sessions.push_back(std::move(*meta));
    }
    return sessions;
}

}  // namespace

Result<std::vector<types::SessionMeta>> discover_stats_sessions(std::string_view project_key) {
    const fs::path dir = projects_dir() / fs::path(std::string(project_key));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected("Failed to read session directory: " + ec.message());
    std::vector<fs::path> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the listing cannot go on: what was found stands
        const auto type = own_type(*it);
        if (!type) continue;
        if (is_transcript(*it, *type)) {
            candidates.push_back(it->path());
        } else if (*type == fs::file_type::directory) {
            add_subagents(it->path(), candidates);
        }
    }
    return scan_accepted(candidates);
}

std::vector<types::SessionMeta> discover_session_companions(std::string_view session_path) {
    if (session_path.empty() || session_path.find('\0') != std::string_view::npos) return {};
    const fs::path session{std::string(session_path)};
    const fs::path dir = fs::path(session).replace_extension();
    std::vector<fs::path> candidates;
    if (is_real_directory(dir) && is_real_directory(dir / kSubagents)) {
        list_transcripts(dir / kSubagents, candidates);  // a failure part-way keeps what was listed
        add_workflow_agents(dir / kSubagents, candidates);
    }
    add_beside(session, candidates);
    return scan_accepted(candidates);
}

}  // namespace agents::claude
