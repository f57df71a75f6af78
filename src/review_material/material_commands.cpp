/*
 * Binds one command row to the preview function. The row names the argument table and the handler;
 * the handler passes the arguments on, returns a failure as its error, and otherwise writes the
 * preview out as JSON text.
 */
#include "review_material/material_commands.hpp"

#include "review_material/preview.hpp"
#include "util/json_writer.hpp"

namespace review_material {

namespace {

using commands::AbnormalEnd;
using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::Result;
using commands::Runs;

// The names must match the strings that the handler looks up. The two flags are read with
// opt_flag, and a missing one counts as false.
constexpr ArgSpec review_selection_preview_args[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
    {"watchDigest", ArgType::digest, false},
    {"selectedIndices", ArgType::indices, false},
    {"contextIndices", ArgType::indices, false},
    {"turnStarts", ArgType::indices, false},
    {"includeStatistics", ArgType::flag, true},
    {"includeBackground", ArgType::flag, true},
};

Result review_selection_preview_command(const Args& args, const Context&) {
    auto preview = review_references::preview(
        args.text("agent"), args.text("path"), args.digest("watchDigest"),
        args.indices("selectedIndices"), args.indices("contextIndices"), args.indices("turnStarts"),
        args.opt_flag("includeStatistics").value_or(false),
        args.opt_flag("includeBackground").value_or(false));
    if (!preview) return std::unexpected(std::move(preview.error()));
    std::string out;
    {
        // The writer refers to out, so the block ends its life before out is returned.
        util::json::Writer w(out);
        review_plan::write_json(w, *preview);
    }
    return out;
}

constexpr CommandSpec rows[] = {
    // Reads the whole session and its traces: the blocking pool, for the local main window
    // only.
    {.name = "review_selection_preview",
     .args = review_selection_preview_args,
     .hidden_window = true,
     .runs = Runs::pool,
     .guard = "REVIEW_INVALID_SELECTION",
     .abnormal = AbnormalEnd::review_unavailable,
     .handler = review_selection_preview_command},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const CommandSpec> command_rows() {
    return rows;
}

}  // namespace review_material
