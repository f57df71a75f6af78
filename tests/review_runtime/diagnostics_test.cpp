/*
 * Checks the desktop diagnostics log that desktop_event writes into a given directory: the line
 * format, the rotation by size and the file's permissions. Each test works in its own temporary
 * directory and looks at the files left behind. When the log cannot be used, the code goes to
 * stderr instead, which the last test captures around each call.
 */
#include "review_runtime/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using review_runtime::desktop_event;

using test_support::slurp;

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission bits, so the result compares directly with 0600.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(DesktopLog, AppendsTimestampedLinesIn0600File) {
    test_support::TempDir dir;
    desktop_event(dir.path(), "DESKTOP_RUNTIME_LAUNCH");
    desktop_event(dir.path(), "DESKTOP_RUNTIME_READY");
    const auto text = slurp(dir.path() / "desktop-diagnostics.log");
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z DESKTOP_RUNTIME_LAUNCH\n)"
                          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z DESKTOP_RUNTIME_READY\n)");
    // regex_match has to cover the whole text, so an extra line or a missing newline fails too.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(mode_of(dir.path() / "desktop-diagnostics.log"), 0600);
}

// A line is "{24-byte time} {code}\n": 26 bytes plus the code.
TEST(DesktopLog, RotatesOnlyWhenTheLineWouldCrossTheLimit) {
    struct Case {
        std::size_t code_length;
        bool rotates;
    };
    // 32700 bytes plus 26 plus 42 make 32768, which still fits. One more character makes 32769,
    // and the log is rotated before the line is written.
    for (const Case c : {Case{42, false}, Case{43, true}}) {
        test_support::TempDir dir;
        const auto log = dir.path() / "desktop-diagnostics.log";
        const auto rotated = dir.path() / "desktop-diagnostics.log.1";
        std::ofstream(rotated) << "old rotation\n";
        std::ofstream(log) << std::string(32700, 'x');
        const std::string code(c.code_length, 'C');
        desktop_event(dir.path(), code);
        if (c.rotates) {
            // The full log took the place of the old rotation, and the new log holds just the one
            // line.
            EXPECT_EQ(fs::file_size(rotated), 32700u);
            EXPECT_EQ(fs::file_size(log), 26 + c.code_length);
            EXPECT_TRUE(slurp(log).ends_with(" " + code + "\n"));
        } else {
            EXPECT_EQ(fs::file_size(log), 32768u);
            EXPECT_EQ(slurp(rotated), "old rotation\n");
        }
    }
}

TEST(DesktopLog, RefusesLinksAndDirectoriesAndNarrowsWideModes) {
    test_support::TempDir dir;
    const auto log = dir.path() / "desktop-diagnostics.log";
    const auto target = dir.path() / "target";
    std::ofstream(target) << "";
    fs::create_symlink(target, log);
    testing::internal::CaptureStderr();
    desktop_event(dir.path(), "DESKTOP_RUNTIME_EXITED");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DESKTOP_RUNTIME_EXITED\n");
    // The link was not followed: nothing reached its target.
    EXPECT_EQ(fs::file_size(target), 0u);

    fs::remove(log);
    fs::create_directory(log);
    testing::internal::CaptureStderr();
    desktop_event(dir.path(), "DESKTOP_RUNTIME_READY");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DESKTOP_RUNTIME_READY\n");

    fs::remove(log);
    std::ofstream(log) << "";
    ::chmod(log.c_str(), 0644);
    desktop_event(dir.path(), "DESKTOP_RUNTIME_READY");
    // An existing log with mode 0644 is accepted, but its mode is narrowed when the line is
    // written.
    EXPECT_EQ(mode_of(log), 0600);

    testing::internal::CaptureStderr();
    // A directory that does not exist ends in the same fallback: the bare code on stderr, without
    // a time.
    desktop_event(dir.path() / "missing", "DESKTOP_RUNTIME_LAUNCH");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DESKTOP_RUNTIME_LAUNCH\n");
}

}  // namespace
