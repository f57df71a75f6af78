#include "sessions/watch_commands.hpp"

#include "agents/source.hpp"
#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "host/main_window.hpp"
#include "types/json.hpp"
#include "watch/watcher.hpp"

namespace sessions::watch_commands {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::null_answer;
using commands::Result;
using commands::Runs;

namespace {

watch::AppHandle main_window(const Context& ctx) {
    return host::main_window(ctx.app);
}

Result answer(watch::Status status) {
    if (!status) return std::unexpected(std::move(status.error()));
    return null_answer();
}

Result watch_session_command(const Args& args, const Context& ctx) {
    const std::string& agent = args.text("agent");
    const std::string& path = args.text("path");
    if (auto approved = history::validate_history_path(agent, path); !approved) {
        return std::unexpected(std::move(approved.error()));
    }
    // The watch keeps the path as the page sent it: that is the text its
    // events carry back.
    auto number = watch::watch_session(main_window(ctx), agent, path, args.opt_number("knownCount"),
                                       args.opt_digest("knownDigest"));
    if (!number) return std::unexpected(std::move(number.error()));
    // The page keeps the number to tell its own watch's end from another's.
    return "{\"watch\":" + std::to_string(*number) + "}";
}

Result unwatch_session_command(const Args& args, const Context& ctx) {
    // With a number, only that watch stops: a page that shows no session must
    // not stop the one another page follows.
    return answer(watch::unwatch_session(main_window(ctx), args.opt_number("watch")));
}

Result check_watched_session_command(const Args&, const Context& ctx) {
    return answer(watch::check_watched_session(main_window(ctx)));
}

Result read_child_session_command(const Args& args, const Context&) {
    const std::string& agent = args.text("agent");
    const std::string& parent = args.text("parentPath");
    if (auto approved = history::validate_history_path(agent, parent); !approved) {
        return std::unexpected(std::move(approved.error()));
    }
    auto source = agents::source(agent);
    if (!source) return std::unexpected(std::move(source.error()));
    // A child read past its part of the budget ends with the cut marker; the answer says so
    // as a session's does (engine/session_budget.hpp).
    const engine::SessionBudget::CutWatch cut;
    auto transcript = (*source)->read_child_session(parent, args.text("childThreadId"));
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    transcript->partial = cut.seen();
    transcript->left_out = cut.left_out();
    return types::to_json(*transcript);
}

constexpr ArgSpec read_child_session_args[] = {
    {"agent", ArgType::text},
    {"parentPath", ArgType::text},
    {"childThreadId", ArgType::text},
};
constexpr ArgSpec watch_session_args[] = {
    {"agent", ArgType::text},
    {"path", ArgType::text},
    {"knownCount", ArgType::count, true},
    {"knownDigest", ArgType::digest, true},
};

constexpr ArgSpec unwatch_session_args[] = {
    {"watch", ArgType::count, true},
};

constexpr CommandSpec rows[] = {
    // Answers the sub-agent's SessionTranscript.
    {.name = "read_child_session",
     .args = read_child_session_args,
     .handler = read_child_session_command},
    {.name = "watch_session",
     .args = watch_session_args,
     .hidden_app = true,
     .handler = watch_session_command},
    // Returns at once.
    {.name = "unwatch_session",
     .args = unwatch_session_args,
     .runs = Runs::main,
     .handler = unwatch_session_command},
    {.name = "check_watched_session", .hidden_app = true, .handler = check_watched_session_command},
};

}  // namespace

std::span<const commands::CommandSpec> command_rows() {
    return rows;
}

}  // namespace sessions::watch_commands
