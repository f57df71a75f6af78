#pragma once

#include <filesystem>

#include "host/app.hpp"

// Calls into shared services that are built elsewhere. Until each one exists
// the command layer reaches it only through here, so switching to the real one
// is a change of this file alone.
namespace commands::interim {

// Whether `window` is the application's own main window: label "main" and a
// page on the embedded asset origin (custom scheme, host localhost, no port).
bool is_local_main_window(const host::Window& window);

// The application data directory: FENNELWICK_DATA_DIR when set, else the
// per-user configuration directory joined with "dev.fennelwick.desktop".
std::filesystem::path app_data_dir();

// Stops the live session watch; errors are not reported.
void stop_live_watch();

}  // namespace commands::interim
