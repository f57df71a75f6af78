#include "util/json_value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/time.hpp"

namespace {

using util::json::Parser;
using util::json::value_text;
using util::json::Writer;

TEST(JsonValue, MembersInByteOrderLastRepeatWinsAndRepairedText) {
    Parser p;
    auto v = p.parse(R"({"b":1,"a":{"z":[1,2.5,true,null],"é":"x","A":-3},"b":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(value_text(*v), R"({"a":{"A":-3,"z":[1,2.5,true,null],"é":"x"},"b":2})");
    EXPECT_EQ(value_text(*v, Writer::Indent::two_spaces).substr(0, 14), "{\n  \"a\": {\n   ");
    // Ill-formed UTF-8 and a lone surrogate read as U+FFFD.
    auto bad = p.parse("{\"t\":\"a\xff\",\"u\":\"\\ud800\"}");
    ASSERT_TRUE(bad);
    EXPECT_EQ(value_text(*bad), "{\"t\":\"a\xEF\xBF\xBD\",\"u\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonValue, RefusesTwoValuesAndDeepNesting) {
    Parser p;
    EXPECT_FALSE(p.parse("{} {}"));
    EXPECT_FALSE(p.parse(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_TRUE(p.parse(std::string(1000, '[') + std::string(1000, ']')));
}

TEST(JsonValue, BudgetStopsEarlyButKeepsExactPrefix) {
    Parser p;
    const std::string big(10'000'000, 'x');
    auto v = p.parse("{\"k\":\"" + big + "\",\"z\":1}");
    ASSERT_TRUE(v);
    const std::string cut = value_text(*v, Writer::Indent::none, 100);
    EXPECT_GT(cut.size(), 100u);
    EXPECT_LT(cut.size(), 200u);
    EXPECT_EQ(cut.substr(0, 100), ("{\"k\":\"" + big).substr(0, 100));
    // A text exactly at the budget is whole.
    auto small = p.parse("[1,2]");
    EXPECT_EQ(value_text(*small, Writer::Indent::none, 5), "[1,2]");
}

TEST(Rfc3339, OffsetsFractionsAndRefusals) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2025-03-01T14:34:56.123456+02:00", 1740832496123},
        {"2025-03-01t12:34:56.1z", 1740832496100},
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-02-29T00:00:00-00:30", 1709166600000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2025-03-01T12:34:56", std::nullopt},
        {"2025-03-01T12:34:56.Z", std::nullopt},
        {"2025-13-01T12:34:56Z", std::nullopt},
        {"2025-03-01T12:34:56+0200", std::nullopt},
        {"2025-03-01T12:34:56Zx", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(util::parse_rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
