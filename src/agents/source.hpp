#pragma once

// Everything that differs between the agents' histories sits behind SessionSource. The
// session commands, the search, the usage cache, the watcher and the statistics select a
// source with agents::source and call its operations; a source uses the shared default of
// an operation unless it answers it itself. What changes a session or drives the agent's
// program (rename, fork, trash, restore, delete, chat, resume) is SessionActions, which
// each agent's source implements as well.
//
// Sources hold no state: any number of instances may exist and be used from several
// threads at once. Whatever a source caches lives in process-wide caches of its own.
//
// Path arguments are the session's path text as the page named it (after the command has
// passed it through history::validate_history_path where it makes that check). Errors are
// user-facing messages that callers pass on unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/chat_event.hpp"
#include "types/listing.hpp"
#include "types/slash_command.hpp"
#include "types/transcript.hpp"
#include "usage/types.hpp"
#include "util/result.hpp"

namespace agents {

using util::Result;
using util::Status;

// A command line for an agent's command-line program. Nothing in this build starts one.
struct AgentCommand {
    std::string program;  // "claude" or "codex"
    std::vector<std::string> args;
    // The directory to start the program in; empty means the caller's own. Every builder
    // leaves it empty.
    std::string cwd;

    // Appends one argument; chainable.
    AgentCommand& arg(std::string_view value) & {
        args.emplace_back(value);
        return *this;
    }
    AgentCommand&& arg(std::string_view value) && {
        args.emplace_back(value);
        return std::move(*this);
    }

    bool operator==(const AgentCommand&) const = default;
};

// What deleting one session would remove.
struct SessionStorageUnit {
    std::string path;       // the session's storage path
    std::string auxiliary;  // a second text, empty in the default unit
    bool is_dir = false;    // a directory removed as a whole, else a single file

    bool operator==(const SessionStorageUnit&) const = default;
};

// One image sent with a chat message.
struct ChatImageInput {
    std::string media_type;  // e.g. "image/png"
    std::string data;        // the bytes as base64 text
    // Marks where in the message text the image belongs.
    std::optional<std::string> placeholder;
};

// One node of a branching session. No source of this build has session trees.
struct PiTreeNode {
    std::string id;
    bool leaf = false;

    bool operator==(const PiTreeNode&) const = default;
};

// What one headless chat turn needs.
struct ChatTurnRequest {
    std::optional<std::string> session_id;  // resume this session, else start a new one
    std::string prompt;
    std::string permission_mode;
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

// A print of what a source's listings are made from, taken without listing them: for a
// history of files, the names, types and link-level metadata of the entries that
// list_projects and list_sessions read. Equal prints promise equal listings, so a caller
// may keep a listing and reuse it for as long as the print stays the same.
struct ListingStamp {
    // The history root the print was taken under.
    std::string home;
    // What list_projects reads besides the pages' entries (e.g. the root's entries).
    std::string projects;
    // Project key -> what list_sessions of that project reads, in the order taken. The
    // project list is a function of `projects` and every page print together; a project
    // missing here has no print and is listed afresh.
    std::vector<std::pair<std::string, std::string>> pages;

