#pragma once

// The live-watch commands and the sub-agent transcript command.

#include "commands/table.hpp"

namespace commands::watch_commands {

// agent, path, knownCount?, knownDigest? -> null
Result watch_session(const Args& args, const Context& ctx);
// -> null; runs on the main thread and returns at once.
Result unwatch_session(const Args& args, const Context& ctx);
// -> null
Result check_watched_session(const Args& args, const Context& ctx);
// agent, parentPath, childThreadId -> SessionTranscript
Result read_child_session(const Args& args, const Context& ctx);

// Stops the live watch on the way out (window closed, exit requested).
void stop_live_watch();

}  // namespace commands::watch_commands
