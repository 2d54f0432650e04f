#pragma once
// Time text: RFC 3339 in UTC with exactly three fraction digits and "Z",
// "YYYY-MM-DDTHH:MM:SS.mmmZ". Instants are signed milliseconds since
// 1970-01-01T00:00:00Z on the proleptic Gregorian calendar, without leap seconds.
// The current instant comes from base::Clock::now_millis() (clock.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Never fails. The year is zero-padded to four places with a minus sign counting as one
// (year -1 is "-001"); years above 9999 are written with all their digits. Only years
// 0000-9999 read back.
[[nodiscard]] std::string format_rfc3339_millis(int64_t instant_millis);

// Reads RFC 3339 date-times: "T"/"t", "Z"/"z" or a "+HH:MM" / "-HH:MM" offset, an
// optional fraction of 1 to 9 digits (milliseconds taken from the first three), second
// 60 counted as the next minute's 00, and a day past the end of its month counted on
// into the next month. Refuses everything else, including any trailing byte. No reason
// is given: callers map the refusal to their own error.
[[nodiscard]] std::optional<int64_t> parse_rfc3339_millis(std::string_view text);

// Days from 1970-01-01 to the civil date (negative before it). The caller guarantees
// month 1..12 and day 1..31.
[[nodiscard]] int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

}  // namespace base
