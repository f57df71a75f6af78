#include "commands/interim.hpp"

#include "util/local_window.hpp"
#include "util/paths.hpp"

namespace commands::interim {

bool is_local_main_window(const host::Window& window) {
    return util::is_local_main_window(window.label, window.url);
}

std::filesystem::path app_data_dir() { return util::app_data_dir(); }

void stop_live_watch() {
    // The live watch is not part of this build yet; there is nothing to stop.
}

}  // namespace commands::interim
