/*
 * Tests the host side that talks to the page: how JSON is made ready for it, how messages are
 * numbered and delivered, and how the review runtime is set up and stopped. ascii_json is the
 * escaping primitive, and page_json decides whether a given answer is worth passing through it.
 * The App tests capture messages in a recording sink, while the exit tests put the runtime into a
 * chosen state and check what shutdown leaves behind.
 */
#include "host/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

class RecordingSink : public host::PageSink {
  public:
    // Takes no lock: the test reads `messages` on the same thread right after emit and send, so
    // delivery has to be synchronous.
    void post(std::string message) override { messages.push_back(std::move(message)); }
    std::vector<std::string> messages;
};

TEST(AsciiJson, EscapesEverythingOutsideAsciiAndKeepsTheValue) {
    const std::string text = "{\"t\":\"é 数 \u2028 \u2029 😀 \\\" end\"}";
    const std::string out = host::ascii_json(text);
    for (unsigned char c : out) EXPECT_LT(c, 0x80);
    EXPECT_NE(out.find("\\u2028"), std::string::npos);
    // U+1F600 lies above U+FFFF and so needs a surrogate pair in JSON.
    EXPECT_NE(out.find("\\ud83d\\ude00"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(text));
    // Bytes that are not UTF-8 become U+FFFD instead of reaching the script.
    EXPECT_EQ(host::ascii_json("\"a\xff\xc3\""), "\"a\\ufffd\\ufffd\"");
    // One U+FFFD per maximal subpart, as the readers repair text; no surrogate or overlong
    // form gets through.
    EXPECT_EQ(host::ascii_json("\xe2\x82!\xed\xa0\x80\xc0\xaf"),
              "\\ufffd!\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd");
}

// A large answer is escaped when that is what the page holds less of: a CJK sentence in
// each of many records of ASCII text otherwise makes the page hold every character in two
// bytes. Answers that are small, all Latin-1, or mostly wide go as they are.
TEST(PageJson, EscapesALargeAnswerOnlyWhereThePageHoldsLess) {
    const auto records = [](std::string_view text, std::size_t bytes) {
        std::string json = "[";
        while (json.size() < bytes) {
            json += "{\"gap\":\"";
            json += text;
            json += "\",\"id\":\"req_1234\"},";
        }
        // Turns the last record's comma into the closing bracket. This needs at least one record,
        // so `bytes` has to be above 1.
        json.back() = ']';
        return json;
    };
    const std::string ascii_words(400, 'a');
    struct Case {
        const char* what;
        std::string json;
        bool escaped;
    };
    // Worked for one record: six CJK characters among 434 take 868 bytes at two bytes each, but
    // 464 once each of the six becomes a six-character escape. In the mostly CJK case 27 wide and
    // 27 ASCII characters take 108 bytes as they are and 189 escaped. Latin-1 text already fits
    // one byte per character, so escaping could only lengthen it.
    const Case cases[] = {
        {"small, with a CJK sentence", records("缺少请求记录 " + ascii_words, 64 << 10), false},
        {"large, a CJK sentence among ASCII", records("缺少请求记录 " + ascii_words, 3 << 20),
         true},
        {"large, an emoji among ASCII", records("😀 " + ascii_words, 3 << 20), true},
        {"large, mostly CJK",
         records("缺少与这次响应明确关联的请求记录实际输入和候选工具未知", 3 << 20), false},
        {"large, Latin-1 only", records("é " + ascii_words, 3 << 20), false},
        {"large, ASCII only", records(ascii_words, 3 << 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = host::page_json(c.json);
        // A changed string is a reliable sign of escaping here, as the cases expected to be
        // escaped all contain non-ASCII text.
        EXPECT_EQ(out != c.json, c.escaped);
        if (c.escaped) {
            EXPECT_EQ(out, host::ascii_json(c.json));
            EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(c.json));
        }
    }
}

TEST(App, EventsAndChannelMessagesCarryIncreasingSequenceNumbers) {
    auto app = std::make_shared<host::App>(nullptr);
    app->emit("session:append", R"({"path":"/a.jsonl"})");  // no sink yet: dropped
    auto sink = std::make_shared<RecordingSink>();
    app->set_sink(sink);
    app->emit("stats://progress", R"({"n":1})");
    host::Channel(9, app).send("[1,2]");
    app->emit("quote\"name", "");
    ASSERT_EQ(sink->messages.size(), 3u);
    // The first number seen is 2 because the dropped event still used up 1. Events and channel
    // messages share one counter.
    EXPECT_EQ(sink->messages[0],
              R"({"seq":2,"kind":"event","event":"stats://progress","payload":{"n":1}})");
    EXPECT_EQ(sink->messages[1], R"({"seq":3,"kind":"channel","channel":9,"payload":[1,2]})");
    EXPECT_EQ(nlohmann::json::parse(sink->messages[2])["event"], "quote\"name");
    // An empty payload is sent as null, which keeps the message valid JSON.
    EXPECT_TRUE(nlohmann::json::parse(sink->messages[2])["payload"].is_null());
}

TEST(ExitPath, StopsTheRuntimeAndReleasesEveryWaiterOfAPendingStart) {
    host::App app(nullptr);
    auto attempt = std::make_shared<review_runtime::StartAttempt>();
    // Shutdown can only reach the waiters through the attempt held in this state.
    app.review_runtime().replace_state(review_runtime::Starting{attempt});
    auto waiter = std::async(std::launch::async, [attempt] { return attempt->wait(); });

    host::shutdown_review_runtime(app);

    // The waiter may call wait() before or after the shutdown, and has to be released either way.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = waiter.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_TRUE(std::holds_alternative<review_runtime::Stopped>(app.review_runtime().state()));
    EXPECT_TRUE(app.review_runtime().java().is_shut_down());
    // The first result stays.
    attempt->complete(review_runtime::ServiceHandle{});
    EXPECT_FALSE(attempt->peek()->has_value());
}

TEST(ExitPath, FromIdleOnlyStops) {
    host::App app(nullptr);
    host::shutdown_review_runtime(app);
    EXPECT_TRUE(std::holds_alternative<review_runtime::Stopped>(app.review_runtime().state()));
}

TEST(ReviewRuntime, PortSetting) {
    struct Case {
        const char* value;  // null: unset
        std::optional<std::uint16_t> port;
    };
    // Unset gives the default, but an empty value is an error. One leading "+" is allowed and
    // spaces are not. 65536 and 99999999999 have to be refused, not wrapped into 16 bits.
    const Case cases[] = {
        {nullptr, 18765},        {"19001", 19001},
        {"+8080", 8080},         {"65535", 65535},
        {"", std::nullopt},      {"0", std::nullopt},
        {"+", std::nullopt},     {"-1", std::nullopt},
        {" 8080", std::nullopt}, {"8080 ", std::nullopt},
        {"65536", std::nullopt}, {"not a port", std::nullopt},
        {"\xff", std::nullopt},  {"99999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(review_runtime::parse_api_port(c.value), c.port) << (c.value ? c.value : "unset");
    }
    ::setenv("FENNELWICK_API_PORT", "+19002", 1);
    // The port is read when the object is constructed, so each temporary sees the environment of
    // that moment.
    EXPECT_EQ(review_runtime::ReviewRuntime().port(), 19002);
    ::unsetenv("FENNELWICK_API_PORT");
    EXPECT_EQ(review_runtime::ReviewRuntime().port(), 18765);
    EXPECT_TRUE(
        std::holds_alternative<review_runtime::Idle>(review_runtime::ReviewRuntime().state()));
}

}  // namespace
