#pragma once

#include <string>

#include "commands/dispatch.hpp"

namespace frontend {

// Runs the GTK application with its one window until it exits; returns the
// exit status. A second launch hands over to the running instance.
int run_desktop(const commands::Dispatcher& dispatcher, const std::string& startup_script);

}  // namespace frontend
