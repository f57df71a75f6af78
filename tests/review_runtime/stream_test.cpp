/*
 * Runs the stream reader against a scripted local HTTP service and checks two things: how a review
 * stream ends, and which updates reach the caller on the way. A test lists the raw pieces of a
 * response; read() has a FakeService send them, connects to it, and passes the response to a
 * StreamReader through its handler. The reader's callback collects updates while the response
 * arrives, and finish() then gives the outcome, which read() flattens to one string. The scripts
 * must shut the socket down, because the streamed responses carry no length and end only with the
 * connection.
 */
#include "review_runtime/stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fake_service.hpp"

namespace {

using namespace std::chrono_literals;
namespace reports = review_runtime::reports;
using test_support::FakeService;

// read() builds its reader with this id and the completed frame below repeats it. The two must
// agree: a completed frame naming another id ends as a failure.
const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Different spellings of one id must parse to equal values, while uuid_text gives back the
// lower-case form with hyphens. The URN prefix is accepted in capitals too.
TEST(ReviewStream, UuidForms) {
    const auto want = reports::parse_uuid(id);
    ASSERT_TRUE(want);
    EXPECT_EQ(reports::uuid_text(*want), id);
    for (const char* same :
         {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
          "{0f8fad5b-d9cb-469f-a165-70867728950e}",
          "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"})
        EXPECT_EQ(reports::parse_uuid(same), want) << same;
    // In turn: empty, one digit short (35 characters), an underscore for a hyphen, a brace left
    // open, and characters that are not hex digits.
    for (const char* bad :
         {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb-469f-a165-70867728950e",
          "{0f8fad5b-d9cb-469f-a165-70867728950e", "g f8fad5b-d9cb-469f-a165-70867728950e"})
        EXPECT_FALSE(reports::parse_uuid(bad)) << bad;
}

struct StreamRun {
    std::string outcome;  // "completed", "failure" or the error code
    std::vector<std::string> updates;
};

// The stream answer `chunks` (sent with `gap` between them) read on a connection of its own.
StreamRun read(const std::vector<std::string>& chunks, std::chrono::milliseconds gap = 0ms,
               std::chrono::milliseconds frame_limit = 2s) {
    FakeService service([chunks, gap](int fd) {
        (void)FakeService::read_request(fd);
        // The pause also follows the last chunk, so the shutdown comes one gap after it. With a
        // gap of 0 the pieces may reach the client merged, so a case can't count on one read per
        // chunk.
        for (const auto& c : chunks) {
            FakeService::send_all(fd, c);
            std::this_thread::sleep_for(gap);
        }
        ::shutdown(fd, SHUT_RDWR);
    });
    auto connection =
        review_runtime::HttpConnection::adopt(util::UniqueFd(service.connect()), service.port());
    StreamRun run;
    // The callback writes into run by reference, so run is declared before the reader and outlives
    // it. Storing JSON text lets tests compare member order as well as values.
    reports::StreamReader reader(
        *reports::parse_uuid(id),
        [&](const reports::ReviewUpdate& u) { run.updates.push_back(reports::to_json(u)); },
        frame_limit);
    review_runtime::ServiceRequest request;
    request.method = "POST";
    request.path = "/api/reviews/stream";
    request.body = "{}";
    request.content_type = "application/json";
    auto ok = (*connection)->request_with_response(request, 2s, reader.handler());
    // finish() comes after the request has ended and is told whether the transfer succeeded, since
    // a broken transfer can't be seen from the frames alone.
    const auto outcome = reader.finish(ok.has_value());
    if (std::holds_alternative<reports::StreamCompleted>(outcome)) run.outcome = "completed";
    if (std::holds_alternative<reports::StreamFailure>(outcome)) run.outcome = "failure";
    if (auto* e = std::get_if<reports::StreamError>(&outcome)) run.outcome = e->code;
    return run;
}

// Without a Content-Length, the body runs until the peer closes, so a stream may stop at any byte
// and the reader must judge whether it was complete.
std::string head(std::string_view type = "application/x-ndjson") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
           "\r\nConnection: close\r\n\r\n";
}

// The "extra" member is there to be dropped: the forwarded update is checked further down and must
// not contain it.
const std::string extraction = R"({"extraction":{"completed":1,"total":2,"extra":true}})"
                               "\n";
const std::string assessment =
    R"({"assessment":{"dimension":"d","rating":"r","comment":"c","evidenceIds":["e1"]}})"
    "\n";
const std::string completed = R"({"completed":")" + id + "\"}\n";