    bool operator==(const ListingStamp&) const = default;
};

// Where a long read hands on the leading messages of a transcript that are final before the
// read ends, so that the caller can write them out meanwhile.
class EarlyMessages {
  public:
    virtual ~EarlyMessages() = default;
    // About how many bytes of text the read goes through; given once, before any take.
    virtual void expect(std::uint64_t bytes) = 0;
    // The next messages of the transcript, in order, each in its final form. They are the
    // receiver's to move from.
    virtual void take(std::span<types::Msg> messages) = 0;
    // Everything taken so far is void: the read gives the whole transcript after all.
    virtual void discard() = 0;
};

// A read of a transcript that goes on from where it ended while the session's files only
// grow, so that following a session shown whole costs what was appended, not the whole file.
class SessionTail {
  public:
    virtual ~SessionTail() = default;
    // The messages the lines appended since the last read add, exactly as a whole read of the
    // grown session ends its list, the messages before them being what they were (none
    // added: an empty list). Nothing when that cannot be vouched for (the new lines reach
    // back into what was read, a whole read would be cut or would reorder, the file got
    // shorter, it ends inside a line): the caller then reads the session whole, and the
    // tail is spent. A tail reads on in the files it read; that the session's paths still
    // name them, and that what was read is unchanged, is the caller's to check.
    virtual std::optional<std::vector<types::Msg>> extend() = 0;
    // The bytes of the session's files that the extends have read so far.
    virtual std::uint64_t bytes_read() const = 0;
};

// A whole read of a session, with the tail that continues it where the source has one.
struct TailedRead {
    std::vector<types::Msg> messages;
    std::unique_ptr<SessionTail> tail;
};

// One session the statistics read, with the project it counts under.
struct StatsSession {
    types::SessionMeta meta;
    std::string project_key;
    std::string project_label;
    // A session kept in several files (a Codex thread): its files in order, and the sessions
    // it descends from, parent first. Both empty for a session of one file.
    std::vector<std::string> segment_paths;
    std::vector<std::string> ancestors;
};

// The sessions of a source that the statistics read.
struct StatsSessions {
    std::vector<StatsSession> sessions;
    // Projects whose sessions could not be discovered (they are left out).
    std::uint64_t failed_projects = 0;
};

class SessionSource {
  public:
    virtual ~SessionSource() = default;

    // 1. The agent identifier that selected this source.
    virtual std::string name() const = 0;

    // 2. The projects, in the source's own order.
    virtual Result<std::vector<types::ProjectInfo>> list_projects(bool include_internal,
                                                                  bool include_archived) const = 0;

    // 3. One page of a project's sessions: at most `limit` from `offset` on; `total` counts
    // all of them.
    virtual Result<types::SessionPage> list_sessions(std::string_view project_key,
                                                     std::uint64_t offset, std::uint64_t limit,
                                                     bool include_internal,
                                                     bool include_archived) const = 0;

    // 4. The transcript in order, every message with its identity.
    virtual Result<std::vector<types::Msg>> read_session(std::string_view path) const = 0;

    // 4b. read_session, with a tail that reads on from where it ended. By default no tail.
    virtual Result<TailedRead> read_session_tailed(std::string_view path) const;

    // 5. The transcript of a child thread of a session.
    virtual Result<types::SessionTranscript> read_child_session(
        std::string_view parent_path, std::string_view child_thread_id) const = 0;

    // 6. The transcript up to a leaf; by default the whole session (the leaf is ignored).
    virtual Result<std::vector<types::Msg>> read_session_at(
        std::string_view path, std::optional<std::string_view> leaf_id) const;

    // 6b. The same, where the source may hand the leading messages on to `early` as they
    // become final: the transcript is what `early` took, in order, followed by the list
    // answered. By default read_session_at, handing nothing on.
    virtual Result<std::vector<types::Msg>> read_session_early(
        std::string_view path, std::optional<std::string_view> leaf_id, EarlyMessages& early) const;

    // 7. By default: "此 agent 不支持会话树".
    virtual Result<std::vector<PiTreeNode>> session_tree(std::string_view path) const;

    // 8. By default: "此 agent 不支持原始会话导出".
    virtual Result<std::string> session_export_json(std::string_view path) const;

    // 22. The image source of an image reference (one content item of a record).
    virtual std::optional<std::string> image_src(const nlohmann::json& item) const = 0;

    // 23. The token counters of the whole session.
    virtual Result<types::UsageSummary> usage_summary(std::string_view path) const = 0;

    // 25. The text of the session's last genuine user prompt, or none.
    virtual Result<std::optional<std::string>> last_prompt(std::string_view path) const = 0;

    // 26. The turns with their calls, for the statistics.
    virtual Result<std::vector<usage::types::Turn>> read_turns(std::string_view path) const = 0;

