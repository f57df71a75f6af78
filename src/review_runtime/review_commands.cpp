/*
 * Implements the page's commands for reviews, the review model, benchmarks and evidence capture,
 * and lists them in one table that command_rows hands out. A row joins a name, its argument specs,
 * an optional precheck and a handler; handlers rely on what the precheck has already refused. Most
 * handlers build the path and body from the arguments, then give run a job that makes one exchange
 * with the service and maps the reply to JSON text or an error code. capture_review_evidence
 * instead obtains the service itself, because it uploads under the capture lock and may retire the
 * endpoint afterwards. review_history_metadata needs no service at all.
 */
#include "review_runtime/review_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/roots.hpp"
#include "review_material/decode.hpp"
#include "review_material/references.hpp"
#include "review_runtime/background.hpp"
#include "review_runtime/connection.hpp"
#include "review_runtime/diagnostics.hpp"
#include "review_runtime/history.hpp"
#include "review_runtime/model.hpp"
#include "review_runtime/review_start.hpp"
#include "review_runtime/runtime.hpp"
#include "review_runtime/stream.hpp"
#include "review_runtime/transport.hpp"
#include "util/hex.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace review_runtime {

namespace {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::Result;
using commands::Runs;
using namespace std::chrono_literals;

// The prechecks answer this when an argument has the right type but an unusable value.
constexpr std::string_view invalid_request = "INVALID_REQUEST";

// Response limits of the service routes, in bytes, and the one time limit they share.
constexpr std::size_t model_limit = 32'768;
// 160 MiB, that is 160 × 1,048,576 bytes.
constexpr std::size_t report_limit = 167'772'160;
// 1 MiB plus 4,096 bytes.
constexpr std::size_t small_limit = 1'052'672;
// 3 MiB, for the one route that answers a list of benchmarks.
constexpr std::size_t benchmark_history_limit = 3'145'728;
// Applies to each exchange made here except the evidence upload, which has upload_timeout.
constexpr std::chrono::milliseconds exchange_timeout = 25s;

// Documents sent to the service, measured in their compact re-encoding.
constexpr std::size_t comparison_limit = 49'152;
// The same figure as small_limit, but this one bounds the review sent, while small_limit bounds
// the reply to it.
constexpr std::size_t benchmark_review_limit = 1'052'672;

// Returning std::unexpected rather than a Result lets the same call end a precheck, a handler, a
// job or a helper with another value type. The code is copied, so the view may point into a reply
// that is about to go away.
std::unexpected<std::string> fail(std::string_view code) {
    return std::unexpected(std::string(code));
}

// A capture's identity: the SHA-256 of its manifest as 64 lowercase hexadecimal digits.
bool is_capture_id(std::string_view text) {
    // Texts of 63 or 65 characters fail here before a character is looked at. Uppercase digits
    // fail in the loop, which keeps one spelling per capture, the one util::hex_lower produces for
    // an upload.
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The lowercase hyphenated form of a UUID given in any of its four forms.
std::optional<std::string> route_id(std::string_view text) {
    // Callers put the re-rendered id into a path, not the text they were given, so a slash or
    // question mark in an argument cannot change the route.
    const auto id = reports::parse_uuid(text);
    if (!id) return std::nullopt;
    return reports::uuid_text(*id);
}

// The ArgSpec-typed id of a row whose precheck has already accepted it.
std::string checked_route_id(const Args& args, std::string_view key) {
    // Dereferences without a test. A handler may call this only if its row has a precheck that ran
    // route_id on the same key; without one, a malformed id would dereference an empty optional.
    return *route_id(args.text(key));
}

// The null answer only means "go on"; the command's real answer comes from its handler.
Result require_uuid(const Args& args, std::string_view key) {
    if (!route_id(args.text(key))) return fail(invalid_request);
    return commands::null_answer();
}

// A service's JSON value as the page receives it: compact, members in byte order.
std::string answer(const nlohmann::json& value) {
    // Also produces request bodies and the text whose length the prechecks measure, so the size
    // checked is the size sent.
    return util::json::compact_text(value);
}

// One exchange on the shared endpoint, its answer mapped as a report reply.
std::expected<nlohmann::json, std::string> report_exchange(const ServiceHandle& endpoint,
                                                           std::string_view method,
                                                           std::string_view path, std::string body,
                                                           std::size_t limit) {
    // Failures come in two layers: a transport error is passed on with its own code, and only a
    // reply that did arrive has its status and body judged by report_reply.
    auto reply =
        endpoint->request_with_timeout(method, path, std::move(body), limit, exchange_timeout);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reports::report_reply(reply->first, reply->second);
}

// The jobs capture the handler's locals by reference, so they must finish before the handler
// returns; that holds because the handler waits here for the job's result.
Result run(const Context& ctx, const Job& job) {
    return with_service(ctx.app->review_runtime(), job);
}

// ---- Review reports ----

constexpr ArgSpec review_preview_args[] = {
    {"captureId", ArgType::text, false},
};

// Refuses a malformed id before any service is looked for or started.
Result review_preview_check(const Args& args, const Context&) {
    if (!is_capture_id(args.text("captureId"))) return fail(invalid_request);
    return commands::null_answer();
}

Result review_preview_command(const Args& args, const Context& ctx) {
    nlohmann::json request = nlohmann::json::object();
    request["captureId"] = args.text("captureId");
    std::string body = answer(request);
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto value = report_exchange(endpoint, "POST", "/api/reviews/preview", std::move(body),
                                     report_limit);
        if (!value) return std::unexpected(std::move(value.error()));
        const auto version = value->is_object() ? value->find("promptVersion") : value->end();
        // The tests run left to right, so the iterator is dereferenced only when it points at a
        // string. A reply such as [] or {"promptVersion":3} ends the same way as a version that
        // supports_task_review turns down: the page is told to upgrade.
        if (!value->is_object() || version == value->end() || !version->is_string() ||
            !reports::supports_task_review(version->get_ref<const std::string&>()))
            return fail(reports::upgrade_required);
        return answer(*value);
    });
}

