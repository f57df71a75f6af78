#include "util/zstd_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace util {
namespace {

struct Outcome {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> numbers;
    std::uint64_t skipped = 0;
    bool failed = false;
    std::string error;
};

Outcome read_zst(const std::filesystem::path& path, std::size_t max_line = kMaxLineBytes) {
    Outcome out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    {
        auto source = ZstdSource::open(fd);
        EXPECT_TRUE(source.has_value());
        LineReader reader(**source, 0, max_line);
        while (auto line = reader.next()) {
            out.lines.emplace_back(*line);
            out.numbers.push_back(reader.line_number());
        }
        out.skipped = reader.skipped();
        out.failed = reader.failed();
        out.error = reader.error();
    }
    ::close(fd);
    return out;
}

// How many lines a file gives (without keeping them), its first line, and how it ended.
struct Count {
    std::uint64_t lines = 0;
    std::string first;
    bool failed = false;
    std::string error;
};

Count count_zst(const std::filesystem::path& path, ZstdSource::Limits limits = {}) {
    Count out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    {
        auto source = ZstdSource::open(fd, limits);
        EXPECT_TRUE(source.has_value());
        LineReader reader(**source, 0);
        while (auto line = reader.next()) {
            if (out.lines++ == 0) out.first = std::string(*line);
        }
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

// A stream notes where a frame ends with a whole line; a stream resumed there over the file,
// grown by frames since, hands out exactly the lines a stream from the start hands out after
// it, and notes its own places from the file's start.
TEST_F(ZstdLines, AStreamResumesWhereAFrameEndedALine) {
    namespace tc = test_support::codex;
    const auto path = write("grow.zst", tc::zstd_compress("a\nb\n") + tc::zstd_compress("c\nd"));
    const auto read = [&](std::optional<ZstdSource::Place> at) {
        std::pair<std::vector<std::string>, std::optional<ZstdSource::Place>> out;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        {
            auto source = at ? ZstdSource::resume(fd, *at) : ZstdSource::open(fd);
            EXPECT_TRUE(source.has_value());
            LineReader reader(**source, 0);
            while (auto line = reader.next()) out.first.emplace_back(*line);
            EXPECT_FALSE(reader.failed()) << reader.error();
            out.second = (*source)->place();
        }
        ::close(fd);
        return out;
    };
    // The second frame ends inside a line: the place stays at the first frame's end.
    const auto first = read(std::nullopt);
    const auto first_frame = tc::zstd_compress("a\nb\n").size();
    ASSERT_TRUE(first.second.has_value());
    EXPECT_EQ(*first.second, (ZstdSource::Place{first_frame, 4, 2}));
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << tc::zstd_compress("e\n") << tc::zstd_compress("") << tc::zstd_compress("f\ng\n");
    }
    const auto whole = read(std::nullopt);
    EXPECT_EQ(whole.first, (std::vector<std::string>{"a", "b", "c", "de", "f", "g"}));
    const auto resumed = read(first.second);
    EXPECT_EQ(resumed.first, (std::vector<std::string>{"c", "de", "f", "g"}));
    ASSERT_TRUE(resumed.second.has_value());
    EXPECT_EQ(*resumed.second, *whole.second);
    EXPECT_EQ(whole.second->offset, std::filesystem::file_size(path));
    EXPECT_EQ(whole.second->decoded, 13u);
    EXPECT_EQ(whole.second->lines, 6u);
    // Past the bounds a place cannot be.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(ZstdSource::resume(fd, ZstdSource::Place{0, ZstdSource::kDecodedBudget + 1, 0})
                     .has_value());
    ::close(fd);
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

// A line longer than the bound is read through and goes on empty, keeping its number; the
// lines after it follow. The buffer never grows past the bound.
TEST_F(ZstdLines, LineOverTheBoundGoesOnEmpty) {
    const std::string text =
        "short\n" + std::string(300 * 1024, 'x') + "\nafter\n" + std::string(250 * 1024, 'y');
    const auto path = write("long.jsonl.zst", test_support::codex::zstd_compress(text));
    const auto out = read_zst(path, 100 * 1024);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"short", "", "after", ""}));
    EXPECT_EQ(out.numbers, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(out.skipped, 2u);
    EXPECT_FALSE(out.failed);
    const auto whole = read_zst(path, 400 * 1024);
    EXPECT_EQ(whole.lines.size(), 4u);
    EXPECT_EQ(whole.skipped, 0u);
}

