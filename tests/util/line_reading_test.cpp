#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ordered_lines.hpp"
#include "support/temp_env.hpp"
#include "util/line_reader.hpp"

namespace util {
namespace {

using engine::ChunkedLines;
using engine::LineChunk;
using engine::LineRegions;
using engine::read_lines_in_parallel;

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

// Where a file is read in regions of 4 MiB by parallel tasks, a line belongs to
// the region it starts in. Lines are placed so that a region's border falls
// just before, on and just after a line feed, inside a line longer than two
// regions, and on the last byte of the file; each file must read as the plain
// reader reads it.
TEST(LineReading, RegionBordersGiveTheLinesOfThePlainReader) {
    constexpr std::size_t kRegion = ChunkedLines::kChunk;
    // Lines of about a hundred bytes up to `until` bytes, the last one padded to end exactly
    // there. (Not shorter: a few hundred thousand lines per file are enough, and a run under
    // ThreadSanitizer stays within its time.)
    const auto fill_to = [](std::string& text, std::size_t until) {
        const std::string filler(90, 'f');
        while (text.size() + 160 < until)
            text += R"({"n":)" + std::to_string(text.size()) + R"(,"f":")" + filler + "\"}\n";
        text += std::string(until - text.size() - 1, 'p') + "\n";
    };
    struct Case {
        const char* name;
        std::string text;
    };
    std::vector<Case> cases;
    {
        std::string t;  // a line feed on a region's last byte
        fill_to(t, kRegion);
        t += "next\n";
        fill_to(t, 2 * kRegion + 100);
        cases.push_back({"feed on last byte", t});
    }
    {
        std::string t;  // a line feed on a region's first byte
        fill_to(t, kRegion + 1);
        fill_to(t, 2 * kRegion + 7);
        t += "tail";
        cases.push_back({"feed on first byte", t});
    }
    {
        std::string t;  // a line starting on a region's last byte
        fill_to(t, kRegion - 1);
        t += "x\n";
        fill_to(t, kRegion + 5000);
        cases.push_back({"line on last byte", t});
    }
    {
        std::string t;  // one line over two whole regions, then lines on
        fill_to(t, kRegion - 10);
        t += std::string(2 * kRegion + 3, 'L') + "\n";
        fill_to(t, 4 * kRegion + 10);
        cases.push_back({"line over two regions", t});
    }
    {
        std::string t;  // the file is exactly two regions, ending with a line feed
        fill_to(t, 2 * kRegion);
        cases.push_back({"ends on a border", t});
    }
    {
        std::string t;  // the last line, without a line feed, starts in a region before the last
        fill_to(t, kRegion - 3);
        t += std::string(kRegion, 'T');
        cases.push_back({"last line without feed over a border", t});
    }
    test_support::TempDir dir;
    const auto file = dir.path() / "regions.jsonl";
    for (const Case& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const Lines expected = with_line_reader(fd);
        // From the start, and from a line in the middle of the first region.
        for (const off_t offset : {off_t{0}, off_t{4096 - 40}}) {
            ASSERT_EQ(::lseek(fd, offset, SEEK_SET), offset);
            const Lines from_here = with_line_reader(fd);
            ASSERT_EQ(::lseek(fd, offset, SEEK_SET), offset);
            std::size_t min_room = 0;
            const Lines got = with_pipeline(fd, min_room);
            ASSERT_EQ(got.size(), from_here.size()) << c.name << " at " << offset;
            EXPECT_TRUE(got == from_here) << c.name << " at " << offset;
            EXPECT_GE(min_room, 64u) << c.name;
        }
        EXPECT_GT(expected.size(), 10u) << c.name;
        ::close(fd);
    }
}

// A pipe cannot be read at offsets: it is read in turn, with the same lines.
TEST(LineReading, PipeGivesTheLinesOfThePlainReader) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i) + "\n";
    text += "last";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fds[1]);
    });
    std::size_t min_room = 0;
    const Lines got = with_pipeline(fds[0], min_room);
    writer.join();
    ::close(fds[0]);
    ASSERT_EQ(got.size(), 100001u);
    EXPECT_EQ(got[0], (std::pair<std::uint64_t, std::string>{1, "line 0"}));
    EXPECT_EQ(got.back(), (std::pair<std::uint64_t, std::string>{100001, "last"}));
    EXPECT_GE(min_room, 64u);
}

