// Whatever bytes come back on the evidence service's connection, read as the transport reads
// an answer: heads, bodies, framing and limits end in an answer or an error, never a crash
// or a hang.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "review_runtime/transport.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    std::thread peer([fd = pair[1], text] {
        // Take the request, answer with the input, and close.
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, 0);
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    auto connection = review_runtime::HttpConnection::adopt(util::UniqueFd(pair[0]), 18765);
    if (connection) {
        auto endpoint = std::make_shared<review_runtime::EvidenceProcess>(
            std::string(64, 'a'), fuzz::scratch() / "evidence", std::move(*connection), 18765);
        auto answer = endpoint->request_with_timeout("GET", "/v1/runtime/status", "", 4096,
                                                     std::chrono::milliseconds(200));
        if (answer)
            (void)review_runtime::service_reply<std::string>(
                answer->first, answer->second,
                [](std::string_view b) { return std::optional<std::string>(b); });
    }
    peer.join();
    return 0;
}
