#include "agents/claude/subagents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/claude/format.hpp"
#include "agents/claude/layout.hpp"
#include "agents/claude/scan.hpp"
#include "agents/json_fields.hpp"
#include "engine/ranges.hpp"
#include "history/roots.hpp"
#include "history/sandbox.hpp"
#include "util/cancel.hpp"
#include "util/io.hpp"
#include "util/json_members.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace agents::claude {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

std::optional<std::string> real_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::vector<std::string_view> split_components(std::string_view rest) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= rest.size()) {
        const std::size_t slash = rest.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
        out.push_back(rest.substr(at, end - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return out;
}

// What the first conversational record of a transcript says of whose it is.
struct FirstRecord {
    bool sidechain = false;
    std::optional<std::string> session_id;
    std::optional<std::string> agent_id;
};

std::optional<std::string> text_member(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first user or assistant record. Lines that are not JSON are skipped; a line that
// cannot be read ends the search. Only the four members looked at are built from a line,
// and a long line is read through the scan's window, so a file of any shape costs a
// bounded buffer. A line is parsed only once its bytes name it a user or assistant record,
// as the listing's own scan reads a session: a file of millions of other lines costs what
// that scan costs, not a parse of each.
std::optional<FirstRecord> first_conversational(int fd) {
    static const util::json::MemberFilter kMembers{"type", "isSidechain", "sessionId", "agentId"};
    util::LineReader lines(fd, 64 * 1024);
    lines.scan_window();
    while (const auto raw = lines.next()) {
        if (const auto type = top_level_text(*raw, "type");
            !type || (*type != "user" && *type != "assistant"))
            continue;
        // A damaged line is read as the transcript reads it: repaired, not refused.
        const auto repaired = util::repair_json_text(*raw);
        const auto record = kMembers.parse(repaired ? std::string_view(*repaired) : *raw);
        if (!record || !record->is_object()) continue;
        const auto type = record->find("type");
        if (type == record->end() || !type->is_string() ||
            (*type != "user" && *type != "assistant"))
            continue;
        FirstRecord out;
        const auto side = record->find("isSidechain");
        out.sidechain = side != record->end() && side->is_boolean() && side->get<bool>();
        out.session_id = text_member(*record, "sessionId");
        out.agent_id = text_member(*record, "agentId");
        return out;
    }
    return std::nullopt;
}

// The first conversational record must name the session and the agent, as a sidechain.
bool first_record_matches(int fd, const std::string& session_id, const std::string& agent_id) {
    const auto first = first_conversational(fd);
    return first && first->sidechain && first->session_id == session_id &&
           first->agent_id == agent_id;
}

std::optional<std::string_view> agent_of_name(std::string_view name) {
    return agent_of_file_name(name);
}

// A directory itself, not a link to one.
bool is_real_dir(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

// Where the parent's children live, nearest first, and the session they must name.
struct ChildPlace {
    std::vector<std::string> dirs;
    std::string session_id;
};

std::optional<ChildPlace> child_place(const std::string& root, const std::string& parent) {
    if (parent.size() <= root.size() + 1 || parent.compare(0, root.size(), root) != 0 ||
        (root != "/" && parent[root.size()] != '/')) {
        return std::nullopt;
    }
    const std::string_view rest =
        std::string_view(parent).substr(root == "/" ? 1 : root.size() + 1);
    const auto parts = split_components(rest);
    const std::string base = root == "/" ? std::string() : root;
    // The workflows' run directories of a "subagents" directory, after it.
    const auto with_runs = [](ChildPlace place, const std::string& subagents) {
        for (const fs::path& run : workflow_run_dirs(fs::path(subagents)))
            place.dirs.push_back(run.native());
        return place;
    };
    if (parts.size() == 2) {
        const std::string project = base + "/" + std::string(parts[0]);
        std::string session = fs::path(std::string(parts[1])).stem().native();
        // A sub-agent kept beside its session is a parent too: its children name that
        // session, as those of one in a "subagents" directory do.
        struct stat st {};
        if (agent_of_name(parts[1]) && ::stat(parent.c_str(), &st) == 0) {
            const ListedFile file{parts[1], static_cast<std::uint64_t>(st.st_size),
                                  util::mtime_millis(st.st_mtim)};
            if (auto owner = beside_session_of(fs::path(project), file))
                session = std::move(*owner);
        }
        if (!util::is_valid_utf8(session) || session.find('/') != std::string::npos)
            return std::nullopt;
        const std::string subagents = project + "/" + session + "/subagents";
        return with_runs(ChildPlace{{subagents, project}, session}, subagents);
    }
    if (parts.size() == 4 && parts[2] == "subagents" && parts[3].starts_with("agent-")) {
        if (!util::is_valid_utf8(parts[1])) return std::nullopt;
        const std::string subagents =
            base + "/" + std::string(parts[0]) + "/" + std::string(parts[1]) + "/subagents";
        return with_runs(ChildPlace{{subagents}, std::string(parts[1])}, subagents);
    }
    return std::nullopt;
}

// Every file-system check that confirms the child; the child's path on success.
std::optional<std::string> verified_child(std::string_view parent_path, std::string_view agent_id) {
    const auto root = history::source_root("claude");
    if (!root) return std::nullopt;
    if (!is_agent_identity(agent_id)) return std::nullopt;
    const auto canonical_root = real_path(root->native());
    const auto canonical_parent = real_path(std::string(parent_path));
    if (!canonical_root || !canonical_parent) return std::nullopt;
    const auto place = child_place(*canonical_root, *canonical_parent);
    if (!place) return std::nullopt;

    for (const std::string& dir : place->dirs) {
        const std::string child = dir + "/agent-" + std::string(agent_id) + ".jsonl";
        if (child == *canonical_parent) continue;
        if (real_path(child) != child) continue;
        // Opened without following any link, and only as a regular file.
        auto fd = history::open_approved(fs::path(child));
        if (!fd) continue;
        if (first_record_matches(fd->get(), place->session_id, std::string(agent_id))) return child;
    }
    return std::nullopt;
}

// What a file beside the sessions was found to be, while its metadata stays the same.
struct BesideEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::optional<std::string> session;
};

// A listing asks again on every call for every such file; most never change.
struct BesideCache {
    std::mutex mutex;
    std::unordered_map<std::string, BesideEntry> entries;
};

constexpr std::size_t kBesideCacheMax = 20'000;

BesideCache& beside_cache() {
    static BesideCache cache;
    return cache;
}

bool links_child(const std::vector<types::Msg>& messages, std::string_view agent_id) {
    for (const types::Msg& m : messages) {
        for (const types::Block& b : m.blocks) {
            for (const std::string& id : b.child_thread_ids) {
                if (id == agent_id) return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<std::string_view> agent_of_file_name(std::string_view name) {
    constexpr std::string_view prefix = "agent-";
    constexpr std::string_view suffix = ".jsonl";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view id =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!is_agent_identity(id)) return std::nullopt;
    return id;
}

std::vector<fs::path> workflow_run_dirs(const fs::path& subagents) {
    std::vector<fs::path> out;
    const fs::path workflows = subagents / std::string(format::kWorkflowsDir);
    if (!is_real_dir(subagents) || !is_real_dir(workflows)) return out;
    std::error_code ec;
    fs::directory_iterator it(workflows, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::file_status own = it->symlink_status(ec);
        if (ec) break;
        if (own.type() == fs::file_type::directory &&
            is_agent_identity(path_text(it->path().filename())))
            out.push_back(it->path());
    }
    return out;
}

std::vector<std::string> workflow_run_agents(std::string_view session_path,
                                             std::string_view run_id) {
    std::vector<std::string> agents;
    if (!is_agent_identity(run_id) || session_path.find('\0') != std::string_view::npos)
        return agents;
    const fs::path session{std::string(session_path)};
    // A session's own file sits beside its directory; a sub-agent's in its "subagents".
    const fs::path subagents = session.parent_path().filename() == "subagents"
                                   ? session.parent_path()
                                   : fs::path(session).replace_extension() / "subagents";
    const fs::path run = subagents / std::string(format::kWorkflowsDir) / std::string(run_id);
    if (!is_real_dir(subagents) || !is_real_dir(run.parent_path()) || !is_real_dir(run))
        return agents;
    std::error_code ec;
    fs::directory_iterator it(run, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::file_status own = it->symlink_status(ec);
        if (ec) break;
        if (own.type() != fs::file_type::regular) continue;
        const std::string name = path_text(it->path().filename());
        if (const auto id = agent_of_file_name(name)) {
            if (agents.size() == json::kMaxParts) break;
            agents.emplace_back(*id);
        }
    }
    std::sort(agents.begin(), agents.end());
    return agents;
}

bool is_agent_identity(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> beside_session_of(const fs::path& dir, const ListedFile& file) {
    const auto agent = agent_of_name(file.name);
    if (!agent) return std::nullopt;
    const fs::path path = dir / fs::path(std::string(file.name));
    const std::string key = path_text(path);
    BesideCache& cache = beside_cache();
    {
        std::lock_guard lock(cache.mutex);
        const auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.size == file.size &&
            it->second.mtime == file.mtime)
            return it->second.session;
    }
    std::optional<std::string> session;
    // A link, directory, FIFO or device is no transcript (reading a FIFO would block the
    // listing).
    if (util::UniqueFd fd = util::open_regular(path.native(), util::LastLink::refuse)) {
        const auto first = first_conversational(fd.get());
        // The session names a file beside this one: nothing else is a name of one (a file
        // name holds at most NAME_MAX bytes, ".jsonl" included), so nothing longer is kept.
        if (first && first->sidechain && first->agent_id == *agent && first->session_id &&
            !first->session_id->empty() && first->session_id->size() <= NAME_MAX - 6 &&
            *first->session_id != "." && *first->session_id != ".." &&
            first->session_id->find_first_of(std::string_view("/\0", 2)) == std::string::npos)
            session = std::move(first->session_id);
    }
    // A read cut short for a request that is gone is not what the file holds.
    if (util::request_abandoned()) return session;
    std::lock_guard lock(cache.mutex);
    if (cache.entries.size() >= kBesideCacheMax) cache.entries.clear();
    cache.entries[key] = BesideEntry{file.size, file.mtime, session};
    return session;
}

void clear_beside_cache() {
    BesideCache& cache = beside_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

std::vector<bool> children_beside(const fs::path& dir, std::span<const ListedFile> files) {
    std::vector<bool> hidden(files.size(), false);
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (agent_of_name(files[i].name)) named.push_back(i);
    if (named.empty()) return hidden;
    // Each candidate costs the read of its first record: they are read side by side.
    std::vector<std::optional<std::string>> sessions(files.size());
    engine::parallel_ranges(named.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k != end; ++k)
            sessions[named[k]] = beside_session_of(dir, files[named[k]]);
    });
    std::unordered_map<std::string_view, std::size_t> by_name;
    by_name.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_name.emplace(files[i].name, i);
    std::string parent;
    for (const std::size_t i : named) {
        if (!sessions[i]) continue;
        parent.assign(*sessions[i]);
        parent += ".jsonl";
        const auto it = by_name.find(parent);
        // Its session's file must be there, be another file, and be a session itself: a
        // file is never hidden behind one that is hidden too.
        hidden[i] = it != by_name.end() && it->second != i && !sessions[it->second];
    }
    return hidden;
}

Result<types::SessionTranscript> read_child_session(const SessionSource& source,
                                                    std::string_view parent_path,
                                                    std::string_view agent_id) {
    auto parent = source.read_session(parent_path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!links_child(*parent, agent_id)) return fail(kChildNotLinked);

    const auto child = verified_child(parent_path, agent_id);
    if (!child) return fail(kChildNotVerified);
    if (!util::is_valid_utf8(*child)) return fail(kChildPathInvalid);

    auto messages = source.read_session(*child);
    if (!messages) return std::unexpected(std::move(messages.error()));
    types::SessionTranscript out;
    out.schema_version = 1;
    out.agent = "claude";
    out.path = *child;
    out.messages = std::move(*messages);
    return out;
}

}  // namespace agents::claude
