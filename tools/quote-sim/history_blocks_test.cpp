#include "quote-sim/history_blocks.h"

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"
#include "wire/bytes.h"
#include "wire/encodings.h"
#include "wire/market_blocks.h"

namespace tovik::quotesim {
namespace {

// Monday 2024-01-08 10:00 Beijing time (02:00 UTC).
constexpr std::int64_t kMondayMorning = 1'704'679'200;
// 00:00 Beijing time of that Monday.
constexpr std::int64_t kMondayStart = 1'704'643'200;

const SeriesSource kStock{{wire::kMarketSh, "600100"}, 12.5, 1};

std::vector<std::int32_t> Dates(const std::vector<std::int64_t>& days) {
  std::vector<std::int32_t> dates;
  for (const std::int64_t day : days) dates.push_back(wire::UnixToYyyymmdd(day, 8));
  return dates;
}

TEST(HistoryBlocks, BeijingDayStartFollowsBeijingNotUtc) {
  EXPECT_EQ(BeijingDayStart(kMondayMorning), kMondayStart);
  EXPECT_EQ(BeijingDayStart(kMondayStart), kMondayStart);
  EXPECT_EQ(BeijingDayStart(kMondayStart - 1), kMondayStart - 86400);
}

TEST(HistoryBlocks, TradingDaysSkipTheWeekendOldestFirst) {
  EXPECT_EQ(Dates(TradingDays(kMondayMorning, 3)),
            (std::vector<std::int32_t>{20240104, 20240105, 20240108}));
  // From a Sunday the last trading day is the Friday before.
  EXPECT_EQ(Dates(TradingDays(kMondayMorning - 86400, 1)), std::vector<std::int32_t>{20240105});
  EXPECT_TRUE(TradingDays(kMondayMorning, 0).empty());
  EXPECT_THROW(TradingDays(kMondayMorning, kMaxDays + 1), std::invalid_argument);
}

TEST(HistoryBlocks, DailyBarsAreConsistentAndEndAtTheBasePrice) {
  const std::vector<SeriesSource> stocks = {kStock, {{wire::kMarketSz, "000002"}, 5.0, 1}};
  const std::vector<std::uint8_t> block = DailyBarsBlock(stocks, 4, kMondayMorning);
  ASSERT_EQ(wire::FrameOfBlock(wire::RCV_FILEDATA, block).status, wire::FrameStatus::kOk);
  const wire::Bytes data = wire::Bytes(block).subspan(wire::kFileDataOffset);
  ASSERT_EQ(data.size(), 2 * 5 * wire::kDailyBarSize);
  for (std::size_t s = 0; s < stocks.size(); ++s) {
    const wire::Bytes records = data.subspan(s * 5 * wire::kDailyBarSize);
    const auto header = wire::ReadStockHeaderRecord(records);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->code, stocks[s].stock.code);
    for (std::size_t r = 1; r <= 4; ++r) {
      const wire::Bytes bar = records.subspan(r * wire::kDailyBarSize, wire::kDailyBarSize);
      namespace at = daily_bar_offset;
      const float open = wire::GetF32(bar, at::kOpen), close = wire::GetF32(bar, at::kClose);
      EXPECT_GE(wire::GetF32(bar, at::kHigh), std::max(open, close));
      EXPECT_LE(wire::GetF32(bar, at::kLow), std::min(open, close));
      EXPECT_GT(wire::GetF32(bar, at::kVolume), 0);
      if (r == 4) {
        EXPECT_FLOAT_EQ(close, static_cast<float>(stocks[s].base_price));
        EXPECT_EQ(wire::GetI32(bar, at::kTime), kMondayStart);
      }
    }
  }
}

TEST(HistoryBlocks, MinutePointsCoverTheTradingDay) {
  const std::vector<std::uint8_t> block = MinuteBlock({&kStock, 1}, kMondayMorning);
  const wire::Bytes data = wire::Bytes(block).subspan(wire::kFileDataOffset);
  ASSERT_EQ(data.size(), 241 * wire::kMinutePointSize);
  const auto time_of = [&](std::size_t point) {
    return wire::UnixToHhmmss(
        wire::ReadMinutePoint(data.subspan(point * wire::kMinutePointSize))->time, 8);
  };
  EXPECT_EQ(time_of(1), 93100);
  EXPECT_EQ(time_of(120), 113000);
  EXPECT_EQ(time_of(121), 130100);
  EXPECT_EQ(time_of(240), 150000);
}

TEST(HistoryBlocks, TicksRunThreeSecondsApartAcrossTheMiddayBreak) {
  const std::vector<std::uint8_t> block = TicksBlock(kStock, kMaxTicks, kMondayStart);
  ASSERT_EQ(wire::FrameOfBlock(wire::kTickBlock, block).status, wire::FrameStatus::kOk);
  const auto header = wire::ReadTickHeader(wire::Bytes(block).subspan(wire::kTickHeaderOffset));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->date, 20240108);
  const auto tick = [&](std::size_t i) {
    return *wire::ReadTickRecord(
        wire::Bytes(block).subspan(wire::kTickRecordsOffset + i * wire::kTickRecordSize));
  };
  EXPECT_EQ(tick(0).time, 93000);
  EXPECT_EQ(tick(1).time, 93003);
  EXPECT_EQ(tick(2399).time, 112957);
  EXPECT_EQ(tick(2400).time, 130000);
  EXPECT_EQ(tick(kMaxTicks - 1).time, 145957);
  const wire::TickPrices prices = wire::TickPricesOf(*header, tick(5));
  EXPECT_LT(prices.bid[0], tick(5).latest);
  EXPECT_GT(prices.ask[0], tick(5).latest);
  EXPECT_THROW(TicksBlock(kStock, kMaxTicks + 1, kMondayStart), std::invalid_argument);
}

