/*
 * Compares a stored message count and digest with a fresh message list, and renders the event
 * payloads as compact JSON. compare() hashes the whole list in one pass and can hand out its hash
 * state; extend() picks up such a state and hashes just the messages added since. Both flush the
 * writer before they look at the hash, because the sink knows only what has reached it. A
 * serializer error is returned in place of a result.
 */
#include "watch/snapshot.hpp"

#include <algorithm>

#include "types/json.hpp"

namespace watch {

namespace {

using util::json::Writer;

// A missing digest is written as null, so its key is present either way.
void digest_or_null(Writer& w, const std::optional<util::Sha256Digest>& digest) {
    if (digest) {
        types::write_json(w, *digest);
    } else {
        w.null();
    }
}

template <class Payload>
std::expected<std::string, std::string> to_text(const Payload& v) {
    std::string out;
    {
        Writer w(out);
        write_json(w, v);
        if (auto flushed = w.flush(); !flushed) {
            return std::unexpected(std::move(flushed.error()));
        }
    }
    return out;
}

}  // namespace

// With count 3 and five messages, the hash is compared after the third and the result is appended
// from index 3. With only two messages it is reset, because count exceeds n and is_prefix stays
// false.
std::expected<SnapshotComparison, std::string> MessageSnapshot::compare(
    std::span<const types::Msg> messages, util::Sha256* running) const {
    util::json::Sha256Sink sink;
    const std::uint64_t n = messages.size();
    const std::uint64_t shared = std::min(count, n);
    bool is_prefix = false;
    {
        Writer w(sink);
        for (std::uint64_t i = 0; i < shared; ++i) {
            types::write_json(w, messages[i]);
            w.raw("\n");
        }
        if (count == 0) {
            is_prefix = true;
        } else if (count <= n) {
            if (auto flushed = w.flush(); !flushed) {
                return std::unexpected(std::move(flushed.error()));
            }
            is_prefix = digest.has_value() && *digest == sink.peek();
        }
        for (std::uint64_t i = shared; i < n; ++i) {
            types::write_json(w, messages[i]);
            w.raw("\n");
        }
        if (auto flushed = w.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    }
    if (running != nullptr) *running = sink.state();
    SnapshotComparison out;
    out.snapshot = MessageSnapshot{n, sink.finish()};
    if (is_prefix && n == count) {
        out.kind = ChangeKind::unchanged;
    } else if (is_prefix && n > count) {
        out.kind = ChangeKind::appended;
        out.start_index = count;
    } else {
        out.kind = ChangeKind::reset;
    }
    return out;
}

// `running` must be the state that belongs to this snapshot, as the new digest is built on it
// alone. It is written back only after the flush succeeds, so a serializer error leaves it as it
// was.
std::expected<MessageSnapshot, std::string> MessageSnapshot::extend(
    std::span<const types::Msg> added, util::Sha256& running) const {
    util::json::Sha256Sink sink;
    sink.state() = running;
    {
        Writer w(sink);
        for (const types::Msg& m : added) {
            types::write_json(w, m);
            w.raw("\n");
        }
        if (auto flushed = w.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    }
    running = sink.state();
    return MessageSnapshot{count + added.size(), running.peek()};
}

void write_json(Writer& w, const PathPayload& v) {
    w.begin_object();
    w.key("path");
    w.string(v.path);
    w.end_object();
}

void write_json(Writer& w, const AppendPayload& v) {
    w.begin_object();
    w.key("path");
    w.string(v.path);
    w.key("startIndex");
    w.unsigned_integer(v.start_index);
    w.key("previousWatchDigest");
    digest_or_null(w, v.previous_watch_digest);
    w.key("watchDigest");
    digest_or_null(w, v.watch_digest);
    w.key("messages");
    w.begin_array();
    for (const types::Msg& m : v.messages) types::write_json(w, m);
    w.end_array();
    if (v.partial) {
        w.key("partial");
        w.boolean(true);
    }
    if (v.grown) {
        w.key("grown");
        w.boolean(true);
    }
    w.end_object();
}

std::expected<std::string, std::string> payload_json(const PathPayload& v) {
    return to_text(v);
}

std::expected<std::string, std::string> payload_json(const AppendPayload& v) {
    return to_text(v);
}

}  // namespace watch
