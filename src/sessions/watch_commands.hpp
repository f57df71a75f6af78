#pragma once

// The live-watch commands and the sub-agent transcript command.

#include <span>

#include "commands/command.hpp"

namespace sessions::watch_commands {

// read_child_session, watch_session, unwatch_session, check_watched_session.
std::span<const commands::CommandSpec> command_rows();

}  // namespace sessions::watch_commands
