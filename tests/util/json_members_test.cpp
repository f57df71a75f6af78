#include "util/json_members.hpp"

#include <gtest/gtest.h>

#include <string>

namespace util::json {
namespace {

using Json = nlohmann::json;

// Only the named members are built, with what a whole parse gives them; a text is JSON
// exactly when the whole parse takes it.
TEST(MemberFilter, BuildsOnlyTheNamedMembers) {
    const MemberFilter filter{"type", "payload.type", "payload.content[].text"};
    const struct {
        std::string text;
        std::optional<Json> kept;
    } cases[] = {
        {R"({"type":"a","other":{"x":[1,2]},"payload":{"type":"b","big":"zzz"}})",
         Json{{"type", "a"}, {"payload", {{"type", "b"}}}}},
        // A repeated member keeps its last value, a whole object included.
        {R"({"type":"a","type":"b","payload":{"type":"x"},"payload":{"content":[]}})",
         Json{{"type", "b"}, {"payload", {{"content", Json::array()}}}}},
        // Elements keep their place; a container where a path ends is left out.
        {R"({"payload":{"content":[{"text":"t","n":1},5,{"text":{"deep":1}},[]]}})",
         Json{{"payload",
               {{"content",
                 Json::array({Json{{"text", "t"}}, 5, Json::object(), Json::array()})}}}}},
        // Another kind where an object was named keeps its kind, empty.
        {R"({"payload":[1,2],"type":null})", Json{{"payload", Json::array()}, {"type", nullptr}}},
        {R"([{"type":"a"}])", Json::array()},
        {R"("just a string")", Json("just a string")},
        {R"({"type":"a"} trailing)", std::nullopt},
        {R"({"type":"a")", std::nullopt},
        {"", std::nullopt},
        {std::string(600, '[') + std::string(600, ']'), std::nullopt},  // deeper than any agent
    };
    for (const auto& c : cases) {
        const auto got = filter.parse(c.text);
        ASSERT_EQ(got.has_value(), c.kept.has_value()) << c.text.substr(0, 80);
        if (got) {
            EXPECT_EQ(*got, *c.kept) << c.text;
        }
    }
}

}  // namespace
}  // namespace util::json
