#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace host {

// Where the browser front end listens.
struct ListenAddress {
    std::string host;        // numeric loopback address to bind ("127.0.0.1", "::1")
    std::uint16_t port = 0;  // 0: any free port
};

// Parses FENNELWICK_LISTEN ("127.0.0.1:PORT", "localhost:PORT", "[::1]:PORT").
// Anything but a loopback address and a port is refused with the message.
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// How the host part of a URL to `address` on `port` is written.
std::string url_authority(const ListenAddress& address, std::uint16_t port);

}  // namespace host