constexpr ArgSpec review_history_args[] = {
    {"agent", ArgType::text, true},
    {"sessionPath", ArgType::text, true},
    {"offset", ArgType::uint32, true},
    {"limit", ArgType::uint32, true},
};

Result review_history_check(const Args& args, const Context&) {
    // The two name one session together, so both or neither must be given; an agent without a
    // sessionPath is refused.
    if (args.given("agent") != args.given("sessionPath")) return fail(invalid_request);
    return commands::null_answer();
}

Result review_history_command(const Args& args, const Context& ctx) {
    const auto agent = args.opt_text("agent");
    const auto session = args.opt_text("sessionPath");
    std::optional<std::pair<std::string_view, std::string_view>> scope;
    // The pair holds views into the texts behind agent and session; history_path uses them up
    // before the job starts.
    if (agent && session) scope.emplace(*agent, *session);
    // The cast relies on offset and limit being declared uint32 in review_history_args. With a
    // wider type, 4,294,967,296 would silently become 0. An absent number stays absent, which
    // leaves the choice of a default to history_path.
    const auto narrow = [](std::optional<std::uint64_t> n) -> std::optional<std::uint32_t> {
        if (!n) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    };
    const std::string path = reports::history_path(scope, narrow(args.opt_number("offset")),
                                                   narrow(args.opt_number("limit")));
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto value = report_exchange(endpoint, "GET", path, {}, report_limit);
        if (!value) return std::unexpected(std::move(value.error()));
        // A reply that is valid JSON but no list cannot be filtered, so it counts as a failing
        // service.
        if (!value->is_array()) return fail(runtime_unavailable);
        // The filter runs after the service has applied offset and limit, so a page can be shorter
        // than asked for: of 30 reviews with 4 of another kind, 26 are returned. A short or empty
        // page therefore does not prove that the history ends there. Each entry is tested before
        // it is moved out.
        nlohmann::json kept = nlohmann::json::array();
        for (auto& review : *value)
            if (reports::is_execution_review(review)) kept.push_back(std::move(review));
        return answer(kept);
    });
}

