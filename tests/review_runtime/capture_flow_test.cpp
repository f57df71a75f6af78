// Capture, background and review start through their commands, on a real session of the
// fixture home and a scripted service that keeps what was uploaded and serves it back as
// the material of the capture.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/claude/claude_home.hpp"
#include "review_material/decode.hpp"
#include "review_material/references.hpp"
#include "review_runtime/review_commands.hpp"
#include "sessions/session_commands.hpp"
#include "support/review_service.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace {

using nlohmann::json;
using test_support::FakeService;
using test_support::ReviewCommands;
using test_support::ReviewServiceFake;
using test_support::SeenRequest;

// Sent by the test when a review starts, repeated in the last line of the scripted stream and used
// as the path of the finished review, so the three have to agree.
const std::string request_id = "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6";

// Returns the text between "key=" and the next '&', or an empty string when the key is absent. For
// the last parameter find gives npos, and substr cuts the oversized count down to the end of the
// path.
std::string query_value(const std::string& path, const std::string& key) {
    const auto at = path.find(key + "=");
    if (at == std::string::npos) return {};
    const auto begin = at + key.size() + 1;
    return path.substr(begin, path.find('&', begin) - begin);
}

// The members depend on their order. The session path is made from home, the service's handler
// uses the mutex and the fields above it, and app needs the port of a running service. Destruction
// runs the other way, so app goes first and the handler's state outlives the service.
struct Flow {
    claude_test::ClaudeHome home;
    std::string session = home.project("-Users-ann-proj").string() + "/sess-main.jsonl";

    std::mutex mutex;
    json manifest;             // the last upload, parsed
    std::string upload_reply;  // empty: the receipt of the upload
    std::vector<std::string> submitted;

    // Plays each endpoint that the commands use. The whole answer is made under the mutex, so a
    // test must not hold that mutex while it runs a command that reaches the service: the handler
    // would wait for the test and the test for the handler.
    ReviewServiceFake service{[this](int, const SeenRequest& r) -> std::string {
        std::lock_guard lock(mutex);
        if (r.path.starts_with("/v1/evidence/snapshots/")) {
            // Stored before the scripted reply is looked at, so a refused upload replaces the
            // manifest too.
            manifest = json::parse(r.body);
            if (!upload_reply.empty()) return upload_reply;
            // The prefix is 23 characters long, so substr(23) is the digest from the path, echoed
            // as the capture id.
            return ReviewServiceFake::json(
                200,
                {{"captureId", r.path.substr(23)}, {"tokenCount", 5}, {"missingLocations", {2}}});
        }
        if (r.path.starts_with("/api/reviews/material"))
            return ReviewServiceFake::json(200, manifest);
        if (r.path.starts_with("/api/reviews/background")) {
            // Segments are numbered from 1 in the query and from 0 in the manifest: segment=1
            // answers with segments[0]. Zero, or a number above the segment count, gets the 400.
            // The selection flag plays no part in the answer.
            const std::size_t n = std::stoul(query_value(r.path, "segment"));
            if (n < 1 || n > manifest.at("segments").size())
                return ReviewServiceFake::json(400, {{"code", "INVALID_REQUEST"}});
            return ReviewServiceFake::json(200, {{"agent", manifest.at("agent")},
                                                 {"sessionPath", manifest.at("sessionPath")},
                                                 {"segments", {manifest.at("segments")[n - 1]}}});
        }
        if (r.path == "/api/reviews/stream") {
            submitted.push_back(r.body);
            // One JSON object per line: the progress of the extraction, one assessment, then the
            // id of the completed review. The command reads the review itself with a further
            // request, answered below.
            const std::string body =
                R"({"extraction":{"completed":1,"total":1,"segments":[{"number":1,"firstMessage":0,"lastMessage":1,"assessments":[]}]}})"
                "\n"
                R"({"assessment":{"dimension":"scope","rating":"good","comment":"fine","evidenceIds":["M1"]}})"
                "\n"
                R"({"completed":")" +
                request_id + "\"}\n";
            return FakeService::answer(200, body, "Content-Type: application/x-ndjson\r\n");
        }
        if (r.path == "/api/reviews/" + request_id)
            return ReviewServiceFake::json(
                200, {{"id", request_id}, {"promptVersion", "execution-2-task"}});
        return FakeService::answer(404, "");
    }};
    ReviewCommands app{service.port()};

    // Builds arguments that select every message of the session as it is now. The file is read
    // again on each call, so watchDigest matches its current content. A failed read is reported
    // with EXPECT because gtest's ASSERT macros work only in functions that return void.
    json capture_args() {
        auto read = sessions::session::read_session("claude", session, std::nullopt, std::nullopt);
        EXPECT_TRUE(read) << (read ? "" : read.error());
        const json transcript = json::parse(*read);
        json selected = json::array();
        for (std::size_t i = 0; i < transcript.at("messages").size(); ++i) selected.push_back(i);
        return {{"agent", "claude"},
                {"path", session},
                {"watchDigest", transcript.at("watchDigest")},
                {"selectedIndices", selected},
                {"contextIndices", json::array()},
                {"turnStarts", {0}}};
    }
};

