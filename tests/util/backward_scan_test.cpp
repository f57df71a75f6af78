#include "util/backward_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "util/json_prefix.hpp"

namespace util {
namespace {

class BackwardScan : public ::testing::Test {
  protected:
    std::filesystem::path write(std::string_view bytes) {
        const auto path = dir_.path() / "f.jsonl";
        test_support::codex::write_file(path, bytes);
        return path;
    }
    // Every line offered, in order, when the test accepts none.
    std::vector<std::string> offered(std::string_view bytes, std::size_t window) {
        return offered_in(write(bytes), window);
    }
    static std::vector<std::string> offered_in(const std::filesystem::path& path,
                                               std::size_t window) {
        std::vector<std::string> seen;
        visit_lines_backwards(
            path,
            [&](std::string_view line) {
                seen.emplace_back(line);
                return false;
            },
            window);
        return seen;
    }
    test_support::TempDir dir_;
};

// Lines come from the last to the first, trimmed of the four blank bytes, blank ones
// skipped, whatever the window size: lines straddling windows arrive whole.
TEST_F(BackwardScan, OffersLinesFromTheEndWholeAcrossWindows) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"only", {"only"}},
        {"a\nb\n", {"b", "a"}},
        {" a \r\n\t\n\n  b\t\r\n \n", {"b", "a"}},
        {"\n\nfirst\nsecond", {"second", "first"}},
        {"aaaaaaaaaa\nbbbbbbbbbbbbbbbbbbbbbbb\ncc\n",
         {"cc", "bbbbbbbbbbbbbbbbbbbbbbb", "aaaaaaaaaa"}},
    };
    for (const auto& c : cases) {
        for (std::size_t window : {1, 3, 7, 64, 1 << 20}) {
            EXPECT_EQ(offered(c.bytes, window), c.lines) << c.bytes << " window " << window;
        }
    }
}

TEST_F(BackwardScan, StopsAtTheFirstResultAndGivesIt) {
    const auto path = write("x1\nskip\nx2\nskip\n");
    int calls = 0;
    const auto found = scan_lines_backwards(path, [&](std::string_view line) {
        ++calls;
        return line.starts_with("x") ? std::optional<std::string>(line) : std::nullopt;
    });
    EXPECT_EQ(found, "x2");
    EXPECT_EQ(calls, 2);
    const auto none = scan_lines_backwards(dir_.path() / "missing",
                                           [](std::string_view) { return std::optional<int>(1); });
    EXPECT_FALSE(none.has_value());
}

// A line over the bound of every reader is passed over and the scan goes on with the lines
// before it, wherever it stands (last, in the middle, first, or the whole file); a long
// line below the carry limit is offered whole.
TEST_F(BackwardScan, LinesOverTheLineBoundArePassedOver) {
    const std::string huge(kMaxLineBytes + (std::size_t{1} << 20), 'x');
    std::string earlier;
    while (earlier.size() < (std::size_t{3} << 20)) earlier += "{\"earlier\":true}\n";
    const std::size_t earlier_lines = earlier.size() / 17;
    const struct {
        std::string before, after;       // around the huge line
        std::vector<std::string> first;  // the first lines offered
        std::size_t count;
    } cases[] = {
        {earlier, "\nlast\n", {"last", "{\"earlier\":true}"}, 1 + earlier_lines},
        {earlier, "", {"{\"earlier\":true}"}, earlier_lines},
        {"", "\nlast", {"last"}, 1},
        {"", "", {}, 0},
    };
    for (const auto& c : cases) {
        const auto path = write(c.before + huge + c.after);
        for (std::size_t window : {std::size_t{1} << 16, std::size_t{1} << 20}) {
            const auto seen = offered_in(path, window);
            ASSERT_EQ(seen.size(), c.count) << c.before.size() << " window " << window;
            for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(seen[i], c.first[i]);
        }
    }

    auto seen = offered("first\n" + std::string(3 << 20, 'y'), 1 << 20);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), std::size_t{3} << 20);
    EXPECT_EQ(seen[1], "first");
}

// A line too long to gather, within the bound, is offered as its first bytes closed into
// whole JSON, wherever it stands, and the lines before it follow: the scans want a field
// or the start of a text, and gathering the line cost every concurrent scan 64 MiB.
TEST_F(BackwardScan, ALongLineIsOfferedAsItsClosedPrefix) {
    const std::string text(kBackwardCarryLimit + (std::size_t{4} << 20), 'p');
    const std::string line = "  {\"type\":\"user\",\"message\":{\"content\":\"" + text + "\"}}\r";
    // The line's first bytes, trimmed of the blanks before the value.
    const std::string closed =
        close_json_prefix(std::string_view(line).substr(0, kScanPrefix).substr(2));
    ASSERT_TRUE(closed.starts_with("{\"type\":\"user\",\"message\":{\"content\":\"ppp"));
    ASSERT_TRUE(closed.ends_with("\"}}"));
    const struct {
        std::string before, after;
        std::vector<std::string> lines;
    } cases[] = {
        {"", "", {closed}},
        {"first\n", "\nlast\n", {"last", closed, "first"}},
        {"first\n\n", "", {closed, "first"}},
        {"", "\n\tlast", {"last", closed}},
    };
    for (const auto& c : cases) {
        const auto path = write(c.before + line + c.after);
        for (std::size_t window : {std::size_t{1} << 16, std::size_t{1} << 20}) {
            EXPECT_EQ(offered_in(path, window), c.lines)
                << c.before.size() << "+" << c.after.size() << " window " << window;
        }
    }
}

}  // namespace
}  // namespace util