constexpr ArgSpec review_detail_args[] = {
    {"id", ArgType::text, false},
};

Result review_detail_check(const Args& args, const Context&) {
    // review_detail_command takes the id through checked_route_id, which depends on this check.
    return require_uuid(args, "id");
}

Result review_detail_command(const Args& args, const Context& ctx) {
    const std::string path = "/api/reviews/" + checked_route_id(args, "id");
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto value = report_exchange(endpoint, "GET", path, {}, report_limit);
        if (!value) return std::unexpected(std::move(value.error()));
        // A review of another prompt family is, to the page, no review at all.
        if (!reports::is_execution_review(*value)) return fail("REVIEW_NOT_FOUND");
        return answer(*value);
    });
}

constexpr ArgSpec request_id_args[] = {
    {"requestId", ArgType::text, false},
};

// Shared by review_progress and review_cancel, whose handlers both put this id into their paths.
Result request_id_check(const Args& args, const Context&) {
    return require_uuid(args, "requestId");
}

Result review_progress_command(const Args& args, const Context& ctx) {
    const std::string path = "/api/reviews/" + checked_route_id(args, "requestId") + "/progress";
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto value = report_exchange(endpoint, "GET", path, {}, report_limit);
        if (!value) return std::unexpected(std::move(value.error()));
        // The progress value is passed on as the service shaped it; only its encoding is made
        // compact.
        return answer(*value);
    });
}

Result review_cancel_command(const Args& args, const Context& ctx) {
    const std::string path = "/api/reviews/" + checked_route_id(args, "requestId") + "/cancel";
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        // Calls the endpoint directly instead of report_exchange, because the status has to be
        // seen before the body is interpreted; report_exchange would hand the body of a 204 to
        // report_reply.
        auto reply =
            endpoint->request_with_timeout("POST", path, {}, small_limit, exchange_timeout);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // 204 is the answer the service means; its body, whatever it holds, is not read.
        if (reply->first == 204) return commands::null_answer();
        // For any other status report_reply decides. An error keeps its code, and a value it
        // accepts is dropped, so a successful cancel always answers null.
        auto value = reports::report_reply(reply->first, reply->second);
        if (!value) return std::unexpected(std::move(value.error()));
        return commands::null_answer();
    });
}

// ---- Review model configuration ----
// Neither the draft nor any body of these exchanges is logged: the draft may carry the key.

std::expected<void, std::string> check_model_draft(const nlohmann::json& input) {
    // Runs as the validator of the "input" argument and throws the decoded draft away; draft_body
    // decodes it again in the handler. The error names a key and never a value, so a refused draft
    // does not show the API key.
    auto draft = model::read_model_draft(input);
    if (!draft) return std::unexpected(std::move(draft.error()));
    return {};
}

constexpr ArgSpec model_draft_args[] = {
    {"input", ArgType::object, false, check_model_draft},
};

// The decoder that the get and save commands hand to service_reply.
std::optional<model::ModelConfig> decode_config(std::string_view body) {
    return model::parse_model_config(body);
}

Result get_review_model_config_command(const Args&, const Context& ctx) {
    return run(ctx, [](const ServiceHandle& endpoint) -> JobResult {
        auto reply = endpoint->request_with_timeout("GET", "/v1/review-model/config", {},
                                                    model_limit, exchange_timeout);
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto config = service_reply<model::ModelConfig>(reply->first, reply->second, decode_config);
        if (!config) return std::unexpected(std::move(config.error()));
        // Encoded anew from the decoded record instead of forwarding the body, so only the four
        // known members reach the page, and has_key stands in for the key itself.
        return model::to_json(*config);
    });
}