TEST(HistoryBlocks, FiveMinuteBarsEndAtTheCloseAndNameTheirStock) {
  const int bars = kFiveMinuteBarsPerDay + 2;
  const std::vector<std::uint8_t> block = FiveMinuteBarsBlock(kStock, bars, kMondayMorning);
  ASSERT_EQ(wire::FrameOfBlock(wire::kFiveMinuteBlock, block).status, wire::FrameStatus::kOk);
  const wire::Bytes bytes(block);
  EXPECT_EQ(wire::GetU16(bytes, five_minute_offset::kHeaderMarket), wire::kMarketSh);
  EXPECT_EQ(wire::GetFixedText(bytes, five_minute_offset::kHeaderCode,
                               five_minute_offset::kHeaderCodeBytes),
            "600100");
  const auto time_of = [&](int i) {
    return wire::GetI32(bytes, wire::kFiveMinuteRecordsOffset +
                                   static_cast<std::size_t>(i) * wire::kFiveMinuteRecordSize +
                                   five_minute_offset::kTime);
  };
  // The last two bars of Friday, then all of Monday.
  EXPECT_EQ(wire::UnixToYyyymmdd(time_of(0), 8), 20240105);
  EXPECT_EQ(wire::UnixToHhmmss(time_of(0), 8), 145500);
  EXPECT_EQ(wire::UnixToHhmmss(time_of(2), 8), 93500);
  EXPECT_EQ(wire::UnixToHhmmss(time_of(bars - 1), 8), 150000);
  for (int i = 1; i < bars; ++i) EXPECT_GT(time_of(i), time_of(i - 1));
}

TEST(HistoryBlocks, TextFilesCarryTheirNameAndLength) {
  const auto news = wire::ReadFileDataHeader(NewsBlock("t", "abc", 6));
  ASSERT_TRUE(news);
  EXPECT_EQ(news->file_type, wire::kFileTypeNews);
  EXPECT_EQ(news->file_name, "News\\t.txt");
  EXPECT_EQ(news->file_length, 3);
  const std::vector<std::uint8_t> f10 = F10Block(kStock.stock, "abcd");
  EXPECT_EQ(wire::ReadFileDataHeader(f10)->file_name, "F10\\SH600100.txt");
  EXPECT_EQ(wire::FrameOfBlock(wire::RCV_FILEDATA, f10).frame.length,
            wire::kFileDataHeaderSize + 4);
}

}  // namespace
}  // namespace tovik::quotesim
