/*
 * Converts between timestamps in text and milliseconds since 1970, and formats UTC times, local
 * day keys and file modification times. There are two parsers: parse_iso8601_ms reads fixed
 * positions leniently and ignores what follows the fraction, while parse_rfc3339_ms checks ranges,
 * requires a zone and applies its offset. Calendar dates and day counts are turned into each other
 * by civil_from_days and days_from_civil, which both start the year in March. No state is kept
 * between calls, but yyyymmdd_local depends on the process's time zone.
 */
#include "util/time.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>

#include "util/text.hpp"

namespace util {

namespace {

constexpr bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Leap years in 1..=y (y >= 0).
constexpr std::int64_t leaps_through(std::int64_t y) {
    // For 1969 that is 492 - 19 + 4 = 477.
    return y / 4 - y / 100 + y / 400;
}

// Accepts what an integer parser of the standard library accepts: an optional sign (only
// "+" when unsigned) followed by at least one ASCII digit, nothing else.
std::optional<std::int64_t> parse_field(std::string_view s, bool allow_minus) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        i = 1;
    }
    // Catches both an empty field and a lone sign.
    if (i >= s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t z) {
    // Counts from 0000-03-01 instead: with years starting in March, the leap day comes last and
    // does not shift the other months. Day 0 becomes 719468, which gives era 4, year of era 369
    // and day of year 306, hence month index 10, January 1 of 1970.
    z += 719468;
    // An era is 400 years, always 146097 days. The adjustment makes the division round down for
    // negative values, so doe stays in 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // Index 0 is March; 10 and 11 are January and February, which belong to the next calendar
    // year, hence the y + 1 below.
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {m <= 2 ? y + 1 : y, m, d};
}

// Rounds down where plain division rounds towards zero: -1 over 86400 gives -1, not 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Years past 9999 carry an explicit sign in the day keys, as the calendar formatting of
// the statistics always did.
std::string format_date(std::int64_t year, unsigned month, unsigned day) {
    if (year > 9999) return fmt::format("+{}-{:02}-{:02}", year, month, day);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The latest day the calendar of the day keys represents: 262143-12-31.
constexpr std::int64_t kMaxCalendarYear = 262143;

}  // namespace

std::optional<std::int64_t> parse_iso8601_ms(std::string_view s) {
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T') return std::nullopt;
    const auto year = parse_field(s.substr(0, 4), true);
    const auto month = parse_field(s.substr(5, 2), false);
    const auto day = parse_field(s.substr(8, 2), false);
    const auto hour = parse_field(s.substr(11, 2), false);
    const auto minute = parse_field(s.substr(14, 2), false);
    const auto second = parse_field(s.substr(17, 2), false);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

    std::int64_t millis = 0;
    if (s.size() > 19 && s[19] == '.') {
        // Up to three bytes after the point; the digits they start with are the fraction
        // ("5Z" reads as 5 -> 500 ms), none at all counts as 0.
        const std::string_view frac = s.substr(20, 3);
        // A character split by the three-byte cut fails the whole parse; a complete one merely
        // ends the digits.
        if (!is_valid_utf8(frac)) return std::nullopt;
        std::size_t digits = 0;
        std::int64_t value = 0;
        while (digits < frac.size() && frac[digits] >= '0' && frac[digits] <= '9') {
            value = value * 10 + (frac[digits] - '0');
            ++digits;
        }
        if (digits > 0) {
            for (std::size_t i = digits; i < 3; ++i) value *= 10;
            millis = value;
        }
    }

    std::int64_t days = 0;
    if (*year > 1970) {
        // Whole years since 1970 plus their leap days: for 2000, 365 * 30 + 484 - 477 = 10957.
        days = 365 * (*year - 1970) + leaps_through(*year - 1) - leaps_through(1969);
    }
    static constexpr std::int64_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The fields are not range-checked here, so the bound of 12 keeps the table index valid for a
    // larger month.
    for (std::int64_t m = 1; m < *month && m <= 12; ++m) {
        days += kMonthDays[m - 1] + ((m == 2 && is_leap(*year)) ? 1 : 0);
    }
    days += *day - 1;
    return ((days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000) + millis;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, mirroring
    // civil_from_days: 1970-01-01 gives era 4 and day of era 135080, and 584388 + 135080 - 719468
    // = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
    // Running past the end is a failure, so callers may ask for fields the text may not have.
    if (at + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
    // Nineteen bytes of date and time plus at least one for the zone, so s[19] below exists.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const auto year = digits(s, 0, 4);
    const auto month = digits(s, 5, 2);
    const auto day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2);
    const auto minute = digits(s, 14, 2);
    const auto second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Must precede the table lookup, which needs a month of 1 to 12. Second 60 is accepted for
    // leap seconds and yields the same instant as second 0 of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    static constexpr unsigned kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*day > kMonthDays[*month - 1] + (*month == 2 && leap ? 1u : 0u)) return std::nullopt;

    std::size_t at = 19;
    std::int64_t millis = 0;
    if (s[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            // Digits past the third are consumed but dropped, so .1239 is 123 ms; the padding
            // below turns .5 into 500.
            if (at - start < 3) millis = millis * 10 + (s[at] - '0');
            ++at;
        }
        if (at == start) return std::nullopt;
        for (std::size_t n = at - start; n < 3; ++n) millis *= 10;
    }
    std::int64_t offset_minutes = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const auto oh = digits(s, at + 1, 2);
        const auto om = digits(s, at + 4, 2);
        // om is present only when six bytes follow from at, so by this point in the test s[at + 3]
        // is in range.
        if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset_minutes = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 60 + *om);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, *month, *day);
    // The offset is taken away to reach UTC: 12:00+02:00 is 10:00Z.
    const std::int64_t seconds =
        days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
    return seconds * 1000 + millis;
}

std::string format_iso8601_utc(std::int64_t seconds, std::uint32_t millis) {
    // Rounding down keeps sod in 0 to 86399 before 1970 too: -1 second is day -1 at 23:59:59.
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t sod = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month,
                       date.day, sod / 3600, (sod / 60) % 60, sod % 60, millis);
}

std::string yyyymmdd_local(std::uint64_t millis) {
    constexpr std::uint64_t kLastRepresentable = 185'480'451'503'999'999ULL;
    const auto utc_date = [&] {
        return format_iso8601_utc(static_cast<std::int64_t>(millis / 1000),
                                  static_cast<std::uint32_t>(millis % 1000))
            .substr(0, 10);
    };
    if (millis > kLastRepresentable) return utc_date();
    const auto days = static_cast<std::int64_t>(millis / 86'400'000ULL);
    if (civil_from_days(days).year > kMaxCalendarYear) return utc_date();

    const auto t = static_cast<std::time_t>(millis / 1000);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return utc_date();
    const std::int64_t year = static_cast<std::int64_t>(local.tm_year) + 1900;
    // Checked again on the local year, since a zone ahead of UTC can carry the last day into the
    // next year.
    if (year > kMaxCalendarYear) return utc_date();
    return format_date(year, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday));
}

std::uint64_t mtime_millis(const std::filesystem::path& path) {
    struct stat st {};
    // A path that cannot be examined gives 0, as does a time before 1970.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return mtime_millis(st.st_mtim);
}

std::uint64_t mtime_millis(const struct timespec& mtime) {
    // A negative time would turn into a huge value in the unsigned cast.
    if (mtime.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(mtime.tv_sec) * 1000 +
           static_cast<std::uint64_t>(mtime.tv_nsec) / 1'000'000;
}

}  // namespace util
