// The review report, model and benchmark commands against a scripted evidence service:
// what each sends, and how each turns the service's answer into the page's.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "support/review_service.hpp"

namespace {

using nlohmann::json;
using test_support::FakeService;
using test_support::ReviewCommands;
using test_support::ReviewServiceFake;
using test_support::SeenRequest;

// Sixty-four lowercase hex digits, the form a capture id must have; the preview test shows that
// 63, 65 or uppercase ones are refused.
const std::string capture(64, 'a');
// The same id as the next line in capitals, so a lowercase route proves that the command rewrote
// it.
const std::string upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string lower_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A service whose answer the test sets; every request gets the current one.
struct Scripted {
    // Guards reply, which the test changes while the service's handler may read it. The member
    // order matters: mutex and reply exist before the service that uses them and outlive it, and
    // app comes last because it needs the service's port.
    std::mutex mutex;
    std::string reply = ReviewServiceFake::json(200, json::object());
    // The handler keeps a pointer to this object, so a Scripted must stay where it was built; the
    // mutex member already rules out copying and moving.
    ReviewServiceFake service{[this](int, const SeenRequest&) {
        std::lock_guard lock(mutex);
        // The returned copy is made before the lock is released, so a reply changed at the same
        // time cannot be seen half written.
        return reply;
    }};
    ReviewCommands app{service.port()};

