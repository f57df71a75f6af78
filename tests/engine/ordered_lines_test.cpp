#include "util/line_batches.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace util {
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
TEST(LineBatches, BothTakesSeeEveryKeptLineInOrder) {
    for (const std::uint64_t count : {0u, 1u, 4096u, 4097u, 30000u}) {
        SCOPED_TRACE(count);
        Numbers source(count);
        Seen first, second;
        std::vector<std::uint64_t> expected;
        for (std::uint64_t n = 1; n <= count; ++n) {
            if (n % 3 != 0) expected.push_back(n);
        }
        const auto record = [](Seen& seen) {
            return [&seen](const BatchedLine& line, std::uint64_t& result) {
                seen.numbers.push_back(line.number);
                seen.results.push_back(result);
            };
        };
        convert_lines_in_order<std::uint64_t>(
            source, [](const auto& line) { return line.number % 3 != 0; },
            [](const BatchedLine& line, std::uint64_t& result) {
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
TEST(LineBatches, FailingStageEndsTheRun) {
    const auto fail_at = [](std::uint64_t at) {
        return [at](const BatchedLine& line, int&) {
            if (line.number == at) throw std::runtime_error("stop");
        };
    };
    const auto nothing = [](const BatchedLine&, int&) {};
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

}  // namespace
}  // namespace util
