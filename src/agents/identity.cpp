#include "agents/identity.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/hex.hpp"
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
    // Each message's own digest depends on nothing but the message, so a
    // long transcript computes them in parallel; repeats are numbered after,
    // in order.
    std::vector<util::Sha256Digest> firsts(messages.size());
    const auto digest_range = [&](std::size_t begin, std::size_t end) {
        std::string text;
        util::Sha256 hash;
        for (std::size_t i = begin; i < end; ++i) {
            text.clear();
            {
                util::json::Writer w(text);
                w.begin_array();
                w.string(agent);
                w.string(session_key);
                write_identity(w, messages[i]);
                w.end_array();
            }
            hash.update(text);
            firsts[i] = hash.finish();
        }
    };
    constexpr std::size_t kParallelFrom = 2048;
    if (messages.size() < kParallelFrom) {
        digest_range(0, messages.size());
    } else {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, messages.size(), 512),
            [&](const tbb::blocked_range<std::size_t>& r) { digest_range(r.begin(), r.end()); });
    }

    std::unordered_map<util::Sha256Digest, std::uint64_t, DigestHash> seen;
    seen.reserve(messages.size());
    util::Sha256 hash;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const util::Sha256Digest& first = firsts[i];
        std::uint64_t& count = seen[first];
        util::Sha256Digest digest = first;
        if (count != 0) {
            unsigned char suffix[8];
            for (int k = 0; k < 8; ++k)
                suffix[k] = static_cast<unsigned char>(count >> (56 - 8 * k));
            hash.update(first.data(), first.size());
            hash.update(suffix, sizeof suffix);
            digest = hash.finish();
        }
        ++count;
        messages[i].msg_id = "m" + util::hex_lower(digest);
    }
}

}  // namespace agents
