// Turns the synthetic market and the made-up history into replies. Each
// builder gives a Reply whose header names the kind of reply (ReqType), the
// market-data code of its payload (DataType, 0 for none), the server's pace
// (Stamp) and no supplement progress; the server fills in the framing when
// it sends it. Not thread-safe: the server calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "quote-sim/history_blocks.h"
#include "quote-sim/reply.h"
#include "quote-sim/synthetic_market.h"
#include "wire/bytes.h"

namespace tovik::quotesim {

// The most quote records one block can hold within the client's receive buffer.
inline constexpr std::size_t kMaxQuoteRecords =
    (wire::kReceiveBufferSize - wire::kCountSize) / wire::kQuoteRecordSize;

class ReplyFactory {
 public:
  // The market must outlive the factory.
  ReplyFactory(const SyntheticMarket& market, std::uint32_t seed);

  void set_stamp(std::uint32_t stamp_ms) { stamp_ = stamp_ms; }
  std::uint32_t stamp() const { return stamp_; }
  // Unix seconds for quote times and history days; the system clock unless set.
  void set_clock(std::function<std::int64_t()> now) { now_ = std::move(now); }
  std::int64_t Now() const { return now_(); }

  // RCV_REPORT of the given instruments, RT_QUOTES.
  Reply Quotes(std::span<const std::size_t> instruments, IndexCodes codes) const;
  // RCV_REPORT of `records` records, going round the market as often as
  // needed; std::invalid_argument above kMaxQuoteRecords.
  Reply QuoteRecords(std::size_t records) const;

  // RCV_FILEDATA replies: RT_DAILY (type 2), RT_MINUTE (4), RT_EXRIGHTS (6),
  // RT_NEWS (0x1002), RT_F10.
  Reply DailyBars(std::span<const StockRef> stocks, int days) const;
  Reply Minutes(std::span<const StockRef> stocks) const;
  Reply ExRights(std::span<const StockRef> stocks) const;
  Reply News(std::string_view title, std::string_view text, std::int32_t attribute) const;
  Reply F10(const StockRef& stock) const;

  // TickBlock, RT_TICKS: the ticks of the trading day days_back days ago.
  Reply Ticks(const StockRef& stock, int ticks, int days_back) const;
  // FiveMinuteBlock, RT_FIVEMIN.
  Reply FiveMinutes(const StockRef& stock, int bars) const;

  // RT_FILE with a FileRecord; RT_WEBNOTICE with the agreed guards.
  Reply PushedFile(std::uint8_t action, std::uint8_t target, std::uint8_t folder,
                   std::string_view folder_path, std::string_view file_name,
                   wire::Bytes data) const;
  Reply WebNotice(std::int32_t notice_id, std::string_view url) const;

 private:
  Reply Make(std::uint32_t req_type, std::uint32_t data_type,
             std::vector<std::uint8_t> payload) const;
  SeriesSource SourceOf(const StockRef& stock) const;
  std::vector<SeriesSource> SourcesOf(std::span<const StockRef> stocks) const;

  const SyntheticMarket& market_;
  std::uint32_t seed_;
  std::uint32_t stamp_ = 1000;
  std::function<std::int64_t()> now_;
};

}  // namespace tovik::quotesim
