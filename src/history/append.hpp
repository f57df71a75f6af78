#pragma once

// Appending records to an agent's session file: the file is opened through the sandbox's
// walk (no link followed, only a regular file), and the separator that ends an
// unterminated last line, the lines and their final line feed go out in one write, so a
// reader never sees half of what one call adds. A failed write is cut off again, and only
// it: bytes another writer appended meanwhile stay.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace history {

// Where an append went: the offset its bytes landed at and the bytes added.
struct Appended {
    std::uint64_t offset = 0;
    std::string bytes;
};

// Appends `lines` (one or more lines joined by line feeds, without the final one) to the
// approved file. Errors, with the system's text: "Failed to open session file: {}" (also
// for a link, a FIFO or a missing file) and "Failed to write rename entry: {}".
std::expected<Appended, std::string> append_lines(const std::filesystem::path& approved,
                                                  std::string_view lines);

// Takes an append back, but only while the file still ends with exactly those bytes at
// that offset (nothing was added behind them). Whether it was taken back.
bool undo_append(const std::filesystem::path& approved, const Appended& appended);

}  // namespace history
