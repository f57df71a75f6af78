/*
 * Checks how damaged JSON text is mended and how the body of a JSON string is decoded. Both tests
 * run a table of inputs through one function and compare an optional result. For the repair,
 * nullopt means the line needs no change; for the decoder, it means the body is malformed.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

const std::string kFffd = "\xef\xbf\xbd";

TEST(RepairJsonText, LoneSurrogatesAndIllFormedBytes) {
    struct Case {
        std::string line;
        std::optional<std::string> repaired;
    };
    const Case cases[] = {
        {R"({"a":"ok \ud83d\ude00"})", std::nullopt},  // a whole pair
        {R"({"a":"plain"})", std::nullopt},
        {R"({"a":"\\ud83d"})", std::nullopt},  // an escaped backslash, then text
        {R"({"a":"\ud83d"})", R"({"a":"\ufffd"})"},
        {R"({"a":"\uDC00x"})", R"({"a":"\ufffdx"})"},
        {R"({"a":"\ud83d\ud83d\ude00"})", R"({"a":"\ufffd\ud83d\ude00"})"},
        {R"({"a":"\\\ud800"})", R"({"a":"\\\ufffd"})"},
        {R"({"a":"\ud83d)", R"({"a":"\ufffd)"},  // cut after the escape
        {R"({"a":"\ud8)", std::nullopt},         // a cut escape is not repaired
        {"{\"a\":\"\xff\"}", "{\"a\":\"" + kFffd + "\"}"},
        {"{\"a\":\"\xe2\x82\",\"b\":\"\\ud800\"}", "{\"a\":\"" + kFffd + "\",\"b\":\"\\ufffd\"}"},
        {"\\", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(util::repair_json_text(c.line), c.repaired) << c.line;
}

TEST(DecodeJsonString, EscapesSurrogatesAndDamage) {
    struct Case {
        std::string body;
        std::optional<std::string> value;
    };
    // Lone surrogates and bad bytes still decode, to U+FFFD; broken escapes and a raw tab give
    // nullopt.
    const Case cases[] = {
        {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
        {R"(\u0041\u00e9\u20ac)", "A\xc3\xa9\xe2\x82\xac"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\ud83d)", kFffd},
        {R"(\ude00\ud83d!)", kFffd + kFffd + "!"},
        {"a\xff", "a" + kFffd},
        {R"(\x)", std::nullopt},
        {R"(\u12)", std::nullopt},
        {"tab\there", std::nullopt},
        {"\\", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(util::decode_json_string(c.body), c.value) << c.body;
}

}  // namespace
