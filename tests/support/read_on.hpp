#pragma once

// What the read-on tests of every agent share: a chunk of a session appended, and the tail
// asked for what it adds, which must cost exactly the bytes written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/source.hpp"
#include "support/files.hpp"

namespace test_support {

// Lines [at, at + count) of `lines`, each with its line feed.
inline std::string lines_text(const std::vector<std::string>& lines, std::size_t at,
                              std::size_t count) {
    std::string text;
    for (std::size_t i = at; i < std::min(lines.size(), at + count); ++i) text += lines[i] + "\n";
    return text;
}

// Appends `bytes` to `file` and reads on with `tail` (none: nothing), checking that reading
// on cost exactly those bytes.
inline std::optional<std::vector<types::Msg>> append_and_read_on(const std::filesystem::path& file,
                                                                 const std::string& bytes,
                                                                 agents::SessionTail* tail) {
    append_file(file, bytes);
    if (tail == nullptr) return std::nullopt;
    const std::uint64_t before = tail->bytes_read();
    auto added = tail->extend();
    if (added) {
        EXPECT_EQ(tail->bytes_read() - before, bytes.size());
    }
    return added;
}

}  // namespace test_support