// Builds the body from the decoded draft, not from the page's JSON, so both accepted shapes of the
// input, object and array, are sent as the same object. It is empty only if the draft does not
// decode, which check_model_draft has already refused for the same input.
std::optional<std::string> draft_body(const Args& args) {
    auto draft = model::read_model_draft(args.json("input"));
    if (!draft) return std::nullopt;
    return model::to_json(*draft);
}

Result save_review_model_config_command(const Args& args, const Context& ctx) {
    auto body = draft_body(args);
    if (!body) return fail(runtime_unavailable);
    // The body, which may hold the API key, is moved into the request; the reply is a ModelConfig,
    // which has no member for the key.
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto reply = endpoint->request_with_timeout(
            "PUT", "/v1/review-model/config", std::move(*body), model_limit, exchange_timeout);
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto config = service_reply<model::ModelConfig>(reply->first, reply->second, decode_config);
        if (!config) return std::unexpected(std::move(config.error()));
        return model::to_json(*config);
    });
}

Result test_review_model_connection_command(const Args& args, const Context& ctx) {
    auto body = draft_body(args);
    if (!body) return fail(runtime_unavailable);
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto reply = endpoint->request_with_timeout(
            "POST", "/v1/review-model/test", std::move(*body), model_limit, exchange_timeout);
        if (!reply) return std::unexpected(std::move(reply.error()));
        const auto [status, text] = std::move(*reply);
        // Any status outside 200 to 299 becomes the code that problem_code takes from the body, so
        // this is where the reason for a failed test reaches the page.
        if (status < 200 || status > 299) return std::unexpected(problem_code(text));
        // A body that single_json_document turns down is not parsed at all and counts as no
        // result.
        const auto test =
            single_json_document(text) ? model::parse_connection_test(text) : std::nullopt;
        // Why a test failed arrives as a service code; "ok" false says nothing more.
        if (!test || !test->ok) return fail(runtime_unavailable);
        // Only a result with ok true gets this far; {"ok":false} has already become an error, so
        // the page need not look at the flag.
        return model::to_json(*test);
    });
}

// ---- Benchmarks ----

constexpr ArgSpec save_benchmark_comparison_args[] = {
    {"comparison", ArgType::value, false},
};

Result save_benchmark_comparison_check(const Args& args, const Context&) {
    // The limit is inclusive: 49,152 bytes pass and 49,153 are refused. White space in the page's
    // own text does not count, since the value is encoded compactly first.
    if (answer(args.json("comparison")).size() > comparison_limit) return fail(invalid_request);
    return commands::null_answer();
}

Result save_benchmark_comparison_command(const Args& args, const Context& ctx) {
    // Encodes the same value the same way as the precheck did, so the body keeps within
    // comparison_limit.
    std::string body = answer(args.json("comparison"));
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto value =
            report_exchange(endpoint, "POST", "/api/benchmarks", std::move(body), small_limit);
        if (!value) return std::unexpected(std::move(value.error()));
        return answer(*value);
    });
}

constexpr ArgSpec benchmark_history_args[] = {
    {"offset", ArgType::uint32, true},
    {"limit", ArgType::uint32, true},
};

Result benchmark_history_command(const Args& args, const Context& ctx) {
    // Without arguments the path is "/api/benchmarks?offset=0&limit=30". Only decimal numbers
    // enter the query, so nothing needs escaping and the row has no precheck.
    const std::string path =
        "/api/benchmarks?offset=" + std::to_string(args.opt_number("offset").value_or(0)) +
        "&limit=" + std::to_string(args.opt_number("limit").value_or(30));
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto value = report_exchange(endpoint, "GET", path, {}, benchmark_history_limit);
        if (!value) return std::unexpected(std::move(value.error()));
        return answer(*value);
    });
}

constexpr ArgSpec benchmark_review_args[] = {
    {"id", ArgType::text, false},
    {"review", ArgType::value, true},
};

