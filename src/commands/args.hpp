#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/app.hpp"
#include "util/sha256.hpp"

namespace commands {

// Argument types of the command table, with their JSON forms.
enum class ArgType {
    text,     // string
    flag,     // true or false
    count,    // non-negative integer, 64 bits
    uint64,   // non-negative integer, 64 bits (request identities)
    uint32,   // non-negative integer, 32 bits
    digest,   // array of exactly 32 integers 0..255
    indices,  // array of counts
    texts,    // array of strings
    value,    // any JSON value
    object,   // JSON object of a record
    objects,  // array of JSON objects of a record
    channel,  // {"__channel__": positive integer}
};

// Checks a record given as JSON; the error is the reader's text. A null check
// accepts any object.
using RecordCheck = std::expected<void, std::string> (*)(const nlohmann::json&);

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;
    RecordCheck check = nullptr;
};

// The extracted arguments of one invocation, in the order of the table row.
// A handler asks for each key with the accessor of its type; an optional
// argument that was absent or null reads as "not given".
class Args {
  public:
    using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, util::Sha256Digest,
                               std::vector<std::uint64_t>, std::vector<std::string>, nlohmann::json,
                               host::Channel>;

    void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }
    // Records an optional argument that was not given.
    void add_absent(std::string_view key) {
        values_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple());
    }

    bool given(std::string_view key) const;

    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    // count, uint64 and uint32 arguments.
    std::uint64_t number(std::string_view key) const;
    std::optional<std::uint64_t> opt_number(std::string_view key) const;
    const util::Sha256Digest& digest(std::string_view key) const;
    std::optional<util::Sha256Digest> opt_digest(std::string_view key) const;
    const std::vector<std::uint64_t>& indices(std::string_view key) const;
    std::optional<std::vector<std::uint64_t>> opt_indices(std::string_view key) const;
    const std::vector<std::string>& texts(std::string_view key) const;
    // value, object and objects arguments; null when an optional one is not given.
    const nlohmann::json& json(std::string_view key) const;
    std::optional<host::Channel> opt_channel(std::string_view key) const;
    const host::Channel& channel(std::string_view key) const;

  private:
    const Value& find(std::string_view key) const;

    std::vector<std::pair<std::string_view, Value>> values_;
};

// Converts one argument; the error is the reason text of the invalid-arguments
// message.
std::expected<Args::Value, std::string> convert(const ArgSpec& spec, const nlohmann::json& value,
                                                const std::shared_ptr<host::App>& app);

// A request body parsed once, read two ways. `strict` keeps a key given twice
// visible (its member is a discarded value) so that a record's decoder can
// refuse it; the ordinary reading, in which a later occurrence replaces an
// earlier one, is held apart only when some key was repeated.
struct ArgumentDocument {
    nlohmann::json strict = nlohmann::json::object();
    std::optional<nlohmann::json> last_wins;

    const nlohmann::json& plain() const { return last_wins ? *last_wins : strict; }
};

// Parses a command's request body (empty counts as {}, null too); anything
// but a JSON object fails with the invalid-arguments message of `command`.
std::expected<ArgumentDocument, std::string> parse_arguments(std::string_view command,
                                                             std::string_view body);

// Extracts the arguments of `command` in table order. The first failing
// argument ends the extraction with the full failure message. Records
// (`object`, `objects` with a check) are read from the strict reading, every
// other argument from the plain one.
std::expected<Args, std::string> extract(std::string_view command, std::span<const ArgSpec> specs,
                                         const ArgumentDocument& document,
                                         const std::shared_ptr<host::App>& app);
// The same over an object in which no key was repeated.
std::expected<Args, std::string> extract(std::string_view command, std::span<const ArgSpec> specs,
                                         const nlohmann::json& object,
                                         const std::shared_ptr<host::App>& app);

}  // namespace commands
