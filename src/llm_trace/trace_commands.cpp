#include "llm_trace/trace_commands.hpp"

#include "engine/line_budget.hpp"
#include "engine/session_budget.hpp"
#include "llm_trace/model.hpp"
#include "llm_trace/read.hpp"

namespace llm_trace {

namespace {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::Result;
using commands::Runs;

constexpr ArgSpec read_llm_trace_args[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
};

Result read_llm_trace_command(const Args& args, const Context&) {
    const std::string_view agent = args.text("agent");
    const std::string_view path = args.text("path");
    // What the file may keep whole is held first, as every read of a transcript holds it
    // before its part of the session budget: the trace reads the session again to find where
    // its newest part begins, and a reader that held the session budget while it waited for
    // the line budget would wait for ever on one that holds the line budget and waits for
    // the session budget (the live watch's read) (engine/line_budget.hpp).
    const engine::LineBudget::Hold hold =
        engine::LineBudget::reserve(engine::LineBudget::for_text(expected_text(agent, path)));
    // The trace and its answer are held to a part of the process's budget until the answer
    // is written: the readers charge this read, and one past it stops where it is and marks
    // the trace partial (engine/session_budget.hpp).
    const engine::SessionBudget::Read account(expected_text(agent, path));
    auto trace = read_mode(agent, path, false);
    if (!trace) return std::unexpected(std::move(trace.error()));
    return to_json(*trace);
}

constexpr CommandSpec rows[] = {
    // Reads whole session files and recordings: the blocking pool, and only for the
    // local session reader.
    {.name = "read_llm_trace",
     .args = read_llm_trace_args,
     .hidden_window = true,
     .runs = Runs::pool,
     .guard = "Only the local session reader can inspect LLM requests",
     .handler = read_llm_trace_command},
};

}  // namespace

std::span<const CommandSpec> command_rows() {
    return rows;
}

}  // namespace llm_trace
