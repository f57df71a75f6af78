#pragma once

#include <filesystem>

#include "host/app.hpp"

// The command layer's calls into services owned elsewhere, in one place, so a
// service that is not built yet (the live watch) is switched on here alone.
namespace commands::interim {

// Whether `window` is the application's own main window.
bool is_local_main_window(const host::Window& window);

// The application data directory.
std::filesystem::path app_data_dir();

// Stops the live session watch; errors are not reported.
void stop_live_watch();

}  // namespace commands::interim
