// Whatever bytes come back on the evidence service's connection, read as the transport reads
// an answer and as the review stream reads its frames: heads, bodies, framing, limits and
// lines end in an answer, an outcome or an error, never a crash or a hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "review_runtime/stream.hpp"
#include "review_runtime/transport.hpp"
#include "support.hpp"

namespace {

// A loopback listener, and a connection to it made as discovery makes one.
struct Loopback {
    int listener = -1;
    std::uint16_t port = 0;
    Loopback() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    int connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        }
        return fd;
    }
};

// Accepts one connection, takes the request, answers with `text` and closes.
std::thread answer_once(const Loopback& loop, std::string_view text) {
    return std::thread([fd = loop.listener, text] {
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        pollfd p{peer, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 1000) > 0) (void)::recv(peer, buf, sizeof buf, 0);
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(peer, SHUT_RDWR);
        ::close(peer);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Loopback loop;
    const std::string_view text = fuzz::as_text(data, size);
    using namespace std::chrono_literals;

    {
        std::thread peer = answer_once(loop, text);
        auto connection =
            review_runtime::HttpConnection::adopt(util::UniqueFd(loop.connect()), loop.port);
        if (connection) {
            auto endpoint = std::make_shared<review_runtime::EvidenceProcess>(
                std::string(64, 'a'), fuzz::scratch() / "evidence", std::move(*connection),
                loop.port);
            auto answer =
                endpoint->request_with_timeout("GET", "/v1/runtime/status", "", 4096, 200ms);
            if (answer)
                (void)review_runtime::service_reply<std::string>(
                    answer->first, answer->second,
                    [](std::string_view b) { return std::optional<std::string>(b); });
        }
        peer.join();
    }
    {
        std::thread peer = answer_once(loop, text);
        auto connection =
            review_runtime::HttpConnection::adopt(util::UniqueFd(loop.connect()), loop.port);
        if (connection) {
            review_runtime::reports::StreamReader reader(
                *review_runtime::reports::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"),
                [](const review_runtime::reports::ReviewUpdate& u) {
                    (void)review_runtime::reports::to_json(u);
                },
                200ms);
            review_runtime::ServiceRequest request;
            request.method = "POST";
            request.path = "/api/reviews/stream";
            request.body = "{}";
            request.content_type = "application/json";
            auto ok = (*connection)->request_with_response(request, 200ms, reader.handler());
            (void)reader.finish(ok.has_value());
        }
        peer.join();
    }
    return 0;
}
