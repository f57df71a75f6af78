// A review's job against a scripted service: its own connection, the material and final
// routes, the submission, the stream's outcome and what a failure costs.

#include "review_runtime/review_start.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "review_runtime/stream.hpp"
#include "support/review_service.hpp"

namespace {

using nlohmann::json;
using review_runtime::reports::StartRequest;
using test_support::FakeService;
using test_support::ReviewCommands;
using test_support::ReviewServiceFake;
using test_support::SeenRequest;

// Sixty-four lowercase characters: the check table below accepts this value and refuses the same
// length of 'B'.
const std::string start_capture(64, 'b');
// One id in two spellings. The upper one goes into a request, the GET paths carry the lower one,
// and the POST body keeps what was given.
const std::string start_upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string start_lower_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Frames data as one HTTP chunk: its length in hex, CRLF, the bytes, CRLF. A lone newline becomes
// "1\r\n\n\r\n", and 26 bytes would start with "1a". Empty data would give "0\r\n\r\n", which ends
// the body, so a script line must not be empty.
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// The head announces no length, so what follows must be chunks closed by a zero-size one.
std::string stream_head(std::string_view type = "application/x-ndjson; charset=utf-8") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// The member "x" has no place in an update: the expected one drops it and gains an empty
// "segments".
const std::string extraction_line = R"({"extraction":{"completed":1,"total":2,"x":0}})"
                                    "\n";
// The members stand in another order than in the expected update, which starts with "dimension"
// and ends with "evidenceIds".
const std::string assessment_line =
    R"({"assessment":{"evidenceIds":[],"dimension":"d","rating":"ok","comment":"c"}})"
    "\n";

// What the scripted service answers on each route.
struct Script {
    std::string material = ReviewServiceFake::json(200, {{"segments", json::array()}});
    // The stream's lines after its head; each goes as one chunk.
    std::string head = stream_head();
    // The completed frame spells the request's id in upper case without hyphens, and the
    // successful run accepts that as the same id.
    std::vector<std::string> lines = {extraction_line, assessment_line,
                                      R"({"completed":"0F8FAD5BD9CB469FA16570867728950E"})"
                                      "\n"};
    // The version must belong to the accepted family, or the run ends in an upgrade error even
    // after a complete stream.
    std::string final_review =
        ReviewServiceFake::json(200, {{"promptVersion", "execution-2-task"}, {"b", 1}, {"a", 0}});
};

// Member order matters: the service reads script, and app needs the service's port, so each is
// built after what it uses and destroyed before it. The handler holds this, so a Harness must stay
// where it was built. Script is read when a request arrives, so a test may replace it up to the
// call of run.
struct Harness {
    Script script;
    ReviewServiceFake service{[this](int fd, const SeenRequest& r) -> std::string {
        // A prefix is compared because this path carries a query. Any path that matches neither
        // test gets the final review, so a wrong path shows only in the recorded requests.
        if (r.path.starts_with("/api/reviews/material")) return script.material;
        if (r.path == "/api/reviews/stream") {
            // A head that isn't a 200 is a whole answer in itself, such as the 405 case, and goes
            // back without chunks.
            if (!script.head.starts_with("HTTP/1.1 200")) return script.head;
            FakeService::send_all(fd, script.head);
            for (const auto& line : script.lines) FakeService::send_all(fd, chunk(line));
            // The zero-size chunk ends the body. The answer has then already gone out on fd, so
            // nothing is left to return.
            FakeService::send_all(fd, "0\r\n\r\n");
            return {};
        }
        return script.final_review;
    }};
    ReviewCommands app{service.port()};
    std::vector<std::string> updates;
    std::string texts_seen;

    StartRequest request(std::string request_id = start_upper_id) {
        return {.capture_id = start_capture,
                .model_version = 7,
                .prompt_version = "execution-2-task",
                .request_id = std::move(request_id)};
    }

