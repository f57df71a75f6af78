/*
 * Validates a request to start a review and then carries that review out against the local
 * evidence service. check_start is plain validation without contact; run_review does the
 * exchanges, one after another, on a connection it discovers for itself. It fetches the material,
 * has the caller's callback turn it into verified texts, posts those and streams progress back,
 * then fetches the finished review by its id. Each step needs the one before, so the first failure
 * ends the run with its code.
 */
#include "review_runtime/review_start.hpp"

#include <chrono>
#include <variant>

#include "review_runtime/diagnostics.hpp"
#include "review_runtime/history.hpp"
#include "review_runtime/stream.hpp"
#include "review_runtime/transport.hpp"
#include "util/json_value.hpp"

namespace review_runtime::reports {

namespace {

using namespace std::chrono_literals;

// 160 * 1024 * 1024. The same cap applies to the material and to the finished review.
constexpr std::size_t material_limit = 167'772'160;
constexpr std::chrono::milliseconds exchange_timeout = 25s;
// Six times the plain exchange timeout, and used for the stream request alone.
constexpr std::chrono::milliseconds stream_head_timeout = 150s;

// The bare unexpected converts to either result type here, the void one of check_start and the
// JobResult of run_review.
std::unexpected<std::string> fail(std::string_view code) {
    return std::unexpected(std::string(code));
}

// An empty text counts as blank, so an empty prompt version gives INVALID_REQUEST and never
// reaches the family check.
bool blank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace

std::expected<void, std::string> check_start(const StartRequest& request) {
    constexpr std::string_view invalid = "INVALID_REQUEST";
    if (request.capture_id.size() != 64) return fail(invalid);
    for (char c : request.capture_id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(invalid);
    if (!parse_uuid(request.request_id)) return fail(invalid);
    // Only the hyphenated form is a request id the service can echo back as typed.
    if (request.request_id.size() != 36 || blank(request.prompt_version)) return fail(invalid);
    if (!request.prompt_version.starts_with("execution-")) return fail(upgrade_required);
    if (!request.resume && !supports_task_review(request.prompt_version))
        return fail(upgrade_required);
    return {};
}

JobResult run_review(const ServiceHandle& shared, const StartRequest& request,
                     const MaterialTexts& texts,
                     const std::function<void(const ReviewUpdate&)>& on_update,
                     const DiscoveryLimits& limits) {
    const auto id = parse_uuid(request.request_id);
    if (!id) return fail("INVALID_REQUEST");
    const std::string route_id = uuid_text(*id);

    // A connection of the review's own; the shared one is left to the other commands.
    Discovery found = discover(shared->evidence_dir(), shared->port(), limits);
    // Both other alternatives must be ruled out before the std::get below, which would throw on
    // them. Finding nothing on the port ends the review; no service is launched from here.
    if (auto* code = std::get_if<std::string>(&found)) return fail(*code);
    if (std::holds_alternative<NothingListening>(found)) return fail(runtime_unavailable);
    const ServiceHandle own = std::get<ServiceHandle>(std::move(found));

    // The capture id goes into the query unescaped. That relies on check_start having admitted
    // only hexadecimal digits, as nothing here checks it again.
    const std::string material_path = "/api/reviews/material?captureId=" + request.capture_id +
                                      "&requestId=" + route_id +
                                      "&resume=" + (request.resume ? "true" : "false");
    auto material =
        own->request_with_timeout("GET", material_path, {}, material_limit, exchange_timeout);
    if (!material) return fail(material.error());
    if (material->first != 200) {
        // Another 2xx answer is the service's result in its own right: no review runs.
        auto value = report_reply(material->first, material->second);
        if (!value) return fail(value.error());
        return util::json::compact_text(*value);
    }
    auto verified = texts(material->second);
    if (!verified) return fail(verified.error());
    material->second = std::string();  // the material is not needed past its texts

    // The body carries the request id as typed, while the routes use route_id.
    Submission submission{
        .capture_id = request.capture_id,
        .model_version = request.model_version,
        .prompt_version = request.prompt_version,
        .request_id = request.request_id,
        .resume = request.resume,
        .question = request.question,
        .texts = std::move(*verified),
    };
    std::string body = to_json(submission);
    // The body now holds its own copy of the texts, so the map need not stay in memory while the
    // stream runs.
    submission.texts.clear();

    // Declared outside the block because the outcome is still read after the lock and the reader
    // are gone.
    StreamOutcome outcome = StreamFailure{};
    {
        auto lock = own->lock();
        HttpConnection* connection = own->connection_locked();
        if (connection == nullptr) return fail(runtime_unavailable);
        const ServiceRequest stream_request =
            own->authenticated("POST", "/api/reviews/stream", std::move(body));
        StreamReader reader(*id, on_update);
        const auto exchanged = connection->request_with_response(
            stream_request, stream_head_timeout, reader.handler());
        // The reader decides the outcome from what it received and from whether the exchange
        // itself succeeded.
        outcome = reader.finish(exchanged.has_value());
        if (std::holds_alternative<StreamFailure>(outcome)) {
            own->drop_connection_locked();
            desktop_event(own->evidence_dir(), transport_failed_event);
            return fail(runtime_unavailable);
        }
    }
    // Unlike a StreamFailure, this passes on the code it carries and leaves the connection in
    // place.
    if (auto* error = std::get_if<StreamError>(&outcome)) return fail(error->code);

    auto final_review = own->request_with_timeout("GET", "/api/reviews/" + route_id, {},
                                                  material_limit, exchange_timeout);
    if (!final_review) return fail(final_review.error());
    auto value = report_reply(final_review->first, final_review->second);
    if (!value) return fail(value.error());
    // A successful answer can still hold a review of another kind, which is refused rather than
    // returned.
    if (!is_execution_review(*value)) return fail(upgrade_required);
    return util::json::compact_text(*value);
}

}  // namespace review_runtime::reports
