#include "agents/identity.hpp"

#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace agents {
namespace {

struct DigestHash {
    std::size_t operator()(const types::Digest& d) const noexcept {
        std::size_t h;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

std::string_view without_zst(std::string_view path) {
    constexpr std::string_view suffix = ".zst";
    if (path.size() > suffix.size() && path.ends_with(suffix))
        path.remove_suffix(suffix.size());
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
    std::unordered_map<types::Digest, std::uint64_t, DigestHash> seen;
    seen.reserve(messages.size());
    std::string text;
    util::Sha256 hash;
    for (types::Msg& m : messages) {
        text.clear();
        {
            util::json::Writer w(text);
            w.begin_array();
            w.string(agent);
            w.string(session_key);
            write_identity(w, m);
            w.end_array();
        }
        hash.update(text);
        const types::Digest first = hash.finish();
        std::uint64_t& count = seen[first];
        types::Digest digest = first;
        if (count != 0) {
            unsigned char suffix[8];
            for (int i = 0; i < 8; ++i) suffix[i] = static_cast<unsigned char>(count >> (56 - 8 * i));
            hash.update(first.data(), first.size());
            hash.update(suffix, sizeof suffix);
            digest = hash.finish();
        }
        ++count;
        m.msg_id = "m" + util::hex_lower(digest);
    }
}

}  // namespace agents
