/*
 * Expands home paths, tells images by their name alone, and appends to line-based files. An append
 * first inspects the file's last byte through a read-only descriptor, then writes through a
 * separate append-mode one, stopping at the first write that fails.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "util/env.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace util {

namespace {

// Whether the file's last byte is something other than a line feed; every failure to find
// out counts as "no".
bool needs_separator(const std::filesystem::path& file) {
    struct stat st {};
    // An empty file has no line to end, and the offset st_size - 1 below needs at least one byte.
    if (::stat(file.c_str(), &st) != 0 || st.st_size <= 0) return false;
    const UniqueFd fd = open_fd(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return false;
    char last = 0;
    if (pread_some(fd.get(), &last, 1, static_cast<std::uint64_t>(st.st_size - 1)) != 1) {
        return false;
    }
    return last != '\n';
}

}  // namespace

std::filesystem::path expand_home(std::string_view text) {
    // "~/notes" drops its first two characters and joins "notes" to the home; "~" alone or
    // "~user/x" passes through as it stands.
    if (text.size() > 1 && (text.starts_with("~/") || text.starts_with("~\\"))) {
        if (auto home = os_home_dir()) return *home / std::string(text.substr(2));
    }
    return std::filesystem::path(std::string(text));
}

bool is_image_file(std::string_view path) {
    const auto ext = extension_of(path);
    if (!ext || !is_valid_utf8(*ext)) return false;
    const std::string lower = to_lower(*ext);
    // Compared whole: "a.JPEG" matches as "jpeg", while "a.tif" does not, because only "tiff" is
    // listed.
    static constexpr std::array<std::string_view, 8> kImages = {"png", "jpg",  "gif",  "bmp",
                                                                "ico", "jpeg", "webp", "tiff"};
    for (const std::string_view e : kImages) {
        if (lower == e) return true;
    }
    return false;
}

std::expected<void, std::string> append_jsonl_line(const std::filesystem::path& file,
                                                   std::string_view line) {
    const bool separator = needs_separator(file);
    // O_APPEND puts each write at the file's current end, even if the file has grown since it was
    // opened.
    const UniqueFd fd = open_fd(file.c_str(), O_WRONLY | O_APPEND | O_NOCTTY);
    if (!fd) return std::unexpected("Failed to open session file: " + os_error_text(errno));
    if (separator) {
        if (const int err = write_all(fd.get(), "\n")) {
            return std::unexpected("Failed to append newline: " + os_error_text(err));
        }
    }
    if (const int err = write_all(fd.get(), line)) {
        return std::unexpected("Failed to write rename entry: " + os_error_text(err));
    }
    if (const int err = write_all(fd.get(), "\n")) {
        return std::unexpected("Failed to write newline: " + os_error_text(err));
    }
    return {};
}

}  // namespace util
