/*
 * Binds the two statistics commands to the stream requests through a constant table. Each handler
 * unpacks its arguments, starts or cancels a request and answers null, and command_rows lends the
 * table out as a span.
 */
#include "stats/statistics_commands.hpp"

#include "host/main_window.hpp"
#include "stats/stream_requests.hpp"

namespace stats::stream {

namespace {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::Result;
using commands::Runs;

// Answers at once; the figures arrive as "stats://" events, and so do scope
// and range errors.
Result start_agent_stats_command(const Args& args, const Context& ctx) {
    start(host::main_window(ctx.app), args.text("scope"), args.text("range"),
          args.number("requestId"));
    return commands::null_answer();
}

Result cancel_stats_command(const Args& args, const Context&) {
    cancel(args.opt_number("requestId"));
    return commands::null_answer();
}

// The names and types here have to agree with what the handler asks for: two texts and a number
// under these exact keys.
constexpr ArgSpec start_args[] = {
    {"scope", ArgType::text},
    {"range", ArgType::text},
    {"requestId", ArgType::uint64},
};
// The id may be left out, which is why the handler reads it with opt_number.
constexpr ArgSpec cancel_args[] = {
    {"requestId", ArgType::uint64, true},
};

constexpr CommandSpec rows[] = {
    {.name = "start_agent_stats",
     .args = start_args,
     .hidden_app = true,
     .runs = Runs::main,
     .handler = start_agent_stats_command},
    {.name = "cancel_stats",
     .args = cancel_args,
     .runs = Runs::main,
     .handler = cancel_stats_command},
};

}  // namespace

std::span<const commands::CommandSpec> command_rows() {
    return rows;
}

}  // namespace stats::stream
