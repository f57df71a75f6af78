/*
 * Forwards each call to the host, history or watch code and keeps no state; the window test passes
 * on just the label and the URL.
 */
#include "commands/interim.hpp"

#include "commands/watch_commands.hpp"
#include "history/roots.hpp"
#include "host/local_window.hpp"

namespace commands::interim {

bool is_local_main_window(const host::Window& window) {
    return host::is_local_main_window(window.label, window.url);
}

std::filesystem::path app_data_dir() {
    return history::app_data_dir();
}

void stop_live_watch() {
    watch_commands::stop_live_watch();
}

}  // namespace commands::interim
