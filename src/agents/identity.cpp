#include "agents/identity.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <bit>
#include <cstring>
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
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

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
    if (path.size() > suffix.size() && path.ends_with(suffix)) path.remove_suffix(suffix.size());
    return path;
}

void write_identity(util::json::Writer& w, const types::Msg& m) {
    w.begin_array();
    if (m.uuid && !m.uuid->empty()) {
        w.string("native");
        w.string(*m.uuid);
    } else if (!m.source_locator) {
        w.string("derived");
        w.string(m.role);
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

void identify_messages(std::string_view agent, std::string_view session_key,
                       std::span<types::Msg> messages) {
    const std::size_t count = messages.size();
    if (count == 0) return;
    // The hashed array's head is the same for every message: written once.
    std::string head;
    {
        util::json::Writer w(head);
        w.begin_array();
        w.string(agent);
        w.string(session_key);
    }
    head += ',';

    // Each message's own digest depends on nothing but the message, so a
    // long transcript computes them, and the ids they give when not repeated,
    // in parallel.
    std::vector<util::Sha256Digest> firsts(count);
    const auto digest_range = [&](std::size_t begin, std::size_t end) {
        std::string text = head;
        util::Sha256 hash;
        for (std::size_t i = begin; i < end; ++i) {
            text.resize(head.size());
            {
                util::json::Writer w(text);
                write_identity(w, messages[i]);
                w.raw("]");
            }
            hash.update(text);
            firsts[i] = hash.finish();
            set_id(messages[i].msg_id, firsts[i]);
        }
    };
    constexpr std::size_t kParallelFrom = 2048;
    if (count < kParallelFrom) {
        digest_range(0, count);
    } else {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 512),
            [&](const tbb::blocked_range<std::size_t>& r) { digest_range(r.begin(), r.end()); });
    }

    // Repeats are numbered in order. The table holds, per distinct digest, its
    // first message and how often it has come so far: open addressing over
    // indices, since a node per message would cost more than the rest.
    struct Slot {
        std::size_t first = kEmpty;
        std::uint64_t seen = 0;
    };
    const std::size_t mask = std::bit_ceil(2 * count) - 1;
    std::vector<Slot> table(mask + 1);
    util::Sha256 hash;
    for (std::size_t i = 0; i < count; ++i) {
        const util::Sha256Digest& first = firsts[i];
        std::size_t at = DigestHash{}(first)&mask;
        while (table[at].first != kEmpty && firsts[table[at].first] != first) at = (at + 1) & mask;
        Slot& slot = table[at];
        if (slot.first == kEmpty) {
            slot.first = i;
            slot.seen = 1;
            continue;
        }
        const std::uint64_t repeat = slot.seen++;
        unsigned char suffix[8];
        for (int k = 0; k < 8; ++k) suffix[k] = static_cast<unsigned char>(repeat >> (56 - 8 * k));
        hash.update(first.data(), first.size());
        hash.update(suffix, sizeof suffix);
        set_id(messages[i].msg_id, hash.finish());
    }
}

}  // namespace agents
