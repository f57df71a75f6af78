/*
 * Checks conversions between timestamps, ISO 8601 text and calendar dates, and the reading of file
 * modification times. Parsing and formatting work in UTC, whereas yyyymmdd_local depends on the
 * process time zone, which its tests must pin first. Failure shows differently by function:
 * parsing gives nullopt, mtime_millis gives 0, and a local date out of range falls back to UTC.
 */
#include "util/time.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.hpp"

namespace {

TEST(ParseIso8601, Values) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> ms;
    };
    // Up to three bytes after the dot are looked at, and the digits leading them count. ".1é" is
    // three whole bytes of fraction and yields 100 ms; in ".12é" the third byte is the first half
    // of é, so the whole text is refused.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.001Z", 1},
        {"1970-01-02T00:00:00Z", 86'400'000},
        {"2024-02-29T00:00:00Z", 1'709'164'800'000},
        {"2024-02-29T00:00:00+08:00", 1'709'164'800'000},  // offsets are not read
        {"2024-02-29T00:00:00", 1'709'164'800'000},
        {"2000-02-29T00:00:00Z", 951'782'400'000},    // divisible by 400: leap
        {"2100-03-01T00:00:00Z", 4'107'542'400'000},  // divisible by 100: not leap
        {"2024-12-31T23:59:59.999Z", 1'735'689'599'999},
        // Fractions of 1 to 6 digits: up to three count, no rounding.
        {"2024-02-29T00:00:00.5Z", 1'709'164'800'500},
        {"2024-02-29T00:00:00.05Z", 1'709'164'800'050},
        {"2024-02-29T00:00:00.123Z", 1'709'164'800'123},
        {"2024-02-29T00:00:00.1239Z", 1'709'164'800'123},
        {"2024-02-29T00:00:00.12399Z", 1'709'164'800'123},
        {"2024-02-29T00:00:00.123999", 1'709'164'800'123},
        {"2024-02-29T00:00:00.9", 1'709'164'800'900},
        // A fraction that is no number counts as 0.
        {"2024-02-29T00:00:00.Z", 1'709'164'800'000},
        {"2024-02-29T00:00:00.", 1'709'164'800'000},
        {"2024-02-29T00:00:00.abc", 1'709'164'800'000},
        {"2024-02-29T00:00:00.1\xc3\xa9", 1'709'164'800'100},
        {"2024-02-29T00:00:00.+5", 1'709'164'800'000},
        // Bytes 13 and 16 are not examined.
        {"2024-02-29T00x00y00Z", 1'709'164'800'000},
        // Not the shape of a timestamp.
        {"2024-02-29 00:00:00", std::nullopt},
        {"2024-02-29T00:00:0", std::nullopt},  // 18 bytes
        {"", std::nullopt},
        {"2024/02/29T00:00:00Z", std::nullopt},
        {"2024-0a-29T00:00:00Z", std::nullopt},
        {"2024-02-29T0 :00:00Z", std::nullopt},
        {"2024-02-29T-1:00:00Z", std::nullopt},
        {"2024-02-29T00:00:00.12\xc3\xa9", std::nullopt},  // the fraction cuts a character
    };
    for (const Case& c : cases) {
        // Comparing optionals keeps the epoch, a valid 0, apart from a failed parse.
        EXPECT_EQ(util::parse_iso8601_ms(c.text), c.ms) << c.text;
    }
}

