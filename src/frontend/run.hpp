#pragma once

#include <string>
#include <vector>

#include "commands/command.hpp"

namespace frontend {

struct Options {
    // Rows added after the application's own table (test hosts only).
    std::vector<commands::CommandSpec> extra_commands;
    // Script evaluated in the desktop page once it has loaded (test hosts only).
    std::string desktop_startup_script;
};

// Chooses the front end, runs it until the application exits and returns the
// exit status. FENNELWICK_LISTEN, or the lack of a display, selects the
// browser front end.
int run(const Options& options);

}  // namespace frontend
