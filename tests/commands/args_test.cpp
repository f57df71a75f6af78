/*
 * Checks how a command's JSON arguments are held against a table of declared keys and types, down
 * to the exact error texts. parse_arguments turns a request body into a document, extract checks
 * that document against the specs, and the resulting Args hands out the values through typed
 * accessors. Most tests start from an already parsed object; the last one runs both steps, because
 * repeated keys can only be seen while the text is being parsed.
 */
#include "commands/args.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using commands::ArgSpec;
using commands::ArgType;
using nlohmann::json;

// A record check as an ArgSpec carries it in its fourth member. It returns only the reason;
// extract puts the argument and command names in front, as in "invalid args `historyScope` for
// command `cmd`: missing field `title`".
std::expected<void, std::string> needs_title(const json& v) {
    if (!v.contains("title")) return std::unexpected(std::string("missing field `title`"));
    return {};
}

// One row pairs a single spec with a single argument object. In the spec, a third member of true
// lets the key be absent or null, and a fourth names a check for the record.
struct Case {
    const char* name;
    ArgSpec spec;
    const char* args;      // the argument object
    const char* expected;  // nullptr: extraction succeeds
};

// Errors keep two kinds apart: "invalid type" for the wrong sort of JSON value, "invalid value"
// for an integer out of range, so -1 and 1.5 fail differently as a count. 18446744073709551615 is
// 2^64 - 1 and still fits. One more no longer fits an integer, so the JSON parser yields a
// floating point number, and the message names that. The digest row with 256 has the full 32
// elements, so only the element's range can fail. Keys are compared with their case: "Agent" does
// not supply "agent".
const Case cases[] = {
    {"text", {"agent", ArgType::text}, R"({"agent":" claude "})", nullptr},
    {"text of wrong type",
     {"agent", ArgType::text},
     R"({"agent":5})",
     "invalid args `agent` for command `cmd`: invalid type: integer `5`, expected a string"},
    {"required null",
     {"agent", ArgType::text},
     R"({"agent":null})",
     "invalid args `agent` for command `cmd`: invalid type: null, expected a string"},
    {"required missing",
     {"agent", ArgType::text},
     R"({"Agent":"claude"})",
     "invalid args `agent` for command `cmd`: command cmd missing required key agent"},
    {"flag", {"on", ArgType::flag}, R"({"on":false})", nullptr},
    {"flag as text",
     {"on", ArgType::flag},
     R"({"on":"true"})",
     "invalid args `on` for command `cmd`: invalid type: string \"true\", expected a boolean"},
    {"count zero", {"offset", ArgType::count}, R"({"offset":0})", nullptr},
    {"count max", {"offset", ArgType::count}, R"({"offset":18446744073709551615})", nullptr},
    {"negative count",
     {"offset", ArgType::count},
     R"({"offset":-1})",
     "invalid args `offset` for command `cmd`: invalid value: integer `-1`, expected u64"},
    {"fractional count",
     {"offset", ArgType::count},
     R"({"offset":1.5})",
     "invalid args `offset` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
    {"count beyond 64 bits",
     {"offset", ArgType::count},
     R"({"offset":18446744073709551616})",
     "invalid args `offset` for command `cmd`: invalid type: floating point "
     "`1.8446744073709552e+19`, expected u64"},
    {"uint64", {"requestId", ArgType::uint64}, R"({"requestId":7})", nullptr},
    {"uint32 max", {"limit", ArgType::uint32}, R"({"limit":4294967295})", nullptr},
    {"uint32 too large",
     {"limit", ArgType::uint32},
     R"({"limit":4294967296})",
     "invalid args `limit` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
    {"digest of 31",
     {"matchDigest", ArgType::digest},
     R"({"matchDigest":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]})",
     "invalid args `matchDigest` for command `cmd`: invalid length 31, expected an array of length "
     "32"},
    {"digest element above 255",
     {"matchDigest", ArgType::digest},
     R"({"matchDigest":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,256]})",
     "invalid args `matchDigest` for command `cmd`: invalid value: integer `256`, expected u8"},
    {"digest as text",
     {"matchDigest", ArgType::digest},
     R"({"matchDigest":"00ff"})",
     "invalid args `matchDigest` for command `cmd`: invalid type: string \"00ff\", expected an "
     "array of length 32"},
    {"indices", {"selectedIndices", ArgType::indices}, R"({"selectedIndices":[3,1,2]})", nullptr},
    {"negative index",
     {"selectedIndices", ArgType::indices},
     R"({"selectedIndices":[1,-2]})",
     "invalid args `selectedIndices` for command `cmd`: invalid value: integer `-2`, expected u64"},
    {"texts", {"paths", ArgType::texts}, R"({"paths":["a","b"]})", nullptr},
    {"texts with a number",
     {"paths", ArgType::texts},
     R"({"paths":["a",1]})",
     "invalid args `paths` for command `cmd`: invalid type: integer `1`, expected a string"},
    {"value null", {"comparison", ArgType::value}, R"({"comparison":null})", nullptr},
    {"value object", {"comparison", ArgType::value}, R"({"comparison":{"a":[1]}})", nullptr},
    {"object",
     {"historyScope", ArgType::object, false, needs_title},
     R"({"historyScope":{"title":"t"}})",
     nullptr},
    {"object failing its record check",
     {"historyScope", ArgType::object, false, needs_title},
     R"({"historyScope":{}})",
     "invalid args `historyScope` for command `cmd`: missing field `title`"},
    {"object as array",
     {"historyScope", ArgType::object},
     R"({"historyScope":[]})",
     "invalid args `historyScope` for command `cmd`: invalid type: sequence, expected a map"},
    {"objects", {"items", ArgType::objects}, R"({"items":[{},{}]})", nullptr},
    {"objects with a number",
     {"items", ArgType::objects},
     R"({"items":[{},2]})",
     "invalid args `items` for command `cmd`: invalid type: integer `2`, expected a map"},
    {"channel",
     {"onAssessment", ArgType::channel},
     R"({"onAssessment":{"__channel__":4}})",
     nullptr},
    {"channel zero",
     {"onAssessment", ArgType::channel},
     R"({"onAssessment":{"__channel__":0}})",
     "invalid args `onAssessment` for command `cmd`: invalid value: integer `0`, expected a "
     "channel identity"},
    {"channel as text",
     {"onAssessment", ArgType::channel},
     R"({"onAssessment":"__CHANNEL__:4"})",
     "invalid args `onAssessment` for command `cmd`: invalid type: string \"__CHANNEL__:4\", "
     "expected a channel"},
    {"optional absent", {"leafId", ArgType::text, true}, R"({})", nullptr},
    {"optional null", {"leafId", ArgType::text, true}, R"({"leafId":null})", nullptr},
    {"optional of wrong type",
     {"includeCodexInternal", ArgType::flag, true},
     R"({"includeCodexInternal":1})",
     "invalid args `includeCodexInternal` for command `cmd`: invalid type: integer `1`, expected a "
     "boolean"},
};

TEST(Extraction, EveryArgumentType) {
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        // The parsed object is a temporary that is gone after this line, so the checks below look
        // only at success and at the error text. The span makes a one-row table out of the case's
        // spec.
        auto args = commands::extract("cmd", std::span(&c.spec, 1), json::parse(c.args), nullptr);
        if (c.expected == nullptr) {
            // The streamed error() is evaluated only if the expectation fails, that is, when there
            // is an error to read.
            EXPECT_TRUE(args.has_value()) << args.error();
        } else {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), c.expected);
        }
    }
}

