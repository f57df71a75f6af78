#pragma once

// The application's window "main" as the event senders below the host see it: the
// watcher and the statistics worker emit through watch::MainWindow, so that tests can
// stand in for the page, and this adapter hands their events to the host's own emission.

#include <memory>

#include "host/app.hpp"
#include "watch/events.hpp"

namespace host {

// Events go to `app`; without one (a request with no page) they are dropped.
watch::AppHandle main_window(std::shared_ptr<App> app);

// A rectangle of the screen in its own pixels.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The window's size before the user changes it, and its smallest.
inline constexpr ScreenRect preferred_window{0, 0, 1360, 850};
inline constexpr ScreenRect smallest_window{0, 0, 880, 560};

// Where the main window opens: its preferred size where the monitor's work area
// (the screen less panels and docks) has room for it, else as much of the area
// as there is, centred in it, so that no edge of the page starts off-screen even
// when no window manager places the window. An empty area (the monitor unknown)
// gives the preferred size at the area's corner.
ScreenRect fit_main_window(ScreenRect work_area);

// The smallest size the window allows: never more than the work area has room for.
ScreenRect smallest_main_window(ScreenRect work_area);

}  // namespace host
