#include "platform/date_time.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace tovik::platform {
namespace {

// Days between 1970-01-01 and the given civil date (proleptic Gregorian).
// Counts in 400-year eras from 0000-03-01 so that the leap day ends a year.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t kEpochDay = static_cast<std::int64_t>(kUnixEpochDateTime);

std::int64_t DateTimeDay(int year, int month, int day) {
  return DaysFromCivil(year, month, day) + kEpochDay;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

double TimeFraction(int hour, int minute, int second, int millisecond) {
  const std::int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
  return static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

// A date-time split into its day and the milliseconds into that day, after
// rounding the whole value to the millisecond.
struct DayAndMs {
  std::int64_t day;
  std::int64_t ms_of_day;
};

DayAndMs Split(DateTime t) {
  static const std::int64_t kFirstDay = DateTimeDay(kMinYear, 1, 1);
  static const std::int64_t kLastDay = DateTimeDay(kMaxYear, 12, 31);
  // The bounds keep llround well inside the 64-bit range.
  if (!std::isfinite(t) || t < static_cast<double>(kFirstDay - 1) ||
      t > static_cast<double>(kLastDay + 1)) {
    throw std::out_of_range("date-time outside years 1..9999");
  }
  const std::int64_t total_ms = std::llround(t * static_cast<double>(kMsPerDay));
  // Division truncates towards zero, which gives the classic reading of
  // negative values: the day of the whole part, the time from |fraction|.
  const DayAndMs split{total_ms / kMsPerDay, std::llabs(total_ms % kMsPerDay)};
  if (split.day < kFirstDay || split.day > kLastDay) {
    throw std::out_of_range("date-time outside years 1..9999");
  }
  return split;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  return year >= kMinYear && year <= kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         millisecond >= 0 && millisecond < 1000;
}

DateTime EncodeDate(int year, int month, int day) {
  if (!IsValidDate(year, month, day)) throw std::invalid_argument("no such date");
  return static_cast<DateTime>(DateTimeDay(year, month, day));
}

std::optional<DateTime> TryEncodeDateTime(int year, int month, int day, int hour, int minute,
                                          int second, int millisecond) {
  if (!IsValidDate(year, month, day) || !IsValidTime(hour, minute, second, millisecond)) {
    return std::nullopt;
  }
  const auto date = static_cast<DateTime>(DateTimeDay(year, month, day));
  const double time = TimeFraction(hour, minute, second, millisecond);
  // Before day 0 the time is carried by the absolute value of the fraction.
  return date >= 0 ? date + time : date - time;
}

DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
  const auto t = TryEncodeDateTime(year, month, day, hour, minute, second, millisecond);
  if (!t) throw std::invalid_argument("no such date or time");
  return *t;
}

DateTimeParts DecodeDateTime(DateTime t) {
  const DayAndMs split = Split(t);
  const CivilDate date = CivilFromDays(split.day - kEpochDay);
  const std::int64_t ms = split.ms_of_day;
  DateTimeParts parts;
  parts.year = static_cast<int>(date.year);
  parts.month = static_cast<int>(date.month);
  parts.day = static_cast<int>(date.day);
  parts.hour = static_cast<int>(ms / 3'600'000);
  parts.minute = static_cast<int>(ms / 60'000 % 60);
  parts.second = static_cast<int>(ms / 1000 % 60);
  parts.millisecond = static_cast<int>(ms % 1000);
  // Day 0 (1899-12-30) was a Saturday.
  parts.day_of_week = static_cast<int>(((split.day % 7) + 7 + 6) % 7);
  return parts;
}

std::int32_t DayNumber(DateTime t) { return static_cast<std::int32_t>(Split(t).day); }

DateTime NowLocal() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // A leap second (60) is shown as the last second of its minute.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, second, static_cast<int>(now.tv_nsec / 1'000'000));
}

}  // namespace tovik::platform
