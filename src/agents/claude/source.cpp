/*
 * Connects the session source interface to the free functions of this namespace, which do the
 * reading, scanning, forking and command building. Most methods only forward their arguments;
 * image_src, resume_command and read_stats hold logic of their own. Listing methods start from
 * projects_dir(), while reading methods take the path of a session file. The explicit claude::
 * matters wherever a method shares its name with a free function: inside the class the plain name
 * finds the member first, so read_session would call itself without end.
 */
#include "agents/claude/source.hpp"

#include "agents/claude/chat.hpp"
#include "agents/claude/layout.hpp"
#include "agents/claude/listing_stamp.hpp"
#include "agents/claude/manage.hpp"
#include "agents/claude/reader.hpp"
#include "agents/claude/scan.hpp"
#include "agents/claude/slash_commands.hpp"
#include "agents/claude/stats_discovery.hpp"
#include "agents/claude/subagents.hpp"
#include "agents/claude/turns.hpp"
#include "agents/claude/usage.hpp"
#include "history/sandbox.hpp"

namespace agents::claude {

std::string ClaudeSource::name() const {
    return "claude";
}

// Both flags are ignored: the result is the same whether or not internal or archived projects are
// asked for.
Result<std::vector<types::ProjectInfo>> ClaudeSource::list_projects(bool, bool) const {
    return list_projects_in(projects_dir());
}

// The two trailing flags have no effect here either; paging is left entirely to list_sessions_in.
Result<types::SessionPage> ClaudeSource::list_sessions(std::string_view project_key,
                                                       std::uint64_t offset, std::uint64_t limit,
                                                       bool, bool) const {
    return list_sessions_in(projects_dir(), project_key, offset, limit);
}

Result<std::vector<types::Msg>> ClaudeSource::read_session(std::string_view path) const {
    return claude::read_session(path);
}

Result<TailedRead> ClaudeSource::read_session_tailed(std::string_view path) const {
    return claude::read_session_tailed(path);
}

// Goes through the same reader as read_session, differing only in the false passed as its second
// argument.
Result<std::vector<types::Msg>> ClaudeSource::read_session_texts(std::string_view path) const {
    return claude::read_session(path, false);
}

// Folds the outcome into three states: nothing when the read gives no result, with its reason
// dropped, otherwise the flag exactly as the reader reported it. A caller must therefore tell an
// empty result from false.
std::optional<bool> ClaudeSource::stream_user_texts(std::string_view path,
                                                    const UserTextTake& take) const {
    auto in_order = claude::read_user_texts(path, take);
    if (!in_order) return std::nullopt;
    return *in_order;
}

// Passes this source along, so the helper can work through the same interface that its caller
// uses.
Result<types::SessionTranscript> ClaudeSource::read_child_session(
    std::string_view parent_path, std::string_view child_thread_id) const {
    return claude::read_child_session(*this, parent_path, child_thread_id);
}

Status ClaudeSource::rename_session(std::string_view path, std::string_view new_name) const {
    return claude::rename_session(path, new_name);
}

Result<std::string> ClaudeSource::fork_session(std::string_view project_key,
                                               std::string_view session_id,
                                               std::string_view title) const {
    return claude::fork_session(project_key, session_id, title);
}

Result<std::string> ClaudeSource::fork_session_before_user_turn(std::string_view project_key,
                                                                std::string_view session_id,
                                                                std::string_view title,
                                                                std::uint64_t user_turn) const {
    return claude::fork_session_before_user_turn(project_key, session_id, title, user_turn);
}

std::string ClaudeSource::trash_title(std::string_view path) const {
    return claude::trash_title(path);
}

std::optional<AgentCommand> ClaudeSource::resume_command(std::string_view session_id) const {
    // The id follows an option that takes a value; one that looks like an option itself
    // would be read as one.
    if (session_id.empty() || session_id.starts_with('-')) return std::nullopt;
    // The option and the id are added as two separate arguments: "abc" gives claude --resume abc,
    // while "" and "-x" have already returned nothing.
    return AgentCommand{"claude", {}, {}}.arg("--resume").arg(session_id);
}

AgentCommand ClaudeSource::new_session_command() const {
    return AgentCommand{"claude", {}, {}};
}

std::vector<types::SlashCommand> ClaudeSource::chat_slash_commands(
    std::string_view working_dir) const {
    return claude::chat_slash_commands(working_dir);
}

std::optional<AgentCommand> ClaudeSource::chat_command(std::optional<std::string_view> session_id,
                                                       std::string_view permission_mode,
                                                       std::optional<std::string_view> model,
                                                       std::optional<std::string_view> effort,
                                                       bool fork) const {
    return claude::chat_command(session_id, permission_mode, model, effort, fork);
}

ChatEvent ClaudeSource::parse_chat_line(std::string_view line) const {
    return claude::parse_chat_line(line);
}

types::UsageSummary ClaudeSource::context_usage(std::string_view path) const {
    return claude::context_usage(path);
}

// Turns an image item into text usable as an image address. A "url" source yields its address
// unchanged, and a "base64" source becomes a data URL; any other shape yields nothing. For
// example, media type "image/jpeg" with data "AAAA" gives "data:image/jpeg;base64,AAAA". The data
// is neither decoded nor checked.
std::optional<std::string> ClaudeSource::image_src(const nlohmann::json& item) const {
    if (!item.is_object()) return std::nullopt;
    auto type = item.find("type");
    auto source = item.find("source");
    // `type` needs no string check, because a JSON value of another type simply compares unequal
    // to "image". `source` must be an object before find() is used on it below.
    if (type == item.end() || *type != "image" || source == item.end() || !source->is_object())
        return std::nullopt;
    auto kind = source->find("type");
    if (kind == source->end() || !kind->is_string()) return std::nullopt;
    if (*kind == "url") {
        auto url = source->find("url");
        if (url == source->end() || !url->is_string()) return std::nullopt;
        return url->get<std::string>();
    }
    if (*kind == "base64") {
        auto data = source->find("data");
        if (data == source->end() || !data->is_string()) return std::nullopt;
        auto media = source->find("media_type");
        // A missing or non-string media type does not reject the image; it is labelled as PNG
        // instead.
        std::string media_type = (media != source->end() && media->is_string())
                                     ? media->get<std::string>()
                                     : "image/png";
        return "data:" + media_type + ";base64," + data->get<std::string>();
    }
    return std::nullopt;
}

Result<types::UsageSummary> ClaudeSource::usage_summary(std::string_view path) const {
    return claude::usage_summary(path);
}

Result<std::optional<std::string>> ClaudeSource::last_prompt(std::string_view path) const {
    return claude::last_prompt(path);
}

Result<std::vector<usage::types::Turn>> ClaudeSource::read_turns(std::string_view path) const {
    return claude::read_turns(path);
}

Result<std::vector<types::SessionMeta>> ClaudeSource::discover_stats_sessions(
    std::string_view project_key) const {
    return claude::discover_stats_sessions(project_key);
}

// A Claude Code session's statistics know its duration too.
Result<::usage::types::HistoryStatistics> ClaudeSource::read_stats(
    const StatsSession& session) const {
    // The sandbox check comes before any reading, and the path it returns, not the one in the
    // session's listing data, is the one that gets read. A refusal is passed on as this method's
    // error.
    auto approved = history::validate_history_path("claude", session.meta.path);
    if (!approved) return std::unexpected(approved.error());
    auto read = claude::read_turns_with_duration(*approved);
    if (!read) return std::unexpected(read.error());
    ::usage::types::HistoryStatistics out;
    // The turns can be moved out because `read` is a local that is not used for them again; the
    // duration is the second half of the same pair, so one read supplies both.
    out.turns = std::move(read->first);
    out.duration_ms = read->second;
    return out;
}

std::vector<types::SessionMeta> ClaudeSource::discover_session_companions(
    std::string_view path) const {
    return claude::discover_session_companions(path);
}

// The view is copied into a string first to build the path, so the path does not depend on the
// caller's buffer.
std::optional<std::string> ClaudeSource::metadata_fingerprint(std::string_view path) const {
    return claude::metadata_fingerprint(std::filesystem::path(std::string(path)));
}

// Taken from the same directory that list_projects and list_sessions read, so the stamp relates to
// what those two return.
std::optional<ListingStamp> ClaudeSource::listing_stamp() const {
    return take_listing_stamp(projects_dir());
}

// Each call creates a new object, owned by the caller.
std::unique_ptr<SessionSource> make_source() {
    return std::make_unique<ClaudeSource>();
}

}  // namespace agents::claude
