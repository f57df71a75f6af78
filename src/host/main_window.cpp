#include "host/main_window.hpp"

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

}  // namespace host
