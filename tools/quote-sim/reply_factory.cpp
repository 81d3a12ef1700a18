#include "quote-sim/reply_factory.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "wire/file_record.h"
#include "wire/market_blocks.h"
#include "wire/web_notice.h"

namespace tovik::quotesim {
namespace {

// 公司基本资料: the opening line of every F10 text.
constexpr std::string_view kF10HeadingGbk = "\xb9\xab\xcb\xbe\xbb\xf9\xb1\xbe\xd7\xca\xc1\xcf";

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ReplyFactory::ReplyFactory(const SyntheticMarket& market, std::uint32_t seed)
    : market_(market), seed_(seed), now_(SystemNow) {}

Reply ReplyFactory::Make(std::uint32_t req_type, std::uint32_t data_type,
                         std::vector<std::uint8_t> payload) const {
  if (payload.size() > wire::kReceiveBufferSize) {
    throw std::invalid_argument("reply payload larger than the client's receive buffer");
  }
  Reply reply;
  reply.header.stamp = stamp_;
  reply.header.req_type = req_type;
  reply.header.data_type = data_type;
  reply.header.req_state = 0;
  reply.header.progress_max = wire::kProgressNone;
  reply.header.progress_pos = 0;
  reply.payload = std::move(payload);
  return reply;
}

SeriesSource ReplyFactory::SourceOf(const StockRef& stock) const {
  return {stock, market_.BasePrice(stock), seed_};
}

std::vector<SeriesSource> ReplyFactory::SourcesOf(std::span<const StockRef> stocks) const {
  std::vector<SeriesSource> sources;
  for (const StockRef& stock : stocks) sources.push_back(SourceOf(stock));
  return sources;
}

Reply ReplyFactory::Quotes(std::span<const std::size_t> instruments, IndexCodes codes) const {
  if (instruments.size() > kMaxQuoteRecords) {
    throw std::invalid_argument("more quote records than one block holds");
  }
  const auto now = static_cast<std::int32_t>(Now());
  std::vector<wire::QuoteRecord> quotes;
  quotes.reserve(instruments.size());
  for (const std::size_t i : instruments) quotes.push_back(market_.Quote(i, codes, now));
  return Make(wire::RT_QUOTES, wire::RCV_REPORT, wire::BuildReportBlock(quotes));
}

Reply ReplyFactory::QuoteRecords(std::size_t records) const {
  if (records > kMaxQuoteRecords) {
    throw std::invalid_argument("more quote records than one block holds");
  }
  std::vector<std::size_t> instruments(records);
  for (std::size_t i = 0; i < records; ++i) instruments[i] = i % market_.size();
  return Quotes(instruments, IndexCodes::kLetters);
}

Reply ReplyFactory::DailyBars(std::span<const StockRef> stocks, int days) const {
  return Make(wire::RT_DAILY, wire::RCV_FILEDATA, DailyBarsBlock(SourcesOf(stocks), days, Now()));
}

Reply ReplyFactory::Minutes(std::span<const StockRef> stocks) const {
  return Make(wire::RT_MINUTE, wire::RCV_FILEDATA, MinuteBlock(SourcesOf(stocks), Now()));
}

Reply ReplyFactory::ExRights(std::span<const StockRef> stocks) const {
  return Make(wire::RT_EXRIGHTS, wire::RCV_FILEDATA, ExRightsBlock(SourcesOf(stocks), Now()));
}

Reply ReplyFactory::News(std::string_view title, std::string_view text,
                         std::int32_t attribute) const {
  return Make(wire::RT_NEWS, wire::RCV_FILEDATA, NewsBlock(title, text, attribute));
}

Reply ReplyFactory::F10(const StockRef& stock) const {
  const std::string text =
      std::string(kF10HeadingGbk) + "\r\n" + wire::MarketText(stock.market) + stock.code + "\r\n";
  return Make(wire::RT_F10, wire::RCV_FILEDATA, F10Block(stock, text));
}

Reply ReplyFactory::Ticks(const StockRef& stock, int ticks, int days_back) const {
  const std::int64_t day = BeijingDayStart(Now()) - std::int64_t{days_back} * 86400;
  return Make(wire::RT_TICKS, wire::kTickBlock, TicksBlock(SourceOf(stock), ticks, day));
}

Reply ReplyFactory::FiveMinutes(const StockRef& stock, int bars) const {
  return Make(wire::RT_FIVEMIN, wire::kFiveMinuteBlock,
              FiveMinuteBarsBlock(SourceOf(stock), bars, Now()));
}

Reply ReplyFactory::PushedFile(std::uint8_t action, std::uint8_t target, std::uint8_t folder,
                               std::string_view folder_path, std::string_view file_name,
                               wire::Bytes data) const {
  return Make(wire::RT_FILE, 0,
              wire::WriteFileRecord(action, target, folder, folder_path, file_name, data));
}

Reply ReplyFactory::WebNotice(std::int32_t notice_id, std::string_view url) const {
  return Make(wire::RT_WEBNOTICE, 0, wire::WriteWebNotice({notice_id, std::string(url)}));
}

}  // namespace tovik::quotesim
