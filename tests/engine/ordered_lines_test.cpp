#include "engine/ordered_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/ranges.hpp"
#include "support/temp_env.hpp"
#include "util/cancel.hpp"
#include "util/line_reader.hpp"

namespace engine {
namespace {

// Lines "0", "1", ... with simdjson's padding behind each, as the line readers give them.
class Numbers {
  public:
    struct Line {
        std::string_view text;
        std::uint64_t number = 0;
        bool valid_utf8 = true;
    };

    explicit Numbers(std::uint64_t count) : count_(count) {}

    std::optional<Line> next() {
        if (next_ == count_) return std::nullopt;
        text_ = std::to_string(next_);
        text_.append(simdjson::SIMDJSON_PADDING, '\0');
        const Line line{std::string_view(text_.data(), text_.size() - simdjson::SIMDJSON_PADDING),
                        ++next_, true};
        return line;
    }

  private:
    std::uint64_t count_;
    std::uint64_t next_ = 0;
    std::string text_;
};

struct Seen {
    std::vector<std::uint64_t> numbers;
    std::vector<std::uint64_t> results;
};

// Every kept line reaches both takes, in source order, with what the pool made of it; over
// no batch, one line, one batch's worth and many batches.
TEST(OrderedLines, BothTakesSeeEveryKeptLineInOrder) {
    for (const std::uint64_t count : {0u, 1u, 4096u, 4097u, 30000u}) {
        SCOPED_TRACE(count);
        Numbers source(count);
        Seen first, second;
        std::vector<std::uint64_t> expected;
        for (std::uint64_t n = 1; n <= count; ++n) {
            if (n % 3 != 0) expected.push_back(n);
        }
        const auto record = [](Seen& seen) {
            return [&seen](const OrderedLine& line, std::uint64_t& result) {
                seen.numbers.push_back(line.number);
                seen.results.push_back(result);
            };
        };
        convert_lines_in_order<std::uint64_t>(
            source, [](const auto& line) { return line.number % 3 != 0; },
            [](const OrderedLine& line, std::uint64_t& result) {
                result = std::stoull(std::string(line.text)) + 1;
            },
            record(first), record(second));
        EXPECT_EQ(first.numbers, expected);
        EXPECT_EQ(second.numbers, expected);
        // Line n holds the text n - 1.
        EXPECT_EQ(first.results, expected);
        EXPECT_EQ(second.results, expected);
    }
}

// A stage that fails ends the whole run with its exception, whichever thread it ran on.
TEST(OrderedLines, FailingStageEndsTheRun) {
    const auto fail_at = [](std::uint64_t at) {
        return [at](const OrderedLine& line, int&) {
            if (line.number == at) throw std::runtime_error("stop");
        };
    };
    const auto nothing = [](const OrderedLine&, int&) {};
    const auto all = [](const auto&) { return true; };
    for (const std::uint64_t at : {1u, 5000u, 19999u}) {
        SCOPED_TRACE(at);
        Numbers a(20000), b(20000), c(20000);
        EXPECT_THROW(convert_lines_in_order<int>(a, all, fail_at(at), nothing, nothing),
                     std::runtime_error);
        EXPECT_THROW(convert_lines_in_order<int>(b, all, nothing, fail_at(at), nothing),
                     std::runtime_error);
        EXPECT_THROW(convert_lines_in_order<int>(c, all, nothing, nothing, fail_at(at)),
                     std::runtime_error);
    }
}

// One reader's steps that record what they see: the line numbers and texts taken, in order,
// and how often each per-batch step ran.
struct Recording {
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    std::atomic<std::size_t> converted_batches{0};
    std::size_t taken_batches = 0;
    std::size_t stop_after = SIZE_MAX;  // lines taken before stop() says so
    std::atomic<std::size_t> count{0};
    std::size_t min_room = SIZE_MAX;

