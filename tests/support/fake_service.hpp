/*
 * Listens on loopback in the constructor and hands each accepted socket to the script on a new
 * thread, while one acceptor thread keeps taking connections. The static helpers are what a script
 * uses to read a request, look at its headers and send bytes back. The destructor ends it all in a
 * fixed order: acceptor first, then the sockets, then the workers, and the descriptors are closed
 * last.
 */
#pragma once

// A scripted stand-in for a service on a loopback port: every accepted connection runs the
// test's script on its socket in a thread of its own, which reads requests and writes
// whatever bytes, with whatever delays, the case needs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// Owns the accepted sockets: a script uses its descriptor but must not close it, since the
// destructor does. One script object serves all connections, possibly at the same time, so what it
// captures has to bear concurrent calls.
class FakeService {
  public:
    using Script = std::function<void(int fd)>;

    // On `port`, or on a free one when it is 0.
    explicit FakeService(Script script, std::uint16_t port = 0) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets a test bind a fixed port again while connections of an earlier service on it linger
        // in TIME_WAIT.
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        // With port 0 the kernel picks the number at bind, so it has to be read back before port()
        // can tell it.
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and port_ is set, as the thread uses the listener
        // at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeService() {
        // Set before the shutdown that wakes the blocked accept, so a connection accepted at that
        // moment is closed and not given to a script.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        // Wakes scripts blocked in recv or send so that the joins can end; a script that sleeps or
        // loops without looking at its socket holds up the destructor. The descriptors are closed
        // only after the joins, or their numbers could be reused under a running script.
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : workers_) t.join();
        for (int fd : sockets_) ::close(fd);
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const { return port_; }

    // A plain blocking TCP connection to the service, for a client that takes a connected
    // socket.
    int connect() const {
        // Non-blocking, so that the wait for the connect has a bound of two seconds. The
        // descriptor keeps that mode, and the caller owns it and closes it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 2000);
        }
        return fd;
    }
    // Counts connections ever accepted, closed ones included; raised before the script starts.
    int connections() const { return accepted_.load(); }

    // One request: its head and a body of Content-Length bytes; nullopt when the peer closed
    // or `limit` passed first.
    static std::optional<std::string> read_request(
        int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::string data;
        const auto end = std::chrono::steady_clock::now() + limit;
        // npos until the head is complete, then the size of the whole request; thus the length is
        // parsed once.
        std::size_t want = std::string::npos;
        for (;;) {
            const auto head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos && want == std::string::npos) {
                std::size_t length = 0;
                const auto at = lower(data.substr(0, head_end)).find("content-length:");
                // 15 is the length of "content-length:". Without that header the request ends with
                // its head.
                if (at != std::string::npos) length = std::stoul(data.substr(at + 15));
                // A head of 40 bytes before its blank line and a length of 5 give 40 + 4 + 5 = 49.
                // Bytes received beyond that are dropped.
                want = head_end + 4 + length;
            }
            if (want != std::string::npos && data.size() >= want) return data.substr(0, want);
            // Recomputed each round, so `limit` covers the whole request and not each wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<std::size_t>(n));
        }
    }

    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process. Sending then stops without a report.
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // A whole answer with a Content-Length.
    static std::string answer(int status, std::string_view body, std::string_view extra = {}) {
        // `extra` is whole header lines, each with its own CRLF: 200, "ok" and "A: b\r\n" give the
        // status line, Content-Length: 2, A: b, a blank line and ok.
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               std::string(extra) + "\r\n" + std::string(body);
    }

    // The value of header `name` in a request head, compared without case.
    static std::optional<std::string> header(const std::string& request, std::string_view name) {
        const std::string head = lower(request.substr(0, request.find("\r\n\r\n")));
        // The leading CRLF ties the name to the start of a line, so "host" does not match inside
        // "x-host:" or the request line.
        const std::string key = "\r\n" + lower(std::string(name)) + ":";
        const auto at = head.find(key);
        if (at == std::string::npos) return std::nullopt;
        // The position was found in the lowered head but is used on the original, which keeps the
        // value's case.
        const auto begin = request.find_first_not_of(' ', at + key.size());
        return request.substr(begin, request.find("\r\n", begin) - begin);
    }

  private:
    // Changes ASCII letters only and keeps the length; read_request and header rely on equal
    // offsets.
    static std::string lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }

    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Any failure of accept ends the loop for good, the destructor's shutdown among them.
            if (fd < 0) return;
            if (stopping_) {
                ::close(fd);
                return;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            sockets_.push_back(fd);
            workers_.emplace_back([this, fd] { script_(fd); });
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> workers_;
};

}  // namespace test_support
