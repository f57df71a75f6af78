#pragma once

// What a source's streamed read of a session's user texts hands the search, gathered, for
// the tests that hold it against the session's full read.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agents/caches.hpp"
#include "agents/source.hpp"

namespace test_support {

struct Streamed {
    std::vector<agents::UserText> texts;
    std::optional<bool> in_order;
};

inline Streamed stream(const agents::SessionSource& source, const std::string& path) {
    Streamed out;
    out.in_order = source.stream_user_texts(
        path, [&](std::uint64_t index, std::optional<std::string> uuid, std::string text) {
            out.texts.push_back(agents::UserText{index, std::move(uuid), std::move(text)});
            return false;
        });
    return out;
}

// The texts alone, in byte order: what a stream whose indexes are not the full read's must
// still agree on.
inline std::vector<std::string> sorted_texts(const std::vector<agents::UserText>& texts) {
    std::vector<std::string> out;
    for (const agents::UserText& t : texts) out.push_back(t.text);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace test_support