// A rollout of one log repeated a thousand times (an agent that ran one test again and
// again) compresses more than a thousandfold and reads whole: only the budget of decoded
// bytes bounds a stream, never its ratio.
TEST_F(ZstdLines, AHighRatioRolloutReadsWhole) {
    std::string log;
    for (int i = 0; log.size() < 85 * 1024; ++i)
        log += "test suite::case_" + std::to_string(i) + " ... ok (" + std::to_string(i % 97) +
               " ms)\\n";
    std::string text =
        R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta","payload":{"id":"t"}})"
        "\n";
    for (int i = 0; i < 1000; ++i) {
        const std::string call = "call_" + std::to_string(i);
        text += R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"response_item","payload":)"
                R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"cargo\",)"
                R"(\"test\"]}","call_id":")" +
                call + "\"}}\n";
        text += R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"response_item","payload":)"
                R"({"type":"function_call_output","call_id":")" +
                call + R"(","output":")" + log + "\"}}\n";
    }
    const auto path = write("repeated.jsonl.zst", test_support::codex::zstd_compress(text));
    ASSERT_GT(text.size(), std::size_t{64} << 20);
    ASSERT_GT(text.size(), 1024 * std::filesystem::file_size(path));
    const auto out = count_zst(path);
    EXPECT_FALSE(out.failed) << out.error;
    EXPECT_EQ(out.lines, 2001u);
}

// A stream that decodes past the budget is refused there, before the bytes reach a reader;
// the file is remembered, so that the next stream over it is refused after the first lines
// instead of decoding the budget again (counted, not timed). Other files read as before.
TEST_F(ZstdLines, ABombIsRefusedAtTheBudgetAndThenAtOnce) {
    const auto bomb = write(
        "bomb.jsonl.zst",
        test_support::codex::zstd_bomb("first\n", ZstdSource::kDecodedBudget + (1u << 20), 'x'));
    ASSERT_LT(std::filesystem::file_size(bomb), std::uintmax_t{1} << 20);

    std::uint64_t before = ZstdSource::decoded_total();
    const auto out = count_zst(bomb);
    EXPECT_TRUE(out.failed);
    EXPECT_NE(out.error.find("decompression bomb"), std::string::npos) << out.error;
    EXPECT_EQ(out.first, "first");
    EXPECT_GE(ZstdSource::decoded_total() - before, ZstdSource::kDecodedBudget);

    for (int again = 0; again < 2; ++again) {
        before = ZstdSource::decoded_total();
        const auto refused = count_zst(bomb);
        EXPECT_TRUE(refused.failed);
        EXPECT_EQ(refused.error, out.error);
        EXPECT_EQ(refused.first, "first");
        EXPECT_LE(ZstdSource::decoded_total() - before, ZstdSource::kRefusedBudget + 1);
    }

    const auto small = write("small.jsonl.zst", test_support::codex::zstd_bomb("first\n", 4096));
    const auto read = count_zst(small);
    EXPECT_FALSE(read.failed) << read.error;
    EXPECT_EQ(read.lines, 1u + 4096u);
}

// Bombs of short lines that stay under the byte budget: each is refused on its first stream
// before its lines are split (no more than the refused budget of them reaches the line
// reader), naming the line bound, and every later stream over it is refused after its first
// bytes (counted, not timed).
TEST_F(ZstdLines, BombsOfShortLinesAreRefusedBeforeTheirLinesAreSplit) {
    const std::uint64_t times = ZstdSource::kLineBudget + (std::uint64_t{1} << 20);
    const std::string refusal = "zstd data expands to more than " +
                                std::to_string(ZstdSource::kLineBudget) +
                                " lines: refused as a decompression bomb";
    const std::string units[] = {"\n", "1234567\n",
                                 R"({"type":"event_msg","payload":{"n":1}})"
                                 "\n"};
    for (const std::string& unit : units) {
        const auto bomb = write("bomb" + std::to_string(unit.size()) + ".jsonl.zst",
                                test_support::codex::zstd_repeat("first\n", unit, times));
        ASSERT_LT(std::filesystem::file_size(bomb), std::uintmax_t{4} << 20) << unit;

        const auto out = count_zst(bomb);
        EXPECT_TRUE(out.failed) << unit;
        EXPECT_EQ(out.error, refusal) << unit;
        EXPECT_EQ(out.first, "first") << unit;
        EXPECT_LE(out.lines, ZstdSource::kRefusedLines + 1) << unit;

        const std::uint64_t before = ZstdSource::decoded_total();
        const auto again = count_zst(bomb);
        EXPECT_EQ(again.error, refusal) << unit;
        EXPECT_EQ(again.first, "first") << unit;
        EXPECT_LE(ZstdSource::decoded_total() - before, ZstdSource::kRefusedBudget + 1) << unit;
    }
}

