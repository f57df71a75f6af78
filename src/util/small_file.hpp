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

}  // namespace util
