/*
 * Hashes each message's identity behind a common agent and session prefix, writes the result to
 * msg_id, then gives repeated identities a second hash that includes their count. Hasher does the
 * first step and reads only head_, so several can work at once on one MessageIdentities. number
 * does the second on a single thread, since it changes the shared table and depends on message
 * order. assign runs both, and its state carries over to the next run.
 */
#include "agents/identity.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace agents {
namespace {

struct DigestHash {
    std::size_t operator()(const util::Sha256Digest& d) const noexcept {
        std::size_t h;
        // The digest's bytes are already evenly spread, so its leading bytes serve as the hash.
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

// "m" and the digest in lowercase hex, in the message's own string.
void set_id(std::string& id, const util::Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    id.resize(1 + 2 * digest.size());
    id[0] = 'm';
    for (std::size_t k = 0; k < digest.size(); ++k) {
        id[1 + 2 * k] = kHex[digest[k] >> 4];
        id[2 + 2 * k] = kHex[digest[k] & 15];
    }
}

std::string_view without_zst(std::string_view path) {
    constexpr std::string_view suffix = ".zst";
    // A path that is nothing but the suffix stays whole, so the result is empty only for an empty
    // path.
    if (path.size() > suffix.size() && path.ends_with(suffix)) path.remove_suffix(suffix.size());
    return path;
}

// The leading tag keeps the kinds of identity apart, so a uuid can't collide with a path of the
// same text. An empty uuid counts as none.
void write_identity(util::json::Writer& w, const types::Msg& m) {
    w.begin_array();
    if (m.uuid && !m.uuid->empty()) {
        w.string("native");
        w.string(*m.uuid);
    } else if (!m.source_locator) {
        w.string("derived");
        w.string(m.role);
        // Null holds the place of a missing value, so a message without a timestamp differs from
        // one with an empty timestamp.
        if (m.timestamp)
            w.string(*m.timestamp);
        else
            w.null();
        if (!m.blocks.empty())
            w.string(m.blocks.front().kind);
        else
            w.null();
    } else {
        std::visit(
            [&w](const auto& loc) {
                using L = std::decay_t<decltype(loc)>;
                if constexpr (std::is_same_v<L, types::CodexProjectionLocator>) {
                    w.string("projection");
                    w.string(loc.thread_id);
                    w.string(loc.item_id);
                    w.integer(loc.ordinal);
                } else {
                    w.string("line");
                    w.string(without_zst(loc.path));
                    w.unsigned_integer(loc.line);
                }
            },
            *m.source_locator);
    }
    w.end_array();
}

}  // namespace

MessageIdentities::MessageIdentities(std::string_view agent, std::string_view session_key) {
    {
        // The array stays open: agent "a" and key "b" give ["a","b", and the identity and closing
        // bracket follow for each message.
        util::json::Writer w(head_);
        w.begin_array();
        w.string(agent);
        w.string(session_key);
    }
    head_ += ',';
}

MessageIdentities::~MessageIdentities() = default;

MessageIdentities MessageIdentities::copy() const {
    MessageIdentities out;
    out.head_ = head_;
    out.table_ = table_;
    out.used_ = used_;
    return out;
}

// size must be a power of two, because the mask replaces a modulo, and must exceed the used slots,
// or probing would never meet a free one. Stored digests are distinct, so reinsertion needs no
// comparison.
void MessageIdentities::grow(std::size_t size) {
    std::vector<Slot> old = std::move(table_);
    table_.assign(size, Slot{});
    const std::size_t mask = table_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.seen == 0) continue;
        std::size_t at = DigestHash{}(slot.first) & mask;
        while (table_[at].seen != 0) at = (at + 1) & mask;
        table_[at] = slot;
    }
}

MessageIdentities::Hasher::Hasher(const MessageIdentities& ids) : ids_(ids) {}

