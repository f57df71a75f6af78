#include "llm_trace/trace_commands.hpp"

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
    auto trace = read_mode(args.text("agent"), args.text("path"), false);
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
