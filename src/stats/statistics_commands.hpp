#pragma once

// The statistics area of commands: start_agent_stats and cancel_stats.

#include <span>

#include "commands/command.hpp"

namespace stats::stream {

std::span<const commands::CommandSpec> command_rows();

}  // namespace stats::stream
