#include "agents/codex/source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "agents/codex/attachments.hpp"
#include "agents/codex/chat.hpp"
#include "agents/codex/child.hpp"
#include "agents/codex/discovery.hpp"
#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/lineage.hpp"
#include "agents/codex/rename.hpp"
#include "agents/codex/stats_sessions.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/summaries.hpp"
#include "agents/codex/thread.hpp"
#include "agents/codex/thread_paths.hpp"
#include "agents/codex/trash_delete.hpp"
#include "agents/codex/trash_storage.hpp"
#include "agents/codex/turns.hpp"
#include "agents/codex/user_text.hpp"
#include "agents/codex/watch_targets.hpp"
#include "agents/identity.hpp"
#include "history/roots.hpp"
#include "history/sandbox.hpp"
#include "transcript/postprocess.hpp"
#include "util/cancel.hpp"
#include "util/hash.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

// The thread as read_in gives it, each message post-processed on its own (a Codex message
// names its files in full; bare names are not looked up). The post-processing treats every
// message by itself, so one call over the whole list spreads it over the pool.
// Messages handed on to `early` are post-processed already.
Result<std::vector<types::Msg>> read_processed(const fs::path& home, std::string_view path,
                                               EarlyMessages* early = nullptr) {
    auto messages = read_in(home, path, early);
    if (!messages) return messages;
    transcript::post_process_session_msgs_inner(*messages, false);
    return messages;
}

}  // namespace

std::string CodexSource::name() const {
    return "codex";
}

Result<std::vector<types::ProjectInfo>> CodexSource::list_projects(bool include_internal,
                                                                   bool include_archived) const {
    const fs::path home = storage::codex_home();
    auto candidates = discover_sessions_cached(home, include_internal, include_archived);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    std::unordered_map<std::string_view, std::size_t> by_key;
    std::vector<types::ProjectInfo> projects;
    for (const SessionCandidate& candidate : **candidates) {
        const std::string& key = candidate.meta.cwd;
        auto [it, fresh] = by_key.try_emplace(key, projects.size());
        if (fresh) {
            types::ProjectInfo project;
            project.dir_name = key;
            project.display_path = key;
            std::error_code ec;
            project.exists = fs::is_directory(fs::path(key), ec);
            projects.push_back(std::move(project));
        }
        types::ProjectInfo& project = projects[it->second];
        project.session_count += 1;
        project.last_modified = std::max(project.last_modified, candidate.activity_ms);
    }
    // Equal times in byte order of the key, so that the list does not shuffle between calls.
    std::sort(projects.begin(), projects.end(),
              [](const types::ProjectInfo& a, const types::ProjectInfo& b) {
                  if (a.last_modified != b.last_modified) return a.last_modified > b.last_modified;
                  return a.dir_name < b.dir_name;
              });
    return projects;
}

Result<types::SessionPage> CodexSource::list_sessions(std::string_view project_key,
                                                      std::uint64_t offset, std::uint64_t limit,
                                                      bool include_internal,
                                                      bool include_archived) const {
    const fs::path home = storage::codex_home();
    auto candidates = discover_sessions_cached(home, include_internal, include_archived);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    // Only the project's threads are copied out of the shared list.
    std::vector<SessionCandidate> in_project;
    for (const SessionCandidate& candidate : **candidates) {
        if (candidate.meta.cwd == project_key) in_project.push_back(candidate);
    }
    return page_of(home, std::move(in_project), project_key, offset, limit);
}

Result<std::vector<types::Msg>> CodexSource::read_session(std::string_view path) const {
    return read(path, nullptr);
}

