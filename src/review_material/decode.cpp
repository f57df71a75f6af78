/*
 * Turns JSON into review records by means of field tables. Each record function holds a static
 * table of keys and readers and hands it to read_record, which fills a fresh record from either an
 * object or an array. Readers nest, so a snapshot reads its lists through the location and retry
 * functions, and pending material reads its segments through the reference function. A mismatch at
 * any depth throws DecodeError, and the public decode functions run the whole descent inside
 * guarded, which turns the exception into an error string.
 */
#include "review_material/decode.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>

#include "types/json.hpp"
#include "util/json_value.hpp"

namespace review_references {

namespace {

using nlohmann::json;

// Not derived from std::exception, so guarded needs a handler of its own for it; without that one
// it would escape the decode functions.
struct DecodeError {
    std::string message;
};

// Being noreturn lets readers that return a value end on this call or on invalid_type with no
// return after it.
[[noreturn]] void fail(std::string message) {
    throw DecodeError{std::move(message)};
}

// Words the offending value for an error message. Scalars show their content, while sequences and
// maps are only named, so a large value cannot swell the message.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            // The JSON parser stores nonnegative integers as unsigned and negative ones as signed;
            // both are called "integer" in messages.
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string:
            // dump adds the quotes and escapes. Its default handler throws on invalid UTF-8, which
            // would hide the real error, so bad bytes are replaced instead.
            return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "unknown value";
    }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Goes by how the number is stored. A parsed 7 is unsigned and passes, -1 is signed and gives
// "invalid value: integer `-1`, expected u64", and 1.0 is a float and gives "invalid type". The
// unsigned test must come first because is_number_integer is also true for unsigned numbers.
std::uint64_t read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) fail(fmt::format("invalid value: {}, expected u64", describe(v)));
    invalid_type(v, "u64");
}

std::uint8_t read_u8(const json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // Checked before the cast, which would otherwise wrap 256 to 0; 255 is the largest value
        // accepted.
        if (n > 255) fail(fmt::format("invalid value: {}, expected u8", describe(v)));
        return static_cast<std::uint8_t>(n);
    }
    if (v.is_number_integer()) fail(fmt::format("invalid value: {}, expected u8", describe(v)));
    invalid_type(v, "u8");
}

std::string read_string(const json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

// Accepts null as well as a string, but no other type. read_record skips null for fields that are
// not required before it gets here.
std::optional<std::string> read_opt_string(const json& v) {
    if (v.is_null()) return std::nullopt;
    return read_string(v);
}

std::optional<std::uint64_t> read_opt_u64(const json& v) {
    if (v.is_null()) return std::nullopt;
    return read_u64(v);
}

// Takes integers too, so 3 is read as 3.0, although the message names f64.
std::optional<double> read_opt_number(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) invalid_type(v, "f64");
    return v.get<double>();
}

// Reads the elements in order with the given reader. The first bad element throws, so a partly
// read list is never returned, and the error does not say which index failed.
template <class T, class F>
std::vector<T> read_list(const json& v, F element) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const json& e : v) out.push_back(element(e));
    return out;
}

// One field of a record: its key, whether it must be present, and how its value is read
// into the record.
template <class R>
struct Field {
    std::string_view key;
    bool required;
    std::function<void(R&, const json&)> read;
};

