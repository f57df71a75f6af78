#pragma once

// The LLM trace area of commands: read_llm_trace, the trace of one session file for the
// session reader's LLM-request view.

#include <span>

#include "commands/command.hpp"

namespace llm_trace {

std::span<const commands::CommandSpec> command_rows();

}  // namespace llm_trace
