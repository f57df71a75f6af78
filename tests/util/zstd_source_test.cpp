#include "util/zstd_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace util {
namespace {

struct Outcome {
    std::vector<std::string> lines;
    bool failed = false;
    std::string error;
};

Outcome read_zst(const std::filesystem::path& path, std::size_t max_line = LineReader::kNoLimit) {
    Outcome out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    {
        auto source = ZstdSource::open(fd);
        EXPECT_TRUE(source.has_value());
        LineReader reader(**source, 0, max_line);
        while (auto line = reader.next()) out.lines.emplace_back(*line);
        out.failed = reader.failed();
        out.error = reader.error();
    }
    ::close(fd);
    return out;
}

class ZstdLines : public ::testing::Test {
  protected:
    std::filesystem::path write(std::string_view name, std::string_view bytes) {
        const auto path = dir_.path() / name;
        test_support::codex::write_file(path, bytes);
        return path;
    }
    test_support::TempDir dir_;
};

// Whole streams come out line by line, across frames and buffer borders; a clean end is no
// error.
TEST_F(ZstdLines, DecodesFramesIntoTheSameLinesAsThePlainText) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    const std::string two_frames =
        test_support::codex::zstd_compress("a\nb\n") + test_support::codex::zstd_compress("c\nd");
    struct Case {
        std::string name, bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", {}},
        {"frames", two_frames, {"a", "b", "c", "d"}},
        {"crlf", test_support::codex::zstd_compress("x\r\ny\n"), {"x\r", "y"}},
    };
    for (const auto& c : cases) {
        const auto out = read_zst(write(c.name, c.bytes));
        EXPECT_EQ(out.lines, c.lines) << c.name;
        EXPECT_FALSE(out.failed) << c.name << ": " << out.error;
    }
    const auto out = read_zst(write("big", test_support::codex::zstd_compress(big, 1)));
    ASSERT_EQ(out.lines.size(), 20000u);
    EXPECT_EQ(out.lines.back(), "line 19999");
    EXPECT_FALSE(out.failed);
}

// Damage is an error of the file, told apart from its end: corrupt data carries the
// library's text, a stream cut inside a frame says so; what came before stays read.
TEST_F(ZstdLines, DamagedStreamsFailWithTheirReason) {
    std::string text;
    // Enough text for several compressed blocks, so that a cut leaves whole blocks before it.
    for (int i = 0; i < 100000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
    std::string whole = test_support::codex::zstd_compress(text, 1);
    std::string cut = whole.substr(0, whole.size() / 2);
    std::string corrupt = whole;
    for (std::size_t i = 20; i < corrupt.size() - 8; i += 7)
        corrupt[i] = static_cast<char>(~corrupt[i]);

    const auto plain = read_zst(write("plain.jsonl.zst", "{\"not\":\"zstd\"}\n"));
    EXPECT_TRUE(plain.failed);
    EXPECT_EQ(plain.error, "Unknown frame descriptor");
    EXPECT_TRUE(plain.lines.empty());

    const auto truncated = read_zst(write("cut.jsonl.zst", cut));
    EXPECT_TRUE(truncated.failed);
    EXPECT_EQ(truncated.error, ZstdSource::kTruncated);
    EXPECT_FALSE(truncated.lines.empty());
    EXPECT_LT(truncated.lines.size(), 100000u);
    EXPECT_EQ(truncated.lines.front(), "{\"n\":0}");

    const auto damaged = read_zst(write("damaged.jsonl.zst", corrupt));
    EXPECT_TRUE(damaged.failed);
    EXPECT_FALSE(damaged.error.empty());
}

// A line longer than the limit stops the reading with an error after the lines before it,
// and the buffer never grows past the limit.
TEST_F(ZstdLines, LineOverTheLimitIsAReadError) {
    const std::string text = "short\n" + std::string(300 * 1024, 'x') + "\nafter\n";
    const auto path = write("long.jsonl.zst", test_support::codex::zstd_compress(text));
    const auto out = read_zst(path, 100 * 1024);
    EXPECT_EQ(out.lines, std::vector<std::string>{"short"});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error, "line longer than 102400 bytes");
    const auto whole = read_zst(path, 400 * 1024);
    EXPECT_EQ(whole.lines.size(), 3u);
    EXPECT_FALSE(whole.failed);
}

}  // namespace
}  // namespace util
