#pragma once

// The live-watch commands and the sub-agent transcript command.

#include <span>

#include "commands/command.hpp"

namespace commands::watch_commands {

// read_child_session, watch_session, unwatch_session, check_watched_session.
std::span<const CommandSpec> command_rows();

}  // namespace commands::watch_commands
