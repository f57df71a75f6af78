#pragma once

// The application's own commands: its data directory, the video poster this
// build does not offer, and the exit asked for by the page.

#include <span>

#include "commands/command.hpp"

namespace sessions::app {

// data_directory, local_video_poster, window_exit_app.
std::span<const commands::CommandSpec> command_rows();

}  // namespace sessions::app