Result<TailedRead> CodexSource::read_session_tailed(std::string_view path) const {
    auto approved = history::validate_history_path("codex", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    // A trashed session's preview does not grow.
    if (auto bundle = trash_storage::preview(approved->native()); !bundle || *bundle) {
        auto messages = read(path, nullptr);
        if (!messages) return std::unexpected(std::move(messages.error()));
        return TailedRead{std::move(*messages), nullptr};
    }
    return read_tailed_in(storage::codex_home(), approved->native());
}

Result<std::vector<types::Msg>> CodexSource::read_session_early(std::string_view path,
                                                                std::optional<std::string_view>,
                                                                EarlyMessages& early) const {
    return read(path, &early);
}

Result<std::vector<types::Msg>> CodexSource::read(std::string_view path,
                                                  EarlyMessages* early) const {
    auto approved = history::validate_history_path("codex", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    auto bundle = trash_storage::preview(approved->native());
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    if (*bundle) {
        std::vector<types::Msg> messages = std::move((*bundle)->messages);
        const bool unnamed = std::any_of(messages.begin(), messages.end(),
                                         [](const types::Msg& m) { return m.msg_id.empty(); });
        if (unnamed) agents::identify_messages("codex", path, messages);
        for (types::Msg& message : messages) {
            std::uint64_t n = 0;
            for (types::Block& block : message.blocks) block.block_id = "B" + std::to_string(++n);
        }
        return messages;
    }
    return read_processed(storage::codex_home(), approved->native(), early);
}

Result<types::SessionTranscript> CodexSource::read_child_session(
    std::string_view parent_path, std::string_view child_thread_id) const {
    return reader::read_child_in(storage::codex_home(), parent_path, child_thread_id);
}

Status CodexSource::rename_session(std::string_view path, std::string_view new_name) const {
    return codex::rename_session(path, new_name);
}

std::string CodexSource::trash_title(std::string_view path) const {
    if (auto bundle = trash_storage::preview(path); bundle && *bundle) {
        return std::move((*bundle)->title);
    }
    return first_user_text(fs::path(std::string(path)));
}

std::optional<AgentCommand> CodexSource::resume_command(std::string_view session_id) const {
    return codex::resume_command(session_id);
}

Status CodexSource::validate_resume(std::string_view session_id, std::string_view path) const {
    return codex::validate_resume(session_id, path);
}

AgentCommand CodexSource::new_session_command() const {
    return codex::new_session_command();
}

std::vector<types::SlashCommand> CodexSource::chat_slash_commands(
    std::string_view working_dir) const {
    return codex::chat_slash_commands(working_dir);
}

ChatEvent CodexSource::parse_chat_line(std::string_view line) const {
    return codex::parse_chat_line(line);
}

std::optional<AgentCommand> CodexSource::chat_turn_command(const ChatTurnRequest& turn) const {
    return codex::chat_turn_command(turn);
}

Status CodexSource::validate_session_path(std::string_view path) const {
    return codex::validate_session_path(path);
}

std::uint8_t CodexSource::chat_process_model() const {
    return 2;
}

std::optional<std::string> CodexSource::image_src(const nlohmann::json& item) const {
    return codex::image_src(item);
}

Result<types::UsageSummary> CodexSource::usage_summary(std::string_view path) const {
    return codex::session_usage_summary(path);
}

Result<std::optional<std::string>> CodexSource::last_prompt(std::string_view path) const {
    auto approved = history::validate_history_path("codex", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    if (path.starts_with("codex://")) {
        auto messages = read_session(path);
        if (!messages) return std::unexpected(std::move(messages.error()));
        // A fork's last prompt is one of its own, as its rollout would give it: none where
        // only what it inherited holds one.
        const auto last = std::find_if(messages->rbegin(), messages->rend(),
                                       [](const types::Msg& m) { return m.role == "user"; });
        if (last == messages->rend() || closes_inherited(*last))
            return std::optional<std::string>();
        std::string joined;
        bool first = true;
        for (const types::Block& block : last->blocks) {
            if (!block.text) continue;
            if (!first) joined += '\n';
            joined += *block.text;
            first = false;
        }
        return std::optional<std::string>(transcript::truncate_subtitle(joined));
    }
    auto segments = thread_rollout_paths(storage::codex_home(), approved->native());
    if (!segments) return std::unexpected(std::move(segments.error()));
    for (auto it = segments->rbegin(); it != segments->rend(); ++it) {
        const auto file = storage::rollout_path(*it);
        if (!file) continue;
        if (auto subtitle = last_user_text(*file))
            return std::optional<std::string>(std::move(subtitle));
    }
    return std::optional<std::string>();
}

Result<std::vector<::usage::types::Turn>> CodexSource::read_turns(std::string_view path) const {
    return codex::session_turns(path);
}

// Every thread of the home, internal and archived ones included, whatever its modification
// time: only its turns are filtered by the window.
Result<StatsSessions> CodexSource::collect_stats_sessions(
    std::optional<std::uint64_t>, const std::function<bool()>& keep_going) const {
    auto root = history::source_root("codex");
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    // No Codex home: no Codex sessions, nothing skipped.
    if (!std::filesystem::exists(*root, ec)) return StatsSessions{};
    auto sessions = codex::statistics_sessions(*root, keep_going);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    StatsSessions out;
    out.sessions.reserve(sessions->size());
    for (auto& session : *sessions) {
        StatsSession s;
        s.meta = std::move(session.session);
        s.project_key = session.cwd;
        s.project_label = std::move(session.cwd);
        for (const auto& path : session.paths) s.segment_paths.push_back(path.native());
        s.ancestors = std::move(session.ancestors);
        out.sessions.push_back(std::move(s));
    }
    return out;
}

Result<::usage::types::HistoryStatistics> CodexSource::read_stats(
    const StatsSession& session) const {
    if (!session.segment_paths.empty()) {
        std::vector<std::filesystem::path> paths(session.segment_paths.begin(),
                                                 session.segment_paths.end());
        // Replay keys are owned by the outermost ancestor, so that what a fork or a
        // sub-agent copied from it is recognised as already counted.
        const std::string_view root =
            session.ancestors.empty() ? session.meta.id : session.ancestors.back();
        // A fork leaves out the requests it copied from its parent: the parent's.
        if (!session.ancestors.empty()) {
            auto home = history::source_root("codex");
            if (home) {
                const codex::Lineage lineage = codex::thread_lineage(*home, paths.front());
                if (lineage.inherited)
                    return codex::read_thread_stats(paths, true, root, lineage.inherited.get());
            }
        }
        return codex::read_thread_stats(paths, true, root);
    }
    auto approved = history::validate_history_path("codex", session.meta.path);
    if (!approved) return std::unexpected(approved.error());
    if (session.meta.path.starts_with("codex://"))
        return std::unexpected(
            std::string("Codex database projections do not contain complete model usage"));
    auto turns = read_turns(session.meta.path);
    if (!turns) return std::unexpected(turns.error());
    ::usage::types::HistoryStatistics out;
    out.turns = std::move(*turns);
    return out;
}

// A segment of a thread stands for the thread.
Result<std::vector<std::filesystem::path>> CodexSource::session_files(std::string_view path) const {
    auto root = history::source_root("codex");
    if (!root) return std::unexpected(root.error());
    return codex::thread_rollout_paths(*root, path);
}

std::uint64_t CodexSource::source_mtime(std::string_view path) const {
    const fs::path home = storage::codex_home();
    std::vector<fs::path> targets = storage::watch_targets(home, path);
    if (!path.starts_with("codex://")) targets.emplace_back(std::string(path));
    const auto snapshot = home_snapshot(home);
    for (const auto& db : {snapshot->state_db, snapshot->history_db}) {
        if (!db) continue;
        // The database's own write-ahead log: rows land there first while the CLI runs.
        targets.emplace_back(db->native() + "-wal");
        targets.push_back(*db);
    }
    // A stamp only ever compared within one process: any stable 64-bit hash serves.
    util::Fnv1a64 hash;
    for (const fs::path& target : targets) {
        hash.add(target.native());
        hash.add_byte(0);
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) continue;
        hash.add_u64(static_cast<std::uint64_t>(st.st_size));
        hash.add_u64(1);
        hash.add_u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
        hash.add_u64(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    }
    return hash.value();
}

// A thread's texts stand in its rollouts escaped, split into questions and answers and
// rewritten by the post-processing, so the file's bytes cannot tell that a text is absent:
// the search's streamed test of the user texts (stream_user_texts) answers instead.
bool CodexSource::contains_text(std::string_view, std::string_view) const {
    return true;
}

std::optional<bool> CodexSource::stream_user_texts(std::string_view path,
                                                   const UserTextTake& take) const {
    auto approved = history::validate_history_path("codex", path);
    if (!approved) return std::nullopt;
    // A thread kept in the trash is read from its bundle, whole.
    auto bundle = trash_storage::preview(approved->native());
    if (!bundle || *bundle) return std::nullopt;
    return stream_user_texts_in(storage::codex_home(), approved->native(), take);
}

std::vector<fs::path> CodexSource::watch_targets(std::string_view path) const {
    const fs::path home = storage::codex_home();
    if (!path.starts_with("codex://") && !storage::rollout_path(fs::path(std::string(path)))) {
        // The rollout that names the session is gone: the path itself, unreadable, is what
        // tells the watcher so. The databases (which hold a row for every thread the CLI
        // knows, its rollout gone or not) would keep the watch quietly alive on a session
        // whose re-read fails.
        return {fs::path(std::string(path))};
    }
    return storage::watch_targets(home, path);
}

std::optional<std::string> CodexSource::metadata_fingerprint(std::string_view path) const {
    auto record = storage::thread_for_path(storage::codex_home(), path);
    if (!record || !*record) return std::nullopt;
    return std::move((*record)->title);
}

Result<SessionStorageUnit> CodexSource::session_storage_unit(std::string_view path) const {
    return trash_storage::storage_unit(storage::codex_home(), path);
}

// A Codex thread is deleted through its own transactional bundle; the generic file removal
// must not stand in for it.
Status CodexSource::hard_delete_session(std::string_view path) const {
    return trash_storage::hard_delete(storage::codex_home(), history::app_data_dir(), path);
}

std::unique_ptr<SessionSource> make_source() {
    return std::make_unique<CodexSource>();
}

}  // namespace agents::codex
