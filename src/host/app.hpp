#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "review_runtime/runtime.hpp"

namespace host {

// The label of the one application window.
inline constexpr std::string_view main_window_label = "main";
// Origin of the embedded page on the desktop; the browser front end vouches for
// an authenticated page with the same identity.
inline constexpr std::string_view asset_origin = "fennelwick://localhost";

// The window a command was invoked from, as the front end knows it.
struct Window {
    std::string label;
    std::string url;
};

// An answer to one command: the JSON text of the value, or the error message.
using Answer = std::expected<std::string, std::string>;

// A large answer handed to the front end in pieces while it is still being written,
// where the front end can send it that way (the loopback door): the page receives their
// concatenation as the answer. A command that has written a piece owns the answer: the
// value it then returns is ignored, and an error it returns cuts the answer off.
class AnswerStream {
  public:
    virtual ~AnswerStream() = default;
    // Hands over the next piece, in order. Waits while much is still unsent, so that a slow
    // reader bounds the memory of the answer. False once the peer is gone: the rest of the
    // answer can be left unwritten.
    virtual bool write(std::string piece) = 0;
    // A buffer for the next piece: the memory of a piece that has already left, emptied,
    // or an empty string when none is free. Writing into memory that is already faulted
    // in spares a large answer a page fault for every page of every piece. Called from the
    // threads that build pieces, while the writer hands over others.
    virtual std::string spare() { return {}; }
};

// Where backend-to-page messages go. Implemented by each front end; `post` is
// called with the complete message JSON, in sequence order, from any thread,
// and must not block.
class PageSink {
  public:
    virtual ~PageSink() = default;
    virtual void post(std::string message) = 0;
};

// The application handle: the managed review runtime, events to the window
// "main", per-call channels, and the exit request. Commands and long-lived
// workers keep it through a shared_ptr.
class App {
  public:
    explicit App(std::function<void(int)> request_exit);

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The only managed state of the application.
    review_runtime::ReviewRuntime& review_runtime() { return review_runtime_; }

    void set_sink(std::shared_ptr<PageSink> sink);

    // Sends an event to the window "main". `payload_json` must be one JSON value.
    void emit(std::string_view event, std::string_view payload_json);
    // Sends one message over the page's channel `channel_id`.
    void send_channel(std::uint64_t channel_id, std::string_view payload_json);

    // Asks the event loop to end; the process then exits with `status`.
    void request_exit(int status);

  private:
    void post(std::string_view kind_and_target, std::string_view payload_json);

    review_runtime::ReviewRuntime review_runtime_;
    std::function<void(int)> request_exit_;
    std::mutex mutex_;
    std::shared_ptr<PageSink> sink_;
    std::uint64_t seq_ = 0;
};

// A per-call channel that the page passed as an argument.
class Channel {
  public:
    Channel(std::uint64_t id, std::shared_ptr<App> app) : id_(id), app_(std::move(app)) {}
    std::uint64_t id() const { return id_; }
    // Sends one JSON value to the page; dropped when the page has no such channel.
    void send(std::string_view payload_json) const;

  private:
    std::uint64_t id_;
    std::shared_ptr<App> app_;
};

// Rewrites JSON text so that it holds only ASCII: every non-ASCII character
// becomes a \u escape (surrogate pairs above U+FFFF) and invalid UTF-8 becomes
// \ufffd. Non-ASCII bytes can only occur inside strings of valid JSON, so the
// result is the same JSON value and safe to embed in a script.
std::string ascii_json(std::string_view json);

// A command's answer as it is best handed to a page. A page holds a text it receives as
// one byte a character while every character is Latin-1, and as two for every character
// once a single one is not: one CJK sentence repeated in a long answer otherwise doubles
// what the page holds of all of it. A large answer is therefore rewritten by ascii_json
// when its escapes cost the page less than the doubling; any other goes as it is. The
// JSON value is the same either way.
std::string page_json(std::string json);

// The exit path shared by every way of leaving: the review runtime is marked
// stopped, a start still in progress fails with "REVIEW_RUNTIME_UNAVAILABLE",
// and the evidence service child this process started is stopped.
void shutdown_review_runtime(App& app);

// The start-up of both front ends: an attempt to find or start the evidence service begins
// on the blocking pool, so that the first review command finds it ready.
void warm_up_review_runtime(const std::shared_ptr<App>& app);

}  // namespace host
