#pragma once

#include "commands/dispatch.hpp"
#include "host/listen.hpp"

namespace frontend {

// Serves the UI and the command protocol on loopback until SIGINT, SIGTERM or
// an exit request; returns the exit status.
int run_browser(const host::ListenAddress& address, const commands::Dispatcher& dispatcher);

}  // namespace frontend
