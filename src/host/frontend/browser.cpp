/*
 * Serves the application to a web browser over HTTP, with the calling thread as the main loop and
 * server threads handling requests. A command travels from a POST under /ipc/ to the main loop,
 * where the dispatcher takes it, while the server thread waits for the answer. Events travel the
 * other way: the App posts them to the hub, and each /events stream reads from there at its own
 * pace. Every request first passes a check of its host and then of the token drawn at start.
 * Token, hub, routes and allowed hosts must be in place before the listener thread starts, because
 * server threads read them without a lock.
 */
#include "host/frontend/browser.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "host/app.hpp"
#include "host/assets.hpp"
#include "host/main_loop.hpp"
#include "lifecycle/hooks.hpp"
#include "util/hex.hpp"

namespace host::frontend {

namespace {

constexpr std::string_view cookie_name = "fennelwick_token";

// Backend-to-page messages, kept for a while so a reconnecting event stream
// picks up where it stopped.
class EventHub final : public PageSink {
  public:
    // Both limits apply together: the oldest messages go once there are more than 2048 of them or
    // they hold more than 64 MiB (67,108,864 bytes).
    static constexpr std::size_t max_messages = 2048;
    static constexpr std::size_t max_bytes = 64u << 20;

    // The number comes out of the text itself: a message starting {"seq":17, yields 17, since
    // from_chars stops at the comma. Callers must post in rising order, because readers compare
    // the newest number with the last one they sent.
    void post(std::string message) override {
        std::uint64_t seq = 0;
        constexpr std::string_view prefix = "{\"seq\":";
        if (message.starts_with(prefix)) {
            const char* begin = message.data() + prefix.size();
            std::from_chars(begin, message.data() + message.size(), seq);
        }
        {
            std::lock_guard lock(mutex_);
            // The size has to be added before the move below leaves the string unspecified.
            bytes_ += message.size();
            messages_.emplace_back(seq, std::move(message));
            head_ = seq;
            // The byte limit spares the last message, so a single one larger than 64 MiB still
            // reaches the streams. Trimming does not look at who has read what: a stream that
            // falls too far behind misses the dropped messages.
            while (messages_.size() > max_messages ||
                   (bytes_ > max_bytes && messages_.size() > 1)) {
                bytes_ -= messages_.front().second.size();
                messages_.pop_front();
            }
        }
        // Several streams may be waiting, each with its own position, so all of them are woken.
        cv_.notify_all();
    }

    std::uint64_t head() {
        std::lock_guard lock(mutex_);
        return head_;
    }

    // Waits up to `timeout` for messages after `after`; empty on timeout or
    // close. `closed` tells the two apart.
    std::vector<std::pair<std::uint64_t, std::string>> wait_after(std::uint64_t after,
                                                                  std::chrono::milliseconds timeout,
                                                                  bool& closed) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a reader that is already behind returns at
        // once, and spurious wake-ups go back to waiting.
        cv_.wait_for(lock, timeout, [&] { return closed_ || head_ > after; });
        closed = closed_;
        std::vector<std::pair<std::uint64_t, std::string>> out;
        if (closed_) return out;
        // Messages are copied out, not removed, because other streams and later reconnects may
        // still need them. With 5, 6 and 7 held and `after` at 5, the result is 6 and 7.
        for (const auto& m : messages_)
            if (m.first > after) out.push_back(m);
        return out;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::uint64_t, std::string>> messages_;
    std::size_t bytes_ = 0;
    std::uint64_t head_ = 0;
    bool closed_ = false;
};

// 32 random bytes become 64 hex digits. A failed draw gives an empty string, which `run` detects
// by length before anything is served.
std::string fresh_token() {
    std::uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return util::hex_lower(bytes);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It needs equal lengths, hence the size check first.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Walks the "a=1; b=2" form of a Cookie header. Looking for b, the first part "a=1" does not
// match, the rest " b=2" loses its leading space, and "2" is returned. The result points into
// `header`, so that string must outlive it.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        const auto eq = part.find('=');
        // Splitting at the first '=' keeps any further ones in the value. The name must match
        // exactly, and the first match wins.
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
    return {};
}

// With the charset named, the library does not compress answers on the fly:
// on loopback that bought nothing and cost about 20 s for a 6 MB transcript.
constexpr const char* json_content_type = "application/json; charset=utf-8";

void send_error(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(commands::json_string(message), json_content_type);
}

class BrowserFrontend {
  public:
    BrowserFrontend(const ListenAddress& address, const commands::Dispatcher& dispatcher)
        : address_(address), dispatcher_(dispatcher) {}