Result benchmark_review_check(const Args& args, const Context&) {
    if (!route_id(args.text("id"))) return fail(invalid_request);
    // The size is measured only when a review is given; a plain read has nothing to measure.
    if (args.given("review") && answer(args.json("review")).size() > benchmark_review_limit)
        return fail(invalid_request);
    return commands::null_answer();
}

Result benchmark_review_command(const Args& args, const Context& ctx) {
    const std::string path = "/api/benchmarks/" + checked_route_id(args, "id") + "/review";
    // A review given replaces the stored one; none (or null) reads it.
    const bool replace = args.given("review");
    // Stays empty for a read, which is then sent as a GET without a body.
    std::string body = replace ? answer(args.json("review")) : std::string();
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        auto value =
            report_exchange(endpoint, replace ? "PUT" : "GET", path, std::move(body), small_limit);
        if (!value) return std::unexpected(std::move(value.error()));
        return answer(*value);
    });
}

// ---- Review start, background and evidence capture ----

constexpr ArgSpec review_start_args[] = {
    {"captureId", ArgType::text, false},      {"modelVersion", ArgType::uint64, false},
    {"promptVersion", ArgType::text, false},  {"requestId", ArgType::text, false},
    {"onAssessment", ArgType::channel, true}, {"resume", ArgType::flag, true},
    {"question", ArgType::text, true},
};

// Used by both the precheck and the handler, so check_start judges exactly the values that
// run_review later receives. An absent "resume" means a fresh start.
reports::StartRequest start_request(const Args& args) {
    return {.capture_id = args.text("captureId"),
            .model_version = args.number("modelVersion"),
            .prompt_version = args.text("promptVersion"),
            .request_id = args.text("requestId"),
            .resume = args.opt_flag("resume").value_or(false),
            .question = args.opt_text("question")};
}

Result review_start_check(const Args& args, const Context&) {
    // Unlike the other prechecks this passes on the error of check_start, so the page can learn
    // which rule was broken.
    auto checked = reports::check_start(start_request(args));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return commands::null_answer();
}

// The texts of the material the service answered, re-read and proved locally.
std::expected<std::map<std::string, std::string>, std::string> material_texts(
    std::string_view body) {
    // The two steps fail differently. A body that does not decode is blamed on the service and
    // answers runtime_unavailable, while an error from texts keeps its own code. The material is
    // moved into texts and must not be used afterwards.
    auto material = review_references::decode_pending_material(body);
    if (!material) return fail(runtime_unavailable);
    auto texts = review_references::PendingMaterial::texts(std::move(*material));
    if (!texts) return std::unexpected(std::move(texts.error()));
    // Move iterators let the map take over the strings where it can instead of copying them.
    return std::map<std::string, std::string>(std::make_move_iterator(texts->begin()),
                                              std::make_move_iterator(texts->end()));
}

// run_review receives its two outside dependencies as functions: material_texts, which turns the
// service's material into texts, and a callback that encodes each update for the page. The channel
// is a local of this handler and outlives the job that sends through it.
Result review_start_command(const Args& args, const Context& ctx) {
    const reports::StartRequest request = start_request(args);
    const std::optional<host::Channel> channel = args.opt_channel("onAssessment");
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        // A failed send leaves the review running; without a channel updates are dropped.
        return reports::run_review(endpoint, request, material_texts,
                                   [&](const reports::ReviewUpdate& update) {
                                       if (channel) channel->send(reports::to_json(update));
                                   });
    });
}

constexpr ArgSpec review_background_args[] = {
    {"captureId", ArgType::text, false},
    {"segment", ArgType::count, true},
    {"totalSegments", ArgType::count, true},
};

Result review_background_check(const Args& args, const Context&) {
    if (!is_capture_id(args.text("captureId"))) return fail(invalid_request);
    return commands::null_answer();
}

