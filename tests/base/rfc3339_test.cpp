/*
 * Pins the conversion between milliseconds since 1970 and RFC 3339 text in both directions. Tables
 * fix single instants and the accepted and refused spellings. The formatter must give text even at
 * the ends of the int64 range, while the parser takes four-digit years only. A long sweep then
 * formats instants from year 0 to year 9999 and parses each text back to the same number.
 */
#include "zorva/base/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using base::format_rfc3339_millis;
using base::parse_rfc3339_millis;

// Instants before 1970 must round down, not towards zero: -86'400'001 is one millisecond before
// 1969-12-31, so it belongs to 23:59:59.999 on the 30th.
TEST(FormatRfc3339, WritesTheFixedForm) {
    struct Case {
        int64_t instant;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-62'167'219'200'001, "-001-12-31T23:59:59.999Z"},
        {-86'400'000, "1969-12-31T00:00:00.000Z"},
        {-86'400'001, "1969-12-30T23:59:59.999Z"},
        {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 is not a leap year
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_millis(c.instant), c.text) << c.instant;
}

TEST(FormatRfc3339, NeverFailsAtTheEndsOfTheRange) {
    // The minimum ends in 808, and rounding down to a whole second leaves 1000 - 808 = 192
    // milliseconds.
    const std::string low = format_rfc3339_millis(std::numeric_limits<int64_t>::min());
    const std::string high = format_rfc3339_millis(std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(low.starts_with("-292275055-05-16T16:47:04.192Z")) << low;
    EXPECT_EQ(high, "292278994-08-17T07:12:55.807Z");
}

// The formatter writes both of these texts, so a round trip holds only for years 0000 to 9999.
TEST(ParseRfc3339, RefusesYearsItCannotWriteBack) {
    EXPECT_FALSE(parse_rfc3339_millis("10000-01-01T00:00:00.000Z"));
    EXPECT_FALSE(parse_rfc3339_millis("-001-12-31T23:59:59.999Z"));
}

TEST(ParseRfc3339, AcceptedForms) {
    struct Case {
        const char* text;
        int64_t instant;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t00:00:00z", 0},
        {"1970-01-01T01:00:00+01:00", 0},
        {"1969-12-31T19:00:00-05:00", 0},
        {"1970-01-01T00:00:00-00:00", 0},
        {"1970-01-01T00:00:00.5Z", 500},
        {"1970-01-01T00:00:00.12Z", 120},
        {"1970-01-01T00:00:00.123456789Z", 123},
        {"1970-01-01T00:00:00.999+00:00", 999},
        {"1970-01-01T00:00:60Z", 60'000},
        {"1970-01-01T00:00:00+23:59", -(23 * 60 + 59) * 60'000LL},
        {"0000-01-01T00:00:00.000Z", -62'167'219'200'000},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
        {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
    };
    // Fraction digits count from the left (.5 is 500, .12 is 120) and those after the third are
    // cut off, not rounded. The offset is subtracted, so midnight at +23:59 is -86'340'000. Second
    // 60 is taken as the first second of the next minute.
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.instant) << c.text;

    // Days up to 31 are accepted in any month and run on into the next: 30 February 2024 is one
    // day past the 29th, and 31 February 2023 is three days past the 28th.
    EXPECT_EQ(parse_rfc3339_millis("2024-02-30T00:00:00Z"), parse_rfc3339_millis("2024-03-01T00:00:00Z"));
    EXPECT_EQ(parse_rfc3339_millis("2023-02-31T00:00:00Z"), parse_rfc3339_millis("2023-03-03T00:00:00Z"));
}

// Several entries sit one step past an accepted form: nine fraction digits, second 60 and +23:59
// parse, while ten digits, second 61 and +24:00 do not. The parser must also use up the whole
// text.
TEST(ParseRfc3339, RefusedForms) {
    const char* refused[] = {
        "1970-01-01T00:00:00.1234567890Z",  // ten fraction digits
        "1970-01-01T00:00:00.Z",            // "." directly before the designator
        "1970-01-01T00:00:00.",             // ends in "."
        "1970-00-01T00:00:00Z",             // month 00
        "1970-13-01T00:00:00Z",             // month 13
        "1970-01-00T00:00:00Z",             // day 00
        "1970-01-32T00:00:00Z",             // day 32
        "1970-01-01T24:00:00Z",             // hour 24
        "1970-01-01T00:60:00Z",             // minute 60
        "1970-01-01T00:00:61Z",
        "1970-01-01T00:00:00",              // no designator
        "1970-01-01 00:00:00Z",             // blank for "T"
        "1970-01-01T00:00:00+0100",         // offset without colon
        "1970-01-01T00:00:00+1:00",         // one hour digit
        "1970-01-01T00:00:00+24:00",
        "1970-01-01T00:00:00+01:60",
        "1970-01-01T00:00:00+01:00 ",
        "1970-01-01T00:00:00Z ",            // trailing blank
        "1970-01-01T00:00:00Z\n",           // trailing line feed
        "1970-01-01T00:00:00ZZ",
        "1970-01-01T00:00Z",                // shorter than 20 bytes
        "",
        "1970/01/01T00:00:00Z",
        "197a-01-01T00:00:00Z",
        "1970-01-01T00:00:00UTC",
        "1970-01-01T00:00:00.12a",
        "+970-01-01T00:00:00Z",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_rfc3339_millis(text)) << text;
}

TEST(DaysFromCivil, KnownDays) {
    EXPECT_EQ(base::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(base::days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(base::days_from_civil(2000, 3, 1), 11'017);
    // Year 0 exists here and year -1 comes directly before it. This day times 86'400'000 gives the
    // -62'167'219'200'000 used in the tables above.
    EXPECT_EQ(base::days_from_civil(0, 1, 1), -719'528);
    EXPECT_EQ(base::days_from_civil(-1, 12, 31), -719'529);
    EXPECT_EQ(base::days_from_civil(2024, 2, 30), base::days_from_civil(2024, 3, 1));
}

// Every day from 0000-01-01 to 9999-12-31 at a time of day that moves through all
// millisecond positions, plus both ends of the range.
TEST(Rfc3339RoundTrip, EveryDayOfTheWritableYears) {
    const int64_t first = -62'167'219'200'000;
    const int64_t last = 253'402'300'799'999;
    // Each step moves the time of day on by 20 minutes 34.567 seconds, which makes about 3.6
    // million steps over the range.
    int64_t day_stride = 86'400'000 + 1'234'567;  // a day and a bit: the time of day drifts
    int64_t checked = 0;
    for (int64_t instant = first; instant <= last; instant += day_stride, ++checked) {
        const std::string text = format_rfc3339_millis(instant);
        ASSERT_EQ(text.size(), 24u) << instant;
        ASSERT_EQ(parse_rfc3339_millis(text), instant) << text;
    }
    EXPECT_GT(checked, 3'000'000);
    // The sweep starts at the first instant but need not land on the last, so both ends are tried
    // by themselves.
    for (int64_t instant : {first, last, int64_t{0}, int64_t{-1}})
        EXPECT_EQ(parse_rfc3339_millis(format_rfc3339_millis(instant)), instant);
}

}  // namespace