// Folds both outcomes into one string for comparison. The "(value) " prefix keeps a success from
// passing for an expected error code.
std::string result_of(const commands::Result& r) {
    return r ? "(value) " + *r : r.error();
}

TEST(CaptureCommand, UploadsTheManifestUnderItsOwnDigest) {
    Flow f;
    auto receipt = f.app.call("capture_review_evidence", f.capture_args());
    ASSERT_TRUE(receipt) << receipt.error();
    const auto seen = f.service.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The capture id is the lowercase hex SHA-256 of the exact bytes sent, so it is computed here
    // from the received body and not from a manifest serialised again.
    const std::string id = util::hex_lower(util::sha256(seen[0].body));
    EXPECT_EQ(seen[0].path, "/v1/evidence/snapshots/" + id);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    // Compared as text, which fixes the order of the keys as well as their values.
    EXPECT_EQ(*receipt, R"({"captureId":")" + id + R"(","tokenCount":5,"missingLocations":[2]})");
    // The same selection is the same capture.
    auto again = f.app.call("capture_review_evidence", f.capture_args());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *receipt);
}

TEST(CaptureCommand, TheServicesJudgementOfAnUpload) {
    Flow f;
    // A complete execution snapshot with nothing in it. Only the last case sends it, to show that
    // the same refusal is reported differently when a snapshot was part of the upload.
    json snapshot = {{"version", 1},
                     {"calls", 0},
                     {"knownResults", 0},
                     {"failureCount", 0},
                     {"comparableRetries", 0},
                     {"knownRetries", 0},
                     {"retryCount", 0},
                     {"failures", json::array()},
                     {"retries", json::array()},
                     {"toolEvidence", json::array()}};
    struct Case {
        const char* name;
        std::string reply;  // "upper": the receipt with the digest in capitals
        bool with_snapshot;
        std::string result;
        // Empty when the case makes no demand on the log.
        std::string logged;
    };
    // A 404, 405 or 413 gets a code of its own from the status alone. A 400 passes the service's
    // code on, except INVALID_CAPTURE for an upload with a snapshot, which becomes
    // REVIEW_SERVICE_UPGRADE_REQUIRED. A 201 is no success either: its REVIEW_NOT_FOUND is not
    // passed on and the import simply fails.
    const Case cases[] = {
        {"uppercase receipt", "upper", false, "REVIEW_IMPORT_FAILED",
         "DESKTOP_RUNTIME_INVALID_RECEIPT"},
        {"undecodable receipt", ReviewServiceFake::json(200, {{"captureId", 1}}), false,
         "REVIEW_IMPORT_FAILED", "DESKTOP_RUNTIME_INVALID_RECEIPT"},
        {"405", FakeService::answer(405, ""), false, "REVIEW_SERVICE_UPGRADE_REQUIRED", ""},
        {"404", FakeService::answer(404, ""), false, "REVIEW_SERVICE_UPGRADE_REQUIRED", ""},
        {"413", FakeService::answer(413, ""), false, "REVIEW_TOO_LARGE", ""},
        {"201 with a problem", ReviewServiceFake::json(201, {{"code", "REVIEW_NOT_FOUND"}}), false,
         "REVIEW_IMPORT_FAILED", "DESKTOP_RUNTIME_IMPORT_REJECTED"},
        {"invalid plan", ReviewServiceFake::json(400, {{"code", "REVIEW_INVALID_PLAN"}}), false,
         "REVIEW_INVALID_PLAN", "DESKTOP_RUNTIME_IMPORT_REJECTED"},
        {"invalid capture", ReviewServiceFake::json(400, {{"code", "INVALID_CAPTURE"}}), false,
         "INVALID_CAPTURE", "DESKTOP_RUNTIME_IMPORT_REJECTED"},
        {"invalid capture of a snapshot",
         ReviewServiceFake::json(400, {{"code", "INVALID_CAPTURE"}}), true,
         "REVIEW_SERVICE_UPGRADE_REQUIRED", "DESKTOP_RUNTIME_IMPORT_REJECTED"},
    };
    for (const auto& c : cases) {
        json args = f.capture_args();
        if (c.with_snapshot) args["executionSnapshot"] = snapshot;
        {
            // The lock ends with this block, before any command runs, because the handler needs
            // the same mutex to answer.
            std::lock_guard lock(f.mutex);
            f.upload_reply = c.reply == "upper" ? std::string() : c.reply;
        }
        // The digest is not known before the manifest is built, so a first upload with the normal
        // receipt supplies it. The arguments stay the same, so the second upload has the same
        // digest, and the prepared receipt differs from it only in letter case.
        if (c.reply == "upper") {
            // The digest of what will be sent, in capitals.
            auto probe = f.app.call("capture_review_evidence", args);
            ASSERT_TRUE(probe);
            const std::string id = json::parse(*probe).at("captureId");
            std::string upper = id;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
            std::lock_guard lock(f.mutex);
            f.upload_reply = ReviewServiceFake::json(
                200,
                {{"captureId", upper}, {"tokenCount", 0}, {"missingLocations", json::array()}});
        }
        // Each case starts without a log, so a code found afterwards was written by this case.
        // Removing a file that does not exist is no error here.
        std::filesystem::remove(f.app.evidence() / "desktop-diagnostics.log");
        EXPECT_EQ(result_of(f.app.call("capture_review_evidence", args)), c.result) << c.name;
        if (!c.logged.empty()) {
            EXPECT_NE(f.app.log().find(c.logged), std::string::npos) << c.name;
        }
    }
}