TEST(FormatIso8601, Values) {
    EXPECT_EQ(util::format_iso8601_utc(0, 0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(util::format_iso8601_utc(0, 5), "1970-01-01T00:00:00.005Z");
    EXPECT_EQ(util::format_iso8601_utc(951'782'400, 0), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(util::format_iso8601_utc(1'709'251'199, 999), "2024-02-29T23:59:59.999Z");
    EXPECT_EQ(util::format_iso8601_utc(4'107'542'399, 0), "2100-02-28T23:59:59.000Z");
    EXPECT_EQ(util::format_iso8601_utc(253'402'300'799, 0), "9999-12-31T23:59:59.000Z");
    // One second after the case above, the year grows to five digits without a sign, whereas
    // yyyymmdd_local writes "+10000".
    EXPECT_EQ(util::format_iso8601_utc(253'402'300'800, 0), "10000-01-01T00:00:00.000Z");
}

TEST(FormatIso8601, RoundTripsEveryDayAcrossLeapYears) {
    // 4392 days from 1970 reach into January 1982 and cross the leap days of 1972, 1976 and 1980.
    for (std::int64_t day = 0; day < 366 * 12; ++day) {
        const std::int64_t seconds = day * 86'400 + 45'296;  // 12:34:56
        const std::string text = util::format_iso8601_utc(seconds, 789);
        ASSERT_EQ(util::parse_iso8601_ms(text), seconds * 1000 + 789) << text;
    }
}

// Changes TZ for the whole process, so tests using it must not run beside other threads that read
// local time.
class LocalDate : public ::testing::Test {
  protected:
    // The C library may keep the zone it read earlier; tzset() makes it read the new TZ.
    void pin(const char* tz) {
        env_->set("TZ", tz);
        ::tzset();
    }
    // The order matters: tzset() before the reset would load the pinned zone again.
    void TearDown() override {
        // Put the zone back for whatever runs next in this process.
        env_.reset();
        ::tzset();
    }
    // Held by pointer so that TearDown can end it before the fixture itself is destroyed.
    std::unique_ptr<test_support::ScopedEnv> env_ = std::make_unique<test_support::ScopedEnv>();
};

TEST_F(LocalDate, FollowsThePinnedZone) {
    pin("UTC0");
    EXPECT_EQ(util::yyyymmdd_local(0), "1970-01-01");
    EXPECT_EQ(util::yyyymmdd_local(1'709'222'400'000), "2024-02-29");
    EXPECT_EQ(util::yyyymmdd_local(253'402'300'800'000), "+10000-01-01");

    // POSIX TZ offsets count westward, so a minus sign means east of Greenwich.
    pin("XST-8");                                                      // UTC+8
    EXPECT_EQ(util::yyyymmdd_local(1'709'222'400'000), "2024-03-01");  // 16:00 UTC on 02-29
    // 23:59:59.999 UTC on 02-28 is already 07:59:59.999 on the leap day here.
    EXPECT_EQ(util::yyyymmdd_local(1'709'164'800'000 - 1), "2024-02-29");
    EXPECT_EQ(util::yyyymmdd_local(1'677'600'000'000), "2023-03-01");  // no 02-29 in 2023

    pin("XST+5");  // UTC-5
    EXPECT_EQ(util::yyyymmdd_local(0), "1969-12-31");
    // The last millisecond of 02-29 in UTC is 18:59:59.999 of the same day in this zone.
    EXPECT_EQ(util::yyyymmdd_local(1'709'251'199'999), "2024-02-29");
}

TEST_F(LocalDate, BeyondTheCalendarFallsBackToTheUtcDate) {
    pin("XST-8");
    for (const std::uint64_t ms :
         {185'480'451'504'000'000ULL, 18'446'744'073'709'551'615ULL, 9'000'000'000'000'000ULL}) {
        // Dividing first keeps even the largest 64-bit value, about 1.8e16 seconds, within the
        // signed cast. These years have six digits or more, so the ten characters compared end
        // before the day.
        EXPECT_EQ(util::yyyymmdd_local(ms),
                  util::format_iso8601_utc(static_cast<std::int64_t>(ms / 1000),
                                           static_cast<std::uint32_t>(ms % 1000))
                      .substr(0, 10))
            << ms;
    }
}

TEST(MtimeMillis, ReadsWholeMillisecondsAndFailsToZero) {
    test_support::TempDir dir;
    const auto file = dir.path() / "a.jsonl";
    std::ofstream(file) << "x";
    // The first entry is the access time and the second the modification time; setting them apart
    // shows which one is read.
    struct timespec times[2] = {{0, 0}, {1'700'000'000, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // 999,999,999 ns count as 999 ms; rounding would carry into the next second.
    EXPECT_EQ(util::mtime_millis(file), 1'700'000'000'999u);

    const auto link = dir.path() / "link.jsonl";
    std::filesystem::create_symlink(file, link);
    // The link was created just now, so this old time shows that links are followed to their
    // target.
    EXPECT_EQ(util::mtime_millis(link), 1'700'000'000'999u);

    EXPECT_EQ(util::mtime_millis(dir.path() / "missing"), 0u);
    struct timespec before_epoch[2] = {{0, 0}, {-10, 0}};
    // A file system may refuse times before 1970, so the check runs only where the call succeeds.
    if (::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0) == 0) {
        EXPECT_EQ(util::mtime_millis(file), 0u);
    }
}

}  // namespace
