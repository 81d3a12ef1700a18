#include "wire/encodings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/registry_store.h"
#include "support/temp_dir.h"

namespace tovik::wire {
namespace {

using platform::DecodeDateTime;
using platform::EncodeDateTime;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

TEST(ToUnixSecondsTest, CountsSecondsFromTheEpochOfTheOffset) {
  struct Case {
    int hours;
    int year, month, day, hour, minute, second, ms;
    std::int32_t expected;
  };
  constexpr Case kCases[] = {
      {8, 1970, 1, 1, 8, 0, 0, 0, 0},
      {8, 2009, 5, 13, 0, 0, 0, 0, 1242144000},
      {0, 2009, 5, 13, 0, 0, 0, 0, 1242172800},
      {8, 1970, 1, 1, 0, 0, 0, 0, -28800},
      // Exact halves go to the even neighbour, on both sides of the epoch.
      {0, 1970, 1, 1, 0, 0, 0, 500, 0},
      {0, 1970, 1, 1, 0, 0, 1, 500, 2},
      {0, 1970, 1, 1, 0, 0, 2, 500, 2},
      {0, 1969, 12, 31, 23, 59, 59, 500, 0},
      {0, 1969, 12, 31, 23, 59, 58, 500, -2},
      {0, 1970, 1, 1, 0, 0, 0, 499, 0},
      {0, 1970, 1, 1, 0, 0, 0, 501, 1},
      // The ends of the int32 range, and one step past them.
      {0, 2038, 1, 19, 3, 14, 7, 0, kInt32Max},
      {0, 2038, 1, 19, 3, 14, 8, 0, 0},
      {0, 1901, 12, 13, 20, 45, 52, 0, kInt32Min},
      {0, 1901, 12, 13, 20, 45, 51, 0, 0},
      // The offset can bring a moment back into range.
      {8, 2038, 1, 19, 11, 14, 7, 0, kInt32Max},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute
                 << ":" << c.second << "." << c.ms << " offset " << c.hours);
    const auto t = EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
    EXPECT_EQ(ToUnixSeconds(c.hours, t), c.expected);
  }
}

TEST(ToUnixSecondsTest, ValuesThatAreNotTimesGiveZero) {
  EXPECT_EQ(ToUnixSeconds(0, std::nan("")), 0);
  EXPECT_EQ(ToUnixSeconds(0, std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(ToUnixSeconds(0, 1e300), 0);
  EXPECT_EQ(ToUnixSeconds(0, -1e300), 0);
}

TEST(FromUnixSecondsTest, AddsTheOffsetToTheEpoch) {
  const auto parts = DecodeDateTime(FromUnixSeconds(0, 8));
  EXPECT_EQ(parts.year, 1970);
  EXPECT_EQ(parts.month, 1);
  EXPECT_EQ(parts.day, 1);
  EXPECT_EQ(parts.hour, 8);
  EXPECT_EQ(parts.minute, 0);
  EXPECT_EQ(FromUnixSeconds(0, 0), 25569.0);
  EXPECT_EQ(FromUnixSeconds(86400, 0), 25570.0);
  EXPECT_EQ(FromUnixSeconds(-43200, 0), 25568.5);
}

TEST(FromUnixSecondsTest, IsUndoneByToUnixSeconds) {
  constexpr std::int64_t kSeconds[] = {0,          1,          -1,        1242144000,
                                       1242144001, 2000000000, kInt32Max, kInt32Min + 28800,
                                       -86399,     1234567890};
  for (const auto s : kSeconds) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ToUnixSeconds(8, FromUnixSeconds(s, 8)), s);
    EXPECT_EQ(ToUnixSeconds(0, FromUnixSeconds(s, 0)), s);
  }
}

TEST(PackedDecimalTest, UnixSecondsToDateAndTime) {
  struct Case {
    std::int64_t seconds;
    int hours;
    std::int32_t hhmmss, yyyymmdd;
  };
  constexpr Case kCases[] = {
      {0, 8, 80000, 19700101},
      {0, 0, 0, 19700101},
      {1242144000, 8, 0, 20090513},
      {1242144000 - 1, 8, 235959, 20090512},
      {1242144000 + 9 * 3600 + 30 * 60 + 5, 8, 93005, 20090513},
      {-1, 0, 235959, 19691231},
      {951782400, 0, 0, 20000229},  // a leap day
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(UnixToHhmmss(c.seconds, c.hours), c.hhmmss);
    EXPECT_EQ(UnixToYyyymmdd(c.seconds, c.hours), c.yyyymmdd);
  }
}

TEST(PackedDecimalTest, TimeOfDayForms) {
  const auto t = EncodeDateTime(2009, 5, 13, 9, 5, 59, 0);
  EXPECT_EQ(TimeToHhmm(t), 905);
  EXPECT_EQ(TimeToHhmmss(t), 90559);
  EXPECT_EQ(DateToYyyymmdd(t), 20090513);
  EXPECT_EQ(TimeToHhmmss(EncodeDateTime(2009, 5, 13, 23, 59, 59, 999)), 235959);
  EXPECT_EQ(TimeToHhmm(EncodeDateTime(2009, 5, 13, 0, 0, 0, 0)), 0);
}

TEST(DateTextTest, TextForms) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* dash;
    const char* short_dash;
    const char* stamp;
    const char* digits;
  };
  constexpr Case kCases[] = {
      {2009, 5, 13, 8, 5, 9, "2009-05-13", "09-05-13", "20090513080509", "20090513"},
      {2024, 12, 31, 23, 59, 59, "2024-12-31", "24-12-31", "20241231235959", "20241231"},
      {1970, 1, 1, 0, 0, 0, "1970-01-01", "70-01-01", "19700101000000", "19700101"},
      // Years below 1000 have no leading zeros, so the short form loses more.
      {987, 6, 5, 4, 3, 2, "987-06-05", "7-06-05", "9870605040302", "9870605"},
      {5, 1, 2, 0, 0, 0, "5-01-02", "01-02", "50102000000", "50102"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dash);
    const auto t = EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, 0);
    EXPECT_EQ(DateDashText(t), c.dash);
    EXPECT_EQ(DateShortDashText(t), c.short_dash);
    EXPECT_EQ(StampText(t), c.stamp);
    EXPECT_EQ(DateDigitsText(t), c.digits);
  }
}

