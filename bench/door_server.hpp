#pragma once

// The application started as a child on the loopback front end, for the benchmarks that
// measure through it: its port and token, read from the one line it prints.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// The application the benchmarks start: the build names the one it made beside them.
#ifndef FENNELWICK_EXE
#define FENNELWICK_EXE "fennelwick"
#endif

namespace bench_support {

struct DoorServer {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string token;
};

// Starts `exe` on a free loopback port with `home` as its history home and its data and
// configuration beneath it; no evidence service, and price downloads to a closed port.
inline DoorServer start_door_server(const std::string& exe, const std::filesystem::path& home) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("FENNELWICK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("FENNELWICK_DATA_DIR", (home / "data").c_str(), 1);
        ::setenv("FENNELWICK_API_PORT", "0", 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("FENNELWICK_TEST_HOME", home.c_str(), 1);
        ::setenv("FENNELWICK_PRICING_MODELS_API", "https://127.0.0.1:9", 1);
        ::setenv("FENNELWICK_PRICING_CATALOG", "https://127.0.0.1:9", 1);
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        std::perror("exec");
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // The pipe stays open: the server prints nothing more.
    DoorServer s;
    s.pid = pid;
    const auto colon = line.rfind(':');
    const auto slash = line.find('/', colon);
    const auto eq = line.find("token=");
    if (colon == std::string::npos || slash == std::string::npos || eq == std::string::npos) {
        std::fprintf(stderr, "no address printed by %s (got \"%s\")\n", exe.c_str(), line.c_str());
        std::exit(1);
    }
    s.port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1, slash - colon - 1)));
    s.token = line.substr(eq + 6);
    return s;
}

// A connection to `port` on 127.0.0.1 with Nagle's delay off; -1 when it cannot be made.
inline int connect_loopback(std::uint16_t port) {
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
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends all of `data`; false when the peer stops taking it.
inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The page's call of `command` with `body`, as the page sends it, on a connection of its own.
inline std::string command_request(const DoorServer& s, std::string_view command,
                                   std::string_view body) {
    std::string req = "POST /ipc/";
    req += command;
    req += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\nAuthorization: Bearer " +
           s.token + "\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    req += body;
    return req;
}

}  // namespace bench_support
