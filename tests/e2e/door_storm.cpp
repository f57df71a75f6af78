// A connection storm beside the browser tests: keeps CONNECTIONS silent connections to the
// loopback door on PORT and reopens each one the door closes at once, until its standard input
// closes. Prints "ready" once they are open, and what it did when it ends: a connection closed
// sooner than SHED_MS after it opened counts as shed (a head's deadline closes the others).
//   fennelwick_door_storm PORT [CONNECTIONS [SHED_MS]]

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/connection_storm.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [CONNECTIONS [SHED_MS]]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int connections = argc > 2 ? std::atoi(argv[2]) : 200;
    const long shed_ms = argc > 3 ? std::atol(argv[3]) : 9000;
    if (port <= 0 || port > 65535 || connections <= 0 || shed_ms <= 0) return 2;
    test_support::ConnectionStorm storm(static_cast<std::uint16_t>(port), connections,
                                        std::chrono::milliseconds(shed_ms));
    const auto began = std::chrono::steady_clock::now();
    storm.start();
    storm.wait_connected(std::chrono::seconds(5));
    std::printf("ready %llu\n", static_cast<unsigned long long>(storm.connects()));
    std::fflush(stdout);
    char sink[64];
    for (;;) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        if (::read(0, sink, sizeof sink) <= 0) break;
    }
    storm.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("storm: %llu connects in %.1f s (%.0f per second), %llu shed by the door\n",
                static_cast<unsigned long long>(storm.connects()), seconds,
                static_cast<double>(storm.connects()) / seconds,
                static_cast<unsigned long long>(storm.shed()));
    return 0;
}