    // Gets the shared endpoint first and hands it to run_review, which makes a connection of its
    // own. No resource folder is given, so the service has to be running already. A failure to get
    // the endpoint is returned as the job's own error.
    review_runtime::JobResult run(const StartRequest& request) {
        auto shared = app.app()->review_runtime().service(std::nullopt, app.data());
        if (!shared) return std::unexpected(shared.error());
        return review_runtime::reports::run_review(
            *shared, request,
            [this](std::string_view body)
                -> std::expected<std::map<std::string, std::string>, std::string> {
                // Holds the material answer's body, not the texts. It is copied because the view
                // need not outlive this call; the map returned here becomes "texts" in the POST.
                texts_seen = body;
                return std::map<std::string, std::string>{{"m1", "text one"}};
            },
            [this](const review_runtime::reports::ReviewUpdate& u) {
                updates.push_back(review_runtime::reports::to_json(u));
            });
    }
};

// No service exists in this test, so the verdicts come from the request's fields alone.
TEST(ReviewStart, ChecksComeInOrderBeforeAnyContact) {
    struct Case {
        std::string capture;
        std::string request_id;
        std::string prompt;
        bool resume;
        std::string result;  // empty: accepted
    };
    // A fresh start needs version 2 or later with something after the number: "execution-10-x"
    // passes, "execution-2" does not. "execution-1-task" passes only when resuming. A blank
    // version is an invalid request, while a leading space is not trimmed and fails as a wrong
    // family. Ids need their hyphens and no braces.
    const Case cases[] = {
        {start_capture, start_lower_id, "execution-2-task", false, ""},
        {start_capture, start_upper_id, "execution-10-x", false, ""},
        {std::string(64, 'B'), start_lower_id, "execution-2-task", false, "INVALID_REQUEST"},
        {start_capture, "0f8fad5bd9cb469fa16570867728950e", "execution-2-task", false,
         "INVALID_REQUEST"},
        {start_capture, "{" + start_lower_id + "}", "execution-2-task", false, "INVALID_REQUEST"},
        {start_capture, "not-a-uuid", "execution-2-task", false, "INVALID_REQUEST"},
        {start_capture, start_lower_id, "   ", false, "INVALID_REQUEST"},
        {start_capture, start_lower_id, " execution-2-task", false,
         "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {start_capture, start_lower_id, "legacy-2-task", true, "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {start_capture, start_lower_id, "execution-1-task", false,
         "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {start_capture, start_lower_id, "execution-1-task", true, ""},
        {start_capture, start_lower_id, "execution-2", false, "REVIEW_SERVICE_UPGRADE_REQUIRED"},
    };
    for (const auto& c : cases) {
        const auto checked = review_runtime::reports::check_start({.capture_id = c.capture,
                                                                   .prompt_version = c.prompt,
                                                                   .request_id = c.request_id,
                                                                   .resume = c.resume});
        // Success is turned into an empty string, so one comparison covers accepted and refused
        // cases.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.result)
            << c.request_id << " " << c.prompt;
    }
}

TEST(ReviewStart, AReviewRunsOnItsOwnConnectionAndAnswersTheFinalReview) {
    Harness h;
    auto r = h.run(h.request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"a":0,"b":1,"promptVersion":"execution-2-task"})");
    // The shared connection proved the service first; the review proved it again.
    EXPECT_EQ(h.service.connections(), 2);
    const auto seen = h.service.requests();
    // Material, stream, final review. The identity proofs are not in this list, though both
    // connections made one.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/reviews/material?captureId=" + start_capture +
                                "&requestId=" + start_lower_id + "&resume=false");
    EXPECT_EQ(h.texts_seen, R"({"segments":[]})");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].path, "/api/reviews/stream");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    // The request id goes out as typed; no question, no member.
    EXPECT_EQ(seen[1].body, R"({"captureId":")" + start_capture +
                                R"(","modelVersion":7,"promptVersion":"execution-2-task",)"
                                R"("requestId":")" +
                                start_upper_id + R"(","resume":false,"texts":{"m1":"text one"}})");
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].path, "/api/reviews/" + start_lower_id);
    // The completed frame ends the stream without producing an update.
    EXPECT_EQ(h.updates, (std::vector<std::string>{
                             R"({"completed":1,"total":2,"segments":[]})",
                             R"({"dimension":"d","rating":"ok","comment":"c","evidenceIds":[]})"}));

    // A resumed review with an empty question says so in both places.
    auto request = h.request(start_lower_id);
    request.resume = true;
    request.question = "";
    // The second run uses the same service, whose list already holds three requests, so its
    // material request is number 3 and its stream request number 4.
    ASSERT_TRUE(h.run(request));
    const auto again = h.service.requests();
    EXPECT_TRUE(again[3].path.ends_with("&resume=true"));
    // An empty question still makes a member, unlike one left unset.
    EXPECT_NE(again[4].body.find(R"("resume":true,"question":"","texts")"), std::string::npos);
}

