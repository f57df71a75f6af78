#pragma once

// A local process without the token, as an attacker runs it against the loopback door: it keeps
// a number of connections open without sending a byte, and reopens each one the door closes at
// once, as fast as one thread can. Shared by the door's unit tests and the storm program the
// browser tests run beside chromium.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace test_support {

class ConnectionStorm {
  public:
    // `shed_within`: a connection the door closes sooner than this after it opened counts as
    // shed (a head's deadline closes the others).
    ConnectionStorm(std::uint16_t port, int connections,
                    std::chrono::milliseconds shed_within = std::chrono::hours(24))
        : port_(port), wanted_(connections), shed_within_(shed_within) {}
    ~ConnectionStorm() { stop(); }

    ConnectionStorm(const ConnectionStorm&) = delete;
    ConnectionStorm& operator=(const ConnectionStorm&) = delete;

    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the door has taken in as many connections as the storm keeps; whether it did
    // within `limit`.
    bool wait_connected(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (connects() < static_cast<std::uint64_t>(wanted_)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Connections the door took in (a connect that completed), and those it closed again
    // within `shed_within`.
    std::uint64_t connects() const { return connects_.load(); }
    std::uint64_t shed() const { return shed_.load(); }

  private:
    // A connect that has not completed counts as open: the door has it in its backlog.
    int open_one(int epoll) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        return fd;
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        // By descriptor: whether it is one of the storm's, whether its connect completed, and
        // when it was opened.
        std::vector<bool> mine;
        std::vector<bool> connected;
        std::vector<Clock::time_point> opened;
        int open = 0;
        std::vector<epoll_event> events(256);
        while (running_) {
            for (; open < wanted_; ++open) {
                const int fd = open_one(epoll);
                if (fd < 0) break;
                if (static_cast<std::size_t>(fd) >= connected.size()) {
                    mine.resize(fd + 1);
                    connected.resize(fd + 1);
                    opened.resize(fd + 1);
                }
                mine[fd] = true;
                connected[fd] = false;
                opened[fd] = Clock::now();
            }
            const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                const auto what = events[i].events;
                if ((what & EPOLLOUT) && !(what & EPOLLERR) && !connected[fd]) {
                    connected[fd] = true;
                    ++connects_;
                }
                if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLIN)) {
                    // Closed by the door (or refused): reopened on the next turn.
                    if (connected[fd] && Clock::now() - opened[fd] < shed_within_) ++shed_;
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    mine[fd] = false;
                    --open;
                }
            }
        }
        for (std::size_t fd = 0; fd < mine.size(); ++fd)
            if (mine[fd]) ::close(static_cast<int>(fd));
        ::close(epoll);
    }

    std::uint16_t port_;
    int wanted_;
    std::chrono::milliseconds shed_within_;
    std::atomic<bool> running_ = false;
    std::atomic<std::uint64_t> connects_ = 0;
    std::atomic<std::uint64_t> shed_ = 0;
    std::thread thread_;
};

}  // namespace test_support
