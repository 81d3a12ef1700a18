#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace tovik::platform {
namespace {

struct KnownDate {
  int year, month, day;
  double value;
  int day_of_week;  // 0 = Sunday
};

// Day numbers worked out by hand from 1899-12-30 = 0 (and checked against
// the well-known 1970-01-01 = 25569).
constexpr KnownDate kKnownDates[] = {
    {1899, 12, 30, 0, 6},        // day 0, a Saturday
    {1899, 12, 31, 1, 0},        //
    {1900, 1, 1, 2, 1},          // 1900 is not a leap year ...
    {1900, 3, 1, 61, 4},         // ... so 1900-02-28 + 1 day is 1 March
    {1899, 12, 29, -1, 5},       //
    {1970, 1, 1, 25569, 4},      // a Thursday
    {2000, 2, 29, 36585, 2},     // 2000 is a leap year
    {2000, 3, 1, 36586, 3},      //
    {2009, 5, 13, 39946, 3},     // a Wednesday
    {2008, 12, 31, 39813, 3},    // end of a leap year
    {2009, 1, 1, 39814, 4},      //
    {2038, 1, 19, 50424, 2},     // the last day of 32-bit Unix seconds
    {1, 1, 1, -693593, 1},       // first day of the form
    {9999, 12, 31, 2958465, 5},  // last day of the form
};

TEST(DateTimeTest, EncodeDateGivesDaysSince18991230) {
  for (const auto& c : kKnownDates) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.value);
  }
}

TEST(DateTimeTest, DecodeGivesBackTheCalendarDateAndWeekday) {
  for (const auto& c : kKnownDates) {
    SCOPED_TRACE(::testing::Message() << c.value);
    const DateTimeParts parts = DecodeDateTime(c.value);
    EXPECT_EQ(parts.year, c.year);
    EXPECT_EQ(parts.month, c.month);
    EXPECT_EQ(parts.day, c.day);
    EXPECT_EQ(parts.hour, 0);
    EXPECT_EQ(parts.day_of_week, c.day_of_week);
  }
}

TEST(DateTimeTest, TimeOfDayIsTheFraction) {
  EXPECT_EQ(EncodeDateTime(1970, 1, 1, 12, 0, 0, 0), 25569.5);
  EXPECT_EQ(EncodeDateTime(1970, 1, 1, 6, 0, 0, 0), 25569.25);
  const DateTimeParts parts = DecodeDateTime(39946.0 + (8 * 3600 + 5 * 60 + 9) / 86400.0);
  EXPECT_EQ(parts.hour, 8);
  EXPECT_EQ(parts.minute, 5);
  EXPECT_EQ(parts.second, 9);
  EXPECT_EQ(parts.millisecond, 0);
}

TEST(DateTimeTest, EncodeDecodeRoundTripsToTheMillisecond) {
  struct Case {
    int year, month, day, hour, minute, second, ms;
  };
  constexpr Case kCases[] = {
      {2009, 5, 13, 8, 5, 9, 0},      {2009, 5, 13, 23, 59, 59, 999},  {1970, 1, 1, 0, 0, 0, 1},
      {2024, 2, 29, 12, 34, 56, 789}, {9999, 12, 31, 23, 59, 59, 999}, {1899, 12, 30, 0, 0, 0, 500},
      {1899, 12, 29, 6, 0, 0, 0},     {1, 1, 1, 13, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                      << ":" << c.minute << ":" << c.second << "." << c.ms);
    const DateTimeParts parts =
        DecodeDateTime(EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms));
    EXPECT_EQ(parts.year, c.year);
    EXPECT_EQ(parts.month, c.month);
    EXPECT_EQ(parts.day, c.day);
    EXPECT_EQ(parts.hour, c.hour);
    EXPECT_EQ(parts.minute, c.minute);
    EXPECT_EQ(parts.second, c.second);
    EXPECT_EQ(parts.millisecond, c.ms);
  }
}

