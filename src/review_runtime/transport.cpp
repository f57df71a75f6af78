#include "review_runtime/transport.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "review_runtime/connection.hpp"
#include "review_runtime/diagnostics.hpp"
#include "util/curl_global.hpp"

namespace review_runtime {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> unavailable() {
    return std::unexpected(std::string(runtime_unavailable));
}

// Line endings are stripped only at the back, because libcurl passes header lines with their CRLF:
// " 12\r\n" becomes "12".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    // A failed append leaves the old list intact and still owned here, so the destructor frees it
    // either way.
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

}  // namespace

// Holds the libcurl handles, the socket and the state of the current exchange. The callbacks are
// static because libcurl calls them as C functions; each that needs the state gets this object
// through its data pointer, so the object must keep its address while the handles live. The
// callbacks run inside curl_multi_perform, on the thread making the request.
struct HttpConnection::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // The proven socket: handed to the client once, closed by it (or here, if never handed).
    int fd = -1;
    // Once set, this stays set, so handed together with fd < 0 means the one socket has been used
    // and closed.
    bool handed = false;
    bool broken = false;
    std::uint16_t port = 0;

    // One exchange's state, read by the callbacks.
    ResponseHandler* handler = nullptr;
    std::uint16_t status = 0;
    Headers headers;
    // Empty until a final head has arrived; this decides which time limit applies and whether the
    // exchange can count as a success.
    std::optional<Clock::time_point> head_at;
    Clock::time_point last_piece{};
    bool refused = false;

    ~Impl() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);  // closes a handed socket
        // close_socket resets fd to -1, so this closes only a descriptor that libcurl has not
        // closed already and avoids a double close.
        if (fd >= 0) ::close(fd);
    }

    // The one socket there is; a second connection would not be the proven one.
    static curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr*) {
        auto* self = static_cast<Impl*>(data);
        // If the peer has dropped the connection and libcurl tries to reconnect, it gets no socket
        // and the exchange fails.
        if (self->handed || self->fd < 0) return CURL_SOCKET_BAD;
        self->handed = true;
        return self->fd;
    }
    static int socket_options(void*, curl_socket_t, curlsocktype) {
        // Tells libcurl to skip connect(), since the socket is already connected.
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }
    static int close_socket(void* data, curl_socket_t socket) {
        auto* self = static_cast<Impl*>(data);
        // Forgetting the number matters because the system may reuse it for an unrelated file;
        // closed() and the next request also read -1 as a dead connection.
        if (socket == self->fd) self->fd = -1;
        return ::close(socket);
    }

    static std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* data) {
        auto* self = static_cast<Impl*>(data);
        const std::size_t n = size * count;
        const std::string_view line(buffer, n);
        if (line.starts_with("HTTP/")) {
            // A new status line (after an interim 1xx answer too) starts the head afresh.
            self->headers.clear();
            self->status = 0;
            const auto space = line.find(' ');
            // In "HTTP/1.1 200 OK" the space is at index 8, so 12 characters are enough to hold
            // the three digits. A line too short for them leaves status at 0, and its head is
            // never reported.
            if (space != std::string_view::npos && line.size() >= space + 4) {
                unsigned code = 0;
                for (char c : line.substr(space + 1, 3)) {
                    // Returning fewer bytes than were given makes libcurl abort the transfer.
                    if (c < '0' || c > '9') return 0;
                    code = code * 10 + static_cast<unsigned>(c - '0');
                }
                self->status = static_cast<std::uint16_t>(code);
            }
            return n;
        }
        if (trim(line).empty()) {
            // A blank line ends a head. Interim 1xx heads are passed over, and the head_at test
            // keeps the handler from being called again when trailers follow a chunked body.
            if (self->status >= 200 && !self->head_at) {
                self->head_at = Clock::now();
                // The first piece is timed from the head, as there is no earlier piece to measure
                // from.
                self->last_piece = *self->head_at;
                if (self->handler->head) self->handler->head(self->status, self->headers);
            }
            return n;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            self->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
        return n;
    }

    static std::size_t on_data(char* buffer, std::size_t size, std::size_t count, void* data) {
        auto* self = static_cast<Impl*>(data);
        const std::size_t n = size * count;
        self->last_piece = Clock::now();
        if (self->handler->data && !self->handler->data(std::string_view(buffer, n))) {
            self->refused = true;
            // A short count makes libcurl end the transfer with a write error, which
            // request_with_response turns into a broken connection.
            return 0;
        }
        return n;
    }
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpConnection::~HttpConnection() = default;

std::expected<std::unique_ptr<HttpConnection>, std::string> HttpConnection::adopt(
    util::UniqueFd socket, std::uint16_t port) {
    if (!util::curl_ready()) return unavailable();
    auto impl = std::make_unique<Impl>();
    // The client drives the socket without blocking, as it would one it had opened itself.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return unavailable();
    // From here Impl owns the descriptor, so the failure return below still closes it through the
    // destructor.
    impl->fd = socket.release();
    impl->port = port;
    impl->easy = curl_easy_init();
    impl->multi = curl_multi_init();
    if (impl->easy == nullptr || impl->multi == nullptr) return unavailable();
    // One connection and no other: nothing to share it with, nothing to open beside it.
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 1L);
    return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(impl)));
}

