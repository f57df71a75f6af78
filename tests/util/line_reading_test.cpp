#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_env.hpp"
#include "util/line_pipeline.hpp"
#include "util/line_reader.hpp"

namespace util {
namespace {

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

Lines with_line_reader(int fd) {
    Lines out;
    LineReader reader(fd, 0);
    while (auto line = reader.next()) out.emplace_back(reader.line_number(), std::string(*line));
    return out;
}

Lines with_pipeline(int fd, std::size_t& min_room) {
    struct Line {
        std::uint64_t no = 0;
        std::string text;
        std::size_t room = 0;
    };
    Lines out;
    min_room = SIZE_MAX;
    read_lines_in_parallel<Line>(
        fd, 0,
        [](std::string_view line, std::size_t room, std::uint64_t no, Line& r) {
            r = Line{no, std::string(line), room};
        },
        [&](Line& r) {
            min_room = std::min(min_room, r.room);
            out.emplace_back(r.no, std::move(r.text));
        });
    return out;
}

// The chunked reading hands out the same lines, numbered the same, as the
// plain line reader: across chunk borders, for lines longer than a chunk,
// with carriage returns and empty lines, with and without a last line feed.
TEST(LineReading, ChunksGiveTheLinesOfThePlainReader) {
    std::string body;
    for (int i = 0; i < 4000; ++i)
        body += R"({"n":)" + std::to_string(i) +
                std::string(static_cast<std::size_t>(i % 300), 'x') + "}\n";
    body += "\r\n\n";
    body += std::string(9 * 1024 * 1024, 'L') + "\n";  // longer than a chunk
    body += "short\r\n";
    const std::string bodies[] = {"", "\n", "one", "one\ntwo", body, body + "tail without feed"};
    test_support::TempDir dir;
    for (const std::string& text : bodies) {
        const auto file = dir.path() / "lines.jsonl";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const Lines expected = with_line_reader(fd);
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        std::size_t min_room = 0;
        const Lines got = with_pipeline(fd, min_room);
        ::close(fd);
        ASSERT_EQ(got.size(), expected.size()) << text.size();
        EXPECT_TRUE(got == expected) << text.size();
        if (!got.empty()) {
            EXPECT_GE(min_room, 64u);  // simdjson's padding
        }
    }
}

}  // namespace
}  // namespace util