TEST(CaptureCommand, NoUploadWithoutAManifestOrFromAnotherWindow) {
    Flow f;
    json stale = f.capture_args();
    // Well formed, with 32 numbers, but not the digest of this session, so the answer is
    // REVIEW_STALE and not a complaint about the argument.
    stale["watchDigest"] = json(std::vector<int>(32, 0));
    EXPECT_EQ(result_of(f.app.call("capture_review_evidence", stale)), "REVIEW_STALE");
    EXPECT_EQ(result_of(f.app.call("capture_review_evidence", f.capture_args(), false)),
              "REVIEW_INVALID_SELECTION");
    // A malformed record is refused like any malformed argument, naming the argument.
    json bad = f.capture_args();
    // The negative round makes the record malformed. The call also comes from another window, yet
    // the argument is what gets reported: arguments are decoded before the window is checked.
    bad["historyScope"] = {{"title", "t"}, {"firstRound", -1}, {"lastRound", 2}};
    const std::string refused = result_of(f.app.call("capture_review_evidence", bad, false));
    EXPECT_TRUE(
        refused.starts_with("invalid args `historyScope` for command `capture_review_evidence`"))
        << refused;
    // All three calls were refused before a connection was opened, not merely before an upload.
    EXPECT_EQ(f.service.connections(), 0);
}

