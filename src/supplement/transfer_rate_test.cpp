#include "supplement/transfer_rate.h"

#include <gtest/gtest.h>

namespace tovik::supplement {
namespace {

TEST(TransferRateTest, ShowsOnlyReadsBeyondAHeaderThatTookMeasurableTime) {
  struct Event {
    std::uint64_t bytes;
    std::uint64_t now_ms;
    std::optional<std::string> shown;
  } events[] = {
      {4000, 1000, std::nullopt},  // nothing to measure from yet
      {65, 1010, std::nullopt},    // a bare header
      {1000, 1090, "12.50KB"},     // the payload behind it: 1000 bytes in 80 ms
      {66, 1094, "16.50KB"},       // one byte over a header, 4 ms
      {5000, 1097, std::nullopt},  // 3 ms is too short to measure
      {5000, 1097, std::nullopt},  // no time at all
      {2000, 1098, std::nullopt},  // measured from the previous read, not the last shown one
      {200000, 1398, "666.67KB"},
      {500, 1200, std::nullopt},  // a clock that went back (a new session's)
  };
  TransferRate rate;
  for (const Event& e : events) {
    SCOPED_TRACE(e.now_ms);
    EXPECT_EQ(rate.TCPClientWork(e.bytes, e.now_ms), e.shown);
  }
}

}  // namespace
}  // namespace tovik::supplement
