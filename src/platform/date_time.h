// The local date-time form that the whole program shares with the analysis
// packages: a double counting days since 1899-12-30 00:00, with the time of
// day as the fraction. Converting it to and from calendar fields, and "now".
#pragma once

#include <cstdint>
#include <optional>

namespace tovik::platform {

// Whole part: days since 1899-12-30 (day 0). Fraction: the time of day.
// A value below 0 names the day of its whole part (truncated towards zero)
// and the absolute value of its fraction is the time: -1.25 is 1899-12-29
// 06:00. This is the classic form; -0.5 and 0.5 are the same moment.
using DateTime = double;

// 1970-01-01 00:00.
inline constexpr DateTime kUnixEpochDateTime = 25569.0;

inline constexpr std::int64_t kMsPerDay = 86'400'000;

// Years 1 to 9999 of the proleptic Gregorian calendar are accepted.
inline constexpr int kMinYear = 1;
inline constexpr int kMaxYear = 9999;

struct DateTimeParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int day_of_week = 0;  // 0 = Sunday .. 6 = Saturday
};

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int millisecond);

// Raise std::invalid_argument for a date or time that does not exist.
DateTime EncodeDate(int year, int month, int day);
DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond);
// The same, answering nothing instead of raising (for dates taken from
// received data).
std::optional<DateTime> TryEncodeDateTime(int year, int month, int day, int hour, int minute,
                                          int second, int millisecond);

// Rounds to the nearest millisecond first, so that the float error of a
// computed value never shows 12:00:00 as 11:59:59.999. Raises
// std::out_of_range for a value outside years 1..9999 (or not a number).
DateTimeParts DecodeDateTime(DateTime t);

// The whole days of t (its integer part), after the same rounding as
// DecodeDateTime so that the two always name the same day. The once-a-day
// rules compare these. Raises std::out_of_range like DecodeDateTime.
std::int32_t DayNumber(DateTime t);

// The machine's local wall clock, to the millisecond.
DateTime NowLocal();

}  // namespace tovik::platform