Result review_background_command(const Args& args, const Context& ctx) {
    const std::string& capture_id = args.text("captureId");
    const auto segment = args.opt_number("segment");
    const auto total = args.opt_number("totalSegments");
    // Three cases follow from the two optional numbers. With segment 3 and total 5, segment 3 is
    // fetched and the total is ignored. With only total 5, segment 1 is fetched as a selection and
    // then completed for 5 segments. With neither, segment 1 is fetched as a selection and left at
    // that.
    return run(ctx, [&](const ServiceHandle& endpoint) -> JobResult {
        // Without a segment: the first, as the selection shows it.
        auto material = reports::background_material(*endpoint, capture_id, segment.value_or(1),
                                                     !segment.has_value());
        if (!material) return std::unexpected(std::move(material.error()));
        if (!segment && total) {
            auto completed =
                reports::complete_background_selection(*material, *total, capture_id, *endpoint);
            if (!completed) return std::unexpected(std::move(completed.error()));
        }
        // Comes after the completion because it moves the material away.
        auto items = review_references::PendingMaterial::opening_background(std::move(*material));
        if (!items) return std::unexpected(std::move(items.error()));
        std::string out;
        {
            // The inner block ends the writer before the string it writes to is returned. Without
            // items the answer is [].
            util::json::Writer w(out);
            w.begin_array();
            for (const auto& item : *items) review_references::write_json(w, item);
            w.end_array();
        }
        return out;
    });
}

constexpr ArgSpec capture_review_evidence_args[] = {
    {"agent", ArgType::text, false},
    {"path", ArgType::text, false},
    {"watchDigest", ArgType::digest, false},
    {"selectedIndices", ArgType::indices, false},
    {"contextIndices", ArgType::indices, false},
    {"turnStarts", ArgType::indices, true},
    // Read as parsed values: a key given twice keeps its last value.
    {"historyScope", ArgType::object, true},
    {"executionSnapshot", ArgType::object, true},
};

std::unexpected<std::string> capture_refusal(std::string_view key, std::string_view reason) {
    // For the key historyScope and the reason "x" this gives: invalid args `historyScope` for
    // command `capture_review_evidence`: x. The command's name is spelled out here, so it has to
    // change together with its row.
    return std::unexpected(
        fmt::format("invalid args `{}` for command `capture_review_evidence`: {}", key, reason));
}

// The two optional records of an upload. A member stays empty when its argument is not given, and
// both are later moved into prepare.
struct CaptureRecords {
    std::optional<review_references::HistoryScope> scope;
    std::optional<review_references::ExecutionSnapshot> snapshot;
};

// Decodes the scope before the snapshot, so when both are malformed the page hears about
// historyScope. The precheck and the handler both call this, and therefore accept the same input.
std::expected<CaptureRecords, std::string> capture_records(const Args& args) {
    CaptureRecords out;
    if (args.given("historyScope")) {
        auto scope = review_references::decode_history_scope(args.json("historyScope"));
        if (!scope) return capture_refusal("historyScope", scope.error());
        out.scope = std::move(*scope);
    }
    if (args.given("executionSnapshot")) {
        auto snapshot =
            review_references::decode_execution_snapshot(args.json("executionSnapshot"));
        if (!snapshot) return capture_refusal("executionSnapshot", snapshot.error());
        out.snapshot = std::move(*snapshot);
    }
    return out;
}

// A malformed record rejects the call as a malformed argument would, before the window check.
Result capture_review_evidence_check(const Args& args, const Context&) {
    // Decoded only for its errors; the handler decodes the records again to use them.
    auto records = capture_records(args);
    if (!records) return std::unexpected(std::move(records.error()));
    return commands::null_answer();
}

// 256 KiB, a bound on the receipt that comes back and not on the evidence sent.
constexpr std::size_t receipt_limit = 262'144;
// Six times exchange_timeout, because this request carries a whole manifest.
constexpr std::chrono::milliseconds upload_timeout = 150s;