    void convert(const OrderedLine& line, std::string& out) { out.assign(line.text); }
    void take(const OrderedLine& line, std::string& text) {
        EXPECT_EQ(text, line.text);
        min_room = std::min(min_room, line.room);
        lines.emplace_back(line.number, std::move(text));
        count.store(lines.size(), std::memory_order_relaxed);
    }
    // Asked on the thread that cuts batches, while another may take.
    bool stop() const { return count.load(std::memory_order_relaxed) >= stop_after; }
    void converted() { converted_batches.fetch_add(1, std::memory_order_relaxed); }
    void taken() { ++taken_batches; }
};

// A plain file cut into batches from regions read ahead gives the lines of the plain line
// reader, numbered the same, over many region borders (a region of 64 KiB here), lines
// longer than a region, carriage returns and a last line without a feed; a line reader as
// the source gives them too. The per-batch steps run once per batch.
TEST(OrderedLines, OneTakeGivesTheLinesOfThePlainReader) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += R"({"n":)" + std::to_string(i) +
                std::string(static_cast<std::size_t>(i % 97), 'x') + "}" +
                (i % 7 == 0 ? "\r\n" : "\n");
    }
    text += std::string(300 * 1024, 'L') + "\n\n";
    text += "tail without feed";
    test_support::TempDir dir;
    const auto file = dir.path() / "lines.jsonl";
    std::ofstream(file, std::ios::binary) << text;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::pair<std::uint64_t, std::string>> expected;
    {
        util::LineReader reader(fd, 0);
        while (auto line = reader.next()) expected.emplace_back(reader.line_number(), *line);
    }
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    Recording regions;
    {
        RegionLines lines(fd, text.size(), 64 * 1024, 3);
        take_lines_in_order<std::string>(lines, regions);
        EXPECT_FALSE(lines.failed());
    }
    EXPECT_TRUE(regions.lines == expected);
    EXPECT_GE(regions.min_room, simdjson::SIMDJSON_PADDING);
    EXPECT_EQ(regions.converted_batches.load(), regions.taken_batches);
    EXPECT_GT(regions.taken_batches, 5u);

    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    Recording read;
    {
        util::LineReader reader(fd, 0);
        struct Source {
            util::LineReader& reader;
            std::optional<OrderedLine> next() {
                auto line = reader.next();
                if (!line) return std::nullopt;
                return OrderedLine{*line, reader.line_number()};
            }
        } source{reader};
        take_lines_in_order<std::string>(source, read);
    }
    EXPECT_TRUE(read.lines == expected);
    EXPECT_GE(read.min_room, simdjson::SIMDJSON_PADDING);
    EXPECT_EQ(read.converted_batches.load(), read.taken_batches);
    ::close(fd);
}

// stop() is asked before each batch is cut: the reading ends at a batch's border, with every
// line before it taken in order, from a plain file and from a line reader alike.
TEST(OrderedLines, StopEndsTheReadingAtABatchBorder) {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += std::to_string(i) + "\n";
    test_support::TempDir dir;
    const auto file = dir.path() / "lines.txt";
    std::ofstream(file, std::ios::binary) << text;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Recording regions;
    regions.stop_after = 5000;
    {
        RegionLines lines(fd, text.size());
        take_lines_in_order<std::string>(lines, regions);
    }
    ::close(fd);
    Numbers numbers(40000);
    Recording read;
    read.stop_after = 5000;
    take_lines_in_order<std::string>(numbers, read);
    for (const Recording* r : {&regions, &read}) {
        ASSERT_GE(r->lines.size(), 5000u);
        EXPECT_LT(r->lines.size(), 40000u);
        for (std::size_t i = 0; i < r->lines.size(); ++i) {
            ASSERT_EQ(r->lines[i].first, i + 1);
            ASSERT_EQ(r->lines[i].second, std::to_string(i));
        }
    }
}

// The caller's request (util/cancel.hpp) is current in every stage and every range on the
// pool, whichever thread runs it, so the readers made there stop with it; regions read ahead
// of a plain file begin no region once it is gone, and the file ends with kAbandoned.
TEST(OrderedLines, TheCallersRequestReachesThePoolAndStopsTheRegions) {
    auto flag = std::make_shared<util::CancelFlag>();
    const util::CancelScope scope(flag);
    std::atomic<int> ranges{0}, carried{0};
    parallel_ranges(64, 1, [&](std::size_t, std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ranges;
        if (util::current_cancel() == flag) ++carried;
    });
    EXPECT_EQ(carried.load(), ranges.load());

    struct Steps {
        std::shared_ptr<util::CancelFlag> flag;
        std::atomic<int> converted{0}, carried{0};
        std::uint64_t taken = 0;
        void convert(const OrderedLine&, int&) {
            ++converted;
            if (util::current_cancel() == flag) ++carried;
        }
        void take(const OrderedLine&, int&) {
            if (++taken == 5000) flag->raise();
        }
    } steps{flag};
    std::string text;
    std::uint64_t total = 0;
    for (; text.size() < (std::size_t{24} << 20); ++total) text += std::to_string(total) + "\n";
    test_support::TempDir dir;
    const auto file = dir.path() / "lines.txt";
    std::ofstream(file, std::ios::binary) << text;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bool failed = false;
    std::string error;
    {
        RegionLines lines(fd, text.size());
        take_lines_in_order<int>(lines, steps);
        failed = lines.failed();
        error = lines.error();
    }
    ::close(fd);
    EXPECT_EQ(steps.carried.load(), steps.converted.load());
    EXPECT_TRUE(failed);
    EXPECT_EQ(error, util::kAbandoned);
    // A few regions were read ahead when the request went; the rest of the file never was.
    EXPECT_GE(steps.taken, 5000u);
    EXPECT_LT(steps.taken, total / 2);
}

}  // namespace
}  // namespace engine