    // Takes the complete HTTP response, status line included, which allows replies that are not
    // JSON. It stays in force until the next call.
    void answer(std::string bytes) {
        std::lock_guard lock(mutex);
        reply = std::move(bytes);
    }
    void answer(int status, const json& body) { answer(ReviewServiceFake::json(status, body)); }
    // Needs at least one recorded request, since back() on an empty list is undefined.
    SeenRequest last() { return service.requests().back(); }
    // Tests take this count before a refused call and compare it afterwards, to show that nothing
    // went out.
    std::size_t sent() { return service.requests().size(); }
};

// Puts "(value) " before a success, so that a returned value can't pass for an error code: a null
// result reads "(value) null".
std::string error_of(const commands::Result& r) {
    return r ? "(value) " + *r : r.error();
}

// The query order is agent, sessionPath, offset, limit. It can't come from the arguments, as a
// json object sorts its keys and would put limit before offset. Values are form-encoded: a space
// becomes +, ~ becomes %7E, * stays, and é becomes its two UTF-8 bytes %C3%A9.
TEST(ReviewReportCommands, HistoryQueriesAreFormEncodedInOrder) {
    Scripted s;
    s.answer(200, json::array());
    struct Case {
        json args;
        std::string path;
    };
    // Absent arguments leave no trace in the query, but an offset of 0 is sent. 4294967295 is 2^32
    // - 1, the largest offset that fits.
    const Case cases[] = {
        {json::object(), "/api/reviews"},
        {{{"limit", 20}}, "/api/reviews?limit=20"},
        {{{"offset", 0}}, "/api/reviews?offset=0"},
        {{{"agent", "claude"}, {"sessionPath", "/tmp/a b.jsonl"}, {"limit", 20}},
         "/api/reviews?agent=claude&sessionPath=%2Ftmp%2Fa+b.jsonl&limit=20"},
        {{{"agent", "codex"}, {"sessionPath", "x*~é"}, {"offset", 4294967295u}, {"limit", 1}},
         "/api/reviews?agent=codex&sessionPath=x*%7E%C3%A9&offset=4294967295&limit=1"},
    };
    for (const auto& c : cases) {
        auto r = s.app.call("review_history", c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "[]");
        EXPECT_EQ(s.last().method, "GET");
        EXPECT_EQ(s.last().path, c.path);
        EXPECT_FALSE(s.last().header("Content-Type"));
    }
    // Half a scope is refused before the window check, from any window, and sends nothing.
    const std::size_t before = s.sent();
    // The last argument false makes the call come from another window. That alone would give
    // REVIEW_RUNTIME_UNAVAILABLE, as the third call shows, so INVALID_REQUEST proves that the
    // arguments were checked first.
    EXPECT_EQ(error_of(s.app.call("review_history", {{"agent", "claude"}}, false)),
              "INVALID_REQUEST");
    EXPECT_EQ(error_of(s.app.call("review_history", {{"sessionPath", "/x.jsonl"}})),
              "INVALID_REQUEST");
    EXPECT_EQ(error_of(s.app.call("review_history", json::object(), false)),
              "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(s.sent(), before);
    // An offset beyond 32 bits is the dispatcher's argument error.
    EXPECT_TRUE(error_of(s.app.call("review_history", {{"offset", 4294967296u}}))
                    .starts_with("invalid args"));
}

// An entry stays when its promptVersion starts with "execution-", and the bare prefix is enough.
// Entries with no version, another version or no object at all are dropped without failing the
// whole list.
TEST(ReviewReportCommands, HistoryKeepsOnlyExecutionReviewsInOrder) {
    Scripted s;
    s.answer(200, json::array({{{"id", "1"}, {"promptVersion", "execution-2-task"}},
                               {{"id", "2"}},
                               "text",
                               {{"id", "3"}, {"promptVersion", "legacy-1"}},
                               {{"z", 1}, {"id", "4"}, {"promptVersion", "execution-"}}}));
    auto r = s.app.call("review_history");
    ASSERT_TRUE(r) << r.error();
    // The entries keep the service's order, but the keys within each are sorted, so "z" moves to
    // the end.
    EXPECT_EQ(*r, R"([{"id":"1","promptVersion":"execution-2-task"},)"
                  R"({"id":"4","promptVersion":"execution-","z":1}])");
    // A valid JSON answer that is not an array is an error, not an empty history.
    s.answer(200, json::object());
    EXPECT_EQ(error_of(s.app.call("review_history")), "REVIEW_RUNTIME_UNAVAILABLE");
}

TEST(ReviewReportCommands, IdsGoIntoRoutesLowercaseAndHyphenated) {
    Scripted s;
    s.answer(200, {{"promptVersion", "execution-2-task"}, {"b", 1}, {"a", 2}});
    // Four spellings of one id: capitals, braces, the urn:uuid: prefix and no hyphens. They must
    // all end up as the same route.
    for (const std::string& id :
         {upper_id, "{" + upper_id + "}", std::string("urn:uuid:") + upper_id,
          std::string("0f8fad5bd9cb469fa16570867728950e")}) {
        auto r = s.app.call("review_detail", {{"id", id}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, R"({"a":2,"b":1,"promptVersion":"execution-2-task"})");
        EXPECT_EQ(s.last().path, "/api/reviews/" + lower_id);
    }
    s.answer(200, {{"state", "RUNNING"}, {"completed", 1}});
    auto progress = s.app.call("review_progress", {{"requestId", upper_id}});
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(*progress, R"({"completed":1,"state":"RUNNING"})");
    EXPECT_EQ(s.last().path, "/api/reviews/" + lower_id + "/progress");

    const std::size_t before = s.sent();
    for (const char* command : {"review_detail", "review_progress", "review_cancel"}) {
        // The detail command names its argument "id"; the other two name it "requestId".
        const char* key = std::string_view(command) == "review_detail" ? "id" : "requestId";
        // The call comes from another window, yet the malformed id decides the answer; a good id
        // from the same window gets the window refusal instead.
        EXPECT_EQ(error_of(s.app.call(command, {{key, "not-a-uuid"}}, false)), "INVALID_REQUEST");
        EXPECT_EQ(error_of(s.app.call(command, {{key, lower_id}}, false)),
                  "REVIEW_RUNTIME_UNAVAILABLE");
    }
    EXPECT_EQ(s.sent(), before);
}

// The service answers 200 each time, so REVIEW_NOT_FOUND comes from the command's own look at
// promptVersion. A missing version, a number or an array in place of the object count as another
// family.
TEST(ReviewReportCommands, DetailOfAnotherFamilyIsNotFound) {
    Scripted s;
    for (const json& review : {json{{"promptVersion", "legacy-2-x"}}, json::object(),
                               json{{"promptVersion", 7}}, json::array()}) {
        s.answer(200, review);
        EXPECT_EQ(error_of(s.app.call("review_detail", {{"id", lower_id}})), "REVIEW_NOT_FOUND");
    }
}

TEST(ReviewReportCommands, PreviewSendsTheCaptureAndNeedsATaskPromptVersion) {
    Scripted s;
    s.answer(200, {{"promptVersion", "execution-2-task"}, {"tokens", 12}});
    auto r = s.app.call("review_preview", {{"captureId", capture}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"promptVersion":"execution-2-task","tokens":12})");
    EXPECT_EQ(s.last().method, "POST");
    EXPECT_EQ(s.last().path, "/api/reviews/preview");
    EXPECT_EQ(s.last().body, R"({"captureId":")" + capture + R"("})");
    EXPECT_EQ(s.last().header("Content-Type"), "application/json");

    // The version test is stricter than the one for history: "execution-2" and "execution-1-task"
    // begin with the prefix that history accepts, yet both are refused here.
    for (const json& answer :
         {json{{"promptVersion", "execution-1-task"}}, json{{"promptVersion", "execution-2"}},
          json::object(), json::array()}) {
        s.answer(200, answer);
        EXPECT_EQ(error_of(s.app.call("review_preview", {{"captureId", capture}})),
                  "REVIEW_SERVICE_UPGRADE_REQUIRED");
    }
    const std::size_t before = s.sent();
    // All three are bad only in case or length. They come from another window, so the result also
    // shows that the id is checked before the window.
    for (const std::string& bad :
         {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')})
        EXPECT_EQ(error_of(s.app.call("review_preview", {{"captureId", bad}}, false)),
                  "INVALID_REQUEST");
    EXPECT_EQ(error_of(s.app.call("review_preview", {{"captureId", capture}}, false)),
              "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(s.sent(), before);
}

TEST(ReviewReportCommands, CancelAnswersNullForNoContentOrJson) {
    Scripted s;
    // A raw reply, because a 204 has no body and so needs no length.
    s.answer("HTTP/1.1 204 No Content\r\n\r\n");
    auto r = s.app.call("review_cancel", {{"requestId", upper_id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(s.last().method, "POST");
    EXPECT_EQ(s.last().path, "/api/reviews/" + lower_id + "/cancel");
    EXPECT_EQ(s.last().body, "");
    EXPECT_FALSE(s.last().header("Content-Type"));

    s.answer(200, {{"cancelled", true}});
    // The JSON content is thrown away, and the page gets null just as for a 204.
    EXPECT_EQ(error_of(s.app.call("review_cancel", {{"requestId", lower_id}})), "(value) null");
    // An empty body is accepted with status 204 but not with 200, where it has to be JSON.
    s.answer(FakeService::answer(200, ""));
    EXPECT_EQ(error_of(s.app.call("review_cancel", {{"requestId", lower_id}})),
              "REVIEW_RUNTIME_UNAVAILABLE");
    s.answer(409, {{"code", "REVIEW_IN_PROGRESS"}});
    EXPECT_EQ(error_of(s.app.call("review_cancel", {{"requestId", lower_id}})),
              "REVIEW_IN_PROGRESS");
}

TEST(ReviewReportCommands, CancelAnswerOverItsLimitCostsTheConnection) {
    Scripted s;
    // Exactly the limit is read.
    const auto body_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };
    // The limit is 1,052,672 bytes, which is 1 MiB plus 4,096. body_of counts its two quotes, so
    // the body is a valid JSON string of exactly that size.
    s.answer(FakeService::answer(200, body_of(1'052'672)));
    EXPECT_EQ(error_of(s.app.call("review_cancel", {{"requestId", lower_id}})), "(value) null");
    // Still the first connection: an answer at the limit leaves it usable.
    EXPECT_EQ(s.service.connections(), 1);
    // One byte more. The rest of such an answer would still be on its way, so the connection is
    // given up and not used for another request.
    s.answer(FakeService::answer(200, body_of(1'052'673)));
    EXPECT_EQ(error_of(s.app.call("review_cancel", {{"requestId", lower_id}})),
              "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_NE(s.app.log().find("DESKTOP_RUNTIME_TRANSPORT_FAILED"), std::string::npos);
    // The next command proves the service again on a new connection.
    s.answer("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(error_of(s.app.call("review_cancel", {{"requestId", lower_id}})), "(value) null");
    EXPECT_EQ(s.service.connections(), 2);
}

TEST(ReviewReportCommands, NotFoundAsksForANewerServiceUnlessItNamesAKnownCode) {
    Scripted s;
    // Each entry becomes a two-element array of command name and arguments, because its first
    // element is a plain string and not a key-value pair; hence call[0] and call[1] below.
    const json report_calls[] = {
        {"review_preview", {{"captureId", capture}}},
        {"review_history", json::object()},
        {"review_detail", {{"id", lower_id}}},
        {"review_progress", {{"requestId", lower_id}}},
        {"review_cancel", {{"requestId", lower_id}}},
        {"benchmark_history", json::object()},
        {"benchmark_review", {{"id", lower_id}}},
        {"save_benchmark_comparison", {{"comparison", json::object()}}},
    };
    struct Case {
        std::string reply;
        std::string code;
    };
    // A 404 keeps its code only if the code is a known one; NOT_FOUND is not, so it reads like a
    // service without that route. The material mismatch is renamed to REVIEW_STALE. The "<html>"
    // reply fails for cancel as well, which ignores the content but still needs it to parse.
    const Case cases[] = {
        {FakeService::answer(404, "Not Found"), "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {FakeService::answer(404, ""), "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {ReviewServiceFake::json(404, {{"code", "NOT_FOUND"}}), "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {ReviewServiceFake::json(404, {{"code", "REVIEW_NOT_FOUND"}, {"x", "y"}}),
         "REVIEW_NOT_FOUND"},
        {ReviewServiceFake::json(409, {{"code", "REVIEW_MATERIAL_MISMATCH"}}), "REVIEW_STALE"},
        {FakeService::answer(500, ""), "REVIEW_RUNTIME_UNAVAILABLE"},
        {FakeService::answer(200, "<html>"), "REVIEW_RUNTIME_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        s.answer(c.reply);
        // Seven replies times eight commands, 56 checks, so the benchmark commands are held to the
        // same mapping as the review ones.
        for (const auto& call : report_calls)
            EXPECT_EQ(error_of(s.app.call(call[0].get<std::string>(), call[1])), c.code)
                << call[0] << " " << c.reply;
    }
}

// ---- Review model configuration ----

const json draft = {{"baseUrl", "http://127.0.0.1:9/v1"}, {"modelId", "m"}, {"keyAction", "keep"}};
// "extra" is no field of the configuration record: the commands must drop it, and a later test
// uses it to make the answer too large.
const json config = {{"baseUrl", "http://127.0.0.1:9/v1"},
                     {"extra", 1},
                     {"hasKey", false},
                     {"modelId", "m"},
                     {"version", 3}};

TEST(ReviewModelCommands, DraftsGoOutAsGivenAndConfigurationsComeBackInOrder) {
    Scripted s;
    s.answer(200, config);
    auto got = s.app.call("get_review_model_config");
    ASSERT_TRUE(got) << got.error();
    // Written in the record's own order, not sorted as the review answers are; sorting would put
    // hasKey before modelId.
    EXPECT_EQ(*got,
              R"({"baseUrl":"http://127.0.0.1:9/v1","modelId":"m","hasKey":false,"version":3})");
    EXPECT_EQ(s.last().method, "GET");
    EXPECT_EQ(s.last().path, "/v1/review-model/config");

    auto saved = s.app.call("save_review_model_config", {{"input", draft}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, *got);
    EXPECT_EQ(s.last().method, "PUT");
    EXPECT_EQ(s.last().body,
              R"({"baseUrl":"http://127.0.0.1:9/v1","modelId":"m","keyAction":"keep"})");
    EXPECT_EQ(s.last().header("Content-Type"), "application/json");

    // An explicit null key is no key; an array of the fields is the same draft.
    json with_null = draft;
    // Without this rule the body would carry "apiKey":null; the expected text has no such key.
    with_null["apiKey"] = nullptr;
    ASSERT_TRUE(s.app.call("save_review_model_config", {{"input", with_null}}));
    EXPECT_EQ(s.last().body,
              R"({"baseUrl":"http://127.0.0.1:9/v1","modelId":"m","keyAction":"keep"})");
    // The four values are read by position, and the body sent is still an object with named keys.
    ASSERT_TRUE(s.app.call("save_review_model_config",
                           {{"input", json::array({"u", "m", "replace", "sk-1"})}}));
    EXPECT_EQ(s.last().body,
              R"({"baseUrl":"u","modelId":"m","keyAction":"replace","apiKey":"sk-1"})");

    // A malformed draft is the dispatcher's refusal and sends nothing.
    const std::size_t before = s.sent();
    // The three bad drafts are a keyAction with a capital, a misspelt key name and one with fields
    // missing. The second holds a secret, which must not show up in the error text.
    json capital = draft;
    capital["keyAction"] = "Replace";
    json extra = draft;
    extra["apikey"] = "sk-secret";
    for (const json& input : {capital, extra, json{{"baseUrl", "u"}}}) {
        for (const char* command : {"save_review_model_config", "test_review_model_connection"}) {
            const std::string error = error_of(s.app.call(command, {{"input", input}}));
            EXPECT_TRUE(error.starts_with("invalid args")) << error;
            EXPECT_EQ(error.find("sk-secret"), std::string::npos);
        }
    }
    // Other windows never reach the service.
    for (const char* command : {"save_review_model_config", "test_review_model_connection"})
        EXPECT_EQ(error_of(s.app.call(command, {{"input", draft}}, false)),
                  "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(error_of(s.app.call("get_review_model_config", json::object(), false)),
              "REVIEW_RUNTIME_UNAVAILABLE");
    // The count was taken before the malformed drafts, so it covers those as well as the calls
    // from other windows.
    EXPECT_EQ(s.sent(), before);
}

TEST(ReviewModelCommands, UndecodableConfigurationsAndRefusals) {
    Scripted s;
    json no_version = config;
    // A reply without version is valid JSON but no configuration, so it is treated like an
    // unreadable one.
    no_version.erase("version");
    s.answer(200, no_version);
    EXPECT_EQ(error_of(s.app.call("get_review_model_config")), "REVIEW_RUNTIME_UNAVAILABLE");
    s.answer(400, {{"code", "REVIEW_MODEL_INVALID_CONFIG"}});
    EXPECT_EQ(error_of(s.app.call("save_review_model_config", {{"input", draft}})),
              "REVIEW_MODEL_INVALID_CONFIG");
    // A code that is not known is not passed on to the page; it becomes the general error.
    s.answer(400, {{"code", "SOMETHING_ELSE"}});
    EXPECT_EQ(error_of(s.app.call("save_review_model_config", {{"input", draft}})),
              "REVIEW_RUNTIME_UNAVAILABLE");
    // Past 32,768 bytes the answer is a transport failure, and the next call proves anew.
    json big = config;
    // The filler alone is 32,768 bytes, so the fields around it push the body over the limit. The
    // field would be dropped on decoding, which shows that the raw answer is measured.
    big["extra"] = std::string(32'768, 'x');
    s.answer(200, big);
    EXPECT_EQ(error_of(s.app.call("get_review_model_config")), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_NE(s.app.log().find("DESKTOP_RUNTIME_TRANSPORT_FAILED"), std::string::npos);
    s.answer(200, config);
    EXPECT_TRUE(s.app.call("get_review_model_config"));
    EXPECT_EQ(s.service.connections(), 2);
}

// {"ok":false} decodes well but still counts as a failure, so the page never receives a false
// result as a value. A known code survives even with status 502.
TEST(ReviewModelCommands, ATestPassesOnlyWithOkTrue) {
    Scripted s;
    struct Case {
        std::string reply;
        // Compared with the text from error_of, so the passing case carries the "(value) " prefix.
        std::string result;
    };
    const Case cases[] = {
        {ReviewServiceFake::json(200, {{"ok", true}}), R"((value) {"ok":true})"},
        {ReviewServiceFake::json(200, {{"ok", false}}), "REVIEW_RUNTIME_UNAVAILABLE"},
        {ReviewServiceFake::json(200, {{"ok", "yes"}}), "REVIEW_RUNTIME_UNAVAILABLE"},
        {FakeService::answer(200, R"({"ok":true} x)"), "REVIEW_RUNTIME_UNAVAILABLE"},
        {ReviewServiceFake::json(502, {{"code", "REVIEW_MODEL_AUTH_FAILED"}}),
         "REVIEW_MODEL_AUTH_FAILED"},
        {FakeService::answer(502, "bad gateway"), "REVIEW_RUNTIME_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        s.answer(c.reply);
        EXPECT_EQ(error_of(s.app.call("test_review_model_connection", {{"input", draft}})),
                  c.result);
        EXPECT_EQ(s.last().method, "POST");
        EXPECT_EQ(s.last().path, "/v1/review-model/test");
    }
}

// ---- Benchmarks ----

// A comparison whose compact encoding is exactly `size` bytes.
json comparison_of(std::size_t size) {
    // The frame {"a":""} takes 8 bytes, so 49,152 gives 49,144 letters. A size below 8 would wrap
    // around, as std::size_t is unsigned.
    return json{{"a", std::string(size - 8, 'x')}};  // {"a":"…"}
}

TEST(BenchmarkCommands, DocumentsAreMeasuredCompactAndLimitsAreInclusive) {
    Scripted s;
    s.answer(200, {{"id", lower_id}});
    // 49,152 bytes is 48 KiB, the largest comparison accepted, and the body sent below has that
    // same size.
    auto saved = s.app.call("save_benchmark_comparison", {{"comparison", comparison_of(49'152)}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, R"({"id":")" + lower_id + R"("})");
    EXPECT_EQ(s.last().path, "/api/benchmarks");
    EXPECT_EQ(s.last().body.size(), 49'152u);
    const std::size_t before = s.sent();
    // Called from another window, so INVALID_REQUEST shows that the size is measured before the
    // window is checked.
    EXPECT_EQ(error_of(s.app.call("save_benchmark_comparison",
                                  {{"comparison", comparison_of(49'153)}}, false)),
              "INVALID_REQUEST");
    EXPECT_EQ(s.sent(), before);

    // Indentation and key order of the page's document do not count.
    ASSERT_TRUE(
        s.app.call("save_benchmark_comparison",
                   json::parse(R"({"comparison": {"b": [1, 2],   "a": {"d": null, "c": 1.5}}})")));
    // The document is encoded anew with sorted keys and no spaces, and null members stay. That
    // compact text is both what is measured and what is sent.
    EXPECT_EQ(s.last().body, R"({"a":{"c":1.5,"d":null},"b":[1,2]})");

    // A review at its limit is sent; one byte more is refused, as is a bad id.
    const json review_at_limit = comparison_of(1'052'672);
    ASSERT_TRUE(s.app.call("benchmark_review", {{"id", upper_id}, {"review", review_at_limit}}));
    EXPECT_EQ(s.last().method, "PUT");
    EXPECT_EQ(s.last().path, "/api/benchmarks/" + lower_id + "/review");
    EXPECT_EQ(s.last().body.size(), 1'052'672u);
    const std::size_t after = s.sent();
    EXPECT_EQ(error_of(s.app.call("benchmark_review",
                                  {{"id", lower_id}, {"review", comparison_of(1'052'673)}}, false)),
              "INVALID_REQUEST");
    EXPECT_EQ(
        error_of(s.app.call("benchmark_review", {{"id", "x"}, {"review", json::object()}}, false)),
        "INVALID_REQUEST");
    EXPECT_EQ(s.sent(), after);
}

// The review argument picks the method: absent or null reads with GET, and any object writes with
// PUT. An empty object is a real document here and replaces the stored one.
TEST(BenchmarkCommands, ReviewNullReadsAndAnEmptyObjectReplaces) {
    Scripted s;
    s.answer(200, {{"verdict", "same"}});
    for (const json& args : {json{{"id", lower_id}}, json{{"id", lower_id}, {"review", nullptr}}}) {
        auto r = s.app.call("benchmark_review", args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, R"({"verdict":"same"})");
        EXPECT_EQ(s.last().method, "GET");
        EXPECT_EQ(s.last().body, "");
        EXPECT_FALSE(s.last().header("Content-Type"));
    }
    ASSERT_TRUE(s.app.call("benchmark_review", {{"id", lower_id}, {"review", json::object()}}));
    EXPECT_EQ(s.last().method, "PUT");
    EXPECT_EQ(s.last().body, "{}");
    EXPECT_EQ(s.last().header("Content-Type"), "application/json");
    s.answer(404, {{"code", "BENCHMARK_NOT_FOUND"}});
    EXPECT_EQ(error_of(s.app.call("benchmark_review", {{"id", lower_id}})), "BENCHMARK_NOT_FOUND");
}

// Unlike review_history, both parameters are sent every time, with 0 and 30 filled in where
// missing. A given limit of 0 goes through as it is and is not replaced by 30.
TEST(BenchmarkCommands, HistoryPagesDefaultToZeroAndThirty) {
    Scripted s;
    s.answer(200, json::array({{{"b", 1}, {"a", 0}}}));
    struct Case {
        json args;
        std::string path;
    };
    const Case cases[] = {
        {json::object(), "/api/benchmarks?offset=0&limit=30"},
        {{{"limit", 20}}, "/api/benchmarks?offset=0&limit=20"},
        {{{"offset", 40}, {"limit", 0}}, "/api/benchmarks?offset=40&limit=0"},
        {{{"limit", 4294967295u}}, "/api/benchmarks?offset=0&limit=4294967295"},
    };
    for (const auto& c : cases) {
        auto r = s.app.call("benchmark_history", c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, R"([{"a":0,"b":1}])");
        EXPECT_EQ(s.last().path, c.path);
    }
    EXPECT_TRUE(
        error_of(s.app.call("benchmark_history", {{"limit", -1}})).starts_with("invalid args"));
    // Past 3 MiB the answer costs the connection.
    s.answer(FakeService::answer(200, "\"" + std::string(3'145'727, 'x') + "\""));
    // The two quotes bring the body to 3,145,729 bytes, one more than 3 MiB.
    EXPECT_EQ(error_of(s.app.call("benchmark_history")), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_NE(s.app.log().find("DESKTOP_RUNTIME_TRANSPORT_FAILED"), std::string::npos);
}

// Taking the port away after setup must be enough to disable the service. Zero connections shows
// that the commands give up before connecting, and that building the app made no connection
// either.
TEST(ReviewServiceCommands, ADisabledServiceAnswersUnavailableEverywhere) {
    Scripted s;
    s.app.app()->review_runtime().set_port_for_testing(std::nullopt);
    for (const char* command : {"get_review_model_config", "benchmark_history", "review_history"})
        EXPECT_EQ(error_of(s.app.call(command)), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(s.service.connections(), 0);
}

}  // namespace
