// Made-up history for the test quote server (daily bars, today's minute
// line, ex-rights records, ticks, five-minute bars, news and F10 texts),
// each as the market-data block a reply carries. A series depends only on
// its stock, base price, seed and the day, so asking twice gives the same
// block. Pure functions, any thread; std::invalid_argument for a count
// outside the limits below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quote-sim/synthetic_market.h"

namespace tovik::quotesim {

// What one stock's series is made from.
struct SeriesSource {
  StockRef stock;
  double base_price = 10;  // currency units; every series ends near it
  std::uint32_t seed = 1;
};

// Largest counts a single block may ask for: they keep every block well
// below the client's receive buffer.
inline constexpr int kMaxDays = 10000;
inline constexpr int kMaxTicks = 4800;  // a whole trading day, three seconds apart
inline constexpr int kMaxFiveMinuteBars = 20000;
inline constexpr int kFiveMinuteBarsPerDay = 48;

// F10 documents go out as files of a type of their own; the relay passes
// them on by their length.
inline constexpr std::int32_t kFileTypeF10 = 0x1000;

// Daily bar (32 bytes): day, open, high, low, close, volume (lots), amount,
// then two uint16 (advancing and declining issues, 0 for a stock).
namespace daily_bar_offset {
inline constexpr std::size_t kTime = 0, kOpen = 4, kHigh = 8, kLow = 12, kClose = 16, kVolume = 20,
                             kAmount = 24, kAdvance = 28, kDecline = 30;
}  // namespace daily_bar_offset

// Ex-rights record (20 bytes): day, bonus shares, rights shares, rights
// price, dividend (all per share).
namespace ex_rights_offset {
inline constexpr std::size_t kTime = 0, kGive = 4, kRights = 8, kRightsPrice = 12, kDividend = 16;
}  // namespace ex_rights_offset

// Five-minute bar (32 bytes, this server's own form): end of the bar in
// Unix seconds, open, high, low, close, volume (lots), amount, 4 zero bytes.
// The header's carried bytes hold the market and the six-character code.
namespace five_minute_offset {
inline constexpr std::size_t kTime = 0, kOpen = 4, kHigh = 8, kLow = 12, kClose = 16, kVolume = 20,
                             kAmount = 24;
inline constexpr std::size_t kHeaderMarket = 4, kHeaderCode = 6, kHeaderCodeBytes = 6;
}  // namespace five_minute_offset

// Unix seconds of 00:00 Beijing time on the day that holds `now`.
std::int64_t BeijingDayStart(std::int64_t now);
// The day starts of the last `count` weekdays up to the day of `now`, oldest first.
std::vector<std::int64_t> TradingDays(std::int64_t now, int count);

// RCV_FILEDATA blocks with, per stock, a StockHeaderRecord and its records.
std::vector<std::uint8_t> DailyBarsBlock(std::span<const SeriesSource> stocks, int days,
                                         std::int64_t now);
// Today's 240 minutes, 09:31 to 11:30 and 13:01 to 15:00.
std::vector<std::uint8_t> MinuteBlock(std::span<const SeriesSource> stocks, std::int64_t now);
// Three records per stock, one a year.
std::vector<std::uint8_t> ExRightsBlock(std::span<const SeriesSource> stocks, std::int64_t now);

// A news text: type 0x1002, file name "News\" + title + ".txt".
std::vector<std::uint8_t> NewsBlock(std::string_view title, std::string_view text,
                                    std::int32_t attribute);
// A stock's F10 text: file name "F10\" + market and code + ".txt".
std::vector<std::uint8_t> F10Block(const StockRef& stock, std::string_view text);

// The ticks of the trading day that starts at day_start, from 09:30:00
// three seconds apart (the midday break skipped).
std::vector<std::uint8_t> TicksBlock(const SeriesSource& stock, int ticks, std::int64_t day_start);
// The last `bars` five-minute bars up to 15:00 of the day of `now`.
std::vector<std::uint8_t> FiveMinuteBarsBlock(const SeriesSource& stock, int bars,
                                              std::int64_t now);

}  // namespace tovik::quotesim
