#pragma once

// The JSON of the shared records: the bytes the UI reads and the watch digest
// hashes. Each record's write_json is declared beside the record and writes
// one value (an object, or an array for a list) at the writer's current
// position; this header adds lists, whole answers and reading back.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/listing.hpp"
#include "types/stats.hpp"
#include "types/transcript.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace types {

using util::json::Writer;

// A list of records as an array of their objects, in order.
template <class T>
void write_list(Writer& w, std::span<const T> items) {
    w.begin_array();
    for (const T& item : items) write_json(w, item);
    w.end_array();
}

template <class T>
void write_json(Writer& w, const std::vector<T>& items) {
    write_list(w, std::span<const T>(items));
}

// The compact JSON text of a value, e.g. a command's answer.
template <class T>
std::string to_json(const T& value) {
    std::string out;
    {
        Writer w(out);
        write_json(w, value);
    }
    return out;
}

// Reading transcripts back from JSON.
//
// Parse text that is to be read back with parse_json_text, not with
// nlohmann::json::parse: a plain parse keeps only one of two equal keys,
// while this one leaves a discarded value under a key given twice, so that
// the record readers below can refuse it.
// When `repeated_key` is given, it is set to whether any object of the text
// held a key twice. Text that nests arrays and objects more than `max_depth`
// levels deep is refused. Anything after the one value (but white space) fails.
std::expected<nlohmann::json, std::string> parse_json_text(
    std::string_view text, bool* repeated_key = nullptr,
    std::size_t max_depth = static_cast<std::size_t>(-1));

// Unknown keys are ignored, a key given twice fails its record, an explicit
// null counts as absent, a value of the wrong type (or a number outside the
// field's range) fails its record, and a failing element fails its list.
std::expected<std::vector<Msg>, std::string> read_messages_json(const nlohmann::json& value);
std::expected<Msg, std::string> read_msg_json(const nlohmann::json& value);
std::expected<Block, std::string> read_block_json(const nlohmann::json& value);

}  // namespace types