    int run() {
        // An empty token would equal the empty value that a missing cookie gives, so start-up ends
        // here unless all 64 digits are present.
        token_ = fresh_token();
        if (token_.size() != 64) {
            std::fprintf(stderr, "fennelwick: cannot draw a random access token\n");
            return 1;
        }
        app_ = std::make_shared<App>([this](int status) { loop_.quit(status); });
        hub_ = std::make_shared<EventHub>();
        app_->set_sink(hub_);

        server_.set_tcp_nodelay(true);
        server_.set_payload_max_length(256u << 20);
        // Event streams and long commands each hold a server thread.
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        install_routes();

        // Binding is separate from listening so that the real port is known, and the allowed hosts
        // can be built from it, before any request is handled. Both ways of failing end up as -1.
        const int port =
            address_.port == 0
                ? server_.bind_to_any_port(address_.host)
                : (server_.bind_to_port(address_.host, address_.port) ? address_.port : -1);
        if (port <= 0) {
            std::fprintf(stderr, "fennelwick: cannot listen on %s\n",
                         url_authority(address_, address_.port).c_str());
            return 1;
        }
        port_ = static_cast<std::uint16_t>(port);
        allowed_hosts_ = {url_authority(address_, port_), "localhost:" + std::to_string(port_)};
        if (address_.host != "127.0.0.1")
            allowed_hosts_.push_back("127.0.0.1:" + std::to_string(port_));

        // The pipe must exist before the signal thread starts to read from it.
        if (!install_signal_handlers()) {
            std::fprintf(stderr, "fennelwick: cannot install signal handlers\n");
            return 1;
        }
        // A thread cannot be joined with a time limit, so the listener reports its end through
        // this promise and the exit path waits on the future instead.
        std::promise<void> listener_done;
        auto listener_finished = listener_done.get_future();
        std::thread listener([this, done = std::move(listener_done)]() mutable {
            server_.listen_after_bind();
            done.set_value();
        });
        std::thread signals([this] { wait_for_signal(); });

        std::printf("http://%s/?token=%s\n", url_authority(address_, port_).c_str(),
                    token_.c_str());
        // When stdout is a pipe or a file it is fully buffered, and without the flush a reader
        // waiting for the address would not see it yet.
        std::fflush(stdout);
        lifecycle::start_up(app_);

        const int status = loop_.run();

        lifecycle::shut_down(*app_);
        // Closing the hub comes before stopping the server: it wakes streams that could otherwise
        // sit in their wait for up to 15 seconds, each holding a server thread.
        hub_->close();
        server_.stop();
        // The server joins its threads on the way out, and a command that is
        // still running holds one; answers already produced get a moment to
        // leave, a long command does not hold up the exit.
        if (listener_finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready)
            listener.join();
        else
            listener.detach();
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
        for (;;) {
            const ssize_t n = ::read(signal_pipe()[0], &byte, 1);
            if (n == 1) break;
            // A read interrupted by a signal is retried; an end of file or another error ends the
            // thread without requesting an exit.
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        // Posted, not called directly, so that `leaving` runs on the main loop's thread, between
        // pieces of work and never during one.
        loop_.post([this] {
            lifecycle::leaving();
            loop_.quit(0);
        });
    }

    static int* signal_pipe() {
        static int fds[2] = {-1, -1};
        return fds;
    }

    // Only async-signal-safe calls are allowed here, and write is one. Locking the loop's mutex
    // from a handler could deadlock if the interrupted thread already held it.
    static void on_signal(int) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(signal_pipe()[1], &byte, 1);
    }

    static bool install_signal_handlers() {
        if (::pipe2(signal_pipe(), O_CLOEXEC) != 0) return false;
        struct sigaction sa {};
        sa.sa_handler = &BrowserFrontend::on_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART lets system calls that a signal interrupts carry on where the platform
        // supports it, instead of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
    }

    // The Host header must equal an allowed entry, port included, so a page whose own host name
    // merely resolves to loopback is refused. Origin is checked only when sent, since plain
    // navigation and command-line clients may omit it.
    bool host_allowed(const httplib::Request& req) const {
        if (!req.has_header("Host")) return false;
        const std::string host = req.get_header_value("Host");
        bool ok = false;
        for (const auto& h : allowed_hosts_) ok = ok || h == host;
        if (!ok) return false;
        if (req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            bool origin_ok = false;
            for (const auto& h : allowed_hosts_) origin_ok = origin_ok || origin == "http://" + h;
            if (!origin_ok) return false;
        }
        return true;
    }

    // Accepts the token either as a bearer header or as the cookie. A wrong bearer value does not
    // end the check; the cookie is still tried.
    bool authenticated(const httplib::Request& req) const {
        if (req.has_header("Authorization")) {
            const std::string auth = req.get_header_value("Authorization");
            constexpr std::string_view bearer = "Bearer ";
            if (std::string_view(auth).starts_with(bearer) &&
                same_secret(std::string_view(auth).substr(bearer.size()), token_))
                return true;
        }
        if (req.has_header("Cookie")) {
            const std::string cookies = req.get_header_value("Cookie");
            if (same_secret(cookie_value(cookies, cookie_name), token_)) return true;
        }
        return false;
    }

