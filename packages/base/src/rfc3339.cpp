/*
 * Converts between milliseconds since 1970-01-01T00:00:00Z and RFC 3339 text. Formatting splits
 * the instant into a day number and a time of day, then derives the date; parsing rebuilds the day
 * number from the date and subtracts the zone offset. Both calendar conversions start the year on
 * 1 March, so a leap day comes last, and work in 400-year eras of fixed length.
 */
#include "zorva/base/rfc3339.hpp"

#include <fmt/format.h>

namespace base {
namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kDaysPerEra = 146'097;       // 400 Gregorian years
constexpr int64_t kEpochFromMarch0000 = 719'468;  // days from 0000-03-01 to 1970-01-01

// Rounds down where plain division truncates towards zero, so negative years and days fall in the
// era below: floor_div(-1, 400) is -1.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    int64_t year;
    uint32_t month, day;
};

CivilDate civil_from_days(int64_t days) {
    const int64_t z = days + kEpochFromMarch0000;
    const int64_t era = floor_div(z, kDaysPerEra);
    const int64_t e = z - era * kDaysPerEra;                                   // 0..146096
    // The corrections cancel leap days before dividing by 365: e = 1460, a 29 February, gives 1459
    // / 365 = 3, not year 4.
    const int64_t y = (e - e / 1460 + e / 36524 - e / 146096) / 365;          // 0..399
    const int64_t n = e - (365 * y + y / 4 - y / 100);                         // from 1 March
    // Five months from March span 153 days; p counts months from March = 0. For n = 306, p is 10,
    // giving 1 January.
    const int64_t p = (5 * n + 2) / 153;
    const auto day = static_cast<uint32_t>(n - (153 * p + 2) / 5 + 1);
    const auto month = static_cast<uint32_t>(n < 306 ? p + 3 : p - 9);
    return {y + 400 * era + (month <= 2 ? 1 : 0), month, day};
}

// Reads `count` ASCII digits at `pos`, or -1 when one of them is not a digit.
int64_t digits(std::string_view text, size_t pos, size_t count) {
    int64_t value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The zone designator starting at `pos` as an offset in minutes east of UTC; it must
// end the text.
std::optional<int64_t> zone_offset_minutes(std::string_view text, size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const char c = text[pos];
    if (c == 'Z' || c == 'z') {
        if (pos + 1 != text.size()) return std::nullopt;
        return 0;
    }
    if (c != '+' && c != '-') return std::nullopt;
    // The length test comes first and keeps the read at pos + 3 in bounds.
    if (text.size() != pos + 6 || text[pos + 3] != ':') return std::nullopt;
    const int64_t hours = digits(text, pos + 1, 2);
    const int64_t minutes = digits(text, pos + 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    const int64_t offset = hours * 60 + minutes;
    return c == '+' ? offset : -offset;
}

}  // namespace

// Inverse of civil_from_days. For 1970-01-01, y is 1969, era 4, a 369 and n 306, which sum to
// 719468 and so yield day 0.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = floor_div(y, 400);
    const int64_t a = y - 400 * era;  // 0..399
    const int64_t m = month > 2 ? int64_t{month} - 3 : int64_t{month} + 9;
    const int64_t n = (153 * m + 2) / 5 + day - 1;
    return kDaysPerEra * era + 365 * a + a / 4 - a / 100 + n - kEpochFromMarch0000;
}

std::string format_rfc3339_millis(int64_t instant) {
    // Floor division written so that it cannot overflow at the ends of int64_t.
    int64_t t = instant % kMillisPerDay;
    int64_t days = instant / kMillisPerDay;
    // The remainder takes the sign of instant: -1 becomes day -1 with t = 86399999, the last
    // millisecond of 1969.
    if (t < 0) {
        t += kMillisPerDay;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                       t / 3'600'000, t % 3'600'000 / 60'000, t % 60'000 / 1'000, t % 1'000);
}

std::optional<int64_t> parse_rfc3339_millis(std::string_view text) {
    // The shortest form, with Z and no fraction, has 20 characters; this also keeps the
    // fixed-position reads below in bounds.
    if (text.size() < 20) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    const int64_t year = digits(text, 0, 4);
    const int64_t month = digits(text, 5, 2);
    const int64_t day = digits(text, 8, 2);
    const int64_t hour = digits(text, 11, 2);
    const int64_t minute = digits(text, 14, 2);
    const int64_t second = digits(text, 17, 2);
    // A non-digit arrives here as -1 and is refused. Second 60 admits a leap second, which the sum
    // below carries into the next minute.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return std::nullopt;

    int64_t millis = 0;
    size_t zone = 19;
    if (text[19] == '.') {
        size_t end = 20;
        while (end < text.size() && end < 29 && text[end] >= '0' && text[end] <= '9') ++end;
        const size_t count = end - 20;
        if (count == 0) return std::nullopt;
        // Pads or truncates to three digits: .5 gives 500, .1239 gives 123. A tenth digit is left
        // for the zone parser, which rejects it.
        for (size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < count ? text[20 + i] - '0' : 0);
        zone = end;
    }
    const auto offset = zone_offset_minutes(text, zone);
    if (!offset) return std::nullopt;

    const int64_t days = days_from_civil(year, static_cast<uint32_t>(month), static_cast<uint32_t>(day));
    return days * kMillisPerDay + hour * 3'600'000 + minute * 60'000 + second * 1'000 + millis -
           *offset * 60'000;
}

}  // namespace base
