/*
 * Checks how the token file and the JSON records of the local service are read, and the exact text
 * that records are written back as. The token tests put real files, links and a FIFO into a
 * temporary folder and pass that folder to read_token. The record tests need no running service:
 * they give literal text to a parser and often compare to_json of the result with a full string,
 * so key order and left-out members count as much as values. Lists of bad inputs beside the good
 * ones mark where each parser must refuse.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "review_runtime/connection.hpp"
#include "review_runtime/model.hpp"
#include "review_runtime/reports.hpp"
#include "support/temp_env.hpp"
#include "types/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace review_runtime;

const std::string good_token(64, 'a');

// The mode is set by chmod after the write, because a mode given at creation would be narrowed by
// the umask. The temporary stream closes at the end of its statement, so the bytes are written
// before the mode changes and even 0400 can be set up.
void write_token(const fs::path& dir, const std::string& bytes, mode_t mode) {
    const auto path = dir / "local-api.token";
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// The mode has to be 0600 exactly: 0640 adds a group bit, 0400 lacks the write bit and 04600 adds
// setuid, and each gets the permissions error. A trailing newline makes 65 bytes, so such a token
// is refused, not trimmed.
TEST(ReadToken, AcceptsOnlyA0600FileOfSixtyFourLowercaseHexDigits) {
    const std::string invalid = "invalid local API credential";
    const std::string permissions = "invalid local API credential permissions";
    struct Case {
        std::string bytes;
        mode_t mode;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 0600, ""},
        {good_token + "\n", 0600, invalid},
        {std::string(64, 'A'), 0600, invalid},
        {std::string(63, 'a') + "g", 0600, invalid},
        {std::string(63, 'a'), 0600, invalid},
        {good_token, 0640, permissions},
        {good_token, 0400, permissions},
        {good_token, 04600, permissions},
        // Size is checked before the mode.
        {good_token + "\n", 0644, invalid},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps a file left at mode 0400 from blocking the next write.
        test_support::TempDir dir;
        write_token(dir.path(), c.bytes, c.mode);
        auto token = connection::read_token(dir.path());
        if (c.error.empty()) {
            ASSERT_TRUE(token.has_value()) << token.error();
            EXPECT_EQ(*token, c.bytes);
        } else {
            ASSERT_FALSE(token.has_value()) << c.bytes;
            // The mode is printed in decimal, so a failure for 0640 reads "mode 416".
            EXPECT_EQ(token.error(), c.error) << c.bytes << " mode " << c.mode;
        }
    }
}

TEST(ReadToken, RefusesLinksDirectoriesAndFifosWithoutBlocking) {
    test_support::TempDir dir;
    EXPECT_FALSE(connection::read_token(dir.path()).has_value());  // missing

    // The link will point to a token that is acceptable in itself, so the refusal must come from
    // the link and not from the content or mode.
    const auto real = dir.path() / "real";
    fs::create_directory(real);
    write_token(real, good_token, 0600);
    fs::create_symlink(real / "local-api.token", dir.path() / "local-api.token");
    auto linked = connection::read_token(dir.path());
    ASSERT_FALSE(linked.has_value());
    EXPECT_NE(linked.error().find("link"), std::string::npos) << linked.error();

    // Removes the link itself; the token it points to stays in the other folder.
    fs::remove(dir.path() / "local-api.token");
    fs::create_directory(dir.path() / "local-api.token");
    EXPECT_EQ(connection::read_token(dir.path()).error(), "invalid local API credential");

    fs::remove(dir.path() / "local-api.token");
    // The FIFO has mode 0600, so the mode gives no ground for refusal. A plain read-only open of a
    // FIFO waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((dir.path() / "local-api.token").c_str(), 0600), 0);
    // The async policy forces a separate thread. With the default policy the call could be
    // deferred, and wait_for would then report deferred instead of ready.
    auto pending =
        std::async(std::launch::async, [&] { return connection::read_token(dir.path()); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "opening a FIFO blocked";
    EXPECT_EQ(pending.get().error(), "invalid local API credential");
}

// A known key must appear once with the right type, while unknown keys are passed over with
// whatever they hold. Text after the closing brace is an error too.
TEST(ServiceRecords, DecodeStrictlyTypedRequiredKeysAndSkipUnknownOnes) {
    EXPECT_EQ(connection::parse_status(R"( {"status":"READY","extra":[1,{"x":null}]} )")->status,
              "READY");
    for (const char* bad : {R"({"status":null})", "{}", R"({"status":"READY"} x)",
                            R"({"status":"READY","status":"READY"})", R"(["READY"])", ""}) {
        EXPECT_FALSE(connection::parse_status(bad).has_value()) << bad;
    }
    // An unknown key given twice is skipped like any unknown key.
    EXPECT_EQ(parse_service_problem(R"({"code":"REVIEW_NOT_FOUND","m":"a","m":"b"})")->code,
              "REVIEW_NOT_FOUND");
    EXPECT_FALSE(parse_service_problem(R"({"code":7})").has_value());

    auto receipt = parse_review_receipt(
        R"({"missingLocations":[],"tokenCount":0,"captureId":"ab","more":true})");
    ASSERT_TRUE(receipt.has_value());
    // The input has its keys in another order and one unknown key; the output has the fixed order
    // and drops "more". A zero count and an empty list are still written.
    EXPECT_EQ(to_json(*receipt), R"({"captureId":"ab","tokenCount":0,"missingLocations":[]})");
    receipt = parse_review_receipt(R"({"captureId":"ab","tokenCount":5,"missingLocations":[3,1]})");
    ASSERT_TRUE(receipt.has_value());
    // The locations keep the order they arrived in; they are not sorted.
    EXPECT_EQ(receipt->missing_locations, (std::vector<std::uint64_t>{3, 1}));
    // Counts must be written as plain unsigned integers. 1e2 equals 100 but is refused for its
    // form, and 18446744073709551616 is 2^64, one more than a std::uint64_t can hold.
    for (const char* bad : {
             R"({"captureId":"ab","tokenCount":0})",
             R"({"captureId":"ab","tokenCount":-1,"missingLocations":[]})",
             R"({"captureId":"ab","tokenCount":1.5,"missingLocations":[]})",
             R"({"captureId":"ab","tokenCount":1e2,"missingLocations":[]})",
             R"({"captureId":"ab","tokenCount":18446744073709551616,"missingLocations":[]})",
             R"({"captureId":"ab","tokenCount":1,"missingLocations":[-1]})",
             R"({"captureId":null,"tokenCount":1,"missingLocations":[]})",
         }) {
        EXPECT_FALSE(parse_review_receipt(bad).has_value()) << bad;
    }
}

// A frame is one JSON object with one known kind as its key, and a line end after it is allowed.
// No kind, two kinds, an unknown kind or a second object on the line make it invalid.
TEST(ReviewFrames, ParseEachKindAndRefuseAnythingElse) {
    using namespace reports;
    auto frame = parse_frame("{\"extraction\":{\"completed\":1,\"total\":2}}\r\n");
    ASSERT_TRUE(frame.has_value());
    // This refers into frame, so it must be used before frame is assigned again below.
    const auto& extraction = std::get<Extraction>(*frame);
    // Segments missing from the input come out as an empty list, whereas missing evidence is left
    // out altogether. An explicit null for segments is refused further down.
    EXPECT_EQ(to_json(ReviewUpdate{extraction}), R"({"completed":1,"total":2,"segments":[]})");

    frame = parse_frame(
        R"({"assessment":{"evidenceIds":[],"comment":"c","rating":"pass","dimension":"d","x":1}})");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(to_json(ReviewUpdate{std::get<Assessment>(*frame)}),
              R"({"dimension":"d","rating":"pass","comment":"c","evidenceIds":[]})");
    // std::get throws when the variant holds another kind, so these lines check the kind as well
    // as the value.
    EXPECT_EQ(std::get<CompletedFrame>(*parse_frame(R"({"completed":"id-1"})")).request_id, "id-1");
    EXPECT_EQ(std::get<ErrorFrame>(*parse_frame(R"({"error":"REVIEW_CANCELLED"})")).code,
              "REVIEW_CANCELLED");

    for (
        const char* bad : {
            "",
            "\n",
            R"("completed")",
            "{}",
            R"({"completed":"a","error":"b"})",
            R"({"assessment":{"dimension":"d","rating":"r","comment":"c","evidenceIds":[]},"completed":"x"})",
            R"({"progress":{}})",
            R"({"completed":null})",
            R"({"error":5})",
            R"({"extraction":{"completed":1}})",
            R"({"extraction":{"completed":-1,"total":2}})",
            R"({"extraction":{"completed":1,"total":2,"segments":null}})",
            R"({"extraction":{"completed":1,"total":2,"total":3}})",
            R"({"completed":"a"} {"completed":"a"})",
        }) {
        EXPECT_FALSE(parse_frame(bad).has_value()) << bad;
    }
}

// Zero is a value and not an absence: firstMessage 0 and blockIndex 0 are written back. The null
// msgId is treated as absent and vanishes, while callId and tracePath stay.
TEST(ReviewFrames, ExtractionRoundTripKeepsKeyOrderAndLeavesOutAbsentMembers) {
    using namespace reports;
    auto frame = parse_frame(R"({"extraction":{"total":3,"completed":2,
        "segments":[{"assessments":[{"dimension":"d","rating":"r","comment":"c","evidenceIds":["M1.B1"]}],
                     "lastMessage":4,"firstMessage":0,"number":1}],
        "evidence":[{"blockIndex":0,"messageIndex":2,"label":"L","id":"M3.B1","msgId":null,
                     "callId":"c1","tracePath":"/t.jsonl"}]}})");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(
        to_json(ReviewUpdate{std::get<Extraction>(*frame)}),
        R"({"completed":2,"total":3,"segments":[{"number":1,"firstMessage":0,"lastMessage":4,)"
        R"("assessments":[{"dimension":"d","rating":"r","comment":"c","evidenceIds":["M1.B1"]}]}],)"
        R"("evidence":[{"id":"M3.B1","label":"L","messageIndex":2,"blockIndex":0,"callId":"c1",)"
        R"("tracePath":"/t.jsonl"}]})");
}

TEST(Submission, PutsQuestionBetweenResumeAndTextsOnlyWhenAsked) {
    // The members resume and question are left at their defaults, which shows that resume is
    // written even when false and that an unset question has no key.
    reports::Submission s{.capture_id = "c",
                          .model_version = 7,
                          .prompt_version = "execution-2-task",
                          .request_id = "R",
                          .texts = {{"M1.B1", "hi"}}};
    EXPECT_EQ(
        to_json(s),
        R"({"captureId":"c","modelVersion":7,"promptVersion":"execution-2-task","requestId":"R",)"
        R"("resume":false,"texts":{"M1.B1":"hi"}})");
    // An empty question is still a question: it is written as "question":"" and not left out.
    s.question = "";
    s.resume = true;
    EXPECT_EQ(
        to_json(s),
        R"({"captureId":"c","modelVersion":7,"promptVersion":"execution-2-task","requestId":"R",)"
        R"("resume":true,"question":"","texts":{"M1.B1":"hi"}})");
}

// Unlike the service records above, a draft with an unknown key is refused, so the misspelt
// "apikey" cannot be dropped unnoticed. A null apiKey counts as no key.
TEST(ModelRecords, DraftIsReadStrictlyAndNeverQuotesTheKey) {
    using namespace model;
    // Dereferences the parse result unchecked, so each text passed in must be well-formed JSON;
    // the bad drafts below are wrong in shape only.
    auto args = [](std::string_view text) { return *types::parse_json_text(text); };
    auto draft = read_model_draft(args(R"({"baseUrl":"u","modelId":"m","keyAction":"keep"})"));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(to_json(*draft), R"({"baseUrl":"u","modelId":"m","keyAction":"keep"})");
    draft = read_model_draft(
        args(R"({"apiKey":null,"keyAction":"clear","modelId":"m","baseUrl":"u"})"));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(to_json(*draft), R"({"baseUrl":"u","modelId":"m","keyAction":"clear"})");
    // An array is read by position: baseUrl, modelId, keyAction, apiKey.
    draft = read_model_draft(args(R"(["u","m","replace","sk-secret"])"));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(to_json(*draft),
              R"({"baseUrl":"u","modelId":"m","keyAction":"replace","apiKey":"sk-secret"})");

    for (
        const char* bad : {
            R"({"baseUrl":"u","modelId":"m","keyAction":"Replace","apiKey":"sk-secret"})",
            R"({"baseUrl":"u","modelId":"m","keyAction":"replace","apikey":"sk-secret"})",
            R"({"baseUrl":"u","modelId":"m","keyAction":"replace","apiKey":"sk-secret","apiKey":"sk-secret"})",
            R"({"baseUrl":"u","modelId":"m","keyAction":"replace","apiKey":42})",
            R"({"baseUrl":"u","keyAction":"keep"})",
            R"(["u","m"])",
            R"("sk-secret")",
        }) {
        auto refused = read_model_draft(args(bad));
        ASSERT_FALSE(refused.has_value()) << bad;
        // The refusal may be shown or logged, so it must not repeat any part of the input that
        // holds the key.
        EXPECT_EQ(refused.error().find("sk-secret"), std::string::npos) << refused.error();
    }
}

// An apiKey in the service's reply is an unknown key here, so it never gets into the written
// configuration. The version must be a number; "3" in quotes is refused.
TEST(ModelRecords, ConfigAndTestBodies) {
    using namespace model;
    auto config = parse_model_config(
        R"({"version":3,"hasKey":true,"modelId":"m","baseUrl":"u","apiKey":"x"})");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(to_json(*config), R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3})");
    EXPECT_FALSE(parse_model_config(R"({"hasKey":true,"modelId":"m","baseUrl":"u"})").has_value());
    EXPECT_FALSE(parse_model_config(R"({"version":"3","hasKey":true,"modelId":"m","baseUrl":"u"})")
                     .has_value());
    // A false result still decodes; it is the command using this parser that turns it into an
    // error.
    EXPECT_TRUE(parse_connection_test(R"({"ok":false})").has_value());
    EXPECT_FALSE(parse_connection_test(R"({"ok":"true"})").has_value());
    EXPECT_EQ(to_json(ConnectionTest{true}), R"({"ok":true})");
}

}  // namespace
