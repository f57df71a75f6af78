// Raw bytes from a local client against the real loopback door: request
// heads, paths (the page's root among them), queries, tokens, bodies,
// command arguments and event streams resumed from any id. The door
// answers, refuses or drops the connection, never crashes; the command
// handler parses the body as the browser front end does and extracts every
// kind of argument from it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/args.hpp"
#include "host/door.hpp"

namespace {

using commands::ArgSpec;
using commands::ArgType;

// The token the seeds carry, so that inputs reach the command routes.
constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::expected<void, std::string> refuses_repeats(const nlohmann::json& v) {
    for (const auto& [key, value] : v.items())
        if (value.is_discarded()) return std::unexpected("duplicate field `" + key + "`");
    return {};
}

constexpr ArgSpec every_kind[] = {
    {"text", ArgType::text, true},
    {"flag", ArgType::flag, true},
    {"count", ArgType::count, true},
    {"u32", ArgType::uint32, true},
    {"digest", ArgType::digest, true},
    {"indices", ArgType::indices, true},
    {"texts", ArgType::texts, true},
    {"value", ArgType::value, true},
    {"object", ArgType::object, true, refuses_repeats},
    {"objects", ArgType::objects, true},
    {"channel", ArgType::channel, true},
};

std::uint16_t door_port() {
    static host::Door* door = [] {
        host::DoorHandlers handlers;
        handlers.command =
            [](std::string name, std::string body, std::shared_ptr<host::AnswerStream> stream,
               std::shared_ptr<const util::CancelFlag>, std::function<void(host::Answer)> answer) {
                // A streamed answer: its pieces, then the end.
                if (name == "stream" && stream) {
                    stream->write("[\"" + body.substr(0, 64));
                    stream->write("\"]");
                    return answer(std::string());
                }
                auto document = commands::parse_arguments(name, body);
                if (!document) return answer(std::unexpected(document.error()));
                auto args = commands::extract(name, every_kind, *document, nullptr);
                if (!args) return answer(std::unexpected(args.error()));
                answer(std::string("null"));
            };
        host::DoorLimits limits;
        limits.head_deadline = std::chrono::milliseconds(300);
        limits.body_deadline = std::chrono::milliseconds(300);
        limits.write_stall = std::chrono::milliseconds(300);
        limits.stream_keepalive = std::chrono::milliseconds(50);
        auto* d =
            new host::Door(host::ListenAddress{"127.0.0.1", 0}, token, std::move(handlers), limits);
        return d;
    }();
    static const std::uint16_t port = [] {
        auto bound = door->start();
        if (!bound) std::abort();
        // More messages than the door keeps, so that a stream's Last-Event-ID may name one
        // that is gone, one still kept, or one never sent.
        auto events = door->events();
        for (int seq = 1; seq <= 2060; ++seq)
            events->post("{\"seq\":" + std::to_string(seq) +
                         ",\"kind\":\"event\",\"event\":\"e\"}");
        return *bound;
    }();
    return port;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t port = door_port();
    // The port is chosen at run time; inputs name it as "{P}" so that they
    // can pass the Host check.
    std::string request(reinterpret_cast<const char*>(data), size);
    const std::string digits = std::to_string(port);
    for (std::size_t at = request.find("{P}"); at != std::string::npos;
         at = request.find("{P}", at + digits.size()))
        request.replace(at, 3, digits);
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Read what the door answers until it closes, or briefly when it keeps an
    // event stream open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    char buf[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
    return 0;
}
