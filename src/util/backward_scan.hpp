#pragma once

// Reads the lines of a file from the last to the first, a window at a time, and stops at
// the first line a test accepts: the last prompt of a long session costs a read of its
// tail, not of the whole file.
//
// A line longer than a window is gathered across windows without copying what was already
// gathered again for every window. The scans that read backwards want a field or the start
// of a text, as the forward scans do (util/line_reader.hpp): a line longer than
// kBackwardCarryLimit is read through without keeping its bytes, to find where it starts,
// and offered as its first kScanPrefix bytes closed into whole JSON (util/json_prefix.hpp);
// one longer than kMaxLineBytes (the one bound of every reader of agent files) is passed
// over, and the scan goes on with the lines before it. So one scan holds some 17 MiB at
// most, whatever its file holds.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/line_reader.hpp"

namespace util {

inline constexpr std::size_t kBackwardWindow = std::size_t{1} << 20;
inline constexpr std::size_t kBackwardCarryLimit = kScanWholeLine;

// Hands every line of `fd` (from its end towards its start) to `visit`, trimmed of TAB,
// LF, CR and SPACE at both ends, skipping lines that are empty after the trim, until
// `visit` returns true. The file's first line is the last one offered. Nothing is offered
// once a read fails; a long line is offered closed or not at all, as above. `fd` stays the
// caller's.
void visit_lines_backwards(int fd, const std::function<bool(std::string_view)>& visit,
                           std::size_t window = kBackwardWindow);

// The first result of `test` over the lines of `fd` from the last to the first (see
// visit_lines_backwards), or nothing.
template <class Test>
requires std::invocable<Test&, std::string_view>
auto scan_lines_backwards(int fd, Test&& test, std::size_t window = kBackwardWindow)
    -> std::invoke_result_t<Test&, std::string_view> {
    std::invoke_result_t<Test&, std::string_view> found{};
    visit_lines_backwards(
        fd,
        [&](std::string_view line) {
            found = test(line);
            return static_cast<bool>(found);
        },
        window);
    return found;
}

// The same for a file named by path (symbolic links followed); a file that cannot be
// opened gives nothing.
void visit_lines_backwards(const std::filesystem::path& path,
                           const std::function<bool(std::string_view)>& visit,
                           std::size_t window = kBackwardWindow);

template <class Test>
requires std::invocable<Test&, std::string_view>
auto scan_lines_backwards(const std::filesystem::path& path, Test&& test,
                          std::size_t window = kBackwardWindow)
    -> std::invoke_result_t<Test&, std::string_view> {
    std::invoke_result_t<Test&, std::string_view> found{};
    visit_lines_backwards(
        path,
        [&](std::string_view line) {
            found = test(line);
            return static_cast<bool>(found);
        },
        window);
    return found;
}

}  // namespace util
