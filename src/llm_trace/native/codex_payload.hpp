#pragma once

// Payload references of Codex trace bundles. A bundle of schema 1 keeps each request and
// response body in a JSON file of its own; later schemas pack them into zstd shards
// ("payloads/000012.zst"), each a run of entries (2-byte id length, 8-byte data length,
// little-endian, then the id and the JSON data). The last decoded shard of a bundle is
// kept, since consecutive events usually name the same one.
//
// Shards are untrusted: at most 64 MiB read, a decoder window of at most 2^26 bytes and
// at most 64 MiB decoded. A frame cut at the end of the file keeps what was decoded; any
// other decoder error, a duplicate or non-UTF-8 id fails the whole shard.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "llm_trace/model.hpp"
#include "util/json_value.hpp"

namespace llm_trace::native::codex {

inline constexpr std::uint64_t kMaxShardBytes = 67'108'864;
inline constexpr int kWindowLogMax = 26;

struct PayloadShard {
    std::uint64_t shard = 0;
    std::string data;
    // id -> (offset, length) of its data
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> index;
};

// "payloads/" + the number padded to six digits + ".zst".
std::string shard_path(std::uint64_t shard);

// Loads shard `shard` of the bundle directory (canonical), or nothing.
std::optional<PayloadShard> load_shard(const std::filesystem::path& bundle, std::uint64_t shard);

// The JSON value a reference names, parsed by `parser` (valid until its next parse), or
// nothing. `cache` is the bundle's shard cache: replaced when another shard is named,
// cleared when a load fails.
std::optional<Json> read_payload(util::json::Parser& parser, const std::filesystem::path& bundle,
                                 std::uint64_t schema, std::optional<Json> reference,
                                 std::optional<PayloadShard>& cache);

// What names the payload a reference points to, the same for every reference to it; nothing
// when the reference names none.
std::optional<std::string> payload_key(std::uint64_t schema, std::optional<Json> reference);

// A member that is a non-negative integer.
std::optional<std::uint64_t> unsigned_member(Json value, std::string_view key);

}  // namespace llm_trace::native::codex