// Lines over the bound, wherever they stand (inside a region, across region borders and
// reads, as the last line with or without a line feed), go on empty with their numbers
// kept, the same in the plain reader, the regions read in parallel and the chunks read in
// turn; a line exactly at the bound is kept.
TEST(LineReading, LinesOverTheBoundGoOnEmptyInEveryReader) {
    constexpr std::size_t kBound = 1000;
    constexpr std::size_t kRegion = 64 * 1024;
    const std::string at_bound(kBound, 'b');
    const std::string over(kBound + 1, 'o');
    const std::string across(3 * kRegion + 17, 'a');  // over several regions and reads
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += i % 97 == 0 ? over : i % 89 == 0 ? at_bound : "line " + std::to_string(i);
        text += i % 1000 == 500 ? "\n" + across + "\n" : "\n";
    }
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"mixed", text},
        {"ends over the bound", text + over},
        {"ends over the bound with a feed", text + across + "\n"},
        {"starts over the bound", across + "\n" + text},
        {"only one line over the bound", across},
    };
    test_support::TempDir dir;
    const auto file = dir.path() / "bound.jsonl";
    for (const Case& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        Lines plain;
        {
            LineReader reader(fd, 0, kBound);
            while (auto line = reader.next())
                plain.emplace_back(reader.line_number(), std::string(*line));
        }
        for (const auto& [no, line] : plain) EXPECT_LE(line.size(), kBound) << c.name << no;
        EXPECT_EQ(plain.size(),
                  static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n') +
                                           (c.text.ends_with('\n') ? 0 : 1)))
            << c.name;

        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        Lines regions;
        {
            LineRegions source(fd, c.text.size(), kRegion, 2, kBound);
            std::uint64_t region = 0;
            std::unique_ptr<LineChunk> chunk;
            while (source.next(region, chunk)) {
                if (!chunk) chunk = source.fill(region);
                source.number(*chunk);
                for (std::size_t i = 0; i < chunk->lines.size(); ++i) {
                    EXPECT_GE(chunk->room_after(chunk->lines[i]), 64u);
                    regions.emplace_back(chunk->first_line + i, std::string(chunk->lines[i]));
                }
                chunk.reset();
            }
            EXPECT_FALSE(source.failed());
        }
        EXPECT_TRUE(regions == plain) << c.name;

        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        Lines chunks;
        {
            ChunkedLines source(fd, 0, kBound);
            while (auto chunk = source.next()) {
                for (std::size_t i = 0; i < chunk->lines.size(); ++i)
                    chunks.emplace_back(chunk->first_line + i, std::string(chunk->lines[i]));
            }
        }
        EXPECT_TRUE(chunks == plain) << c.name;
        ::close(fd);
    }
}

// One line of hundreds of megabytes costs no more than the bound: it is read through, not
// held, and the lines after it keep their numbers.
TEST(LineReading, AHugeLineIsReadThroughNotHeld) {
    // Bytes made as they are read: a line of 300 MiB, then two short ones.
    class HugeLine final : public ByteSource {
      public:
        std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override {
            if (left_ > 0) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
                std::memset(dst, 'h', n);
                left_ -= n;
                return n;
            }
            const std::size_t take = std::min(n, tail_.size());
            std::memcpy(dst, tail_.data(), take);
            tail_.remove_prefix(take);
            return take;
        }

      private:
        std::uint64_t left_ = std::uint64_t{300} << 20;
        std::string_view tail_ = "\nnext\nlast";
    };
    HugeLine source;
    LineReader reader(source);
    Lines got;
    while (auto line = reader.next()) got.emplace_back(reader.line_number(), std::string(*line));
    EXPECT_EQ(got, (Lines{{1, ""}, {2, "next"}, {3, "last"}}));
    EXPECT_EQ(reader.skipped(), 1u);
    EXPECT_FALSE(reader.failed());
}

// A reader made for a request that is gone stops with kAbandoned at its next read.
TEST(LineReading, AnAbandonedRequestStopsTheReader) {
    test_support::TempDir dir;
    const auto file = dir.path() / "lines.jsonl";
    std::ofstream(file, std::ios::binary) << "one\ntwo\n";
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto gone = std::make_shared<CancelFlag>();
    const CancelScope scope(gone);
    LineReader live(fd, 0);
    EXPECT_EQ(live.next(), std::optional<std::string_view>("one"));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    gone->raise();
    EXPECT_TRUE(request_abandoned());
    LineReader stopped(fd, 0);
    EXPECT_FALSE(stopped.next());
    EXPECT_EQ(stopped.error(), kAbandoned);
    ::close(fd);
}