// The request count shows how far each review got: 1 stops at the material, 2 at the stream, 3 at
// the final review.
TEST(ReviewStart, AnswersThatEndTheReviewEarly) {
    struct Case {
        const char* name;
        Script script;
        std::string result;
        std::size_t requests;
        bool logged;
    };
    // Starts from the script that succeeds and applies one change, so each case differs from a
    // good run in that point alone.
    auto with = [](auto change) {
        Script s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"material answered 201 is the result", with([](Script& s) {
             // A 201 already carries the review: its body is the result, and neither texts nor a
             // stream request follow.
             s.material = ReviewServiceFake::json(201, {{"z", 1}, {"a", 2}});
         }),
         R"((value) {"a":2,"z":1})", 1, false},
        {"material refused", with([](Script& s) {
             // A 404 whose body has a code yields that code. In the next case the body is plain
             // "no", which is read as a service without this route.
             s.material = ReviewServiceFake::json(404, {{"code", "REVIEW_CAPTURE_NOT_FOUND"}});
         }),
         "REVIEW_CAPTURE_NOT_FOUND", 1, false},
        {"unknown material route",
         with([](Script& s) { s.material = FakeService::answer(404, "no"); }),
         "REVIEW_SERVICE_UPGRADE_REQUIRED", 1, false},
        {"error frame", with([](Script& s) {
             // The service's code is translated, and the progress received before it does not save
             // the review.
             s.lines = {extraction_line, R"({"error":"REVIEW_MATERIAL_MISMATCH"})"
                                         "\n"};
         }),
         "REVIEW_STALE", 2, false},
        {"unknown error code", with([](Script& s) {
             // A code that isn't recognised becomes the general error instead of being passed on.
             // It is not logged as a transport failure, unlike the wrong content type and the
             // extra newline below, which break the stream itself.
             s.lines = {R"({"error":"WHATEVER"})"
                        "\n"};
         }),
         "REVIEW_RUNTIME_UNAVAILABLE", 2, false},
        {"stream route unknown", with([](Script& s) { s.head = FakeService::answer(405, ""); }),
         "REVIEW_SERVICE_UPGRADE_REQUIRED", 2, false},
        {"wrong stream type", with([](Script& s) { s.head = stream_head("application/json"); }),
         "REVIEW_RUNTIME_UNAVAILABLE", 2, true},
        {"bytes after the final frame", with([](Script& s) { s.lines.push_back("\n"); }),
         "REVIEW_RUNTIME_UNAVAILABLE", 2, true},
        {"final review of another family", with([](Script& s) {
             s.final_review = ReviewServiceFake::json(200, {{"promptVersion", "legacy-2"}});
         }),
         "REVIEW_SERVICE_UPGRADE_REQUIRED", 3, false},
        {"final review refused", with([](Script& s) {
             s.final_review = ReviewServiceFake::json(404, {{"code", "REVIEW_NOT_FOUND"}});
         }),
         "REVIEW_NOT_FOUND", 3, false},
    };
    for (const auto& c : cases) {
        // A new harness per case lets the request count and the log start empty.
        Harness h;
        h.script = c.script;
        auto r = h.run(h.request());
        // The prefix keeps a returned body from being mistaken for an error code.
        EXPECT_EQ(r ? "(value) " + *r : r.error(), c.result) << c.name;
        EXPECT_EQ(h.service.requests().size(), c.requests) << c.name;
        EXPECT_EQ(h.app.log().find("DESKTOP_RUNTIME_TRANSPORT_FAILED") != std::string::npos,
                  c.logged)
            << c.name;
        // The shared endpoint is never touched by a review's failure.
        EXPECT_TRUE(
            std::holds_alternative<review_runtime::Ready>(h.app.app()->review_runtime().state()))
            << c.name;
    }
}

TEST(ReviewStart, AVerificationFailureSendsNoTexts) {
    Harness h;
    auto shared = h.app.app()->review_runtime().service(std::nullopt, h.app.data());
    ASSERT_TRUE(shared);
    auto r = review_runtime::reports::run_review(
        *shared, h.request(),
        [](std::string_view) -> std::expected<std::map<std::string, std::string>, std::string> {
            // The callback's error becomes the review's result unchanged.
            return std::unexpected("REVIEW_STALE");
        },
        nullptr);
    EXPECT_EQ(r ? *r : r.error(), "REVIEW_STALE");
    // Only the material was fetched; the POST that would carry the texts was not sent. That is
    // also why this run can do without an update callback.
    EXPECT_EQ(h.service.requests().size(), 1u);
}

}  // namespace
