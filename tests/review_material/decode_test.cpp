/*
 * Checks the decoders that turn JSON into pending material, references, execution snapshots,
 * retries and history scopes, including the wording of their errors. A record may come as an
 * object with named fields or as an array in field order. Material can be decoded from a parsed
 * value or from raw text, and only the text still shows a repeated key. Unknown fields are ignored
 * in some records and refused in others, so each kind is tested on its own.
 */
#include "review_material/decode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;
using namespace review_references;

// Holds nine fields and leaves out the five optional ones, together the 14 elements that the array
// form must have. It is kept as text so that it can be spliced into a larger document.
const char* kReference =
    R"({"id":"M1.B1","msgId":"m","messageIndex":0,"blockIndex":0,"label":"l","start":0,)"
    R"("end":2,"tokens":1,"sha256":"ab"})";

// Success becomes "<ok>", so an unexpected success shows up as a readable mismatch; calling
// error() on a result that holds a value would be undefined.
std::string error_of(const std::expected<PendingMaterial, std::string>& r) {
    return r ? std::string("<ok>") : r.error();
}

TEST(ReviewDecode, PendingMaterialShapes) {
    auto only = decode_pending_material(json::parse(R"({"segments":[]})"));
    ASSERT_TRUE(only);
    EXPECT_FALSE(only->agent);
    EXPECT_FALSE(only->session_path);
    EXPECT_TRUE(only->segments.empty());
    EXPECT_EQ(error_of(decode_pending_material(json::parse("{}"))), "missing field `segments`");

    // A null agent decodes like an absent one, the unknown member is skipped, and an empty segment
    // is kept rather than dropped.
    auto lenient = decode_pending_material(
        json::parse(R"({"agent":null,"sessionPath":"/s","segments":[[]],"extra":1})"));
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->agent);
    EXPECT_EQ(lenient->session_path, "/s");
    ASSERT_EQ(lenient->segments.size(), 1u);
    EXPECT_TRUE(lenient->segments[0].empty());

    // Array form, and the invalid-type message naming the record.
    auto array = decode_pending_material(
        json::parse(R"(["claude",null,[[)" + std::string(kReference) + "]]]"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->agent, "claude");
    EXPECT_EQ(array->segments[0][0].id, "M1.B1");
    // The array form needs its full length: an optional field is written as null, not left off.
    EXPECT_EQ(error_of(decode_pending_material(json::parse(R"(["claude",null])"))),
              "invalid length 2, expected struct PendingMaterial with 3 elements");
    EXPECT_EQ(error_of(decode_pending_material(json::parse("7"))),
              "invalid type: integer `7`, expected struct PendingMaterial");
    EXPECT_EQ(error_of(decode_pending_material(json::parse(R"({"segments":{}})"))),
              "invalid type: map, expected a sequence");
}

TEST(ReviewDecode, TextPathRefusesRepeatsTrailingValuesAndDeepJunk) {
    const std::string twice = R"({"segments":[[]],"segments":[]})";
    // The string_view selects the overload that reads text. The json::parse call further down has
    // already collapsed the repeat, so the same input decodes there.
    EXPECT_EQ(error_of(decode_pending_material(std::string_view(twice))),
              "duplicate field `segments`");
    auto value = decode_pending_material(json::parse(twice));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->segments.empty());  // the last one wins

    EXPECT_TRUE(decode_pending_material(std::string_view(" {\"segments\":[]}\n")));
    EXPECT_FALSE(decode_pending_material(std::string_view(R"({"segments":[]} {})")));
    EXPECT_FALSE(decode_pending_material(std::string_view("")));
    // Nesting this deep must come back as an error; a decoder that recursed without a limit could
    // exhaust the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(decode_pending_material(std::string_view(deep)));
    // Here the depth sits in an unknown member. Its value is skipped, yet it still has to be
    // within the nesting limit.
    const std::string deep_member =
        R"({"segments":[],"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_FALSE(decode_pending_material(std::string_view(deep_member)));
    // A repeat inside a nested reference fails the whole material.
    const std::string nested =
        R"({"segments":[[{"id":"a","id":"b","msgId":"m","messageIndex":0,"blockIndex":0,)"
        R"("label":"l","start":0,"end":0,"tokens":0,"sha256":""}]]})";
    EXPECT_EQ(error_of(decode_pending_material(std::string_view(nested))), "duplicate field `id`");
}

