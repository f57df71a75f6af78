/*
 * Fetches background material from the service one segment at a time and joins the segments of a
 * whole capture. background_material makes a single request, and complete_background_selection
 * repeats it to extend material the caller already holds. Errors come back as text for the caller
 * to pass on.
 */
#include "review_runtime/background.hpp"

#include <chrono>

#include "review_material/decode.hpp"
#include "review_runtime/history.hpp"

namespace review_runtime::reports {

namespace {

constexpr std::size_t background_limit = 167'772'160;
constexpr std::chrono::milliseconds background_timeout = std::chrono::seconds(25);

}  // namespace

std::expected<review_references::PendingMaterial, std::string> background_material(
    EvidenceProcess& endpoint, std::string_view capture_id, std::uint64_t segment, bool selection) {
    const std::string path = "/api/reviews/background?captureId=" + std::string(capture_id) +
                             "&segment=" + std::to_string(segment) +
                             "&selection=" + (selection ? "true" : "false");
    // Size and time are both bounded for this request, so one reply cannot grow or stall without
    // end.
    auto reply =
        endpoint.request_with_timeout("GET", path, {}, background_limit, background_timeout);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto value = report_reply(reply->first, reply->second);
    if (!value) return std::unexpected(std::move(value.error()));
    auto material = review_references::decode_pending_material(*value);
    if (!material) return std::unexpected(std::string(runtime_unavailable));
    return std::move(*material);
}

std::expected<void, std::string> complete_background_selection(
    review_references::PendingMaterial& material, std::uint64_t total, std::string_view capture_id,
    EvidenceProcess& endpoint) {
    if (material.segments.size() != 1 || total < 2) return {};
    // Starts at 2 because the material already holds the first segment; with a total of 3,
    // segments 2 and 3 are fetched in order.
    for (std::uint64_t n = 2; n <= total; ++n) {
        auto more = background_material(endpoint, capture_id, n, false);
        if (!more) return std::unexpected(std::move(more.error()));
        // Checked before anything is appended, so segments of different sessions are not mixed,
        // and front() below has an element to move from.
        if (more->agent != material.agent || more->session_path != material.session_path ||
            more->segments.size() != 1)
            return std::unexpected(std::string("REVIEW_STALE"));
        material.segments.push_back(std::move(more->segments.front()));
        if (n == total) break;  // `total` may be the largest number there is
    }
    return {};
}

}  // namespace review_runtime::reports
