/*
 * Keeps a fixed table of commands and hands it out as a span; each row pairs a name with a handler
 * that answers with a JSON string, null or an error.
 */
#include "sessions/app_commands.hpp"

#include "history/roots.hpp"
#include "lifecycle/hooks.hpp"
#include "util/text.hpp"

namespace sessions::app {

using commands::Args;
using commands::CommandSpec;
using commands::Context;
using commands::json_string;
using commands::null_answer;
using commands::Result;
using commands::Runs;

namespace {

Result data_directory_command(const Args&, const Context&) {
    // A native path need not be valid UTF-8, which JSON text requires, so it is converted first.
    return json_string(util::utf8_lossy(history::app_data_dir().native()));
}

Result local_video_poster_command(const Args&, const Context&) {
    return std::unexpected(std::string("Local video previews are unavailable in R7"));
}

// The way out that closing the window takes too.
Result window_exit_app_command(const Args&, const Context& ctx) {
    // Runs before the exit is requested, and even when the context has no app; the answer is then
    // still null.
    lifecycle::leaving();
    if (ctx.app) ctx.app->request_exit(0);
    return null_answer();
}

constexpr CommandSpec rows[] = {
    {.name = "data_directory", .runs = Runs::main, .handler = data_directory_command},
    // Any arguments given are ignored.
    {.name = "local_video_poster", .runs = Runs::main, .handler = local_video_poster_command},
    {.name = "window_exit_app",
     .hidden_app = true,
     .runs = Runs::main,
     .handler = window_exit_app_command},
};

}  // namespace

std::span<const commands::CommandSpec> command_rows() {
    // The table has static storage, so the span stays valid after the return.
    return rows;
}

}  // namespace sessions::app
