/*
 * Turns the listen setting into a numeric loopback address and port, and writes such a pair back
 * in URL form. Every malformed or non-loopback input gives the same refusal text.
 */
#include "host/listen.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace host {

namespace {

std::string refusal(std::string_view text) {
    return "FENNELWICK_LISTEN must name a loopback address and a port, for example 127.0.0.1:0 "
           "(got \"" +
           std::string(text) + "\")";
}

}  // namespace

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // For "[::1]:80" the bracket closes at index 4, leaving "::1" as host and "80" as port.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::unexpected(refusal(text));
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected(refusal(text));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address without brackets is ambiguous: "::1:80" would split into "::1" and "80",
        // so it is refused.
        if (host.find(':') != std::string_view::npos) return std::unexpected(refusal(text));
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "80x" fails because parsing stops early, and "65536" because it exceeds 16 bits.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        return std::unexpected(refusal(text));

    ListenAddress out;
    out.port = static_cast<std::uint16_t>(value);
    // Mapped directly, without asking a resolver that might answer differently.
    if (host == "localhost") {
        out.host = "127.0.0.1";
        return out;
    }
    const std::string h(host);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) != 127) return std::unexpected(refusal(text));
    } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::unexpected(refusal(text));
    } else {
        return std::unexpected(refusal(text));
    }
    out.host = h;
    return out;
}

std::string url_authority(const ListenAddress& address, std::uint16_t port) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
}

}  // namespace host
