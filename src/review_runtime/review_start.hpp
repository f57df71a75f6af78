#pragma once

// One review of a captured piece of evidence: the material the service keeps for the
// capture, every referenced text re-read and proved locally, the texts submitted, the
// service's newline-delimited progress forwarded as it arrives, and the finished review.
//
// The review runs on a connection of its own, opened by a second discovery, so that the
// shared endpoint stays free for progress and cancel requests while the stream is open.
// That connection belongs to this review alone and closes when it ends.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "review_runtime/discovery.hpp"
#include "review_runtime/reports.hpp"
#include "review_runtime/runtime.hpp"

namespace review_runtime::reports {

struct StartRequest {
    std::string capture_id;
    std::uint64_t model_version = 0;
    std::string prompt_version;
    // As the page typed it; routes carry the lowercase hyphenated form.
    std::string request_id;
    bool resume = false;
    std::optional<std::string> question;
};

// The checks of a start request before any window check or contact, in their order:
// "INVALID_REQUEST" for a capture id that is not 64 lowercase hexadecimal digits, a request
// id that is no UUID or not in its 36-character form, or a blank prompt version;
// "REVIEW_SERVICE_UPGRADE_REQUIRED" for a prompt version of another family, or one that
// cannot review tasks unless the review resumes.
std::expected<void, std::string> check_start(const StartRequest& request);

// The verified texts of a material answer (the 200 body of the material route), by
// reference id; "REVIEW_RUNTIME_UNAVAILABLE" when the body is no material, or the code of
// the verification ("REVIEW_STALE", "REVIEW_TOO_LARGE", ...).
using MaterialTexts = std::function<std::expected<std::map<std::string, std::string>, std::string>(
    std::string_view material_body)>;

// The job of review_start on the shared endpoint `shared` (whose evidence directory and
// port the second discovery uses): the finished review as JSON text, or an error code.
// `on_update` receives the progress in stream order, on the calling thread.
JobResult run_review(const ServiceHandle& shared, const StartRequest& request,
                     const MaterialTexts& texts,
                     const std::function<void(const ReviewUpdate&)>& on_update,
                     const DiscoveryLimits& limits = {});

}  // namespace review_runtime::reports
