#pragma once

// Requests to the local evidence service. Every exchange travels on the one kept-alive
// HTTP/1.1 connection that discovery opened and proved: the socket is handed to the client
// already connected, and an endpoint never opens another. A transport failure costs the
// connection; an HTTP error status never does.
//
// Threads: exchanges run to completion on the calling (blocking-pool) thread; one lock per
// endpoint serialises them from the first byte sent to the last byte received.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/io.hpp"

namespace review_runtime {

// The origin the embedded UI is served under; the evidence service expects exactly it.
inline constexpr std::string_view app_origin = "fennelwick://localhost";

inline constexpr std::string_view runtime_unavailable = "REVIEW_RUNTIME_UNAVAILABLE";
inline constexpr std::string_view transport_failed_event = "DESKTOP_RUNTIME_TRANSPORT_FAILED";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ServiceRequest {
    std::string method;  // "GET", "POST" or "PUT"
    std::string path;    // origin form: route and query
    // Sent after Host and Origin, in order (Authorization, or the discovery challenge).
    Headers headers;
    std::string body;
    // Sent only with a body.
    std::string content_type;
};

// What reads a response once its head has arrived.
struct ResponseHandler {
    // The status and the header fields as received (names as sent, in order).
    std::function<void(std::uint16_t status, const Headers& headers)> head;
    // Each piece of the body; false stops the exchange as a failure.
    std::function<bool(std::string_view data)> data;
    // From the arrival of the head: the whole body must arrive within this time, or (when
    // `per_piece`) each piece within this time of the one before.
    std::chrono::milliseconds body_timeout{25'000};
    bool per_piece = false;
};

// The sending half of one HTTP/1.1 connection to the service on 127.0.0.1.
class HttpConnection {
  public:
    // Takes over a connected socket.
    static std::expected<std::unique_ptr<HttpConnection>, std::string> adopt(util::UniqueFd socket,
                                                                             std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Whether the peer has closed the connection (or it failed); a non-blocking look.
    bool closed() const;

    // One exchange: the request is sent, its response head must arrive within
    // `head_timeout` from the start of sending, then the handler reads the body.
    // The error is "REVIEW_RUNTIME_UNAVAILABLE" for every transport failure.
    std::expected<void, std::string> request_with_response(const ServiceRequest& request,
                                                           std::chrono::milliseconds head_timeout,
                                                           ResponseHandler& handler);

    struct Impl;

  private:
    explicit HttpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace connection {

// A whole body of at most `limit` bytes (exactly `limit` is accepted).
struct CollectedBody {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
    bool over_limit = false;
};
// The collecting handler: fills `out`, refusing the body past `limit` bytes.
ResponseHandler read_body(CollectedBody& out, std::size_t limit,
                          std::chrono::milliseconds body_timeout);

}  // namespace connection

// A verified endpoint of the evidence service: its token, its evidence directory (for the
// diagnostics log), the proven connection and the port. Shared by the commands that use it
// and compared by identity.
class EvidenceProcess {
  public:
    EvidenceProcess(std::string token, std::filesystem::path evidence_dir,
                    std::unique_ptr<HttpConnection> connection, std::uint16_t port);

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& evidence_dir() const { return evidence_dir_; }

    // One authenticated request; (status, body) whatever the status, or
    // "REVIEW_RUNTIME_UNAVAILABLE". A transport failure removes the connection and logs
    // "DESKTOP_RUNTIME_TRANSPORT_FAILED"; later requests then fail at once.
    std::expected<std::pair<std::uint16_t, std::string>, std::string> request_with_timeout(
        std::string_view method, std::string_view path, std::string body, std::size_t limit,
        std::chrono::milliseconds timeout);

    // The authenticated request itself, for callers that drive the connection with their own
    // handler (the review stream).
    ServiceRequest authenticated(std::string_view method, std::string_view path,
                                 std::string body) const;

    // Whether the connection is present and not closed by the peer; takes the lock briefly.
    bool usable();

    // The connection lock with the connection (null once removed), for a caller that runs its
    // own exchange on it.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    HttpConnection* connection_locked() { return connection_.get(); }
    void drop_connection_locked() { connection_.reset(); }

  private:
    std::string token_;
    std::filesystem::path evidence_dir_;
    std::mutex mutex_;
    std::unique_ptr<HttpConnection> connection_;
    std::uint16_t port_;
};

// The code shown to the user for a code the service answered: the known codes as they are,
// "REVIEW_MATERIAL_MISMATCH" as "REVIEW_STALE", anything else "REVIEW_RUNTIME_UNAVAILABLE".
std::string safe_service_code(std::string_view code);

// A service answer as a value: a 2xx body decoded by `decode` (one JSON document, trailing
// whitespace allowed), else the service's problem code made safe.
template <class T, class Decode>
std::expected<T, std::string> service_reply(std::uint16_t status, std::string_view body,
                                            Decode&& decode);

// Whether `body` is one JSON document with nothing but whitespace after it.
bool single_json_document(std::string_view body);

// The problem code of a non-2xx answer, made safe; "REVIEW_RUNTIME_UNAVAILABLE" without one.
std::string problem_code(std::string_view body);

template <class T, class Decode>
std::expected<T, std::string> service_reply(std::uint16_t status, std::string_view body,
                                            Decode&& decode) {
    if (status >= 200 && status <= 299) {
        if (!single_json_document(body)) return std::unexpected(std::string(runtime_unavailable));
        std::optional<T> value = decode(body);
        if (!value) return std::unexpected(std::string(runtime_unavailable));
        return std::move(*value);
    }
    return std::unexpected(problem_code(body));
}

}  // namespace review_runtime