util::Sha256Digest MessageIdentities::Hasher::first(types::Msg& msg) {
    // Most messages are named by their line: the hashed text up to the line number is the
    // same for every line of a file, and hashed once.
    std::optional<std::pair<std::string_view, std::uint64_t>> line;
    // Same precedence as write_identity: a non-empty uuid wins over a locator.
    if (msg.source_locator && !(msg.uuid && !msg.uuid->empty())) {
        std::visit(
            [&line](const auto& loc) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(loc)>,
                                              types::CodexProjectionLocator>) {
                    line.emplace(loc.path, loc.line);
                }
            },
            *msg.source_locator);
    }
    util::Sha256Digest digest;
    if (line) {
        const std::string_view path = without_zst(line->first);
        // Compared without the suffix, so a file and its compressed copy share one prefix state. A
        // change of file rebuilds it.
        if (!line_prefix_ || path != line_path_) {
            std::string text = ids_.head_;
            {
                util::json::Writer w(text);
                w.begin_array();
                w.string("line");
                w.string(path);
            }
            text += ',';
            line_prefix_.emplace();
            line_prefix_->update(text);
            line_path_.assign(path);
        }
        char tail[24];
        char* end = std::to_chars(tail, tail + sizeof tail - 2, line->second).ptr;
        *end++ = ']';
        *end++ = ']';
        // Works on a copy, so the prefix state stays usable for the file's next line.
        hash_ = *line_prefix_;
        hash_.update(tail, static_cast<std::size_t>(end - tail));
        digest = hash_.finish();
    } else {
        text_.assign(ids_.head_);
        {
            util::json::Writer w(text_);
            write_identity(w, msg);
            w.raw("]");
        }
        // Nothing resets hash_ between messages, so this needs finish() to leave it ready for a
        // new text.
        hash_.update(text_);
        digest = hash_.finish();
    }
    set_id(msg.msg_id, digest);
    return digest;
}

// firsts[i] must be the digest of messages[i], whose msg_id Hasher::first has already set; only
// repeats are rewritten here.
void MessageIdentities::number(std::span<types::Msg> messages,
                               std::span<const util::Sha256Digest> firsts) {
    const std::size_t count = messages.size();
    // Repeats are numbered in order. The table holds, per distinct digest, how
    // often it has come so far: open addressing, since a node per message
    // would cost more than the rest. It is sized for the run up front and grows
    // only when later runs fill it.
    if (table_.size() < 2 * (used_ + count)) grow(std::bit_ceil(2 * (used_ + count)));
    // The table is now at most half full, so every probe ends. Three messages in a new table ask
    // for 6 slots and get 8.
    const std::size_t mask = table_.size() - 1;
    util::Sha256 hash;
    for (std::size_t i = 0; i < count; ++i) {
        const util::Sha256Digest& first = firsts[i];
        std::size_t at = DigestHash{}(first)&mask;
        while (table_[at].seen != 0 && table_[at].first != first) at = (at + 1) & mask;
        Slot& slot = table_[at];
        if (slot.seen == 0) {
            slot.first = first;
            slot.seen = 1;
            ++used_;
            continue;
        }
        // Takes the count before this message: the second occurrence hashes 1, the third 2. The
        // slot keeps the plain digest, so later runs still match it.
        const std::uint64_t repeat = slot.seen++;
        unsigned char suffix[8];
        // Most significant byte first, so ids don't depend on the machine's byte order.
        for (int k = 0; k < 8; ++k) suffix[k] = static_cast<unsigned char>(repeat >> (56 - 8 * k));
        hash.update(first.data(), first.size());
        hash.update(suffix, sizeof suffix);
        set_id(messages[i].msg_id, hash.finish());
    }
}

void MessageIdentities::reserve(std::size_t messages) {
    // Counts messages in total, not in addition to those already held: 1000 ask for 2000 slots and
    // get 2048.
    if (table_.size() < 2 * messages) grow(std::bit_ceil(2 * messages));
}

void MessageIdentities::assign(std::span<types::Msg> messages) {
    const std::size_t count = messages.size();
    if (count == 0) return;
    // Each message's own digest depends on nothing but the message, so a
    // long run computes them, and the ids they give when not repeated, in
    // parallel.
    std::vector<util::Sha256Digest> firsts(count);
    // Each call has its own Hasher and writes only its own range of firsts and messages, so the
    // tasks need no lock.
    const auto digest_range = [&](std::size_t begin, std::size_t end) {
        Hasher hasher(*this);
        for (std::size_t i = begin; i < end; ++i) firsts[i] = hasher.first(messages[i]);
    };
    constexpr std::size_t kParallelFrom = 2048;
    if (count < kParallelFrom) {
        digest_range(0, count);
    } else {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 512),
            [&](const tbb::blocked_range<std::size_t>& r) { digest_range(r.begin(), r.end()); });
    }
    // Must wait until all digests are in, as it reads firsts and overwrites the ids of repeats.
    number(messages, firsts);
}

void identify_messages(std::string_view agent, std::string_view session_key,
                       std::span<types::Msg> messages) {
    // The counts start at zero on each call, so the span must hold the whole transcript for
    // repeats to be numbered properly.
    MessageIdentities(agent, session_key).assign(messages);
}

}  // namespace agents