// The service's judgement of an upload of `capture_id`.
JobResult judge_upload(const EvidenceProcess& endpoint, std::uint16_t status, std::string_view body,
                       std::string_view capture_id) {
    // Either status is read as a service that does not know this route, hence the answer to
    // upgrade it.
    if (status == 404 || status == 405) return fail(reports::upgrade_required);
    if (status == 200) {
        // Status 200 alone does not prove the import. The body must also be a single document that
        // reads as a receipt and names the very capture that was sent; a receipt for another id is
        // logged and refused.
        const auto receipt = single_json_document(body) ? parse_review_receipt(body) : std::nullopt;
        if (!receipt || receipt->capture_id != capture_id) {
            desktop_event(endpoint.evidence_dir(), "DESKTOP_RUNTIME_INVALID_RECEIPT");
            return fail("REVIEW_IMPORT_FAILED");
        }
        return to_json(*receipt);
    }
    // Returns before the event below, so an upload that is too large is not logged as rejected.
    if (status == 413) return fail("REVIEW_TOO_LARGE");
    desktop_event(endpoint.evidence_dir(), "DESKTOP_RUNTIME_IMPORT_REJECTED");
    // Only these two codes reach the caller as they are. Any other code, or a body that is no
    // problem record, becomes REVIEW_IMPORT_FAILED. Every status not handled above ends here, a
    // 204 included, since only 200 counts as success.
    const auto problem = parse_service_problem(body);
    if (problem && (problem->code == "REVIEW_INVALID_PLAN" || problem->code == "INVALID_CAPTURE"))
        return fail(problem->code);
    return fail("REVIEW_IMPORT_FAILED");
}

// Works in a fixed order: decode the records, build the manifest, obtain the service, take the
// capture lock, then upload. Errors in the page's selection thus surface before a service is
// looked for, and the lock is not held while the manifest is built.
Result capture_review_evidence_command(const Args& args, const Context& ctx) {
    auto records = capture_records(args);
    if (!records) return std::unexpected(std::move(records.error()));
    // Noted now because the snapshot is moved into prepare below, while the last step still has to
    // know whether one was sent.
    const bool with_snapshot = records->snapshot.has_value();
    // Stands in for an absent turnStarts, so prepare always gets a list.
    const std::vector<std::uint64_t> no_turns;
    const auto turns = args.opt_indices("turnStarts");
    auto bytes = review_references::prepare(
        args.text("agent"), args.text("path"), args.digest("watchDigest"),
        args.indices("selectedIndices"), args.indices("contextIndices"), turns ? *turns : no_turns,
        std::move(records->scope), std::move(records->snapshot));
    // A manifest that cannot be built never reaches the service.
    if (!bytes) return std::unexpected(std::move(bytes.error()));

    ReviewRuntime& runtime = ctx.app->review_runtime();
    const auto resources = resource_dir();
    if (!resources) return fail(runtime_unavailable);
    // The service is obtained before the lock is taken, so a failure to get one does not involve
    // the capture lock.
    auto endpoint = runtime.service(resources, history::app_data_dir());
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));

    // Declared outside the block so that the result outlives the lock.
    JobResult outcome = fail(runtime_unavailable);
    {
        // Held to the end of the block, so that the upload, its judgement and a possible retire
        // all fall under one lock.
        auto capture = runtime.lock_capture();
        if (!capture) return fail(runtime_unavailable);
        // Has to be computed before the request moves the bytes away. The id is the hash of
        // exactly the bytes sent, and judge_upload compares the receipt with it.
        const std::string capture_id = util::hex_lower(util::sha256(*bytes));
        auto reply =
            (*endpoint)->request_with_timeout("POST", "/v1/evidence/snapshots/" + capture_id,
                                              std::move(*bytes), receipt_limit, upload_timeout);
        // A transport error keeps its own code, and if that is runtime_unavailable the endpoint is
        // retired. Refusals named by judge_upload, such as REVIEW_TOO_LARGE, come from a service
        // that answered, so it is kept.
        outcome = reply ? judge_upload(**endpoint, reply->first, reply->second, capture_id)
                        : JobResult(std::unexpected(std::move(reply.error())));
        // The next command finds or starts a service afresh.
        if (!outcome && outcome.error() == runtime_unavailable) runtime.retire(*endpoint);
    }
    // A service that refuses a snapshot predates it.
    if (!outcome && outcome.error() == "INVALID_CAPTURE" && with_snapshot)
        return fail(reports::upgrade_required);
    // Everything else passes unchanged, including INVALID_CAPTURE for an upload that had no
    // snapshot.
    return outcome;
}