TEST(DateTimeTest, DecodeRoundsToTheNearestMillisecond) {
  // A hair below noon is noon, not 11:59:59.999.
  DateTimeParts parts = DecodeDateTime(25569.5 - 1e-10);
  EXPECT_EQ(parts.hour, 12);
  EXPECT_EQ(parts.minute, 0);
  EXPECT_EQ(parts.millisecond, 0);
  // A hair below midnight belongs to the next day.
  parts = DecodeDateTime(39946.0 - 1e-10);
  EXPECT_EQ(parts.day, 13);
  EXPECT_EQ(parts.hour, 0);
  EXPECT_EQ(DayNumber(39946.0 - 1e-10), 39946);
  // Computed sums of fractions land on whole seconds.
  parts = DecodeDateTime(25569.0 + 59.0 / 86400.0 + 0.1 / 86400.0 + 0.2 / 86400.0);
  EXPECT_EQ(parts.second, 59);
  EXPECT_EQ(parts.millisecond, 300);
}

TEST(DateTimeTest, NegativeValuesTakeTheTimeFromTheAbsoluteFraction) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  const DateTimeParts parts = DecodeDateTime(-1.25);
  EXPECT_EQ(parts.year, 1899);
  EXPECT_EQ(parts.month, 12);
  EXPECT_EQ(parts.day, 29);
  EXPECT_EQ(parts.hour, 6);
  EXPECT_EQ(DayNumber(-1.25), -1);
  // On day 0 the sign of the fraction does not matter.
  EXPECT_EQ(DecodeDateTime(-0.5).hour, 12);
  EXPECT_EQ(DecodeDateTime(-0.5).day, 30);
}

TEST(DateTimeTest, DayNumberIsTheWholeDays) {
  EXPECT_EQ(DayNumber(0.0), 0);
  EXPECT_EQ(DayNumber(25569.999), 25569);
  EXPECT_EQ(DayNumber(EncodeDateTime(2009, 5, 13, 23, 59, 59, 999)), 39946);
}

TEST(DateTimeTest, DatesThatDoNotExistAreRefused) {
  struct Case {
    int year, month, day;
  };
  constexpr Case kBad[] = {{2009, 2, 29}, {1900, 2, 29}, {2009, 4, 31}, {2009, 13, 1},
                           {2009, 0, 1},  {2009, 1, 0},  {0, 1, 1},     {10000, 1, 1}};
  for (const auto& c : kBad) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_FALSE(IsValidDate(c.year, c.month, c.day));
    EXPECT_THROW(EncodeDate(c.year, c.month, c.day), std::invalid_argument);
    EXPECT_FALSE(TryEncodeDateTime(c.year, c.month, c.day, 0, 0, 0, 0));
  }
  EXPECT_TRUE(IsValidDate(2008, 2, 29));
  EXPECT_THROW(EncodeDateTime(2009, 5, 13, 24, 0, 0, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2009, 5, 13, 0, 60, 0, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2009, 5, 13, 0, 0, 60, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2009, 5, 13, 0, 0, 0, 1000), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2009, 5, 13, -1, 0, 0, 0), std::invalid_argument);
}

TEST(DateTimeTest, ValuesOutsideTheFormAreRefused) {
  EXPECT_THROW(DecodeDateTime(2958466.0), std::out_of_range);
  EXPECT_THROW(DecodeDateTime(-693594.0), std::out_of_range);
  EXPECT_THROW(DecodeDateTime(1e300), std::out_of_range);
  EXPECT_THROW(DecodeDateTime(std::nan("")), std::out_of_range);
  EXPECT_THROW(DayNumber(-1e300), std::out_of_range);
  EXPECT_NO_THROW(DecodeDateTime(2958465.5));
}

TEST(DateTimeTest, NowLocalReadsTheLocalWallClock) {
  const std::time_t before = std::time(nullptr);
  const DateTimeParts now = DecodeDateTime(NowLocal());
  const std::time_t after = std::time(nullptr);
  tm local_before{};
  tm local_after{};
  localtime_r(&before, &local_before);
  localtime_r(&after, &local_after);
  const auto seconds_of = [](const tm& t) { return (t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec; };
  const int now_seconds = (now.hour * 60 + now.minute) * 60 + now.second;
  EXPECT_EQ(now.year, local_before.tm_year + 1900);
  EXPECT_EQ(now.day, local_before.tm_mday);
  // Unless the test ran across midnight, now lies between the two readings.
  if (local_before.tm_mday == local_after.tm_mday) {
    EXPECT_GE(now_seconds, seconds_of(local_before));
    EXPECT_LE(now_seconds, seconds_of(local_after));
  }
}

}  // namespace
}  // namespace tovik::platform
