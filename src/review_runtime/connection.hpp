#pragma once

// The evidence service's credential and its small reply records. The service writes
// "local-api.token" into the evidence directory; the application only reads and checks it,
// and holds the value only for the life of one verified connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace review_runtime {

inline constexpr std::string_view token_file_name = "local-api.token";

namespace connection {

// Reads the token from `evidence_dir`: opened without following a link and without blocking
// on a FIFO, the open file (not the path) must be regular, exactly 64 bytes, mode 0600 and
// owned by the effective user, holding 64 characters of 0-9 and a-f. Errors: "invalid local
// API credential" (type, size, content), "invalid local API credential permissions" (mode,
// owner) or the system's own description of a failed open or read.
std::expected<std::string, std::string> read_token(const std::filesystem::path& evidence_dir);

// The body of GET "/v1/runtime/status".
struct Status {
    std::string status;
};
std::optional<Status> parse_status(std::string_view body);

}  // namespace connection

// The error body of any failed request.
struct ServiceProblem {
    std::string code;
};
std::optional<ServiceProblem> parse_service_problem(std::string_view body);

// The answer to an evidence upload, handed to the page unchanged.
struct ReviewReceipt {
    std::string capture_id;
    std::uint64_t token_count = 0;
    std::vector<std::uint64_t> missing_locations;
};
std::optional<ReviewReceipt> parse_review_receipt(std::string_view body);
// {"captureId", "tokenCount", "missingLocations"}, compact.
std::string to_json(const ReviewReceipt& receipt);

}  // namespace review_runtime
