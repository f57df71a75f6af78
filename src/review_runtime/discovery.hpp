#pragma once

// Finding the application's own evidence service on its loopback port: whatever listens
// there must prove that it knows the token the service wrote into the evidence directory
// (an HMAC of a fresh challenge) before anything is sent to it, and must then report
// itself ready. The connection used for the proof becomes the endpoint's connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "review_runtime/transport.hpp"
#include "util/io.hpp"

namespace review_runtime {

inline constexpr std::string_view port_in_use = "REVIEW_RUNTIME_PORT_IN_USE";

// Nothing listens on the port: the service can be started there.
struct NothingListening {};

// A verified endpoint, nothing listening, or an error code.
using Discovery = std::variant<std::shared_ptr<EvidenceProcess>, NothingListening, std::string>;

// Limits of one discovery; tests shorten them.
struct DiscoveryLimits {
    std::chrono::milliseconds connect{2'000};
    std::chrono::milliseconds proof{2'000};
};

Discovery discover(const std::filesystem::path& evidence_dir, std::uint16_t port,
                   const DiscoveryLimits& limits = {});

// The proof exchange on a connected socket; the connection on success, else
// "REVIEW_RUNTIME_PORT_IN_USE" or "REVIEW_RUNTIME_UNAVAILABLE".
std::expected<std::unique_ptr<HttpConnection>, std::string> verify(util::UniqueFd socket,
                                                                   std::string_view token,
                                                                   std::uint16_t port,
                                                                   std::chrono::milliseconds limit);

// HMAC-SHA256 of "{port}:{challenge}" keyed with the token's 32 bytes, as 64 lowercase
// hexadecimal digits; empty when the token is not 64 hexadecimal digits.
std::string identity_proof(std::string_view token, std::uint16_t port, std::string_view challenge);

}  // namespace review_runtime
