#include "sessions/session_commands.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/source.hpp"
#include "engine/line_budget.hpp"
#include "engine/session_budget.hpp"
#include "history/roots.hpp"
#include "history/sandbox.hpp"
#include "sessions/read_answer.hpp"
#include "types/json.hpp"

namespace sessions::session {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::Result;

namespace {

template <class T>
std::string json_of(const T& value) {
    return types::to_json(value);
}

}  // namespace

Answer list_projects(std::string_view agent, bool include_internal, bool include_archived) {
    if (auto root = history::source_root(agent); !root) return std::unexpected(root.error());
    auto source = agents::source(agent);
    if (!source) return std::unexpected(source.error());
    auto projects = (*source)->list_projects(include_internal, include_archived);
    if (!projects) return std::unexpected(projects.error());
    return json_of(*projects);
}

Answer list_sessions(std::string_view agent, std::string_view project_key, std::uint64_t offset,
                     std::uint64_t limit, bool include_internal, bool include_archived) {
    if (auto ok = history::validate_project(agent, project_key); !ok)
        return std::unexpected(ok.error());
    if (limit > kPageLimit) return std::unexpected(std::string("Session page limit exceeds 1000"));
    auto source = agents::source(agent);
    if (!source) return std::unexpected(source.error());
    auto page =
        (*source)->list_sessions(project_key, offset, limit, include_internal, include_archived);
    if (!page) return std::unexpected(page.error());
    return json_of(*page);
}

Answer read_session(std::string_view agent, std::string_view path,
                    std::optional<std::string_view> leaf_id,
                    const std::optional<util::Sha256Digest>& match_digest,
                    host::AnswerStream* stream) {
    if (auto ok = history::validate_history_path(agent, path); !ok)
        return std::unexpected(ok.error());
    auto source = agents::source(agent);
    if (!source) return std::unexpected(source.error());
    // The read holds what the file may keep whole (engine/line_budget.hpp); the readers below
    // take their own share on this thread without waiting.
    std::optional<engine::LineBudget::Hold> hold(
        engine::LineBudget::reserve(engine::LineBudget::for_file(std::string(path))));
    // What the transcript and its answer cost is held to a part of the process's budget
    // until the answer is written; the readers charge this read, and one that goes past it
    // ends the transcript with the cut marker, which the answer says (engine/session_budget.hpp).
    const engine::SessionBudget::CutWatch cut;
    engine::SessionBudget::Read account(engine::LineBudget::text_of_file(std::string(path)));
    ReadAnswer answer(agent, path, match_digest, stream);
    auto messages = answer.takes_early() ? (*source)->read_session_early(path, leaf_id, answer)
                                         : (*source)->read_session_at(path, leaf_id);
    if (!messages) return std::unexpected(messages.error());
    // Built: its lines are messages now, held in the session budget; what it reserved there
    // and did not build is for the reads that wait, and the answer gives back the rest as it
    // is written, however slowly its peer takes it.
    hold.reset();
    account.let_go(0);
    return answer.finish(*messages,
                         cut.seen() ? PartialMark(cut.left_out()) : PartialMark(std::nullopt));
}

namespace {

Result list_projects_command(const Args& args, const Context&) {
    return list_projects(args.text("agent"), args.opt_flag("includeCodexInternal").value_or(false),
                         args.opt_flag("includeCodexArchived").value_or(false));
}

Result list_sessions_command(const Args& args, const Context&) {
    return list_sessions(args.text("agent"), args.text("projectKey"), args.number("offset"),
                         args.number("limit"),
                         args.opt_flag("includeCodexInternal").value_or(false),
                         args.opt_flag("includeCodexArchived").value_or(false));
}

Result read_session_command(const Args& args, const Context& ctx) {
    std::optional<std::string> leaf = args.opt_text("leafId");
    std::optional<std::string_view> leaf_view;
    if (leaf) leaf_view = *leaf;
    std::optional<util::Sha256Digest> match;
    if (auto d = args.opt_digest("matchDigest")) match = util::Sha256Digest(*d);
    return read_session(args.text("agent"), args.text("path"), leaf_view, match, ctx.stream.get());
}

constexpr ArgSpec list_projects_args[] = {
    {"agent", ArgType::text},
    {"includeCodexInternal", ArgType::flag, true},
    {"includeCodexArchived", ArgType::flag, true},
};
constexpr ArgSpec list_sessions_args[] = {
    {"agent", ArgType::text},
    {"projectKey", ArgType::text},
    {"offset", ArgType::count},
    {"limit", ArgType::count},
    {"includeCodexInternal", ArgType::flag, true},
    {"includeCodexArchived", ArgType::flag, true},
};
constexpr ArgSpec read_session_args[] = {
    {"agent", ArgType::text},
    {"path", ArgType::text},
    {"leafId", ArgType::text, true},
    {"matchDigest", ArgType::digest, true},
};

constexpr CommandSpec rows[] = {
    {.name = "list_projects", .args = list_projects_args, .handler = list_projects_command},
    {.name = "list_sessions", .args = list_sessions_args, .handler = list_sessions_command},
    {.name = "read_session", .args = read_session_args, .handler = read_session_command},
};

}  // namespace

std::span<const commands::CommandSpec> command_rows() {
    return rows;
}

}  // namespace sessions::session
