#pragma once

// What one party knows of a transcript (its message count and the digest of
// those messages), how a freshly read transcript compares with it, and the
// payloads of the three session events the watcher sends.
//
// Digests follow the watch digest: SHA-256 over each message's compact JSON
// (byte for byte what the page receives) followed by one line feed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "types/transcript.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace watch {

enum class ChangeKind {
    unchanged,
    appended,  // the old messages are a prefix of the new list, which is longer
    reset,     // anything else
};

struct SnapshotComparison;

struct MessageSnapshot {
    std::uint64_t count = 0;
    std::optional<util::Sha256Digest> digest;

    bool operator==(const MessageSnapshot&) const = default;

    // One pass over `messages`, each serialised and hashed once. A snapshot of
    // count 0 is a prefix of anything; a non-zero count needs an equal digest.
    // The error is the serializer's text. `running`, when given, receives the hash state
    // after the last message, for extend() to go on from.
    std::expected<SnapshotComparison, std::string> compare(std::span<const types::Msg> messages,
                                                           util::Sha256* running = nullptr) const;

    // The snapshot of this one's messages followed by `added`, where `running` holds the hash
    // state after this one's messages: what compare over the whole list gives, hashing only
    // the new ones. `running` goes on past them.
    std::expected<MessageSnapshot, std::string> extend(std::span<const types::Msg> added,
                                                       util::Sha256& running) const;
};

struct SnapshotComparison {
    MessageSnapshot snapshot;  // (n, digest of all n messages); the digest is always set
    ChangeKind kind = ChangeKind::reset;
    std::uint64_t start_index = 0;  // for appended: the old count
};

// "session:reset" and "session:gone".
struct PathPayload {
    std::string path;
};

// "session:append": the new messages only, with the digests before and after.
struct AppendPayload {
    std::string path;
    std::uint64_t start_index = 0;
    std::optional<util::Sha256Digest> previous_watch_digest;
    std::optional<util::Sha256Digest> watch_digest;
    std::span<const types::Msg> messages;
    // The session is shown in part (written only when set), as read_session says it; and,
    // with no messages, its files grew past what the page shows, which is not read again.
    bool partial = false;
    bool grown = false;
};

void write_json(util::json::Writer& w, const PathPayload& v);
void write_json(util::json::Writer& w, const AppendPayload& v);

// The compact JSON text of a payload, or the serializer's error text.
std::expected<std::string, std::string> payload_json(const PathPayload& v);
std::expected<std::string, std::string> payload_json(const AppendPayload& v);

inline constexpr std::string_view kAppendEvent = "session:append";
inline constexpr std::string_view kResetEvent = "session:reset";
inline constexpr std::string_view kGoneEvent = "session:gone";

}  // namespace watch