TEST(CaptureCommand, ARepeatedRecordKeyKeepsItsLastValue) {
    Flow f;
    json args = f.capture_args();
    std::string body = args.dump();
    // A json object cannot hold the same key twice, so the repeated title is added as text. The
    // closing brace is taken off and the added text brings its own.
    body.pop_back();
    body += R"(,"historyScope":{"title":"first","title":"last","firstRound":1,"lastRound":2}})";
    // The command's row is looked up and run directly with the raw body, since passing a json
    // value through app.call could not carry both titles.
    const commands::CommandSpec* row = nullptr;
    for (const auto& r : review_runtime::command_rows())
        if (r.name == "capture_review_evidence") row = &r;
    ASSERT_NE(row, nullptr);
    const commands::Context ctx{f.app.app(), {"main", "fennelwick://localhost/index.html"}};
    // The predicate accepts any window, so the outcome depends on the arguments alone.
    auto r = commands::run_command(*row, body, ctx, [](const host::Window&) { return true; });
    ASSERT_TRUE(r) << r.error();
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.manifest.at("historyScope").at("title"), "last");
}

TEST(CaptureCommand, AFailedUploadRetiresTheEndpointAndAPoisonedLockRefuses) {
    Flow f;
    {
        std::lock_guard lock(f.mutex);
        // The body is one valid JSON string of 262,146 bytes, counting its quotes, under status
        // 200. It ends as REVIEW_RUNTIME_UNAVAILABLE, unlike the short undecodable receipt of the
        // earlier test, which gives REVIEW_IMPORT_FAILED.
        f.upload_reply = FakeService::answer(200, "\"" + std::string(262'144, 'x') + "\"");
    }
    EXPECT_EQ(result_of(f.app.call("capture_review_evidence", f.capture_args())),
              "REVIEW_RUNTIME_UNAVAILABLE");
    // After the failure the runtime holds no endpoint any more and is back in its idle state.
    EXPECT_TRUE(
        std::holds_alternative<review_runtime::Idle>(f.app.app()->review_runtime().state()));

    auto& runtime = f.app.app()->review_runtime();
    // The exception leaves the block while held still owns the lock, so the lock is released
    // during unwinding. That is what poisons it: from then on lock_capture returns nothing, also
    // to later callers.
    try {
        auto held = runtime.lock_capture();
        ASSERT_TRUE(held);
        throw std::runtime_error("a capture ends abnormally");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(runtime.lock_capture());
    {
        // With the normal receipt restored, an upload would succeed again, so the refusal below
        // can only come from the lock.
        std::lock_guard lock(f.mutex);
        f.upload_reply.clear();
    }
    EXPECT_EQ(result_of(f.app.call("capture_review_evidence", f.capture_args())),
              "REVIEW_RUNTIME_UNAVAILABLE");
}

TEST(ReviewStartCommand, ACapturedReviewStreamsItsUpdatesToTheChannel) {
    Flow f;
    auto receipt = f.app.call("capture_review_evidence", f.capture_args());
    ASSERT_TRUE(receipt) << receipt.error();
    const std::string capture_id = json::parse(*receipt).at("captureId");
    // The number under __channel__ names the page's channel, and each update has to carry it back.
    const json start = {{"captureId", capture_id},
                        {"modelVersion", 0},
                        {"promptVersion", "execution-2-task"},
                        {"requestId", request_id},
                        {"onAssessment", {{"__channel__", 9}}}};
    auto review = f.app.call("review_start", start);
    ASSERT_TRUE(review) << review.error();
    // This is the body served for the finished review, not anything taken from the stream.
    EXPECT_EQ(*review, R"({"id":")" + request_id + R"(","promptVersion":"execution-2-task"})");

    // Every reference of the manifest was submitted with its verified text.
    ASSERT_EQ(f.submitted.size(), 1u);
    const json texts = json::parse(f.submitted[0]).at("texts");
    std::size_t references = 0;
    // Each segment of the manifest is an array of references, so the sum of their sizes is the
    // number of texts expected.
    for (const auto& segment : f.manifest.at("segments")) references += segment.size();
    EXPECT_EQ(texts.size(), references);
    EXPECT_GT(references, 0u);

    const auto messages = f.app.page_messages();
    // The stream had three lines, but only the extraction and the assessment reach the channel.
    // The line with the completed id is used by the command itself.
    ASSERT_EQ(messages.size(), 2u);
    const json first = json::parse(messages[0]);
    const json second = json::parse(messages[1]);
    EXPECT_EQ(first.at("kind"), "channel");
    EXPECT_EQ(first.at("channel"), 9);
    // Searched in the raw message because parsing it would lose the order of the keys.
    EXPECT_TRUE(messages[0].find(R"({"completed":1,"total":1,"segments":[)") != std::string::npos)
        << messages[0];
    EXPECT_TRUE(messages[1].find(R"({"dimension":"scope","rating":"good")") != std::string::npos)
        << messages[1];

    // Without a channel the review runs all the same.
    json quiet = start;
    quiet.erase("onAssessment");
    EXPECT_TRUE(f.app.call("review_start", quiet));
    // Still the two messages of the first review: the quiet one sent none.
    EXPECT_EQ(f.app.page_messages().size(), 2u);

    // A session changed after the capture no longer proves its texts.
    std::ofstream(f.session, std::ios::app)
        << R"({"type":"user","message":{"role":"user","content":"later"},"uuid":"late1","timestamp":"2025-03-01T11:00:00.000Z","sessionId":"sess-main"})"
        << "\n";
    {
        // Appending a message leaves the earlier texts as they were, so the first prompt is
        // changed too. "Fix" and "FIX" have the same length, so only the content differs there,
        // not the position of anything after it.
        std::string text;
        std::ifstream in(f.session);
        text.assign(std::istreambuf_iterator<char>(in), {});
        // Rewrite the first prompt: every digest of it changes.
        const auto at = text.find("Fix the login bug");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 3, "FIX");
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before the command reads it.
        std::ofstream(f.session, std::ios::trunc) << text;
    }
    EXPECT_EQ(result_of(f.app.call("review_start", quiet)), "REVIEW_STALE");
    // The two earlier reviews were submitted. The stale one was refused before anything was sent
    // to the stream endpoint.
    EXPECT_EQ(f.submitted.size(), 2u);
}

TEST(ReviewBackgroundCommand, SegmentsAndSelectionFlags) {
    Flow f;
    auto receipt = f.app.call("capture_review_evidence", f.capture_args());
    ASSERT_TRUE(receipt) << receipt.error();
    const std::string capture_id = json::parse(*receipt).at("captureId");
    const std::size_t segments = f.manifest.at("segments").size();

    // The background of the whole capture, as the opening background of its material.
    review_references::PendingMaterial whole;
    {
        // The expected text is derived from the uploaded manifest with the library's own decoder
        // and writer, so the test does not depend on what the fixture session contains.
        auto decoded = review_references::decode_pending_material(f.manifest);
        ASSERT_TRUE(decoded) << decoded.error();
        whole = std::move(*decoded);
    }
    auto expected_items = review_references::PendingMaterial::opening_background(whole);
    ASSERT_TRUE(expected_items) << expected_items.error();
    std::string expected = "[";
    for (std::size_t i = 0; i < expected_items->size(); ++i) {
        std::string one;
        {
            util::json::Writer w(one);
            review_references::write_json(w, (*expected_items)[i]);
        }
        expected += (i ? "," : "") + one;
    }
    expected += "]";

    // Lists the paths requested since the given count, so each step sees only its own requests.
    const auto paths_after = [&](std::size_t before) {
        std::vector<std::string> out;
        const auto seen = f.service.requests();
        for (std::size_t i = before; i < seen.size(); ++i) out.push_back(seen[i].path);
        return out;
    };
    const std::string base = "/api/reviews/background?captureId=" + capture_id;

    std::size_t before = f.service.requests().size();
    auto r =
        f.app.call("review_background", {{"captureId", capture_id}, {"totalSegments", segments}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
    // Only the opening request for segment 1 asks for the selection. With three segments the list
    // would go on with segment=2 and segment=3, both with selection=false.
    std::vector<std::string> want = {base + "&segment=1&selection=true"};
    if (segments == 1) {
        EXPECT_EQ(paths_after(before), want);
    } else {
        for (std::size_t n = 2; n <= segments; ++n)
            want.push_back(base + "&segment=" + std::to_string(n) + "&selection=false");
        EXPECT_EQ(paths_after(before), want);
    }

    before = f.service.requests().size();
    // Without a total just the first segment is fetched, even if the capture has more.
    ASSERT_TRUE(f.app.call("review_background", {{"captureId", capture_id}}));
    EXPECT_EQ(paths_after(before), std::vector<std::string>{base + "&segment=1&selection=true"});

    // A named segment is fetched alone, whatever the total says.
    before = f.service.requests().size();
    ASSERT_TRUE(f.app.call("review_background",
                           {{"captureId", capture_id}, {"segment", 1}, {"totalSegments", 3}}));
    EXPECT_EQ(paths_after(before), std::vector<std::string>{base + "&segment=1&selection=false"});

    // More segments than the capture has: the service's refusal is the answer.
    EXPECT_EQ(result_of(f.app.call("review_background",
                                   {{"captureId", capture_id}, {"totalSegments", segments + 1}})),
              "INVALID_REQUEST");

    // Both calls come from another window. An id in capitals is refused as INVALID_REQUEST, while
    // a well-formed id gets as far as the window check, so the form of the id is tested first.
    EXPECT_EQ(
        result_of(f.app.call("review_background", {{"captureId", std::string(64, 'A')}}, false)),
        "INVALID_REQUEST");
    EXPECT_EQ(result_of(f.app.call("review_background", {{"captureId", capture_id}}, false)),
              "REVIEW_RUNTIME_UNAVAILABLE");
}

// Material of one empty segment per request unless the case says otherwise.
TEST(ReviewBackgroundCommand, CompletionFetchesEachFurtherSegmentOnce) {
    claude_test::ClaudeHome home;
    const std::string session = home.project("-Users-ann-proj").string() + "/sess-main.jsonl";
    std::mutex mutex;
    json first = {{"agent", "claude"}, {"sessionPath", session}, {"segments", {json::array()}}};
    json later = first;
    // Segment 1 is answered with first and any other number with later. Both are captured by
    // reference, so the test changes the answers between calls by assigning to them.
    ReviewServiceFake service([&](int, const SeenRequest& r) {
        std::lock_guard lock(mutex);
        return ReviewServiceFake::json(200, query_value(r.path, "segment") == "1" ? first : later);
    });
    ReviewCommands app(service.port());
    const std::string capture(64, 'c');
    // Runs the command and returns its result with one "segment:selection" entry per request, such
    // as "1:true". args is taken by value, so adding the capture id does not touch the caller's
    // json.
    const auto call = [&](json args) {
        args["captureId"] = capture;
        const std::size_t before = service.requests().size();
        const std::string result = result_of(app.call("review_background", args));
        std::vector<std::string> segments;
        const auto seen = service.requests();
        for (std::size_t i = before; i < seen.size(); ++i)
            segments.push_back(query_value(seen[i].path, "segment") + ":" +
                               query_value(seen[i].path, "selection"));
        return std::pair{result, segments};
    };
    using Segments = std::vector<std::string>;
    // Three empty segments merge into an empty list, and each segment is requested exactly once.
    EXPECT_EQ(call({{"totalSegments", 3}}),
              std::pair(std::string("(value) []"), Segments{"1:true", "2:false", "3:false"}));
    EXPECT_EQ(call({{"totalSegments", 1}}).second, Segments{"1:true"});
    // A named segment is passed on as given, even 0, and leaves the judgement to the service.
    EXPECT_EQ(call({{"segment", 0}}).second, Segments{"0:false"});
    // A first answer of two segments is complete as it is.
    first["segments"] = {json::array(), json::array()};
    EXPECT_EQ(call({{"totalSegments", 3}}).second, Segments{"1:true"});
    // A further segment of another session, or of two segments, is stale.
    first["segments"] = json::array({json::array()});
    later["sessionPath"] = session + ".other";
    // The mismatch shows in the answer for segment 2, so segment 3 is never requested.
    EXPECT_EQ(call({{"totalSegments", 3}}),
              std::pair(std::string("REVIEW_STALE"), Segments{"1:true", "2:false"}));
    // Starts from first again to restore the session path, so the number of segments is the only
    // thing wrong.
    later = first;
    later["segments"] = {json::array(), json::array()};
    EXPECT_EQ(call({{"totalSegments", 2}}).first, "REVIEW_STALE");
    // This answer cannot be decoded as material at all, which is reported as an unavailable
    // runtime and not as stale.
    later = {{"segments", "none"}};
    EXPECT_EQ(call({{"totalSegments", 2}}).first, "REVIEW_RUNTIME_UNAVAILABLE");
}

}  // namespace
