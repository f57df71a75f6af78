/*
 * Hashes a message list as one running SHA-256 and finds which leading part of it a given digest
 * stands for. Two functions stream the messages' JSON through a writer into a hashing sink, while
 * the third hashes slices of text that already exists. The digests agree only while all of them
 * hash the same JSON bytes and end each message with one line feed.
 */
#include "watch/digest.hpp"

#include "types/json.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace watch {

std::expected<util::Sha256Digest, std::string> messages_digest(
    std::span<const types::Msg> messages) {
    util::json::Sha256Sink sink;
    {
        util::json::Writer w(sink);
        for (const types::Msg& m : messages) {
            types::write_json(w, m);
            w.raw("\n");
        }
        if (auto r = w.flush(); !r) return std::unexpected(r.error());
    }
    return sink.finish();
}

std::expected<std::optional<std::uint64_t>, std::string> matching_prefix_len(
    std::span<const types::Msg> messages, const util::Sha256Digest& digest) {
    util::json::Sha256Sink sink;
    util::json::Writer w(sink);
    for (std::size_t k = 0; k < messages.size(); ++k) {
        types::write_json(w, messages[k]);
        w.raw("\n");
        // Flushed per message so that the sink's hash covers exactly k + 1 messages when it is
        // compared.
        if (auto r = w.flush(); !r) return std::unexpected(r.error());
        if (sink.peek() == digest) return std::optional<std::uint64_t>(k + 1);
    }
    return std::optional<std::uint64_t>();
}

SerializedDigest digest_serialized(std::string_view json,
                                   std::span<const std::pair<std::size_t, std::size_t>> spans,
                                   const std::optional<util::Sha256Digest>& match) {
    util::Sha256 hash;
    std::optional<std::uint64_t> prefix;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        hash.update(json.substr(spans[k].first, spans[k].second - spans[k].first));
        hash.update("\n", 1);
        if (match && !prefix && hash.peek() == *match) prefix = k + 1;
    }
    SerializedDigest out;
    out.digest = hash.finish();
    if (match) {
        // With no spans, a `match` equal to the digest of no input gives 0, where
        // matching_prefix_len gives nothing.
        if (*match == out.digest) {
            out.matched = spans.size();
        } else {
            out.matched = prefix;
        }
    }
    return out;
}

}  // namespace watch
