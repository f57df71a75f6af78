#pragma once

// Small file-name and file helpers the readers share.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// "~/x" (or "~\x") -> the operating system's home directory joined with "x" (an absolute
// remainder replaces the home). Anything else, or no known home, comes back unchanged.
// FENNELWICK_TEST_HOME plays no part here.
std::filesystem::path expand_home(std::string_view text);

// Whether the extension of the last component, lower-cased, is png, jpg, jpeg, gif, bmp,
// ico, webp or tiff. The file need not exist.
bool is_image_file(std::string_view path);

// Appends one line (given without its line feed) to an existing file, first ending an
// unterminated last line. A missing file is not created. Errors: "Failed to open session
// file: {}", "Failed to append newline: {}", "Failed to write rename entry: {}", "Failed to
// write newline: {}"; what was written before a failure stays.
std::expected<void, std::string> append_jsonl_line(const std::filesystem::path& file,
                                                   std::string_view line);

}  // namespace util
