#include "review_runtime/review_commands.hpp"

#include "review_runtime/history.hpp"

namespace review_runtime {

namespace {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::Result;
using commands::Runs;

constexpr ArgSpec review_history_metadata_args[] = {
    {"agent", ArgType::text, false},
    {"paths", ArgType::texts, false},
};

Result review_history_metadata_command(const Args& args, const Context&) {
    auto items = reports::review_history_metadata(args.text("agent"), args.texts("paths"));
    if (!items) return std::unexpected(std::move(items.error()));
    return reports::to_json(*items);
}

constexpr CommandSpec rows[] = {
    // Lists sessions: off the main thread, for any window.
    {.name = "review_history_metadata",
     .args = review_history_metadata_args,
     .runs = Runs::task,
     .handler = review_history_metadata_command},
};

}  // namespace

std::span<const CommandSpec> command_rows() {
    return rows;
}

}  // namespace review_runtime
