/*
 * Joins the application's command rows and the extra ones into one dispatcher, which lives in
 * run's frame and is lent by reference to whichever front end runs, so it is valid only until that
 * front end returns.
 */
#include "frontend/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "commands/dispatch.hpp"
#include "frontend/browser.hpp"
#include "host/listen.hpp"
#include "registry/commands.hpp"
#ifdef FENNELWICK_HAVE_DESKTOP
#include "frontend/desktop.hpp"
#endif

namespace frontend {

using host::ListenAddress;
using host::parse_listen_address;

namespace {

// A variable set to an empty string counts as unset.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

int run(const Options& options) {
    const auto table = registry::command_table();
    std::vector<commands::CommandSpec> rows(table.begin(), table.end());
    rows.insert(rows.end(), options.extra_commands.begin(), options.extra_commands.end());
    const commands::Dispatcher dispatcher(std::move(rows));

    std::optional<ListenAddress> listen;
    if (env_set("FENNELWICK_LISTEN")) {
        auto parsed = parse_listen_address(std::getenv("FENNELWICK_LISTEN"));
        // A malformed address ends with status 2; no front end is tried.
        if (!parsed) {
            std::fprintf(stderr, "fennelwick: %s\n", parsed.error().c_str());
            return 2;
        }
        listen = *parsed;
    }
#ifdef FENNELWICK_HAVE_DESKTOP
    if (!listen && (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")))
        return run_desktop(dispatcher, options.desktop_startup_script);
#else
    (void)options.desktop_startup_script;
#endif
    if (!listen) listen = ListenAddress{"127.0.0.1", 0};

    // Without this, writing to a connection the peer has closed would kill the process; ignored,
    // the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return run_browser(*listen, dispatcher);
}

}  // namespace frontend