    // 27. The sessions of a project that the statistics include. By default: every session
    // of list_sessions(project, 0, max, false, false).
    virtual Result<std::vector<types::SessionMeta>> discover_stats_sessions(
        std::string_view project_key) const;

    // 27b. Every session the statistics read, in the order they are fed. `keep_going` is
    // asked between units of work; once it answers false the sessions found so far are
    // answered. Fails only when the source as a whole cannot be listed. By default: the
    // sessions of discover_stats_sessions for each project of list_projects(false, false),
    // those last modified before `lower` left out unread; a project whose discovery fails
    // counts in failed_projects.
    virtual Result<StatsSessions> collect_stats_sessions(
        std::optional<std::uint64_t> lower, const std::function<bool()>& keep_going) const;

    // 27c. The usage of one session collected above, or of one of its companions. By
    // default: read_turns of the path history::validate_history_path approves.
    virtual Result<::usage::types::HistoryStatistics> read_stats(const StatsSession& session) const;

    // 27d. The files of the session that a session file belongs to, where a source keeps one
    // session in several files; the statistics of one of them are those of the whole
    // session. By default: none.
    virtual Result<std::vector<std::filesystem::path>> session_files(std::string_view path) const;

    // 28. Further files whose usage counts for the session (for Claude Code its sub-agent
    // transcripts), with their listing data. Never fails. By default: none.
    virtual std::vector<types::SessionMeta> discover_session_companions(
        std::string_view path) const;

    // 29. A stamp that changes whenever the session's content changes; equal stamps let
    // caches reuse an earlier result; 0 means none was available. By default: the file's
    // modification time in milliseconds.
    virtual std::uint64_t source_mtime(std::string_view path) const;

    // 30. A fast pre-test of the search: may the session contain the (already lower-case)
    // needle? A false "no" loses a hit, a false "yes" only costs a full read.
    virtual bool contains_text(std::string_view path, std::string_view needle) const;

    // The transcript as the search reads it, for the texts of its messages: a source may
    // leave the tool inputs out, which cost more to render than the rest. By default:
    // read_session.
    virtual Result<std::vector<types::Msg>> read_session_texts(std::string_view path) const;

    // The user texts of read_session_texts, each as the search collects it from its message
    // (agents::user_text_of; empty ones left out), handed to `take` with the message's index
    // and uuid while nothing else of the transcript is kept; `take` answers true to stop.
    // Every text the full read holds is handed on (a read the budget would cut goes on
    // here); the answer says whether the indexes are also those of the full read. None
    // where the source has no such read or the session cannot be read: the caller then
    // reads in full. By default: none.
    using UserTextTake =
        std::function<bool(std::uint64_t index, std::optional<std::string> uuid, std::string text)>;
    virtual std::optional<bool> stream_user_texts(std::string_view path,
                                                  const UserTextTake& take) const;

    // 31. One path to watch. By default: the path itself.
    virtual std::filesystem::path watch_target(std::string_view path) const;

    // 32. Every file whose change can change the transcript. By default: the path itself.
    virtual std::vector<std::filesystem::path> watch_targets(std::string_view path) const;

    // 33. A text that changes when the session's listing data (e.g. its title) changes.
    virtual std::optional<std::string> metadata_fingerprint(std::string_view path) const = 0;

    // 42. The print of the listings as they stand now; none when it cannot be taken (then
    // callers list afresh). By default: none.
    virtual std::optional<ListingStamp> listing_stamp() const;
};

// What changes a session's storage or drives the agent's own program: renaming, forking,
// trashing, restoring and deleting sessions, and chatting with or resuming a session. No
// command reaches these through an interface today: they are kept apart from the reading
// operations above, which the commands, the search, the caches and the statistics share.
// Each agent's source implements both.
class SessionActions {
  public:
    virtual ~SessionActions() = default;

    // 9.
    virtual Status rename_session(std::string_view path, std::string_view new_name) const = 0;