// ---- History metadata ----

constexpr ArgSpec review_history_metadata_args[] = {
    {"agent", ArgType::text, false},
    {"paths", ArgType::texts, false},
};

// Takes no part in the service exchanges, so the context stays unused and the answer does not
// depend on a running service.
Result review_history_metadata_command(const Args& args, const Context&) {
    auto items = reports::review_history_metadata(args.text("agent"), args.texts("paths"));
    if (!items) return std::unexpected(std::move(items.error()));
    return reports::to_json(*items);
}

// The service commands: application and window are the framework's, the arguments are
// checked first, then only the local main window passes, and the body runs on the
// blocking pool; a body that ends abnormally answers "REVIEW_RUNTIME_UNAVAILABLE".
constexpr CommandSpec service_row(std::string_view name, std::span<const ArgSpec> args,
                                  commands::Handler handler, commands::Handler precheck = nullptr) {
    // Keeps the guard and the abnormal end the same for all rows built with it. Without a
    // precheck, a row relies on its argument specs alone, as benchmark_history and the model
    // commands do.
    return {.name = name,
            .args = args,
            .hidden_app = true,
            .hidden_window = true,
            .runs = Runs::pool,
            .guard = "REVIEW_RUNTIME_UNAVAILABLE",
            .abnormal = commands::AbnormalEnd::review_unavailable,
            .precheck = precheck,
            .handler = handler};
}

// The table pairs each handler with its precheck, and handlers that call checked_route_id depend
// on that pairing. The last two rows are written out because they differ from service_row: one in
// its guard text, the other in how it runs and in setting no guard or precheck.
constexpr CommandSpec rows[] = {
    service_row("test_review_model_connection", model_draft_args,
                test_review_model_connection_command),
    service_row("save_review_model_config", model_draft_args, save_review_model_config_command),
    service_row("get_review_model_config", {}, get_review_model_config_command),
    service_row("benchmark_review", benchmark_review_args, benchmark_review_command,
                benchmark_review_check),
    service_row("save_benchmark_comparison", save_benchmark_comparison_args,
                save_benchmark_comparison_command, save_benchmark_comparison_check),
    service_row("benchmark_history", benchmark_history_args, benchmark_history_command),
    service_row("review_detail", review_detail_args, review_detail_command, review_detail_check),
    service_row("review_history", review_history_args, review_history_command,
                review_history_check),
    service_row("review_cancel", request_id_args, review_cancel_command, request_id_check),
    service_row("review_progress", request_id_args, review_progress_command, request_id_check),
    service_row("review_preview", review_preview_args, review_preview_command,
                review_preview_check),
    service_row("review_start", review_start_args, review_start_command, review_start_check),
    service_row("review_background", review_background_args, review_background_command,
                review_background_check),
    // Foreign windows are told the selection is invalid; the upload shares no guard text
    // with the other service commands.
    {.name = "capture_review_evidence",
     .args = capture_review_evidence_args,
     .hidden_app = true,
     .hidden_window = true,
     .runs = Runs::pool,
     .guard = "REVIEW_INVALID_SELECTION",
     .abnormal = commands::AbnormalEnd::review_unavailable,
     .precheck = capture_review_evidence_check,
     .handler = capture_review_evidence_command},
    // Lists sessions: off the main thread, for any window, without the service.
    {.name = "review_history_metadata",
     .args = review_history_metadata_args,
     .runs = Runs::task,
     .handler = review_history_metadata_command},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program and callers
// need not copy it.
std::span<const CommandSpec> command_rows() {
    return rows;
}

}  // namespace review_runtime
