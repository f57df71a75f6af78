#pragma once

// What the fuzz targets share: a scratch directory of their own for the
// readers that take a path, and an in-memory file for those that take an
// open descriptor. Each target is one file `<name>.cpp` defining
// LLVMFuzzerTestOneInput; it must not leave state behind that makes the
// next input behave differently (caches are cleared, files replaced).

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/no_destructor.hpp"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process under the temporary directory, removed at
// exit. Claude Code's home points into it, so that path checks of the
// readers approve what the targets write there. The path is never destroyed:
// the removal is registered before the path's own destructor would be, so it
// would run after it and read a freed path.
inline const std::filesystem::path& scratch() {
    static const util::NoDestructor<std::filesystem::path> dir([] {
        std::string templ = (std::filesystem::temp_directory_path() / "fwk-fuzz-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        ::setenv("CLAUDE_CONFIG_DIR", (std::filesystem::path(templ) / "claude").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch(), ec);
        });
        return std::filesystem::path(templ);
    }());
    return *dir;
}

// Replaces the file at `relative` (under the scratch directory) with `text`.
inline std::filesystem::path write_file(const std::filesystem::path& relative,
                                        std::string_view text) {
    const std::filesystem::path path = scratch() / relative;
    std::filesystem::create_directories(path.parent_path());
    // A new file each time, never the old one truncated: on ext4 the close of a file
    // truncated to nothing starts its write-back, and the next truncating open waits for
    // it, which on a busy disk took over a second (a false time-out of the target).
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        std::perror("write");
        std::abort();
    }
    return path;
}

// An anonymous in-memory file holding `text`, read from its start.
inline int memory_file(std::string_view text) {
    const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace fuzz