// A scan's window: a line longer than a scan keeps whole comes as its first bytes closed into
// JSON (the members before the cut, the text cut at a whole character), a shorter one whole,
// and one over the bound empty as ever; the lines after them keep their numbers.
TEST(LineReading, AScanGetsALongLineAsItsClosedPrefix) {
    // Bytes made as they are read, from pieces each repeated so many times.
    class Pieces final : public ByteSource {
      public:
        struct Piece {
            std::string bytes;
            std::uint64_t times = 1;
        };
        explicit Pieces(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
        std::expected<std::size_t, std::string> read(char* dst, std::size_t n) override {
            std::size_t done = 0;
            while (done < n && at_ < pieces_.size()) {
                const Piece& p = pieces_[at_];
                const std::size_t take = std::min(n - done, p.bytes.size() - offset_);
                std::memcpy(dst + done, p.bytes.data() + offset_, take);
                done += take;
                offset_ += take;
                if (offset_ == p.bytes.size()) {
                    offset_ = 0;
                    if (++round_ == p.times) {
                        round_ = 0;
                        ++at_;
                    }
                }
            }
            return done;
        }

      private:
        std::vector<Piece> pieces_;
        std::size_t at_ = 0, offset_ = 0;
        std::uint64_t round_ = 0;
    };
    const std::string head = R"({"type":"user","message":{"role":"user","content":")";
    std::string chars;  // 8 KiB of a character of two bytes
    for (int i = 0; i < 4096; ++i) chars += "\xC3\xA9";
    const std::string tail = R"("},"uuid":"u"})";
    // Over the window by a little, and under it by a little.
    const std::uint64_t long_times = kScanWholeLine / chars.size();
    const std::uint64_t whole_times = long_times - 1;
    Pieces source({{head},
                   {chars, long_times},
                   {tail + "\n"},
                   {"next\n"},
                   {head},
                   {chars, whole_times},
                   {tail + "\n"},
                   {std::string(1 << 20, 'x'), (kMaxLineBytes >> 20) + 1},
                   {"\nlast"}});
    LineReader reader(source);
    reader.scan_window();
    std::vector<std::string> got;
    while (auto line = reader.next()) got.emplace_back(*line);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[0].starts_with(head));
    EXPECT_TRUE(got[0].ends_with("\"}}"));
    EXPECT_LE(got[0].size(), kScanPrefix + 3);
    EXPECT_TRUE(simdjson::validate_utf8(got[0].data(), got[0].size()));
    simdjson::dom::parser parser;
    simdjson::dom::element cut;
    ASSERT_EQ(parser.parse(got[0]).get(cut), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(cut["type"]), "user");
    EXPECT_EQ(cut["uuid"].error(), simdjson::NO_SUCH_FIELD);  // it came after the cut
    EXPECT_EQ(got[1], "next");
    EXPECT_EQ(got[2].size(), head.size() + whole_times * chars.size() + tail.size());
    EXPECT_EQ(got[3], "");
    EXPECT_EQ(got[4], "last");
    EXPECT_EQ(reader.cut(), 1u);
    EXPECT_EQ(reader.skipped(), 1u);
    EXPECT_EQ(reader.line_number(), 5u);
}

// A file of lines of two bytes holds millions of them in each region read at once: the
// results held at any time stay a few parts of regions, not a result for every line read
// ahead, while every line is still taken once, in order; a stop ends the converting inside
// a region as well.
TEST(LineReading, ShortLinesHoldAFewPartsOfRegionsOfResults) {
    static std::atomic<std::int64_t> live{0};
    static std::atomic<std::int64_t> most{0};
    struct Counted {
        std::uint64_t no = 0;
        Counted() {
            const std::int64_t now = live.fetch_add(1) + 1;
            std::int64_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
        }
        Counted(const Counted& other) : Counted() { no = other.no; }
        Counted& operator=(const Counted&) = default;
        ~Counted() { live.fetch_sub(1); }
    };
    constexpr std::uint64_t kLines = 3'000'000;  // 9 MB of "{}"
    test_support::TempDir dir;
    const auto file = dir.path() / "short.jsonl";
    {
        std::string text;
        text.reserve(kLines * 3);
        for (std::uint64_t i = 0; i < kLines; ++i) text += "{}\n";
        std::ofstream(file, std::ios::binary) << text;
    }
    for (const std::uint64_t stop_at : {std::uint64_t{0}, kLines / 3}) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        most = 0;
        std::uint64_t taken = 0;
        bool in_order = true;
        std::atomic<bool> stop{false};
        read_lines_in_parallel<Counted>(
            fd, kLines * 3,
            [](std::string_view line, std::size_t, std::uint64_t no, Counted& r) {
                EXPECT_EQ(line, "{}");
                r.no = no;
            },
            [&](Counted& r) {
                // Once stopped, the regions in flight are taken after the rest of the one
                // that stopped is passed over.
                in_order = in_order && (stop || r.no == taken + 1);
                ++taken;
                if (taken == stop_at) stop = true;
            },
            nullptr, [&] { return stop.load(); });
        ::close(fd);
        EXPECT_TRUE(in_order);
        if (stop_at == 0) {
            EXPECT_EQ(taken, kLines);
        } else {
            EXPECT_GE(taken, stop_at);
            EXPECT_LT(taken, stop_at + (engine::tuning::kMaxRegionsInFlight + 1) *
                                           engine::tuning::kRegionResults);
        }
        EXPECT_LE(static_cast<std::uint64_t>(most.load()),
                  (engine::tuning::kMaxRegionsInFlight + 1) * engine::tuning::kRegionResults);
        EXPECT_EQ(live.load(), 0);
    }
}

}  // namespace
}  // namespace util
