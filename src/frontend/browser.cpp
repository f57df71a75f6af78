#include "frontend/browser.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "host/app.hpp"
#include "host/door.hpp"
#include "host/main_loop.hpp"
#include "lifecycle/hooks.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"

namespace frontend {

using host::Answer;
using host::AnswerStream;
using host::App;
using host::asset_origin;
using host::Door;
using host::DoorHandlers;
using host::ListenAddress;
using host::main_window_label;
using host::MainLoop;
using host::Window;

namespace {

std::string fresh_token() {
    std::uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return util::hex_lower(bytes);
}

class BrowserFrontend {
  public:
    BrowserFrontend(const ListenAddress& address, const commands::Dispatcher& dispatcher)
        : address_(address), dispatcher_(dispatcher) {}

    int run() {
        token_ = fresh_token();
        if (token_.size() != 64) {
            std::fprintf(stderr, "fennelwick: cannot draw a random access token\n");
            return 1;
        }
        app_ = std::make_shared<App>([this](int status) { loop_.quit(status); });

        // Bodies are read on the door's threads; only the call itself runs
        // on the main loop, which dispatches it.
        DoorHandlers handlers;
        handlers.command = [this](std::string name, std::string body,
                                  std::shared_ptr<AnswerStream> stream,
                                  std::shared_ptr<const util::CancelFlag> gone,
                                  std::function<void(Answer)> answer) {
            // Parsed here, on the door's thread: a large body must not hold
            // the main loop that every main-thread command waits on.
            auto arguments = commands::parse_arguments(name, body);
            body = {};
            commands::Invocation inv{
                std::move(name), std::move(body),
                // The page that presented the token is the application's own
                // main window.
                Window{std::string(main_window_label), std::string(asset_origin) + "/"}, app_,
                [answer = std::move(answer)](Answer result) {
                    if (result) *result = host::page_json(std::move(*result));
                    answer(std::move(result));
                },
                std::move(arguments), std::move(stream), std::move(gone)};
            loop_.post(
                [this, inv = std::move(inv)]() mutable { dispatcher_.dispatch(std::move(inv)); });
        };
        door_.emplace(address_, token_, std::move(handlers));
        app_->set_sink(door_->events());
        auto port = door_->start();
        if (!port) {
            std::fprintf(stderr, "fennelwick: cannot listen on %s\n",
                         url_authority(address_, address_.port).c_str());
            return 1;
        }
        port_ = *port;

        if (!install_signal_handlers()) {
            std::fprintf(stderr, "fennelwick: cannot install signal handlers\n");
            return 1;
        }
        std::thread signals([this] { wait_for_signal(); });

        std::printf("http://%s/?token=%s\n", url_authority(address_, port_).c_str(),
                    token_.c_str());
        std::fflush(stdout);
        lifecycle::start_up(app_);

        const int status = loop_.run();

        lifecycle::shut_down(*app_);
        // Answers still being computed are dropped: a long command does not
        // hold up the exit.
        door_->stop();
        // The signal thread waits for a signal that may never come; it ends
        // with the process.
        signals.detach();
        return status;
    }

  private:
    // SIGINT and SIGTERM reach a handler that only writes to a pipe; this
    // thread turns that into the exit path on the main loop.
    void wait_for_signal() {
        char byte = 0;
        if (util::read_some(signal_pipe()[0], &byte, 1) != 1) return;
        loop_.post([this] {
            lifecycle::leaving();
            loop_.quit(0);
        });
    }

    static int* signal_pipe() {
        static int fds[2] = {-1, -1};
        return fds;
    }

    static void on_signal(int) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(signal_pipe()[1], &byte, 1);
    }

    static bool install_signal_handlers() {
        if (::pipe2(signal_pipe(), O_CLOEXEC) != 0) return false;
        struct sigaction sa {};
        sa.sa_handler = &BrowserFrontend::on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
    }

    ListenAddress address_;
    const commands::Dispatcher& dispatcher_;
    MainLoop loop_;
    std::shared_ptr<App> app_;
    std::optional<Door> door_;
    std::string token_;
    std::uint16_t port_ = 0;
};

}  // namespace

int run_browser(const ListenAddress& address, const commands::Dispatcher& dispatcher) {
    BrowserFrontend frontend(address, dispatcher);
    return frontend.run();
}

}  // namespace frontend
