#pragma once

// The Codex CLI's title index, "session_index.jsonl" in the Codex home: a log of the names
// users gave to threads, one JSON object a line ({"id", "thread_name", "updated_at"}); the
// last line of a thread is its current name, whatever the order of the times. The listing
// takes titles from it and the whole-thread reader its rename note. load_title_index_in
// reads it afresh on every call; title_index_in keeps what it read while the file keeps its
// identity, size and times (a history of years holds tens of thousands of names, which
// every listed page and every read of a thread would otherwise parse again). Safe on any
// thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agents::codex {

inline constexpr std::string_view kTitleIndexName = "session_index.jsonl";

// The current name of one thread.
struct TitleIndexEntry {
    std::string thread_name;                    // trimmed; never empty
    std::optional<std::int64_t> updated_at_ms;  // "updated_at", when it parses

    bool operator==(const TitleIndexEntry&) const = default;
};

// Thread id (as stored) -> current name.
using TitleIndex = std::unordered_map<std::string, TitleIndexEntry>;

// The index of a Codex home. A missing or unreadable file is an empty index; a line that is
// not a usable record is skipped; a line that cannot be read (an I/O error, bytes that are
// not UTF-8) ends the reading and keeps what came before. The file is opened by its
// canonical path without following any link.
TitleIndex load_title_index_in(const std::filesystem::path& home);

// The same index, shared: read again only when the file changed since it was last read.
std::shared_ptr<const TitleIndex> title_index_in(const std::filesystem::path& home);

}  // namespace agents::codex
