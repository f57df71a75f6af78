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

}  // namespace host
