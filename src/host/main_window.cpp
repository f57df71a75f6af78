/*
 * Forwards window events to the App and works out the main window's opening and smallest sizes
 * from the monitor's work area.
 */
#include "host/main_window.hpp"

#include <algorithm>

namespace host {

namespace {

class HostMainWindow final : public watch::MainWindow {
  public:
    explicit HostMainWindow(std::shared_ptr<App> app) : app_(std::move(app)) {}
    void emit(std::string_view event, std::string_view payload_json) override {
        if (app_) app_->emit(event, payload_json);
    }

  private:
    std::shared_ptr<App> app_;
};

}  // namespace

watch::AppHandle main_window(std::shared_ptr<App> app) {
    return std::make_shared<HostMainWindow>(std::move(app));
}

ScreenRect fit_main_window(ScreenRect area) {
    if (area.width <= 0 || area.height <= 0)
        return {area.x, area.y, preferred_window.width, preferred_window.height};
    const int width = std::min(preferred_window.width, area.width);
    const int height = std::min(preferred_window.height, area.height);
    // A 1920x1050 area at (0, 30) gives 1360x850 at (280, 130): half the spare 560 and 200, plus
    // the area's corner. An 800x600 area is filled completely, with no offset.
    return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

ScreenRect smallest_main_window(ScreenRect area) {
    if (area.width <= 0 || area.height <= 0) return smallest_window;
    return {0, 0, std::min(smallest_window.width, area.width),
            std::min(smallest_window.height, area.height)};
}

}  // namespace host