// A rollout of real records repeated into some 300,000 lines, which compresses far more than
// a real one and so is counted through on its first stream: it is found sound and read
// whole, and a second stream over it decodes it once, without counting it again.
TEST_F(ZstdLines, ARealShapedRolloutIsReadWholeAndCountedOnce) {
    const auto records = test_support::codex::replies_fixture();
    const std::string one = test_support::codex::joined(records);
    constexpr int kRepeats = 6700;
    std::string text;
    text.reserve(one.size() * kRepeats);
    for (int i = 0; i < kRepeats; ++i) text += one;
    const auto path = write("real.jsonl.zst", test_support::codex::zstd_compress(text, 1));
    ASSERT_GT(text.size(), ZstdSource::kSuspectRatio * std::filesystem::file_size(path));
    const std::uint64_t lines = records.size() * kRepeats;

    for (int pass = 0; pass < 2; ++pass) {
        const std::uint64_t before = ZstdSource::decoded_total();
        const auto out = count_zst(path);
        EXPECT_FALSE(out.failed) << out.error;
        EXPECT_EQ(out.lines, lines);
        if (pass == 1) {
            EXPECT_EQ(ZstdSource::decoded_total() - before, text.size());
        }
    }
}

// Bounds of a stream's own (as a fuzz target sets them): a stream past the line bound is
// refused at it even when it never looks like a bomb; one that turns into empty lines midway
// is counted through there and cut to the refused budget; and neither is remembered for the
// streams with the standard bounds, which read the same files whole.
TEST_F(ZstdLines, BoundsOfAStreamsOwnRefuseWithoutBeingRemembered) {
    // Lines of about a hundred bytes that compress about twice: no bomb in shape.
    std::string ordinary;
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 3000; ++i) {
        std::string hex;
        for (int j = 0; j < 5; ++j) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            char word[17];
            std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(state));
            hex += word;
        }
        ordinary += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + hex + "\"}\n";
    }
    const auto plain = write("ordinary.jsonl.zst", test_support::codex::zstd_compress(ordinary));
    const auto dense =
        write("dense.jsonl.zst", test_support::codex::zstd_repeat(ordinary, "\n", 4u << 20));

    const ZstdSource::Limits few_lines{.bytes = 64u << 20, .lines = 1000, .count_after = 1u << 30};
    const auto cut = count_zst(plain, few_lines);
    EXPECT_TRUE(cut.failed);
    EXPECT_EQ(cut.error,
              "zstd data expands to more than 1000 lines: refused as a decompression bomb");
    EXPECT_LE(cut.lines, 1000u);

    const ZstdSource::Limits three_million{
        .bytes = 64u << 20, .lines = 3u << 20, .count_after = 64u << 10};
    const auto turned = count_zst(dense, three_million);
    EXPECT_TRUE(turned.failed);
    EXPECT_NE(turned.error.find(std::to_string(3u << 20) + " lines"), std::string::npos)
        << turned.error;
    EXPECT_LE(turned.lines, ZstdSource::kRefusedBudget);

    const auto whole = count_zst(plain);
    EXPECT_FALSE(whole.failed) << whole.error;
    EXPECT_EQ(whole.lines, 3000u);
    const auto all = count_zst(dense);
    EXPECT_FALSE(all.failed) << all.error;
    EXPECT_EQ(all.lines, 3000u + (4u << 20));
}

// The line bound counts every line feed exactly, wherever it falls in a read: runs of
// empty lines long and short, lines of every length, and a last line without one.
TEST_F(ZstdLines, TheLineBoundCountsEveryFeed) {
    std::string text;
    std::uint64_t feeds = 0;
    for (std::uint64_t i = 0; text.size() < (300u << 10); ++i) {
        text.append(i * 7 % 97, static_cast<char>('a' + i % 26));
        text.append(i % 5 == 0 ? 3 : 1, '\n');
        feeds += i % 5 == 0 ? 3 : 1;
    }
    // Sixteen lanes of 255 feeds and more: a byte counter per lane would wrap.
    text.append(9000, '\n');
    feeds += 9000;
    text += "last";
    const auto path = write("feeds.jsonl.zst", test_support::codex::zstd_compress(text));
    const auto limit = [](std::uint64_t lines) {
        return ZstdSource::Limits{.bytes = 64u << 20, .lines = lines, .count_after = 1u << 30};
    };
    const auto exact = count_zst(path, limit(feeds));
    EXPECT_FALSE(exact.failed) << exact.error;
    EXPECT_TRUE(count_zst(path, limit(feeds - 1)).failed);
}

// A stream made for a request that is gone stops with kAbandoned, however much is left.
TEST_F(ZstdLines, AnAbandonedRequestStopsTheStream) {
    const auto path = write("many.jsonl.zst", test_support::codex::zstd_bomb("first\n", 8u << 20));
    auto flag = std::make_shared<CancelFlag>();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint64_t lines = 0;
    std::string error;
    {
        std::unique_ptr<ZstdSource> source;
        {
            const CancelScope scope(flag);
            source = std::move(*ZstdSource::open(fd));
        }
        LineReader reader(*source, 0);
        while (reader.next()) {
            if (++lines == 1000) flag->raise();
        }
        error = reader.error();
    }
    ::close(fd);
    EXPECT_EQ(error, kAbandoned);
    EXPECT_LT(lines, std::uint64_t{8} << 20);
}

}  // namespace
}  // namespace util