// Fills a record from its table; N, the number of fields, comes from the array type. Fields that
// are absent or skipped keep the value that R's own initialisation gave them, and a failure throws
// before the half-filled record can be returned.
template <class R, std::size_t N>
R read_record(const json& v, std::string_view name, const std::array<Field<R>, N>& fields,
              bool strict) {
    R out{};
    if (v.is_array()) {
        // The array form has no keys, so optional fields still take up their place as null: ["a",
        // null, []] is a valid PendingMaterial, while ["a", []] fails with "invalid length 2".
        if (v.size() != N)
            fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                             name, N));
        for (std::size_t i = 0; i < N; ++i) {
            const json& e = v[i];
            // Only optional fields may be null. A null in a required field goes on to its reader,
            // which rejects it, for example with "invalid type: null, expected u64".
            if (e.is_null() && !fields[i].required) continue;
            fields[i].read(out, e);
        }
        return out;
    }
    if (!v.is_object()) invalid_type(v, fmt::format("struct {}", name));
    std::array<bool, N> seen{};
    // nlohmann::json keeps its keys sorted, so with several bad fields the error is for the first
    // key in that order, not in the order of the text.
    for (auto it = v.begin(); it != v.end(); ++it) {
        // A linear search that leaves i at N for an unknown key. The duplicate check comes before
        // the unknown key is skipped, so a repeated unknown key fails in lenient records too.
        std::size_t i = 0;
        while (i < N && fields[i].key != it.key()) ++i;
        // A key given twice in the text was left holding a discarded value.
        if (it.value().is_discarded()) fail(fmt::format("duplicate field `{}`", it.key()));
        if (i == N) {
            if (!strict) continue;
            std::string expected;
            // Two fields read "`feedback` or `action`"; longer tables read "one of" and then every
            // key, separated by commas.
            if (N == 2) {
                expected = fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
            } else {
                expected = "one of ";
                for (std::size_t j = 0; j < N; ++j) {
                    if (j > 0) expected += ", ";
                    expected += fmt::format("`{}`", fields[j].key);
                }
            }
            fail(fmt::format("unknown field `{}`, expected {}", it.key(), expected));
        }
        // Marked before the null test, so the key counts as given whatever its value; a null in a
        // required field then fails in its reader, not as a missing field.
        seen[i] = true;
        if (it.value().is_null() && !fields[i].required) continue;
        fields[i].read(out, it.value());
    }
    // Runs after all given keys were read, so a bad value is reported ahead of a missing field. Of
    // several missing fields, the first in table order is named.
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].required && !seen[i]) fail(fmt::format("missing field `{}`", fields[i].key));
    return out;
}

Reference reference(const json& v) {
    using R = Reference;
    // Built once, on the first call. The order of the rows is the order of the array form, so
    // moving a row changes what that form means, while objects are matched by key alone.
    static const std::array<Field<R>, 14> fields = {{
        {"id", true, [](R& r, const json& j) { r.id = read_string(j); }},
        {"msgId", true, [](R& r, const json& j) { r.msg_id = read_string(j); }},
        {"blockId", false, [](R& r, const json& j) { r.block_id = read_opt_string(j); }},
        {"messageIndex", true, [](R& r, const json& j) { r.message_index = read_u64(j); }},
        {"blockIndex", true, [](R& r, const json& j) { r.block_index = read_u64(j); }},
        {"label", true, [](R& r, const json& j) { r.label = read_string(j); }},
        {"start", true, [](R& r, const json& j) { r.start = read_u64(j); }},
        {"end", true, [](R& r, const json& j) { r.end = read_u64(j); }},
        {"tokens", true, [](R& r, const json& j) { r.tokens = read_u64(j); }},
        {"sha256", true, [](R& r, const json& j) { r.sha256 = read_string(j); }},
        {"traceLine", false, [](R& r, const json& j) { r.trace_line = read_opt_u64(j); }},
        {"traceKey", false, [](R& r, const json& j) { r.trace_key = read_opt_string(j); }},
        {"callId", false, [](R& r, const json& j) { r.call_id = read_opt_string(j); }},
        {"tracePath", false, [](R& r, const json& j) { r.trace_path = read_opt_string(j); }},
    }};
    return read_record(v, "Reference", fields, false);
}

PendingMaterial pending(const json& v) {
    using R = PendingMaterial;
    static const std::array<Field<R>, 3> fields = {{
        {"agent", false, [](R& r, const json& j) { r.agent = read_opt_string(j); }},
        {"sessionPath", false, [](R& r, const json& j) { r.session_path = read_opt_string(j); }},
        {"segments", true,
         [](R& r, const json& j) {
             // Segments are a list of lists: the outer reader gets each segment, the inner one
             // each reference in it. Empty lists are accepted at both levels.
             r.segments = read_list<std::vector<Reference>>(
                 j, [](const json& s) { return read_list<Reference>(s, reference); });
         }},
    }};
    return read_record(v, "PendingMaterial", fields, false);
}

// Each value is checked by type only; the two round numbers are not compared with each other.
HistoryScope history_scope(const json& v) {
    using R = HistoryScope;
    static const std::array<Field<R>, 3> fields = {{
        {"title", true, [](R& r, const json& j) { r.title = read_string(j); }},
        {"firstRound", true, [](R& r, const json& j) { r.first_round = read_u64(j); }},
        {"lastRound", true, [](R& r, const json& j) { r.last_round = read_u64(j); }},
    }};
    return read_record(v, "HistoryScope", fields, false);
}

