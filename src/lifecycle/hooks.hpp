#pragma once

// The one home of start-up and exit work. Both front ends call these three at
// the same points of their lives; a feature with work to do then adds one line
// to the list in hooks.cpp. All three run on the main thread and return
// quickly: long work is handed to a thread or pool of the feature's own.

#include <memory>

#include "host/app.hpp"

namespace lifecycle {

// Setup, once the window "main" exists (in the one primary instance) or the
// loopback server listens. Each hook starts its work and returns at once.
void start_up(const std::shared_ptr<host::App>& app);

// The way out, before exit is requested: the window closing, SIGINT or SIGTERM,
// or `window_exit_app`. Errors of the hooks are ignored.
void leaving();

// Final exit, once the event loop has ended.
void shut_down(host::App& app);

}  // namespace lifecycle
