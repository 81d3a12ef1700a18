#include "quote-sim/history_blocks.h"

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "wire/bytes.h"
#include "wire/encodings.h"
#include "wire/market_blocks.h"

namespace tovik::quotesim {
namespace {

using wire::MutableBytes;

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kBeijingOffset = 8 * 3600;
constexpr std::int64_t kMorningOpen = 9 * 3600 + 30 * 60;
constexpr std::int64_t kAfternoonOpen = 13 * 3600;
constexpr std::int64_t kSessionSeconds = 2 * 3600;  // each half of the trading day
constexpr int kMinutesPerSession = 120;
constexpr int kTickSpacing = 3;
constexpr int kExRightsPerStock = 3;

void RequireCount(int count, int most, const char* what) {
  if (count < 0 || count > most) {
    throw std::invalid_argument(std::string(what) + " must be 0 to " + std::to_string(most));
  }
}

std::mt19937 RngFor(const SeriesSource& source) {
  const auto code_hash = static_cast<std::uint32_t>(std::hash<std::string>{}(source.stock.code));
  std::seed_seq seq{source.seed, static_cast<std::uint32_t>(source.stock.market), code_hash};
  return std::mt19937(seq);
}

double Uniform(std::mt19937& rng, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(rng);
}

// `count` prices whose last one is `last`, each step within max_step (a
// fraction) of the one before.
std::vector<double> Walk(std::mt19937& rng, double last, int count, double max_step) {
  std::vector<double> prices(static_cast<std::size_t>(count));
  if (count == 0) return prices;
  prices.back() = last;
  for (std::size_t i = prices.size() - 1; i > 0; --i) {
    prices[i - 1] = prices[i] / (1 + Uniform(rng, -max_step, max_step));
  }
  return prices;
}

std::int32_t Seconds32(std::int64_t seconds) { return static_cast<std::int32_t>(seconds); }

// Seconds since midnight of a moment `offset` trading seconds after the
// open. A tick at the end of the morning belongs to the afternoon's open; a
// minute or bar that ends there closes the morning.
std::int64_t TickSecond(std::int64_t offset) {
  return offset < kSessionSeconds ? kMorningOpen + offset
                                  : kAfternoonOpen + (offset - kSessionSeconds);
}
std::int64_t BarEndSecond(std::int64_t offset) {
  return offset <= kSessionSeconds ? kMorningOpen + offset
                                   : kAfternoonOpen + (offset - kSessionSeconds);
}

std::int32_t Hhmmss(std::int64_t second_of_day) {
  return static_cast<std::int32_t>(second_of_day / 3600 * 10000 + second_of_day / 60 % 60 * 100 +
                                   second_of_day % 60);
}

// A file-data block of records: per stock its header record and then
// `per_stock` records written by `write(stock index, record index, out)`.
template <typename WriteRecord>
std::vector<std::uint8_t> RecordBlock(std::int32_t file_type, std::size_t record_size,
                                      std::span<const SeriesSource> stocks, std::size_t per_stock,
                                      WriteRecord write) {
  const std::size_t records = stocks.size() * (1 + per_stock);
  std::vector<std::uint8_t> data(records * record_size);
  const MutableBytes out(data);
  std::size_t at = 0;
  for (std::size_t s = 0; s < stocks.size(); ++s) {
    wire::WriteStockHeaderRecord(out.subspan(at, record_size),
                                 {stocks[s].stock.market, stocks[s].stock.code});
    at += record_size;
    for (std::size_t r = 0; r < per_stock; ++r, at += record_size) {
      write(s, r, out.subspan(at, record_size));
    }
  }
  wire::FileDataHeader header;
  header.file_type = file_type;
  header.packet_count = static_cast<std::int32_t>(records);
  header.file_length = static_cast<std::int32_t>(data.size());
  return wire::BuildFileDataBlock(header, data);
}

std::vector<std::uint8_t> TextFileBlock(std::int32_t file_type, std::int32_t attribute,
                                        std::string file_name, std::string_view text) {
  wire::FileDataHeader header;
  header.file_type = file_type;
  header.packet_count = 1;
  header.attribute = attribute;
  header.file_length = static_cast<std::int32_t>(text.size());
  header.file_name = std::move(file_name);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return wire::BuildFileDataBlock(header, wire::Bytes(bytes, text.size()));
}

struct Bar {
  double open, high, low, close, volume, amount;
};

// Bars along a walk of closes; volumes in lots of 100 shares.
std::vector<Bar> BarsAlong(std::mt19937& rng, const std::vector<double>& closes, double lots_low,
                           double lots_high) {
  std::vector<Bar> bars;
  double previous = closes.empty() ? 0 : closes.front();
  for (const double close : closes) {
    Bar bar{};
    bar.open = previous * (1 + Uniform(rng, -0.005, 0.005));
    bar.close = close;
    bar.high = std::max(bar.open, close) * (1 + Uniform(rng, 0, 0.01));
    bar.low = std::min(bar.open, close) * (1 - Uniform(rng, 0, 0.01));
    bar.volume = std::floor(Uniform(rng, lots_low, lots_high));
    bar.amount = bar.volume * 100 * (bar.open + close) / 2;
    bars.push_back(bar);
    previous = close;
  }
  return bars;
}

void PutBar(MutableBytes out, std::size_t time_at, std::int32_t time, const Bar& bar) {
  namespace at = daily_bar_offset;
  static_assert(at::kOpen == five_minute_offset::kOpen &&
                at::kAmount == five_minute_offset::kAmount);
  wire::PutI32(out, time_at, time);
  wire::PutF32(out, at::kOpen, static_cast<float>(bar.open));
  wire::PutF32(out, at::kHigh, static_cast<float>(bar.high));
  wire::PutF32(out, at::kLow, static_cast<float>(bar.low));
  wire::PutF32(out, at::kClose, static_cast<float>(bar.close));
  wire::PutF32(out, at::kVolume, static_cast<float>(bar.volume));
  wire::PutF32(out, at::kAmount, static_cast<float>(bar.amount));
}

}  // namespace

std::int64_t BeijingDayStart(std::int64_t now) {
  const std::int64_t local = now + kBeijingOffset;
  const std::int64_t day =
      local >= 0 ? local / kDaySeconds : (local - kDaySeconds + 1) / kDaySeconds;
  return day * kDaySeconds - kBeijingOffset;
}

std::vector<std::int64_t> TradingDays(std::int64_t now, int count) {
  RequireCount(count, kMaxDays, "days");
  std::vector<std::int64_t> days;
  for (std::int64_t day = BeijingDayStart(now); std::ssize(days) < count; day -= kDaySeconds) {
    const std::int64_t weekday = ((day + kBeijingOffset) / kDaySeconds + 4) % 7;  // 0 is Sunday
    if (weekday != 0 && weekday != 6) days.push_back(day);
  }
  std::reverse(days.begin(), days.end());
  return days;
}

std::vector<std::uint8_t> DailyBarsBlock(std::span<const SeriesSource> stocks, int days,
                                         std::int64_t now) {
  const std::vector<std::int64_t> dates = TradingDays(now, days);
  std::vector<std::vector<Bar>> bars;
  for (const SeriesSource& source : stocks) {
    std::mt19937 rng = RngFor(source);
    bars.push_back(BarsAlong(rng, Walk(rng, source.base_price, days, 0.03), 1e4, 1e6));
  }
  return RecordBlock(wire::kFileTypeDaily, wire::kDailyBarSize, stocks, dates.size(),
                     [&](std::size_t s, std::size_t r, MutableBytes out) {
                       PutBar(out, daily_bar_offset::kTime, Seconds32(dates[r]), bars[s][r]);
                     });
}

std::vector<std::uint8_t> MinuteBlock(std::span<const SeriesSource> stocks, std::int64_t now) {
  const std::int64_t today = BeijingDayStart(now);
  constexpr int kMinutes = 2 * kMinutesPerSession;
  std::vector<std::vector<double>> prices;
  for (const SeriesSource& source : stocks) {
    std::mt19937 rng = RngFor(source);
    prices.push_back(Walk(rng, source.base_price, kMinutes, 0.002));
  }
  return RecordBlock(wire::kFileTypeMinute, wire::kMinutePointSize, stocks, kMinutes,
                     [&](std::size_t s, std::size_t r, MutableBytes out) {
                       const auto minute = static_cast<std::int64_t>(r + 1) * 60;
                       wire::MinutePoint point;
                       point.time = Seconds32(today + BarEndSecond(minute));
                       point.price = static_cast<float>(prices[s][r]);
                       point.volume = static_cast<float>(100 + (r * 37 + s * 11) % 900);
                       point.amount = point.volume * 100 * point.price;
                       wire::WriteMinutePoint(out, point);
                     });
}

std::vector<std::uint8_t> ExRightsBlock(std::span<const SeriesSource> stocks, std::int64_t now) {
  const std::int64_t today = BeijingDayStart(now);
  return RecordBlock(wire::kFileTypeExRights, wire::kExRightsRecordSize, stocks, kExRightsPerStock,
                     [&](std::size_t s, std::size_t r, MutableBytes out) {
                       namespace at = ex_rights_offset;
                       const auto years_back = static_cast<std::int64_t>(kExRightsPerStock - r);
                       const double dividend = 0.05 * static_cast<double>(1 + (s + r) % 6);
                       wire::PutI32(out, at::kTime,
                                    Seconds32(today - years_back * 365 * kDaySeconds));
                       wire::PutF32(out, at::kGive, r == 0 ? 0.3f : 0.0f);
                       wire::PutF32(out, at::kRights, 0);
                       wire::PutF32(out, at::kRightsPrice, 0);
                       wire::PutF32(out, at::kDividend, static_cast<float>(dividend));
                     });
}

std::vector<std::uint8_t> NewsBlock(std::string_view title, std::string_view text,
                                    std::int32_t attribute) {
  return TextFileBlock(wire::kFileTypeNews, attribute, "News\\" + std::string(title) + ".txt",
                       text);
}

std::vector<std::uint8_t> F10Block(const StockRef& stock, std::string_view text) {
  return TextFileBlock(kFileTypeF10, 0,
                       "F10\\" + wire::MarketText(stock.market) + stock.code + ".txt", text);
}

std::vector<std::uint8_t> TicksBlock(const SeriesSource& stock, int ticks, std::int64_t day_start) {
  RequireCount(ticks, kMaxTicks, "ticks");
  std::mt19937 rng = RngFor(stock);
  const std::vector<double> prices = Walk(rng, stock.base_price, ticks, 0.001);
  wire::TickHeader header;
  header.market = stock.stock.market;
  header.code = stock.stock.code;
  header.date = wire::UnixToYyyymmdd(day_start, 8);
  header.reference_price = static_cast<float>(prices.empty() ? stock.base_price : prices.front());
  std::vector<wire::TickRecord> records(prices.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    wire::TickRecord& tick = records[i];
    tick.time = Hhmmss(TickSecond(static_cast<std::int64_t>(i) * kTickSpacing));
    tick.latest = static_cast<float>(prices[i]);
    tick.volume = static_cast<float>(std::floor(Uniform(rng, 1, 200)));
    tick.amount = tick.volume * 100 * tick.latest;
    for (std::size_t level = 0; level < wire::kLevels; ++level) {
      tick.bid_offsets[level] = static_cast<std::int16_t>(-static_cast<int>(level) - 1);
      tick.ask_offsets[level] = static_cast<std::int16_t>(level + 1);
      tick.bid_volumes[level] = static_cast<std::uint32_t>(Uniform(rng, 1, 900));
      tick.ask_volumes[level] = static_cast<std::uint32_t>(Uniform(rng, 1, 900));
    }
  }
  return wire::BuildTickBlock(header, records);
}

std::vector<std::uint8_t> FiveMinuteBarsBlock(const SeriesSource& stock, int bars,
                                              std::int64_t now) {
  RequireCount(bars, kMaxFiveMinuteBars, "five-minute bars");
  const int days = (bars + kFiveMinuteBarsPerDay - 1) / kFiveMinuteBarsPerDay;
  std::vector<std::int32_t> times;
  for (const std::int64_t day : TradingDays(now, days)) {
    for (int k = 1; k <= kFiveMinuteBarsPerDay; ++k) {
      times.push_back(Seconds32(day + BarEndSecond(std::int64_t{k} * 300)));
    }
  }
  times.erase(times.begin(), times.end() - bars);
  std::mt19937 rng = RngFor(stock);
  const std::vector<Bar> walk = BarsAlong(rng, Walk(rng, stock.base_price, bars, 0.004), 10, 5000);
  std::vector<wire::FiveMinuteRecord> records(walk.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    PutBar(records[i], five_minute_offset::kTime, times[i], walk[i]);
  }
  wire::FiveMinuteHeader header;
  const MutableBytes carried(header.carried);
  constexpr std::size_t kCarriedAt = wire::kCountSize;
  wire::PutU16(carried, five_minute_offset::kHeaderMarket - kCarriedAt, stock.stock.market);
  wire::PutFixedText(carried, five_minute_offset::kHeaderCode - kCarriedAt,
                     five_minute_offset::kHeaderCodeBytes, stock.stock.code);
  return wire::BuildFiveMinuteBlock(header, records);
}

}  // namespace tovik::quotesim
