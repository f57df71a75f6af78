#pragma once

// What the review report commands share: the history route, the mapping of a report reply
// (with the answer for a service too old to know a route), the tests on a review's prompt
// version, and the session labels of stored reviews, which come from the local listings
// alone.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace review_runtime::reports {

inline constexpr std::string_view upgrade_required = "REVIEW_SERVICE_UPGRADE_REQUIRED";

// "/api/reviews" with the pairs given, form-encoded: agent and sessionPath (both from
// `scope`), offset, limit.
std::string history_path(std::optional<std::pair<std::string_view, std::string_view>> scope,
                         std::optional<std::uint32_t> offset, std::optional<std::uint32_t> limit);

// A report reply as a JSON value, or its code; a 404 that names no known code asks for a
// newer service.
std::expected<nlohmann::json, std::string> report_reply(std::uint16_t status,
                                                        std::string_view body);

// Whether `review` is an object whose "promptVersion" begins with "execution-".
bool is_execution_review(const nlohmann::json& review);

// Whether an execution prompt version's generation (the number after "execution-", up to
// the next "-") is 2 or more.
bool supports_task_review(std::string_view version);

// One stored review's session, as the reports screen labels it.
struct ReviewSessionMetadata {
    std::string path;
    std::string title;
    std::string project;
    std::string project_path;
};
// A JSON array of {"path", "title", "project", "projectPath"}.
std::string to_json(const std::vector<ReviewSessionMetadata>& items);

// The listed sessions among `paths` of one agent, in listing order; more than 60 paths is
// "INVALID_REQUEST", another agent "Unknown agent: {}".
std::expected<std::vector<ReviewSessionMetadata>, std::string> review_history_metadata(
    std::string_view agent, std::span<const std::string> paths);

}  // namespace review_runtime::reports