TEST(RightCharsTest, KeepsTheLastCharacters) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {"012", 2, "12"}, {"07", 2, "07"},   {"7", 2, "7"},     {"", 2, ""},
      {"abc", 0, ""},   {"abc", 3, "abc"}, {"abc", 9, "abc"}, {"0123", 1, "3"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RightChars(c.text, c.n), c.expected) << c.text << " " << c.n;
  }
}

TEST(HexToIntTest, ReadsOneToEightDigitsAsSigned) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  constexpr Case kCases[] = {
      {"", 0},
      {"0", 0},
      {"FFFFFFFF", -1},
      {"ffffffff", -1},
      {"7fffffff", kInt32Max},
      {"80000000", kInt32Min},
      {"aBcD", 0xABCD},
      {"00000001", 1},
      {"1a2B3c4D", 0x1A2B3C4D},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HexToInt(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(HexToIntTest, OtherTextsRaise) {
  constexpr const char* kBad[] = {"g",  "123456789", " 1",  "1 ",        "-1", "0x1",
                                  "$1", "+1",        "1.0", "FFFFFFFFF", "\t"};
  for (const char* text : kBad) {
    EXPECT_THROW(HexToInt(text), HexTextError) << '"' << text << '"';
  }
  // Callers that only know the standard error kinds still catch it.
  EXPECT_THROW(HexToInt("xyz"), std::invalid_argument);
}

TEST(IpTextToIntTest, ReadsDottedAddresses) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  };
  constexpr Case kCases[] = {
      {"10.20.30.40", 0x0A141E28},
      {"  10.20.30.40  ", 0x0A141E28},
      {"\t1.2.3.4\r\n", 0x01020304},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"127.0.0.1", 0x7F000001},
      {"010.001.000.255", 0x0A0100FF},  // leading zeros are decimal
      // Not addresses.
      {"", 0},
      {"256.1.1.1", 0},
      {"1.2.3.256", 0},
      {"1.2.3", 0},
      {"1.2", 0},
      {"1..3.4", 0},
      {".1.2.3", 0},
      {"1.2.3.", 0},
      {"1.2.3.4.5", 0},
      {"a.b.c.d", 0},
      {"1.2.3.-4", 0},
      {"1.2.3.+4", 0},
      {"1. 2.3.4", 0},
      {"1.2.3.4 x", 0},
      {"1.2.3.99999999999999999999", 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IpTextToInt(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(IntToIpTextTest, WritesTheBytesMostSignificantFirst) {
  struct Case {
    std::uint32_t address;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {0x0A141E28, "10.20.30.40"},
      {1, "0.0.0.0"},
      {0, "0.0.0.0"},
      {2, "0.0.0.2"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0x7F000001, "127.0.0.1"},
      {0x01000000, "1.0.0.0"},
      {0x00000100, "0.0.1.0"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IntToIpText(c.address), c.expected) << std::hex << c.address;
  }
}

TEST(LocalIpTextTest, ChoosesTheFirstInterfaceThatIsUpAndNotLoopback) {
  constexpr std::uint32_t kLan = 0xC0A80105;    // 192.168.1.5
  constexpr std::uint32_t kOther = 0x0A000002;  // 10.0.0.2
  constexpr std::uint32_t kLoop = 0x7F000001;
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    const char* expected;
  };
  const Case kCases[] = {
      {"nothing", {}, ""},
      {"loopback only", {{kLoop, true, true}}, "127.0.0.1"},
      {"loopback first", {{kLoop, true, true}, {kLan, true, false}}, "192.168.1.5"},
      {"first of two", {{kOther, true, false}, {kLan, true, false}}, "10.0.0.2"},
      {"down one skipped", {{kOther, false, false}, {kLan, true, false}}, "192.168.1.5"},
      {"only down ones", {{kOther, false, false}, {kLoop, false, true}}, ""},
      {"down one, loopback", {{kOther, false, false}, {kLoop, true, true}}, "127.0.0.1"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LocalIpTextFrom(c.addresses), c.expected) << c.name;
  }
}

TEST(LocalIpTextTest, ThisMachineGivesAnAddressOrNothing) {
  const std::string text = LocalIpText();
  if (!text.empty()) {
    EXPECT_EQ(IntToIpText(IpTextToInt(text)), text);
  }
}

TEST(OsCodeTest, LaterMatchesReplaceEarlierOnes) {
  struct Case {
    const char* product;
    std::uint8_t expected;
  };
  constexpr Case kCases[] = {
      {"Microsoft Windows XP", 5},
      {"Microsoft Windows Server 2003", 6},
      {"Windows 98", 2},
      {"Windows ME", 3},
      {"Microsoft Windows Millennium Edition", 3},
      {"Microsoft Windows 2000", 4},
      {"Windows 10 Pro", 1},
      {"", 1},
      {"Windows XP 2003", 6},
      {"Windows 98 2000", 4},
      {"windows xp", 1},    // the tests are case-sensitive
      {"HOME Edition", 3},  // "ME" anywhere counts
      {"Windows 7 Home Premium", 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(OsCode(c.product), c.expected) << c.product;
  }
}

class OsProductNameTest : public ::testing::Test {
 protected:
  static constexpr const char* kWindows = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  static constexpr const char* kWindowsNt = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

  void Set(const char* key, const platform::RegistryValue& value) {
    registry_.Write(platform::RegistryRoot::kLocalMachine, key, "ProductName", value);
  }

  tovik::testing::TempDir home_;
  platform::RegistryStore registry_{platform::RegistryStore::FileIn(home_.path())};
};

TEST_F(OsProductNameTest, NeitherValueGivesNothing) { EXPECT_EQ(OsProductName(registry_), ""); }

TEST_F(OsProductNameTest, ALongEnoughFirstValueWins) {
  Set(kWindows, std::string("Windows XP"));  // exactly 10 characters
  Set(kWindowsNt, std::string("Microsoft Windows Server 2003"));
  EXPECT_EQ(OsProductName(registry_), "Windows XP");
}

TEST_F(OsProductNameTest, AShortFirstValueGivesWayToTheNtValue) {
  Set(kWindows, std::string("Windows 9"));  // 9 characters
  Set(kWindowsNt, std::string("Windows 10 Pro"));
  EXPECT_EQ(OsProductName(registry_), "Windows 10 Pro");
}

TEST_F(OsProductNameTest, AShortFirstValueWithoutAnNtValueGivesNothing) {
  Set(kWindows, std::string("Win98"));
  EXPECT_EQ(OsProductName(registry_), "");
}

TEST_F(OsProductNameTest, OnlyTheNtValue) {
  Set(kWindowsNt, std::string("Windows 10 Pro"));
  EXPECT_EQ(OsProductName(registry_), "Windows 10 Pro");
}

TEST_F(OsProductNameTest, ANumberIsNotAName) {
  Set(kWindows, std::int32_t{1234567890});
  Set(kWindowsNt, std::string("Windows 10 Pro"));
  EXPECT_EQ(OsProductName(registry_), "Windows 10 Pro");
  Set(kWindowsNt, std::int32_t{7});
  EXPECT_EQ(OsProductName(registry_), "");
}

TEST_F(OsProductNameTest, TheOtherRootIsNotLookedAt) {
  registry_.Write(platform::RegistryRoot::kCurrentUser, kWindowsNt, "ProductName",
                  std::string("Windows 10 Pro"));
  EXPECT_EQ(OsProductName(registry_), "");
}

}  // namespace
}  // namespace tovik::wire