// Here blockId must be a string, whereas a Reference may leave it out or set it to null.
ExecutionLocation location(const json& v) {
    using R = ExecutionLocation;
    static const std::array<Field<R>, 4> fields = {{
        {"messageIndex", true, [](R& r, const json& j) { r.message_index = read_u64(j); }},
        {"blockIndex", true, [](R& r, const json& j) { r.block_index = read_u64(j); }},
        {"msgId", true, [](R& r, const json& j) { r.msg_id = read_string(j); }},
        {"blockId", true, [](R& r, const json& j) { r.block_id = read_string(j); }},
    }};
    return read_record(v, "ExecutionLocation", fields, true);
}

// Both parts go through location, so its strictness about unknown keys applies inside each of them
// as well.
ExecutionRetry retry(const json& v) {
    using R = ExecutionRetry;
    static const std::array<Field<R>, 2> fields = {{
        {"feedback", true, [](R& r, const json& j) { r.feedback = location(j); }},
        {"action", true, [](R& r, const json& j) { r.action = location(j); }},
    }};
    return read_record(v, "ExecutionRetry", fields, true);
}

// Only duration and requirementsDigest may be missing or null; empty lists must still be written
// out as []. The counts are read as given and not compared with the lengths of the lists, and
// version may be any number from 0 to 255.
ExecutionSnapshot snapshot(const json& v) {
    using R = ExecutionSnapshot;
    static const std::array<Field<R>, 12> fields = {{
        {"version", true, [](R& r, const json& j) { r.version = read_u8(j); }},
        {"calls", true, [](R& r, const json& j) { r.calls = read_u64(j); }},
        {"knownResults", true, [](R& r, const json& j) { r.known_results = read_u64(j); }},
        {"failureCount", true, [](R& r, const json& j) { r.failure_count = read_u64(j); }},
        {"comparableRetries", true,
         [](R& r, const json& j) { r.comparable_retries = read_u64(j); }},
        {"knownRetries", true, [](R& r, const json& j) { r.known_retries = read_u64(j); }},
        {"retryCount", true, [](R& r, const json& j) { r.retry_count = read_u64(j); }},
        {"duration", false, [](R& r, const json& j) { r.duration = read_opt_number(j); }},
        {"requirementsDigest", false,
         [](R& r, const json& j) { r.requirements_digest = read_opt_string(j); }},
        {"failures", true,
         [](R& r, const json& j) { r.failures = read_list<ExecutionLocation>(j, location); }},
        {"retries", true,
         [](R& r, const json& j) { r.retries = read_list<ExecutionRetry>(j, retry); }},
        {"toolEvidence", true,
         [](R& r, const json& j) { r.tool_evidence = read_list<ExecutionLocation>(j, location); }},
    }};
    return read_record(v, "ExecutionSnapshot", fields, true);
}

// T is named by the caller because it cannot be deduced. The second handler covers what the JSON
// library and the standard library throw, so those errors also come back as text.
template <class T, class F>
std::expected<T, std::string> guarded(F&& decode) {
    try {
        return decode();
    } catch (const DecodeError& e) {
        return std::unexpected(e.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<PendingMaterial, std::string> decode_pending_material(std::string_view text) {
    auto value = types::parse_json_text(text, nullptr, util::json::kMaxDepth);
    // A parse failure returns here, so the record reader only ever sees a value that parsed.
    if (!value) return std::unexpected(std::move(value.error()));
    return guarded<PendingMaterial>([&] { return pending(*value); });
}

std::expected<PendingMaterial, std::string> decode_pending_material(const json& value) {
    return guarded<PendingMaterial>([&] { return pending(value); });
}

std::expected<Reference, std::string> decode_reference(const json& value) {
    return guarded<Reference>([&] { return reference(value); });
}

std::expected<HistoryScope, std::string> decode_history_scope(const json& value) {
    return guarded<HistoryScope>([&] { return history_scope(value); });
}

std::expected<ExecutionSnapshot, std::string> decode_execution_snapshot(const json& value) {
    return guarded<ExecutionSnapshot>([&] { return snapshot(value); });
}

std::expected<ExecutionLocation, std::string> decode_execution_location(const json& value) {
    return guarded<ExecutionLocation>([&] { return location(value); });
}

std::expected<ExecutionRetry, std::string> decode_execution_retry(const json& value) {
    return guarded<ExecutionRetry>([&] { return retry(value); });
}

}  // namespace review_references