TEST(ReviewStream, OutcomesAndForwardedUpdates) {
    const std::string long_line = R"({"assessment":{"dimension":"d","rating":"r","comment":")";
    // Builds an assessment line of exactly size bytes, line feed included. The fixed parts take 55
    // + 21 = 76 bytes, so 1,052,672 needs 1,052,596 fill characters. A size under 76 would wrap
    // the unsigned subtraction.
    const auto line_of = [&](std::size_t size) {
        const std::string tail = R"(","evidenceIds":[]}})"
                                 "\n";
        return long_line + std::string(size - long_line.size() - tail.size(), 'x') + tail;
    };
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string outcome;
        std::size_t updates;
    };
    // Updates are forwarded as frames arrive, not held back for the outcome: the blank-line case
    // fails yet still counts 1 update. A completed frame isn't the last word either, as one more
    // line after it turns the result into a failure.
    const Case cases[] = {
        {"progress then completed", {head(), extraction, assessment, completed}, "completed", 2},
        {"frames split across chunks",
         {head("application/x-ndjson; charset=utf-8"), extraction.substr(0, 7),
          extraction.substr(7) + assessment.substr(0, 3), assessment.substr(3) + completed},
         "completed",
         2},
        {"CRLF lines", {head(), "{\"completed\":\"" + id + "\"}\r\n"}, "completed", 0},
        {"completed in upper case without hyphens",
         {head(), R"({"completed":"0F8FAD5BD9CB469FA16570867728950E"})"
                  "\n"},
         "completed",
         0},
        {"completed of another request",
         {head(), R"({"completed":"00000000-0000-4000-8000-000000000000"})"
                  "\n"},
         "failure",
         0},
        {"error frame",
         {head(), extraction,
          R"({"error":"REVIEW_CANCELLED"})"
          "\n"},
         "REVIEW_CANCELLED",
         1},
        {"material mismatch",
         {head(), R"({"error":"REVIEW_MATERIAL_MISMATCH"})"
                  "\n"},
         "REVIEW_STALE",
         0},
        {"unknown error code",
         {head(), R"({"error":"BOOM"})"
                  "\n"},
         "REVIEW_RUNTIME_UNAVAILABLE",
         0},
        {"blank line", {head(), extraction, "\n", completed}, "failure", 1},
        {"line after the final frame", {head(), completed, "\n"}, "failure", 0},
        {"final frame without its line feed",
         {head(), completed.substr(0, completed.size() - 1)},
         "failure",
         0},
        {"no final frame", {head(), extraction}, "failure", 1},
        {"total 0",
         {head(), R"({"extraction":{"completed":0,"total":0}})"
                  "\n"},
         "failure",
         0},
        {"completed beyond total",
         {head(), R"({"extraction":{"completed":3,"total":2}})"
                  "\n"},
         "failure",
         0},
        {"wrong type", {head("application/json"), completed}, "failure", 0},
        {"type in capitals", {head("Application/x-ndjson"), completed}, "failure", 0},
        {"space before the parameter",
         {head("application/x-ndjson ; charset=utf-8"), completed},
         "failure",
         0},
        {"no type", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", completed}, "failure", 0},
        {"line of exactly the limit", {head(), line_of(1'052'672), completed}, "completed", 1},
        {"line one byte over", {head(), line_of(1'052'673), completed}, "failure", 0},
        {"405",
         {FakeService::answer(405, "", "Connection: close\r\n")},
         "REVIEW_SERVICE_UPGRADE_REQUIRED",
         0},
        {"404 without a problem",
         {FakeService::answer(404, "nope", "Connection: close\r\n")},
         "REVIEW_SERVICE_UPGRADE_REQUIRED",
         0},
        {"409 with a problem",
         {FakeService::answer(409, R"({"code":"REVIEW_IN_PROGRESS"})", "Connection: close\r\n")},
         "REVIEW_IN_PROGRESS",
         0},
    };
    for (const Case& c : cases) {
        const StreamRun run = read(c.chunks);
        EXPECT_EQ(run.outcome, c.outcome) << c.name;
        EXPECT_EQ(run.updates.size(), c.updates) << c.name;
    }
    // Updates carry only their records' members, in order; an extraction without lists
    // gets "segments" and no "evidence".
    const StreamRun run = read({head(), extraction, assessment, completed});
    // Stops the test here if the count is wrong, since the next lines index the vector.
    ASSERT_EQ(run.updates.size(), 2u);
    EXPECT_EQ(run.updates[0], R"({"completed":1,"total":2,"segments":[]})");
    EXPECT_EQ(run.updates[1],
              R"({"dimension":"d","rating":"r","comment":"c","evidenceIds":["e1"]})");
}

// In the first run the completed frame arrives about 4 x 150 = 600 ms after the head, past the 400
// ms limit, so a limit on the whole stream would fail it.
TEST(ReviewStream, EachFrameHasItsOwnTimeLimit) {
    // Slow but steady frames pass; one silence longer than the limit fails the stream.
    EXPECT_EQ(read({head(), extraction, assessment, extraction, completed}, 150ms, 400ms).outcome,
              "completed");
    // The first silence after the head, 700 ms against 400 ms, is already too long.
    EXPECT_EQ(read({head(), extraction, completed}, 700ms, 400ms).outcome, "failure");
}

}  // namespace
