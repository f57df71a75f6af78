#include "util/json_prefix.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace util {
namespace {

// Every cut closes into JSON that parses, keeps the members begun before it, and keeps a text
// value cut short up to the last whole character; a prefix with nothing to close gives
// nothing.
TEST(JsonPrefix, CutsCloseIntoWholeJson) {
    struct Case {
        std::string prefix;
        std::string closed;
    } cases[] = {
        {R"({"type":"user","message":{"content":"abc)",
         R"({"type":"user","message":{"content":"abc"}})"},
        {R"({"a":1,"typ)", R"({"a":1})"},
        {R"({"a":1,"b":)", R"({"a":1})"},
        {R"({"a":1,"b")", R"({"a":1})"},
        {R"({"a":1,)", R"({"a":1})"},
        {R"({"a":12)", R"({})"},
        {R"({"a":tr)", R"({})"},
        {R"({"a":true )", R"({"a":true})"},
        {R"([1,2)", R"([1])"},
        {R"({"c":[{"t":"a"},{"t":"b)", R"({"c":[{"t":"a"},{"t":"b"}]})"},
        {R"({"c":[{"t":"a"},{)", R"({"c":[{"t":"a"},{}]})"},
        {R"({"t":"x\u00)", R"({"t":"x"})"},
        {R"({"t":"x\)", R"({"t":"x"})"},
        {R"({"t":"a\"b\\)", R"({"t":"a\"b\\"})"},
        {R"({"t":"a\u00e9)", R"({"t":"a\u00e9"})"},
        {R"({"t":"a\ud83d)", R"({"t":"a"})"},
        {R"({"t":"a\ud83d\ude00)", R"({"t":"a\ud83d\ude00"})"},
        {"{\"t\":\"a\xC3\xA9\xC3", "{\"t\":\"a\xC3\xA9\"}"},
        {"{\"t\":\"\xF0\x9F\x98", "{\"t\":\"\"}"},
        {R"({"a":{"b":[1,[2,3]],"c":"d"}})", R"({"a":{"b":[1,[2,3]],"c":"d"}})"},
        {R"(  {"a":[)", R"(  {"a":[]})"},
        {"", ""},
        {"abc", ""},
        {R"("text)", ""},
        {R"({"a":]})", ""},
    };
    simdjson::dom::parser parser;
    for (const Case& c : cases) {
        const std::string closed = close_json_prefix(c.prefix);
        EXPECT_EQ(closed, c.closed) << c.prefix;
        if (!closed.empty()) {
            EXPECT_EQ(parser.parse(closed).error(), simdjson::SUCCESS) << closed;
        }
    }
}

// Deep nesting costs no more than its length: every bracket is closed in one pass.
TEST(JsonPrefix, DeepNestingClosesInOnePass) {
    const std::string prefix = std::string(200000, '[') + "1,";
    const std::string closed = close_json_prefix(prefix);
    EXPECT_EQ(closed, std::string(200000, '[') + "1" + std::string(200000, ']'));
}

}  // namespace
}  // namespace util