    // 10. The new session's id. By default: "此 agent 不支持 fork 会话".
    virtual Result<std::string> fork_session(std::string_view project_key,
                                             std::string_view session_id,
                                             std::string_view title) const;

    // 11. Forks the part before a user turn (counted from 0). By default:
    // "此 agent 不支持按用户轮次 fork 会话".
    virtual Result<std::string> fork_session_before_user_turn(std::string_view project_key,
                                                              std::string_view session_id,
                                                              std::string_view title,
                                                              std::uint64_t user_turn) const;

    // 12. The title shown for a session that is being trashed.
    virtual std::string trash_title(std::string_view path) const = 0;

    // 13. None for an id the program would read as an option (one beginning with "-").
    virtual std::optional<AgentCommand> resume_command(std::string_view session_id) const = 0;

    // 14. Whether a session can be resumed. By default: success.
    virtual Status validate_resume(std::string_view session_id, std::string_view path) const;

    // 15.
    virtual AgentCommand new_session_command() const = 0;

    // 16. The slash commands and skills a chat in a working directory offers.
    virtual std::vector<types::SlashCommand> chat_slash_commands(
        std::string_view working_dir) const = 0;

    // 17. The command line of an interactive chat. By default: none.
    virtual std::optional<AgentCommand> chat_command(std::optional<std::string_view> session_id,
                                                     std::string_view permission_mode,
                                                     std::optional<std::string_view> model,
                                                     std::optional<std::string_view> effort,
                                                     bool fork) const;

    // 18. The meaning of one output line of the agent's program.
    virtual ChatEvent parse_chat_line(std::string_view line) const = 0;

    // 19. How the agent's program is driven for a chat (a small code). By default: 0.
    virtual std::uint8_t chat_process_model() const;

    // 20. The user message the agent's program reads on its standard input, as one line of
    // compact JSON (members in byte order of their names, no line feed).
    virtual std::string chat_encode_input(std::string_view text,
                                          std::span<const ChatImageInput> images) const;

    // 21. The command line of one headless turn. By default: none.
    virtual std::optional<AgentCommand> chat_turn_command(const ChatTurnRequest& turn) const;

    // 24. The usage of the session's latest model call. By default: every counter 0.
    virtual types::UsageSummary context_usage(std::string_view path) const;

    // 34. Whether the path names a session file that may be modified. By default: something
    // exists there ("Session file does not exist") and its extension is exactly "jsonl"
    // ("Not a JSONL file").
    virtual Status validate_session_path(std::string_view path) const;

    // 35. What deleting the session would remove. By default: the checked path as a file.
    virtual Result<SessionStorageUnit> session_storage_unit(std::string_view path) const;

    // 36. Whether a trashed session may be restored to `target`.
    virtual Status validate_restore_target(std::string_view recorded_path,
                                           std::string_view target_path, bool is_dir) const;

    // 37. Extra metadata to keep with a trashed session. By default: none.
    virtual std::optional<nlohmann::json> trash_metadata() const;

    // 38-40. Hooks around trashing and restoring. By default: nothing, success.
    virtual Status before_soft_delete(std::string_view path) const;
    virtual Status after_soft_delete(std::string_view path) const;
    virtual Status after_restore(std::string_view path) const;

    // 41. Removes the session's storage for good (and an emptied parent directory).
    virtual Status hard_delete_session(std::string_view path) const;
};

// A new source for an agent: exactly "claude" or "codex"; any other text fails with
// "Unknown agent: {}".
Result<std::unique_ptr<SessionSource>> source(std::string_view agent);

// The agents that have a source, in the order "all" of them are listed and scanned.
std::span<const std::string_view> agent_names();

// Whether `name` is exactly one of agent_names().
bool is_agent(std::string_view name);

// One new source of each agent, in the order of agent_names().
std::vector<std::unique_ptr<SessionSource>> all_sources();

}  // namespace agents