// Successful extraction neither trims, sorts nor fills in values, and optional arguments that are
// missing can be told from given ones.
TEST(Extraction, ValuesAreTakenAsGiven) {
    constexpr ArgSpec specs[] = {
        {"agent", ArgType::text},
        {"offset", ArgType::count},
        {"leafId", ArgType::text, true},
        {"matchDigest", ArgType::digest, true},
        {"includeCodexInternal", ArgType::flag, true},
        {"paths", ArgType::texts},
        {"selectedIndices", ArgType::indices},
        {"review", ArgType::value, true},
    };
    json digest = json::array();
    // Element i is 255 - i, so the digest runs from 255 down to 255 - 31 = 224. Distinct values at
    // both ends would reveal a reversed or shifted copy.
    for (int i = 0; i < 32; ++i) digest.push_back(255 - i);
    // Covers both ways to leave out an optional argument: leafId is null, while
    // includeCodexInternal and review are absent. unknownKey has no spec.
    const json object = {{"agent", " claude\u00a0"}, {"offset", 50},   {"leafId", nullptr},
                         {"matchDigest", digest},    {"paths", {"x"}}, {"selectedIndices", {5, 0}},
                         {"unknownKey", {1, 2, 3}}};
    // Succeeds in spite of unknownKey: extract goes through the specs, so a key that no spec names
    // is passed over here and fails only when code asks for it.
    auto args = commands::extract("cmd", specs, object, nullptr);
    ASSERT_TRUE(args.has_value()) << args.error();
    // The leading blank and the trailing no-break space are both kept.
    EXPECT_EQ(args->text("agent"), " claude\u00a0");
    EXPECT_EQ(args->number("offset"), 50u);
    // Null and absent read alike for optional arguments: no value in either case.
    EXPECT_FALSE(args->opt_text("leafId").has_value());
    EXPECT_FALSE(args->opt_flag("includeCodexInternal").has_value());
    ASSERT_TRUE(args->opt_digest("matchDigest").has_value());
    EXPECT_EQ((*args->opt_digest("matchDigest"))[0], 255);
    EXPECT_EQ((*args->opt_digest("matchDigest"))[31], 224);
    EXPECT_EQ(args->texts("paths"), std::vector<std::string>{"x"});
    // The order of the request is kept; sorted indices would read 0, 5.
    EXPECT_EQ(args->indices("selectedIndices"), (std::vector<std::uint64_t>{5, 0}));
    // json() gives null for an absent value, the same as for an explicit null, so given() is
    // needed to tell that nothing was sent.
    EXPECT_TRUE(args->json("review").is_null());
    EXPECT_FALSE(args->given("review"));
    // A key the row does not declare is a programming error, not a value.
    EXPECT_THROW((void)args->text("unknownKey"), std::logic_error);
}

