#pragma once

// Reading a small file (a configuration document, a markdown file) whole. Only regular
// files are read, so a FIFO or device planted at the path neither blocks nor streams
// without end, and a file larger than the caller's bound is refused rather than held.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace util {

// The file's bytes (links followed). Errors: the system's description, or "file too
// large" past `max_bytes`.
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// Reads an open file to its end, but never more than `limit + 1` bytes: a result longer
// than `limit` says the file is larger than the caller takes. The buffer starts at
// `size_hint` (the size fstat gave, or `limit` to take it in one piece) and doubles up to
// the bound, so a file that grows while it is read is still cut there. The errno of a
// failed read.
std::expected<std::string, int> read_bounded(int fd, std::size_t limit, std::size_t size_hint);

}  // namespace util
