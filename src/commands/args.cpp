/*
 * Turns the JSON body of a command into typed arguments and gives handlers checked access to them.
 * The body is parsed into a document with a strict and a plain reading; extraction then walks the
 * command's specs, picks the reading for each key, converts the member and stores it under that
 * key. Bad input comes back as an error text, while a handler that asks for an undeclared key or
 * the wrong type gets a std::logic_error. The accessors rely on conversion having stored the
 * variant alternative that belongs to the spec's type.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "types/json.hpp"

namespace commands {

namespace {

// The JSON found where another type was expected, in the reader's words.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case nlohmann::json::value_t::string:
            // dump adds the quotes and escapes; with the replace handler, ill-formed UTF-8 becomes
            // U+FFFD where the default handler would throw while the error text is being built.
            return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "unsupported value";
    }
}

// For a text argument given as 5 this reads "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Reads an integer in 0..max, whichever of the library's two integer forms holds it. A number of
// the wrong size is an "invalid value", anything else an "invalid type"; a float is refused even
// when whole, so 1.0 fails.
std::expected<std::uint64_t, std::string> unsigned_of(const nlohmann::json& v, std::uint64_t max,
                                                      std::string_view expected) {
    // Tested first because is_number_integer is also true for unsigned numbers, and reading one
    // above the int64 maximum as signed would turn it negative.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max)
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        return n;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // The sign is tested before the cast: -1 would become 2^64-1, which passes when `max` is
        // the full 64-bit range.
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        return static_cast<std::uint64_t>(n);
    }
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

// Each case checks the JSON type itself before calling get, so a mismatch becomes an error text
// and not a library exception. The alternative stored here must be the one the matching accessor
// asks for.
std::expected<Args::Value, std::string> convert(const ArgSpec& spec, const nlohmann::json& v,
                                                const std::shared_ptr<host::App>& app) {
    switch (spec.type) {
        case ArgType::text:
            if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
            return Args::Value(v.get<std::string>());
        case ArgType::flag:
            if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
            return Args::Value(v.get<bool>());
        case ArgType::count:
        case ArgType::uint64: {
            auto n = unsigned_of(v, std::numeric_limits<std::uint64_t>::max(), "u64");
            if (!n) return std::unexpected(n.error());
            return Args::Value(*n);
        }
        // Only the range differs from the 64-bit types: the value is still stored as
        // std::uint64_t, which lets Args::number read all three.
        case ArgType::uint32: {
            auto n = unsigned_of(v, std::numeric_limits<std::uint32_t>::max(), "u32");
            if (!n) return std::unexpected(n.error());
            return Args::Value(*n);
        }
        case ArgType::digest: {
            if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of length 32"));
            // The length is settled before the loop, which indexes exactly 32 elements. An element
            // such as 256 then fails with "invalid value: integer `256`, expected u8".
            if (v.size() != 32)
                return std::unexpected(
                    fmt::format("invalid length {}, expected an array of length 32", v.size()));
            util::Sha256Digest d{};
            for (std::size_t i = 0; i < 32; ++i) {
                auto n = unsigned_of(v[i], 255, "u8");
                if (!n) return std::unexpected(n.error());
                d[i] = static_cast<std::uint8_t>(*n);
            }
            return Args::Value(d);
        }
        case ArgType::indices: {
            if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
            std::vector<std::uint64_t> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                auto n = unsigned_of(e, std::numeric_limits<std::uint64_t>::max(), "u64");
                if (!n) return std::unexpected(n.error());
                out.push_back(*n);
            }
            return Args::Value(std::move(out));
        }
        case ArgType::texts: {
            if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
            std::vector<std::string> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
                out.push_back(e.get<std::string>());
            }
            return Args::Value(std::move(out));
        }
        // Takes any JSON as it is. A null reaching this point is stored as a JSON null, not as the
        // empty alternative, so Args::given answers true for it.
        case ArgType::value:
            return Args::Value(v);
        case ArgType::object: {
            if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
            // The check only accepts or refuses; what is stored is the undecoded JSON, which the
            // handler reads through Args::json.
            if (spec.check) {
                if (auto ok = spec.check(v); !ok) return std::unexpected(ok.error());
            }
            return Args::Value(v);
        }
        case ArgType::objects: {
            if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
            // One bad element refuses the whole array, and its error text does not say which
            // element it was. An empty array passes without any check being run.
            for (const auto& e : v) {
                if (!e.is_object()) return std::unexpected(invalid_type(e, "a map"));
                if (spec.check) {
                    if (auto ok = spec.check(e); !ok) return std::unexpected(ok.error());
                }
            }
            return Args::Value(v);
        }
        case ArgType::channel: {
            // The lookup is made only on an object; for anything else the iterator is a
            // placeholder that the next test never compares.
            const auto it = v.is_object() ? v.find("__channel__") : v.end();
            if (!v.is_object() || it == v.end())
                return std::unexpected(invalid_type(v, "a channel"));
            auto id =
                unsigned_of(*it, std::numeric_limits<std::uint64_t>::max(), "a channel identity");
            if (!id) return std::unexpected(id.error());
            // Zero passes the range test of unsigned_of, so it needs a refusal of its own;
            // {"__channel__": 7} gives a channel with identity 7 bound to `app`.
            if (*id == 0)
                return std::unexpected("invalid value: integer `0`, expected a channel identity");
            return Args::Value(host::Channel(*id, app));
        }
    }
    // Every enumerator returns from its own case, so this is reached only by a value outside the
    // enumeration.
    return std::unexpected(std::string("unsupported argument type"));
}

std::expected<ArgumentDocument, std::string> parse_arguments(std::string_view command,
                                                             std::string_view body) {
    ArgumentDocument document;
    // An empty text is not valid JSON, so it has to be answered before the parser sees it. The
    // default document already holds an empty object.
    if (body.empty()) return document;
    bool repeated = false;
    auto strict = types::parse_json_text(body, &repeated);
    if (!strict)
        return std::unexpected(
            fmt::format("invalid args for command `{}`: the request body is not JSON", command));
    // A null body also leaves the empty object in place, so a required argument is later reported
    // as a missing key rather than as a malformed body.
    if (strict->is_null()) return document;
    if (!strict->is_object())
        return std::unexpected(
            fmt::format("invalid args for command `{}`: expected a JSON object", command));
    document.strict = std::move(*strict);
    // Rare: only a body that repeats a key pays for the second reading.
    if (repeated) document.last_wins = nlohmann::json::parse(body, nullptr, false);
    return document;
}

namespace {

// Only a record with a check is read strictly. Without one, `object` and `objects` come from the
// plain reading, where a repeated key simply takes its last value.
bool reads_strictly(const ArgSpec& spec) {
    return (spec.type == ArgType::object || spec.type == ArgType::objects) && spec.check != nullptr;
}

// Gives a pointer into `object`, valid only while that object lives unchanged, or null when the
// key is absent or `object` is not an object. A discarded member is returned like any other; the
// caller has to test for it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Walks the specs, not the body, so members that no spec names are ignored without an error. The
// arguments gathered before a failure are dropped with it.
std::expected<Args, std::string> extract_from(std::string_view command,
                                              std::span<const ArgSpec> specs,
                                              const nlohmann::json& strict,
                                              const nlohmann::json& plain,
                                              const std::shared_ptr<host::App>& app) {
    Args args;
    for (const ArgSpec& spec : specs) {
        // With the body {"a":1,"a":2}, a count `a` reads 2 from the plain reading, while a checked
        // record `a` finds a discarded value and is refused below.
        const nlohmann::json* found = member(reads_strictly(spec) ? strict : plain, spec.key);
        // A record named twice at the top level is as ambiguous as a record
        // field given twice.
        if (found != nullptr && found->is_discarded())
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", spec.key,
                            command, spec.key));
        const bool absent = found == nullptr;
        // Null stands for "not given" only when the spec is optional. For a required argument it
        // goes on to convert, where a text fails with "invalid type: null, expected a string".
        if (spec.optional && (absent || found->is_null())) {
            // The absent key still gets an entry, so that a later lookup can tell "declared but
            // not given" from "not declared", which throws.
            args.add_absent(spec.key);
            continue;
        }
        if (absent) {
            return std::unexpected(fmt::format(
                "invalid args `{}` for command `{}`: command {} missing required key {}", spec.key,
                command, command, spec.key));
        }
        auto value = convert(spec, *found, app);
        if (!value)
            return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", spec.key,
                                               command, value.error()));
        // Args keeps the key as a string_view, so the characters behind the spec's key must
        // outlive the extracted arguments.
        args.add(spec.key, std::move(*value));
    }
    return args;
}

}  // namespace

std::expected<Args, std::string> extract(std::string_view command, std::span<const ArgSpec> specs,
                                         const ArgumentDocument& document,
                                         const std::shared_ptr<host::App>& app) {
    return extract_from(command, specs, document.strict, document.plain(), app);
}

// One object serves as both readings, so records and other arguments are looked up in the same
// place.
std::expected<Args, std::string> extract(std::string_view command, std::span<const ArgSpec> specs,
                                         const nlohmann::json& object,
                                         const std::shared_ptr<host::App>& app) {
    return extract_from(command, specs, object, object, app);
}

// A linear search in which the first entry with the key wins. The reference points into the
// vector, so a later add may leave it dangling.
const Args::Value& Args::find(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    // A handler asking for a key its table row does not declare is a
    // programming error; the dispatcher turns it into a failed call.
    throw std::logic_error(fmt::format("argument {} is not declared for this command", key));
}

// Throws, like any other lookup, when the key was never declared; false means only that an
// optional argument was absent or null.
bool Args::given(std::string_view key) const {
    return !std::holds_alternative<std::monostate>(find(key));
}

namespace {

// The type must match the stored alternative exactly; nothing is converted. An optional argument
// that was not given holds monostate, so reading it with text() or number() throws too, and a
// handler must use the opt_ accessor or ask given() first.
template <class T>
const T& required(const Args::Value& v, std::string_view key) {
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error(fmt::format("argument {} read with the wrong type", key));
}

// Only an argument that was not given yields nullopt; one that is present with another type still
// throws. The value is copied out, so unlike the references returned by the plain accessors it
// does not depend on the Args object.
template <class T>
std::optional<T> optional(const Args::Value& v, std::string_view key) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return required<T>(v, key);
}

}  // namespace

const std::string& Args::text(std::string_view key) const {
    return required<std::string>(find(key), key);
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
    return optional<std::string>(find(key), key);
}
bool Args::flag(std::string_view key) const {
    return required<bool>(find(key), key);
}
std::optional<bool> Args::opt_flag(std::string_view key) const {
    return optional<bool>(find(key), key);
}
// Covers the three integer types. For a uint32 argument the range was enforced during conversion,
// so narrowing the result to 32 bits loses nothing.
std::uint64_t Args::number(std::string_view key) const {
    return required<std::uint64_t>(find(key), key);
}
std::optional<std::uint64_t> Args::opt_number(std::string_view key) const {
    return optional<std::uint64_t>(find(key), key);
}
const util::Sha256Digest& Args::digest(std::string_view key) const {
    return required<util::Sha256Digest>(find(key), key);
}
std::optional<util::Sha256Digest> Args::opt_digest(std::string_view key) const {
    return optional<util::Sha256Digest>(find(key), key);
}
const std::vector<std::uint64_t>& Args::indices(std::string_view key) const {
    return required<std::vector<std::uint64_t>>(find(key), key);
}
// Copies the whole vector, where indices() hands out a reference to the stored one.
std::optional<std::vector<std::uint64_t>> Args::opt_indices(std::string_view key) const {
    return optional<std::vector<std::uint64_t>>(find(key), key);
}
const std::vector<std::string>& Args::texts(std::string_view key) const {
    return required<std::vector<std::string>>(find(key), key);
}
const nlohmann::json& Args::json(std::string_view key) const {
    // Static so that the returned reference stays valid after the call. A required `value`
    // argument given as null reads the same as one not given; only given() tells them apart.
    static const nlohmann::json null_value;
    const Value& v = find(key);
    if (std::holds_alternative<std::monostate>(v)) return null_value;
    return required<nlohmann::json>(v, key);
}
std::optional<host::Channel> Args::opt_channel(std::string_view key) const {
    return optional<host::Channel>(find(key), key);
}
const host::Channel& Args::channel(std::string_view key) const {
    return required<host::Channel>(find(key), key);
}

}  // namespace commands
