#pragma once

// The loopback door: the HTTP/1.1 server of the browser front end. It serves
// the embedded UI to anyone who names the right Host, and commands and the
// event stream only to a caller that presents the per-launch token as
// "Authorization: Bearer TOKEN". No secret ever travels in a cookie: browsers
// send cookies to every port of 127.0.0.1.
//
// The document served to the token holder (at the printed address) names the
// page's files under a root of their own, "/page/PROOF/", where PROOF is derived
// from the token by HMAC and cannot give it back. Requests under that root are
// served as the token holder's, so that other local processes holding every
// connection that may go without the token never keep the page from loading;
// the proof opens no command and no event stream.
//
// The server is asynchronous: a connection that trickles its head, or never
// finishes it, holds no thread, and a head has a deadline and a size bound.
// Threads: a small pool runs the network; each connection lives on its own
// strand. Commands are handed to `DoorHandlers::command` from a network
// thread with their body already read; the answer may come from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/app.hpp"
#include "host/listen.hpp"
#include "util/cancel.hpp"

namespace host {

struct DoorLimits {
    // The request line and header fields together, and the number of fields
    // (431 beyond either).
    std::size_t head_bytes = 16u << 10;
    std::size_t head_fields = 100;
    // From the first byte awaited to the end of the head; also how long an
    // idle kept-alive connection waits for its next request.
    std::chrono::milliseconds head_deadline{10'000};
    std::chrono::milliseconds body_deadline{30'000};
    // A peer that accepts no byte of an answer, or of its event stream, for this long loses
    // the connection; one that keeps reading a long answer, however slowly, keeps it.
    std::chrono::milliseconds write_stall{10'000};
    // No command takes more than a few KiB of arguments.
    std::size_t body_bytes = 4u << 20;
    std::size_t form_body_bytes = 8u << 10;
    // Connections that have sent a byte; beyond it the one that has been
    // draining, or waiting for a head with nothing more sent, the longest is
    // shed (one that never showed the token first), or the new one is
    // answered 503 when none is. A connection whose request has arrived is
    // read and judged, never shed.
    std::size_t connections = 128;
    // Of them, those past a head that showed no token (nor the page's root):
    // beyond it such a request is answered 503, so they never take the slots
    // of the page's commands and files.
    std::size_t anonymous_connections = 32;
    // Connections that have sent nothing yet. They hold a descriptor and a
    // small record, no buffer and no thread, so they may be many: a local
    // process that opens connections again and again never pushes out the
    // browser's fresh one before its request arrives. Beyond it the one
    // silent the longest is closed, unless its request has come meanwhile.
    // Bounded at start by the descriptors the process may open.
    std::size_t silent_connections = 4096;
    std::size_t event_streams = 16;
    // The window of recent events a resumed stream is written from (besides its 2,048
    // messages at most). A message larger than it is not kept: it goes to the streams open
    // when it is posted, and a stream resumed from before it is told that it was lost.
    std::size_t event_window_bytes = 64u << 20;
    std::chrono::milliseconds stream_keepalive{15'000};
    // Answers at least this large give their memory back to the system once
    // no other large answer has been sent for `trim_idle`: reads one after
    // another reuse the memory instead of faulting all of it in again.
    std::size_t trim_after_bytes = 8u << 20;
    std::chrono::milliseconds trim_idle{2'000};
    // A streamed answer's writer waits while this much of it is still unsent.
    std::size_t stream_backlog = 8u << 20;
    unsigned threads = 2;
};

struct DoorHandlers {
    // Runs the command `name` with the request body; `answer` must be called
    // exactly once, from any thread. `stream` (null for a client that cannot
    // take a chunked answer) lets the command send a large answer in pieces
    // before it calls `answer`; the pieces must all be written first. `gone` is
    // raised when the caller closes its connection before the answer.
    std::function<void(std::string name, std::string body, std::shared_ptr<AnswerStream> stream,
                       std::shared_ptr<const util::CancelFlag> gone,
                       std::function<void(Answer)> answer)>
        command;
};

class Door {
  public:
    Door(ListenAddress address, std::string token, DoorHandlers handlers, DoorLimits limits = {});
    ~Door();

    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    // Binds and starts serving; the port bound, or the message why not.
    std::expected<std::uint16_t, std::string> start();
    // Stops accepting, lets answers already produced leave (for up to 2 s),
    // then ends event streams and connections and joins the network threads.
    // Answers still being computed are dropped when they arrive.
    void stop();

    // Backend-to-page messages for the event streams, kept for a while so a
    // reconnecting stream resumes after the last id it saw. The last 2,048 (at most
    // DoorLimits::event_window_bytes, and none larger than that) are kept, each once for
    // every stream: a stream that resumes from further back, or from before a message too
    // large to keep, gets a hello marked "lost", and its page reads afresh what it shows.
    std::shared_ptr<PageSink> events() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
