#pragma once

// The watch digest of a transcript: SHA-256 over each message's compact JSON
// (exactly the bytes the page receives) followed by one line feed. The read
// command answers it, the watcher compares it, and the review code checks a
// selection against it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "types/transcript.hpp"
#include "util/sha256.hpp"

namespace watch {

// The digest of the whole list (of no input at all for an empty list), or
// the serializer's error.
std::expected<util::Sha256Digest, std::string> messages_digest(
    std::span<const types::Msg> messages);

// The length k >= 1 of the shortest prefix whose digest is `digest`, or
// nothing when no prefix has it (the empty prefix is never tested).
std::expected<std::optional<std::uint64_t>, std::string> matching_prefix_len(
    std::span<const types::Msg> messages, const util::Sha256Digest& digest);

// The same two answers for messages already serialized into `json`, where
// each span [first, second) holds the compact JSON of one message in order:
// the read command hashes the bytes of its answer instead of writing every
// message a second time. `matched` follows the read command's rule: the
// message count when `match` is the full digest, else the shortest matching
// prefix, else nothing (and nothing when no `match` was given).
struct SerializedDigest {
    util::Sha256Digest digest{};
    std::optional<std::uint64_t> matched;
};
SerializedDigest digest_serialized(std::string_view json,
                                   std::span<const std::pair<std::size_t, std::size_t>> spans,
                                   const std::optional<util::Sha256Digest>& match);

}  // namespace watch
