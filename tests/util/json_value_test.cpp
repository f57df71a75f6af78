#include "util/json_value.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/stack_thread.hpp"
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

// One on-demand value converted, and checked, as the Codex readers take a line's values.
struct OndemandResult {
    simdjson::error_code converted = simdjson::UNINITIALIZED;
    simdjson::error_code checked = simdjson::UNINITIALIZED;
    nlohmann::json value;
};

OndemandResult through_ondemand(const std::string& text, int max_depth) {
    OndemandResult r;
    simdjson::ondemand::parser parser;
    const simdjson::padded_string padded(text);
    for (bool convert : {true, false}) {
        simdjson::ondemand::document doc;
        simdjson::ondemand::value value;
        simdjson::error_code err = parser.iterate(padded).get(doc);
        if (!err) err = doc.get_value().get(value);
        if (!err) {
            err = convert ? util::json::ondemand_to_nlohmann(value, r.value, 1, max_depth)
                          : util::json::check_ondemand(value, 1, max_depth);
        }
        (convert ? r.converted : r.checked) = err;
    }
    return r;
}

// The conversion gives what nlohmann's own parser gives, number types included, and a value
// at the readers' nesting cap converts on a pool thread's stack (which a walk recursing once
// per level overflowed in the sanitizer build).
TEST(JsonValue, OndemandConversionMatchesNlohmannAtAnyDepth) {
    // A document's scalar is no value to the on-demand parser: scalars come in arrays.
    const std::vector<std::string> texts = {
        "[7]",
        "[-0]",
        "[-3,18446744073709551615,2.5e3,-0.0]",
        R"(["caf\u00e9 \n",null,true])",
        "[]",
        "{}",
        R"({"b":1,"a":[true,false,null,{"z":{}}],"b":[2,"x"],"":-0})",
        R"([[[1,[2,[]]],{"k":[{"k":[]}]}],3])",
    };
    for (const std::string& text : texts) {
        const OndemandResult r = through_ondemand(text, 512);
        ASSERT_EQ(r.converted, simdjson::SUCCESS) << text;
        EXPECT_EQ(r.checked, simdjson::SUCCESS) << text;
        const nlohmann::json expected = nlohmann::json::parse(text);
        EXPECT_EQ(r.value, expected) << text;
        EXPECT_EQ(r.value.dump(), expected.dump()) << text;
        EXPECT_EQ(r.value.type(), expected.type()) << text;
    }

    // Objects and arrays taking turns, `levels` values deep in all (the innermost an empty
    // array), and the same with one level more.
    const auto deep = [](int levels) {
        std::string open;
        std::string close;
        for (int i = 1; i < levels; ++i) {
            open += i % 2 ? R"({"k":)" : "[1,";
            close.insert(0, i % 2 ? "}" : "]");
        }
        return open + "[]" + close;
    };
    const std::string at_cap = deep(512);
    const std::string over = deep(513);
    bool ran = test_support::run_with_stack(test_support::kPoolThreadStack, [&] {
        const OndemandResult r = through_ondemand(at_cap, 512);
        EXPECT_EQ(r.converted, simdjson::SUCCESS);
        EXPECT_EQ(r.checked, simdjson::SUCCESS);
        EXPECT_EQ(r.value.dump(), nlohmann::json::parse(at_cap).dump());
        const OndemandResult o = through_ondemand(over, 512);
        EXPECT_EQ(o.converted, simdjson::DEPTH_ERROR);
        EXPECT_EQ(o.checked, simdjson::DEPTH_ERROR);
    });
    EXPECT_TRUE(ran);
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