bool HttpConnection::closed() const {
    if (impl_->broken || impl_->fd < 0) return true;
    char c = 0;
    const ssize_t n = ::recv(impl_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // No data waiting on an open socket is the healthy idle state. MSG_PEEK leaves any byte in
    // place, and MSG_DONTWAIT keeps the call from blocking.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    // The peer closed (0), or sent bytes nobody asked for: the connection cannot carry the
    // next answer either way.
    return true;
}

std::expected<void, std::string> HttpConnection::request_with_response(
    const ServiceRequest& request, std::chrono::milliseconds head_timeout,
    ResponseHandler& handler) {
    Impl& d = *impl_;
    // A socket not yet handed over is fine here; libcurl asks for it during the first exchange.
    if (d.broken || (d.handed && d.fd < 0)) return unavailable();
    CURL* easy = d.easy;
    // Options go; the live connection stays with the handle.
    curl_easy_reset(easy);
    // The state of the previous exchange must be cleared before the transfer starts; a leftover
    // head_at would suppress the new head and apply the wrong time limit.
    d.handler = &handler;
    d.status = 0;
    d.headers.clear();
    d.head_at.reset();
    d.refused = false;

    const std::string url = "http://127.0.0.1:" + std::to_string(d.port) + request.path;
    // libcurl keeps only a pointer to this list, as it does to the request body, so both must
    // outlive the transfer. The handle is detached before this function returns, and the reset at
    // the next call clears the old pointers.
    CurlList headers;
    bool built = headers.add("Host: 127.0.0.1:" + std::to_string(d.port)) &&
                 headers.add("Origin: " + std::string(app_origin));
    for (const auto& [name, value] : request.headers)
        built = built && headers.add(name + ": " + value);
    // Nothing but the fields above: curl's own Accept, Expect and form Content-Type go.
    built = built && headers.add("Accept:") && headers.add("Expect:");
    if (!request.body.empty())
        built = built && headers.add("Content-Type: " + request.content_type);
    else
        built = built && headers.add("Content-Type:");
    if (!built) return unavailable();

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals, which are unsuitable in a program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &d);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Impl::socket_options);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &d);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d);
    // Answers run to 160 MiB: with the default 16 KiB buffer each one costs ten thousand
    // rounds of perform and poll. A piece is still handed over as soon as it is read.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 1L << 20);
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes and gives an empty body a length of
        // 0. It is set before the pointer, and libcurl does not copy the data.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        // Only the method word changes; the body is still sent the way a POST sends it.
        if (request.method == "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        // Nothing has been sent at this point, so the connection is not marked broken.
        return unavailable();
    }

    if (curl_multi_add_handle(d.multi, easy) != CURLM_OK) return unavailable();
    const auto started = Clock::now();
    CURLcode result = CURLE_OK;
    bool done = false;
    bool late = false;
    while (!done) {
        int running = 0;
        // Performing before the deadline check lets data that has already arrived update head_at
        // and last_piece before the time left is judged.
        if (curl_multi_perform(d.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        // The queue is drained to the end; the result in the DONE message is the transfer's own,
        // separate from the return code of curl_multi_perform.
        while (CURLMsg* msg = curl_multi_info_read(d.multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        // The time left on whichever limit applies now.
        const auto now = Clock::now();
        Clock::time_point deadline;
        // With a head limit of 5 s and a body limit of 25 s, a head arriving at 2 s moves the
        // deadline from 5 s to 27 s. With per_piece, every piece moves it again, so a steady
        // stream has no total limit.
        if (!d.head_at)
            deadline = started + head_timeout;
        else if (handler.per_piece)
            deadline = d.last_piece + handler.body_timeout;
        else
            deadline = *d.head_at + handler.body_timeout;
        if (now >= deadline) {
            late = true;
            break;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast drops fractions of a millisecond, so one is added: 0.4 ms left waits 1 ms
        // instead of spinning. A longer remainder such as 200 ms is cut to 50 ms, and the loop
        // then checks again.
        curl_multi_poll(d.multi, nullptr, 0,
                        static_cast<int>(std::clamp<long long>(wait.count() + 1, 1, 50)), nullptr);
    }
    // Detaching the handle leaves a reusable connection with the multi handle for the next
    // exchange, and ends the use of the local header list and the caller's handler.
    curl_multi_remove_handle(d.multi, easy);
    d.handler = nullptr;
    // The HTTP status plays no part here: a complete 500 answer is a successful exchange and keeps
    // the connection.
    if (late || !done || result != CURLE_OK || !d.head_at) {
        // The connection's state is unknown after a failed exchange: it carries nothing more.
        d.broken = true;
        return unavailable();
    }
    return {};
}

namespace connection {

// The returned callbacks refer to `out`, which must outlive the handler, while the limit is copied
// into them.
ResponseHandler read_body(CollectedBody& out, std::size_t limit,
                          std::chrono::milliseconds body_timeout) {
    ResponseHandler handler;
    handler.body_timeout = body_timeout;
    handler.head = [&out, limit](std::uint16_t status, const Headers& headers) {
        out.status = status;
        out.headers = headers;
        // Room for a declared length within the limit up front: growing a 160 MiB answer
        // by doubling copies it several times over.
        for (const auto& [name, value] : headers) {
            if (name.size() != 14 ||
                !std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
                    // Only the received name is lowered, since the literal is lowercase already;
                    // the length test before it keeps std::equal within both strings.
                    return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                }))
                continue;
            std::size_t length = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            // The whole value must be a number: "120" reserves 120 bytes, while "12x", an
            // overflowing number or one above the limit reserves nothing. The answer is not
            // refused here; the data callback enforces the limit on the bytes received.
            if (ec == std::errc{} && end == value.data() + value.size() && length <= limit)
                out.body.reserve(length);
        }
    };
    handler.data = [&out, limit](std::string_view data) {
        // Subtracting from the limit avoids overflow in a sum, and std::min keeps the result from
        // wrapping below zero. With a limit of 10 and 7 bytes held, a piece of 3 is accepted and
        // one of 4 is refused whole.
        if (data.size() > limit - std::min(limit, out.body.size())) {
            out.over_limit = true;
            return false;
        }
        out.body.append(data);
        return true;
    };
    return handler;
}

}  // namespace connection

EvidenceProcess::EvidenceProcess(std::string token, std::filesystem::path evidence_dir,
                                 std::unique_ptr<HttpConnection> connection, std::uint16_t port)
    : token_(std::move(token)),
      evidence_dir_(std::move(evidence_dir)),
      connection_(std::move(connection)),
      port_(port) {}

ServiceRequest EvidenceProcess::authenticated(std::string_view method, std::string_view path,
                                              std::string body) const {
    ServiceRequest r;
    r.method = std::string(method);
    r.path = std::string(path);
    r.headers.emplace_back("Authorization", "Bearer " + token_);
    // The body has to be examined before it is moved into the request below. Paths under the
    // snapshots prefix send raw bytes, and other bodies are labelled as JSON.
    if (!body.empty())
        r.content_type = path.starts_with("/v1/evidence/snapshots/") ? "application/octet-stream"
                                                                     : "application/json";
    r.body = std::move(body);
    return r;
}

std::expected<std::pair<std::uint16_t, std::string>, std::string>
EvidenceProcess::request_with_timeout(std::string_view method, std::string_view path,
                                      std::string body, std::size_t limit,
                                      std::chrono::milliseconds timeout) {
    const ServiceRequest request = authenticated(method, path, std::move(body));
    // Held until the answer is complete, so requests from other threads wait here and cannot mix
    // their bytes on the shared connection.
    std::lock_guard lock(mutex_);
    if (!connection_) return unavailable();
    connection::CollectedBody collected;
    ResponseHandler handler = connection::read_body(collected, limit, timeout);
    // The same timeout is applied first to the head and then to the body, so a call given 5 s can
    // take nearly 10 s.
    auto sent = connection_->request_with_response(request, timeout, handler);
    // A body over the limit also ends up here, because the collecting handler refuses it and the
    // exchange fails; it costs the connection just as a timeout does.
    if (!sent) {
        connection_.reset();
        desktop_event(evidence_dir_, transport_failed_event);
        return std::unexpected(sent.error());
    }
    return std::pair{collected.status, std::move(collected.body)};
}

bool EvidenceProcess::usable() {
    // Waits for a running exchange to finish. The answer is a snapshot, as the peer may close the
    // connection right after the lock is released.
    std::lock_guard lock(mutex_);
    return connection_ && !connection_->closed();
}

std::string safe_service_code(std::string_view code) {
    // The match is exact and case-sensitive. The array size must follow the list: too small does
    // not compile, and too large adds empty entries that would let an empty code through.
    static constexpr std::array<std::string_view, 33> passed = {
        "INVALID_REQUEST",
        "EVIDENCE_STORAGE_ERROR",
        "BENCHMARK_CONFLICT",
        "BENCHMARK_NOT_FOUND",
        "BENCHMARK_INVALID_SELECTION",
        "REVIEW_NOT_FOUND",
        "REVIEW_CANCELLED",
        "REVIEW_NO_EVIDENCE",
        "REVIEW_IN_PROGRESS",
        "REVIEW_INTERRUPTED",
        "REVIEW_INVALID_PLAN",
        "REVIEW_PREVIEW_STALE",
        "REVIEW_PLATFORM_ERROR",
        "REVIEW_INVALID_OUTPUT",
        "REVIEW_WINDOW_EXCEEDED",
        "REVIEW_REQUEST_CONFLICT",
        "REVIEW_CAPTURE_NOT_FOUND",
        "REVIEW_SUMMARY_TOO_LARGE",
        "REVIEW_MODEL_TIMEOUT",
        "REVIEW_MODEL_NOT_FOUND",
        "REVIEW_MODEL_AUTH_FAILED",
        "REVIEW_MODEL_RATE_LIMITED",
        "REVIEW_MODEL_STORAGE_ERROR",
        "REVIEW_MODEL_SERVICE_ERROR",
        "REVIEW_MODEL_NOT_CONFIGURED",
        "REVIEW_MODEL_INVALID_CONFIG",
        "REVIEW_MODEL_QUOTA_EXCEEDED",
        "REVIEW_MODEL_PROVIDER_ERROR",
        "REVIEW_MODEL_INVALID_RESPONSE",
        "REVIEW_MODEL_REQUEST_REJECTED",
        "REVIEW_MODEL_CONNECTION_FAILED",
        "REVIEW_MODEL_UNSUPPORTED_PARAMETER",
        "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED",
    };
    if (std::find(passed.begin(), passed.end(), code) != passed.end()) return std::string(code);
    if (code == "REVIEW_MATERIAL_MISMATCH") return "REVIEW_STALE";
    return std::string(runtime_unavailable);
}

bool single_json_document(std::string_view body) {
    // The `true` passed to parse lets simdjson copy the text into a padded buffer of its own,
    // because a string_view does not promise the spare bytes it reads past the end.
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    // The DOM parser refuses anything but whitespace after the one value.
    return parser.parse(body.data(), body.size(), true).get(element) == simdjson::SUCCESS;
}

std::string problem_code(std::string_view body) {
    auto problem = parse_service_problem(body);
    // A body that does not decode as a service problem gets the general code, so its raw text
    // never reaches the caller.
    if (!problem) return std::string(runtime_unavailable);
    return safe_service_code(problem->code);
}

}  // namespace review_runtime
