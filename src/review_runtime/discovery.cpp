/*
 * Connects to a loopback port, makes the listener prove that it knows the token, and wraps the
 * proven connection in an endpoint. Control runs from discover through the connect and the token
 * read to verify, which hands the socket to an HttpConnection and sends one GET with a random
 * challenge. The response callbacks share local variables with verify: the head callback decides
 * the proof, the data callback refuses body bytes without it, and verify judges the result once
 * the request returns. A listener that fails the proof counts as a foreign user of the port; a
 * proven one that is not ready counts as unavailable.
 */
#include "review_runtime/discovery.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <uuid.h>

#include <array>
#include <cerrno>
#include <optional>

#include "review_runtime/connection.hpp"
#include "util/hex.hpp"

namespace review_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Accepts exactly 64 digits and no uppercase ones; other input gives nullopt. The pair "1f" gives
// hi 1 and lo 15, so the byte is 1 << 4 | 15 = 31.
std::optional<std::array<std::uint8_t, 32>> lower_hex_32(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// A fresh random UUID as 32 lowercase hexadecimal digits.
std::string challenge() {
    uuid_t id;
    uuid_generate_random(id);
    return util::hex_lower(std::span<const std::uint8_t>(id, sizeof id));
}

// When refused is true the socket is empty. Other connect failures travel as the error of the
// expected instead.
struct Connected {
    util::UniqueFd socket;
    bool refused = false;
};

// A TCP connection to 127.0.0.1:port within `limit`.
std::expected<Connected, std::string> connect_loopback(std::uint16_t port,
                                                       std::chrono::milliseconds limit) {
    // The non-blocking socket lets connect return at once with EINPROGRESS, so that the poll below
    // can bound the wait.
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(std::string(runtime_unavailable));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        // Zero means that the limit ran out and a negative value that poll failed; both end the
        // attempt.
        if (ready <= 0) return std::unexpected(std::string(runtime_unavailable));
        socklen_t len = sizeof err;
        // POLLOUT says only that the attempt has ended. SO_ERROR tells how, and leaves 0 in err
        // for an established connection.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    // A refusal is kept apart from the errors because discover reports it as NothingListening.
    if (err == ECONNREFUSED) return Connected{{}, true};
    if (err != 0) return std::unexpected(std::string(runtime_unavailable));
    // The client drives the socket in non-blocking mode itself.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Connected{std::move(fd), false};
}

}  // namespace

std::string identity_proof(std::string_view token, std::uint16_t port,
                           std::string_view challenge_text) {
    const auto key = lower_hex_32(token);
    if (!key) return {};
    // Port 8080 and challenge "ab" give "8080:ab". With the port inside the message, a proof made
    // for one port does not fit another.
    const std::string message = std::to_string(port) + ":" + std::string(challenge_text);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_size = 0;
    if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
             &mac_size) == nullptr ||
        mac_size != 32)
        return {};
    return util::hex_lower(std::span<const std::uint8_t>(mac.data(), mac_size));
}

std::expected<std::unique_ptr<HttpConnection>, std::string> verify(
    util::UniqueFd socket, std::string_view token, std::uint16_t port,
    std::chrono::milliseconds limit) {
    const auto in_use = [] { return std::unexpected(std::string(port_in_use)); };
    // The clock starts before the socket is adopted, so head and body draw on one budget.
    const auto deadline = Clock::now() + limit;
    auto connection = HttpConnection::adopt(std::move(socket), port);
    if (!connection) return in_use();

    const std::string nonce = challenge();
    ServiceRequest request;
    request.method = "GET";
    request.path = "/v1/runtime/status";
    request.headers.emplace_back("X-Fennelwick-Challenge", nonce);

    // The body is read only once the listener has proved itself; before that, the bytes it
    // sends are not collected at all.
    const auto left = [&] {
        // Past the deadline this still gives 1 ms, so a timeout is never zero or negative.
        return std::max(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    connection::CollectedBody collected;
    bool proven = false;
    ResponseHandler handler;
    handler.head = [&](std::uint16_t status, const Headers& headers) {
        collected.status = status;
        // The limit is on the whole exchange: the body gets what is left of it.
        handler.body_timeout = left();
        for (const auto& [name, value] : headers) {
            // The length test makes the 18-character comparison cover the whole name, and case is
            // ignored as HTTP header names require.
            if (name.size() != 18 || strncasecmp(name.c_str(), "X-Fennelwick-Proof", 18) != 0)
                continue;
            const auto sent = lower_hex_32(value);
            const auto key = lower_hex_32(token);
            const std::string expected = identity_proof(token, port, nonce);
            const auto wanted = lower_hex_32(expected);
            // A malformed token makes the expected proof empty, so wanted has no value and the
            // proof fails. CRYPTO_memcmp takes the same time wherever the bytes differ.
            proven = sent && key && wanted && CRYPTO_memcmp(sent->data(), wanted->data(), 32) == 0;
            break;  // only the first value counts
        }
    };
    handler.data = [&](std::string_view data) {
        if (!proven || collected.status != 200) return false;
        // Caps the body at 4096 bytes: with 4000 collected, 96 more are accepted and 97 are
        // refused. The min keeps the unsigned subtraction from wrapping.
        if (data.size() > 4096 - std::min<std::size_t>(4096, collected.body.size())) return false;
        collected.body.append(data);
        return true;
    };
    auto sent = (*connection)->request_with_response(request, left(), handler);
    // The outcome of the request itself is looked at only after status and proof, so an unproven
    // listener is reported as port_in_use even when the request failed too.
    if (collected.status == 0) return in_use();  // no head within the limit
    if (!proven) return in_use();
    if (collected.status != 200) return std::unexpected(std::string(runtime_unavailable));
    if (!sent) return std::unexpected(std::string(runtime_unavailable));
    auto status = connection::parse_status(collected.body);
    if (!status || status->status != "READY")
        return std::unexpected(std::string(runtime_unavailable));
    return std::move(*connection);
}

Discovery discover(const std::filesystem::path& evidence_dir, std::uint16_t port,
                   const DiscoveryLimits& limits) {
    auto connected = connect_loopback(port, limits.connect);
    if (!connected) return connected.error();
    // This comes before the token is read, so a free port is reported as such even when there is
    // no readable token.
    if (connected->refused) return NothingListening{};
    auto token = connection::read_token(evidence_dir);
    // Something listens, but without the token it cannot be checked, so it is treated like a
    // listener that failed the proof.
    if (!token) return std::string(port_in_use);
    auto verified = verify(std::move(connected->socket), *token, port, limits.proof);
    if (!verified) return verified.error();
    // The token is moved only now because verify worked on a view of it.
    return std::make_shared<EvidenceProcess>(std::move(*token), evidence_dir, std::move(*verified),
                                             port);
}

}  // namespace review_runtime