TEST(ReviewDecode, ReferenceFields) {
    json r = json::parse(kReference);
    auto ok = decode_reference(r);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->block_id || ok->trace_line || ok->trace_key || ok->call_id || ok->trace_path);
    struct Case {
        const char* key;
        json value;
        std::string error;
    };
    // For the u64 fields the JSON type decides, not the number: 2.0 is refused although it is
    // whole, and -1 is the right type with a value out of range.
    const std::vector<Case> cases = {
        {"start", -1, "invalid value: integer `-1`, expected u64"},
        {"start", 2.0, "invalid type: floating point `2`, expected u64"},
        {"start", "2", "invalid type: string \"2\", expected u64"},
        {"label", nullptr, "invalid type: null, expected a string"},
        {"traceLine", 1.5, "invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& c : cases) {
        json changed = r;
        changed[c.key] = c.value;
        auto got = decode_reference(changed);
        ASSERT_FALSE(got) << c.key;
        // The first 14 characters are enough to tell "invalid value:" from "invalid type: ". The
        // rest of the expected text is not compared.
        EXPECT_EQ(got.error().substr(0, 14), c.error.substr(0, 14)) << got.error();
        EXPECT_EQ(got.error().find("invalid value") == 0, c.error.find("invalid value") == 0);
    }
    json no_label = r;
    no_label.erase("label");
    EXPECT_EQ(decode_reference(no_label).error(), "missing field `label`");
    EXPECT_EQ(decode_reference(json::array({"a", "m", nullptr, 0, 0, "l", 0, 0, 0, "s", nullptr,
                                            nullptr, nullptr, nullptr, 1}))
                  .error(),
              "invalid length 15, expected struct Reference with 14 elements");
    // All elements are null, so the length is reported ahead of any complaint about a field's
    // type.
    json thirteen = json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back(nullptr);
    EXPECT_EQ(decode_reference(thirteen).error(),
              "invalid length 13, expected struct Reference with 14 elements");
}

// Returns a new value per call, so a test can alter it freely. duration and requirementsDigest are
// left out, and it decodes without them.
json snapshot_json() {
    return json::parse(R"({"version":1,"calls":2,"knownResults":1,"failureCount":0,
        "comparableRetries":0,"knownRetries":0,"retryCount":0,"failures":[],"retries":[],
        "toolEvidence":[]})");
}

TEST(ReviewDecode, SnapshotIsStrictScopeIsLenient) {
    json s = snapshot_json();
    auto ok = decode_execution_snapshot(s);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->duration);
    s["extra"] = 1;
    EXPECT_EQ(decode_execution_snapshot(s).error(),
              "unknown field `extra`, expected one of `version`, `calls`, `knownResults`, "
              "`failureCount`, `comparableRetries`, `knownRetries`, `retryCount`, `duration`, "
              "`requirementsDigest`, `failures`, `retries`, `toolEvidence`");
    auto scope = decode_history_scope(
        json::parse(R"({"title":"t","firstRound":1,"lastRound":2,"extra":1})"));
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->title, "t");

    // Starts over from a fresh snapshot, because the "extra" member added above would make every
    // later decode fail.
    s = snapshot_json();
    s["version"] = 256;
    EXPECT_EQ(decode_execution_snapshot(s).error(), "invalid value: integer `256`, expected u8");
    s["version"] = 255;
    // An integer is accepted for the floating-point duration, unlike the reverse case for u64
    // fields. Null reads the same as absent.
    s["duration"] = 12;
    const auto twelve = decode_execution_snapshot(s);
    ASSERT_TRUE(twelve) << twelve.error();
    ASSERT_TRUE(twelve->duration);
    EXPECT_EQ(*twelve->duration, 12.0);
    s["duration"] = nullptr;
    const auto none = decode_execution_snapshot(s);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->duration);

    EXPECT_EQ(
        decode_execution_location(json::parse(R"({"messageIndex":1,"blockIndex":0,"msgId":"m"})"))
            .error(),
        "missing field `blockId`");
    // action is missing as well, but the unknown field is what gets reported.
    EXPECT_EQ(decode_execution_retry(json::parse(R"({"feedback":[1,0,"m","b"],"x":1})")).error(),
              "unknown field `x`, expected `feedback` or `action`");
    // Both forms can be mixed within one record. The array order is message index, block index,
    // message id, block id.
    auto retry = decode_execution_retry(json::parse(
        R"({"feedback":[1,0,"m","b"],"action":{"messageIndex":2,"blockIndex":1,"msgId":"n","blockId":"c"}})"));
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(retry->feedback.message_index, 1u);
    EXPECT_EQ(retry->feedback.block_id, "b");
    EXPECT_EQ(retry->action.msg_id, "n");
}

}  // namespace