// Extraction stops at the first spec that fails, so one request gives one error, and the order of
// the specs decides which.
TEST(Extraction, FirstFailingArgumentInTableOrderIsReported) {
    constexpr ArgSpec specs[] = {
        {"agent", ArgType::text}, {"offset", ArgType::count}, {"limit", ArgType::count}};
    // All three arguments are bad here: agent is missing and both numbers are negative. Only
    // agent, first in the table, is reported.
    auto args = commands::extract("list_sessions", specs,
                                  json::parse(R"({"limit":-5,"offset":-1})"), nullptr);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(),
              "invalid args `agent` for command `list_sessions`: command list_sessions missing "
              "required key agent");
    // With agent supplied, offset is reported although limit is also negative. limit comes first
    // both in the text and in the sorted keys of the parsed object, so the order can only come
    // from the specs.
    args = commands::extract("list_sessions", specs,
                             json::parse(R"({"agent":"claude","limit":-5,"offset":-1})"), nullptr);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(),
              "invalid args `offset` for command `list_sessions`: invalid value: integer `-1`, "
              "expected u64");
}

}  // namespace

namespace {

// A check in the manner of the record decoders: a key given twice anywhere in
// the record is refused.
std::expected<void, std::string> refuses_repeats(const json& v) {
    // A repeated key shows up as a member whose value is discarded, a state that no ordinary JSON
    // value has. The message takes the field's name from the key, since the value itself says
    // nothing more.
    for (const auto& [key, value] : v.items())
        if (value.is_discarded()) return std::unexpected("duplicate field `" + key + "`");
    return {};
}

// Runs a body through parse_arguments and then extract. Repeats have to survive parsing as a mark
// so that a record can refuse them, yet must leave no trace in plain arguments and free values.
TEST(ArgumentBodies, RepeatedKeysStayVisibleToRecordsOnly) {
    constexpr ArgSpec specs[] = {
        {"agent", ArgType::text},
        {"request", ArgType::object, true, refuses_repeats},
        {"review", ArgType::value, true},
    };
    struct BodyCase {
        const char* body;
        const char* expected;  // nullptr: extraction succeeds
    };
    // An empty body and "null" count as an object without arguments: they fail only because agent
    // is required. An array or broken JSON is refused as a whole, so those messages name the
    // command but no argument.
    const BodyCase bodies[] = {
        // Plain arguments and free values: the later occurrence replaces the
        // earlier one, as in any JSON reader.
        {R"({"agent":"a","agent":"claude","review":{"x":1,"x":2}})", nullptr},
        // A record refuses a field given twice ...
        {R"({"agent":"claude","request":{"name":"a","name":"b"}})",
         "invalid args `request` for command `cmd`: duplicate field `name`"},
        // ... and a record given twice at the top level.
        {R"({"agent":"claude","request":{"name":"a"},"request":{"name":"b"}})",
         "invalid args `request` for command `cmd`: duplicate field `request`"},
        {"", "invalid args `agent` for command `cmd`: command cmd missing required key agent"},
        {"null", "invalid args `agent` for command `cmd`: command cmd missing required key agent"},
        {"[1]", "invalid args for command `cmd`: expected a JSON object"},
        {R"({"agent":)", "invalid args for command `cmd`: the request body is not JSON"},
    };
    for (const auto& c : bodies) {
        SCOPED_TRACE(c.body);
        auto document = commands::parse_arguments("cmd", c.body);
        // A parse error is carried over into the same result type, so the assertions below need
        // not know which of the two steps refused the body.
        std::expected<commands::Args, std::string> args =
            document ? commands::extract("cmd", specs, *document, nullptr)
                     : std::unexpected(document.error());
        if (c.expected == nullptr) {
            ASSERT_TRUE(args.has_value()) << args.error();
            EXPECT_EQ(args->text("agent"), "claude");
            // The later x replaces the earlier one, and comparing with a freshly parsed object
            // shows that no mark of the repeat is left inside the free value.
            EXPECT_EQ(args->json("review"), json::parse(R"({"x":2})"));
        } else {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), c.expected);
        }
    }
}

}  // namespace