    void install_routes() {
        // The order matters: the host check covers the token exchange too, and the exchange must
        // come before the authentication test because the first visit has no cookie yet. Returning
        // Handled keeps the request from reaching a route.
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) {
                if (!host_allowed(req)) {
                    send_error(res, 403, "Forbidden");
                    return httplib::Server::HandlerResponse::Handled;
                }
                // Opening the printed address trades the token for a cookie.
                if (req.method == "GET" && req.has_param("token")) {
                    if (!same_secret(req.get_param_value("token"), token_)) {
                        send_error(res, 401, "Unauthorized");
                        return httplib::Server::HandlerResponse::Handled;
                    }
                    res.status = 303;
                    res.set_header("Set-Cookie", std::string(cookie_name) + "=" + token_ +
                                                     "; HttpOnly; SameSite=Strict; Path=/");
                    // The redirect goes to the path without its query, so the token leaves the
                    // address bar and the reloaded page relies on the cookie.
                    res.set_header("Location", req.path.empty() ? "/" : req.path);
                    res.set_header("Cache-Control", "no-store");
                    return httplib::Server::HandlerResponse::Handled;
                }
                if (!authenticated(req)) {
                    send_error(res, 401, "Unauthorized");
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            });

        server_.Post(R"(/ipc/([^/]+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         handle_command(req.matches[1].str(), req.body, res);
                     });

        server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
            // A stream starts at the newest message unless the client names an earlier one. With
            // the head at 40, "37" resumes at 38 if it is still kept, while "50" or "37x" is
            // ignored. Accepting 50 would hold back messages until the numbers passed it.
            std::uint64_t start = hub_->head();
            if (req.has_header("Last-Event-ID")) {
                const std::string id = req.get_header_value("Last-Event-ID");
                std::uint64_t v = 0;
                auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
                if (ec == std::errc{} && end == id.data() + id.size() && v <= start) start = v;
            }
            // The provider below is called again for each chunk, so its position and the hello
            // flag live on the heap, where they persist between calls.
            auto last = std::make_shared<std::uint64_t>(start);
            auto hello_sent = std::make_shared<bool>(false);
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Accel-Buffering", "no");
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, last, hello_sent](std::size_t, httplib::DataSink& sink) {
                    if (!*hello_sent) {
                        *hello_sent = true;
                        // The hello carries the starting id, so a client that loses the connection
                        // before the first real message still reconnects from the right place. The
                        // retry field asks it to wait 1000 ms before doing so.
                        const std::string hello = "retry: 1000\nid: " + std::to_string(*last) +
                                                  "\ndata: {\"seq\":0,\"kind\":\"hello\"}\n\n";
                        return sink.write(hello.data(), hello.size());
                    }
                    bool closed = false;
                    auto batch = hub_->wait_after(*last, std::chrono::seconds(15), closed);
                    if (closed) {
                        sink.done();
                        return true;
                    }
                    if (batch.empty()) {
                        // A line that starts with a colon is a comment to an event stream and
                        // raises no event in the page. Writing it also reveals a client that has
                        // gone away during a quiet spell.
                        static constexpr std::string_view keepalive = ": keepalive\n\n";
                        return sink.write(keepalive.data(), keepalive.size());
                    }
                    std::string out;
                    for (auto& [seq, text] : batch) {
                        // The blank line ends each event. A message must contain no raw line
                        // break, which would cut its data field short.
                        out += "id: " + std::to_string(seq) + "\ndata: " + text + "\n\n";
                        *last = seq;
                    }
                    return sink.write(out.data(), out.size());
                });
        });

        // Routes are tried in the order they were registered, so this catch-all has to stay after
        // /events.
        server_.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
            auto asset = assets::resolve(req.path);
            if (!asset) {
                send_error(res, 404, "Not Found");
                return;
            }
            res.set_header("Content-Security-Policy", assets::content_security_policy("'self'"));
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Cache-Control", "no-cache");
            res.set_content(std::move(asset->body), asset->content_type.c_str());
        });
    }

    void handle_command(const std::string& command, const std::string& body,
                        httplib::Response& res) {
        // Holds the server thread until the command answers, whichever thread that happens on. The
        // promise is shared because the callback may outlive the dispatch call. The callback may
        // be used once only: a second set_value throws.
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        commands::Invocation inv{
            command, body,
            // The page that presented the token is the application's own
            // main window.
            Window{std::string(main_window_label), std::string(asset_origin) + "/"}, app_,
            [answer](Answer a) { answer->set_value(std::move(a)); }};
        loop_.post(
            [this, inv = std::move(inv)]() mutable { dispatcher_.dispatch(std::move(inv)); });
        Answer result;
        try {
            result = future.get();
        } catch (const std::future_error&) {
            send_error(res, 503, "Fennelwick is shutting down");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        if (result) {
            res.status = 200;
            res.set_content(std::move(*result), json_content_type);
        } else {
            send_error(res, 400, result.error());
        }
    }

    ListenAddress address_;
    // Held by reference, so the caller's dispatcher must outlive the front end.
    const commands::Dispatcher& dispatcher_;
    MainLoop loop_;
    std::shared_ptr<App> app_;
    std::shared_ptr<EventHub> hub_;
    httplib::Server server_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::vector<std::string> allowed_hosts_;
};

}  // namespace

int run_browser(const ListenAddress& address, const commands::Dispatcher& dispatcher) {
    BrowserFrontend frontend(address, dispatcher);
    return frontend.run();
}

}  // namespace host::frontend
