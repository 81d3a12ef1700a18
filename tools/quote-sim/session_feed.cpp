#include "quote-sim/session_feed.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <string_view>

#include "wire/file_record.h"
#include "wire/market_blocks.h"

namespace tovik::quotesim {
namespace {

using wire::SessionHeader;

// Titles of the news of a whole-market news job (GBK): 公司公告, 市场快讯,
// 财经要闻, 行业动态, 政策解读.
constexpr std::array<std::string_view, SessionFeed::kJobSteps> kNewsTitlesGbk = {
    "\xb9\xab\xcb\xbe\xb9\xab\xb8\xe6", "\xca\xd0\xb3\xa1\xbf\xec\xd1\xb6",
    "\xb2\xc6\xbe\xad\xd2\xaa\xce\xc5", "\xd0\xd0\xd2\xb5\xb6\xaf\xcc\xac",
    "\xd5\xfe\xb2\xdf\xbd\xe2\xb6\xc1"};
// 今日沪深两市震荡整理，成交温和。
constexpr std::string_view kNewsTextGbk =
    "\xbd\xf1\xc8\xd5\xbb\xa6\xc9\xee\xc1\xbd\xca\xd0\xd5\xf0\xb5\xb4\xd5\xfb\xc0\xed\xa3\xac"
    "\xb3\xc9\xbd\xbb\xce\xc2\xba\xcd\xa1\xa3";

// Where the package files of kinds 10 and 11 go: the data root's Data folder.
constexpr std::uint8_t kStoreAction = 1;
constexpr std::uint8_t kDataRootFolder = 2;

// Days of daily bars and of five-minute bars for the amount items 0, 1, 2.
constexpr std::array<int, 3> kDailyDays = {5, 22, 250};
constexpr std::array<int, 3> kFiveMinuteDays = {5, 30, 100};
constexpr int kMostTickDaysBack = 31;

int ForAmount(const std::array<int, 3>& table, std::uint8_t amount) {
  return table[std::min<std::size_t>(amount, table.size() - 1)];
}

bool IsHistoryKind(std::uint8_t kind) { return kind <= wire::kKindFiveMinutes; }
bool IsPackageFileKind(std::uint8_t kind) {
  return kind == wire::kKindYmExRightsFile || kind == wire::kKindYmFinanceFile;
}

wire::Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

SessionFeed::SessionFeed(SyntheticMarket& market, const ReplyFactory& factory)
    : market_(market), factory_(factory) {}

void SessionFeed::Observe(const SessionHeader& request, std::uint32_t request_number) {
  if (request_number == 2) {
    index_codes_ = request.data_type == 0 ? IndexCodes::kDigits : IndexCodes::kLetters;
  }
}

Reply SessionFeed::Answer(const SessionHeader& request) {
  UpdateJob(request);
  Reply reply;
  bool stepped = false;
  if (request.want_init != 0 && !init_sent_) {
    reply = AllQuotes();
    init_sent_ = true;
  } else if (job_ && job_->done < job_->steps) {
    reply = StepReply(*job_);
    ++job_->done;
    stepped = true;
  } else if (request.want_minute != 0 && !minute_sent_) {
    reply = MinuteData();
    minute_sent_ = true;
  } else {
    reply = MovedQuotes();
  }
  SetProgress(reply.header, stepped);
  SetEcho(reply.header, request);
  return reply;
}

void SessionFeed::UpdateJob(const SessionHeader& request) {
  if (request.req_state != 1) {
    // The client has stopped asking: whatever was left of the job is dropped.
    job_.reset();
    return;
  }
  // The client echoes the progress of the job it goes on with; the idle
  // values (or any other) start the job afresh.
  const bool same_job = job_ && !job_->single && request.text_arg.empty() &&
                        job_->kind == request.kind && job_->amount == request.amount &&
                        request.progress_max == job_->steps;
  if (!same_job) {
    job_ = NewJob(request);
    return;
  }
  const int echoed = std::min<int>(request.progress_pos, job_->steps);
  if (echoed < job_->steps) job_->reported = false;
  job_->done = echoed;
}

SessionFeed::Job SessionFeed::NewJob(const SessionHeader& request) const {
  Job job;
  job.kind = request.kind;
  job.amount = request.amount;
  job.single = !request.text_arg.empty();
  if (job.single) job.stock = ParseStockRef(request.text_arg);
  const bool known = IsHistoryKind(job.kind) || IsPackageFileKind(job.kind);
  if (!known || (job.single && !job.stock)) {
    job.steps = 0;  // nothing to send: finished at once
  } else if (job.single || IsPackageFileKind(job.kind)) {
    job.steps = 1;
  } else {
    job.steps = kJobSteps;
  }
  return job;
}

// The stocks of the current step: the named one, or the next slice of the
// market's stocks (going round a market smaller than the job).
std::vector<StockRef> SessionFeed::StepStocks(const Job& job) const {
  if (job.stock) return {*job.stock};
  const std::size_t stocks = market_.size() - market_.first_stock();
  const std::size_t per_step =
      std::clamp<std::size_t>((stocks + kJobSteps - 1) / kJobSteps, 1, kStocksPerStep);
  std::vector<StockRef> refs;
  for (std::size_t k = 0; k < per_step; ++k) {
    const std::size_t n = (static_cast<std::size_t>(job.done) * per_step + k) % stocks;
    refs.push_back(market_.RefOf(market_.first_stock() + n, index_codes_));
  }
  return refs;
}

Reply SessionFeed::StepReply(const Job& job) const {
  const std::vector<StockRef> stocks = StepStocks(job);
  switch (job.kind) {
    case wire::kKindNews: {
      if (job.stock) {
        const std::string title =
            wire::MarketText(job.stock->market) + job.stock->code + std::string(kNewsTitlesGbk[0]);
        return factory_.News(title, kNewsTextGbk, wire::kNewsAttributeFinancialReport);
      }
      return factory_.News(kNewsTitlesGbk[static_cast<std::size_t>(job.done) % kJobSteps],
                           kNewsTextGbk, wire::kNewsAttributeFinancialReport);
    }
    case wire::kKindTodayMinutes: return factory_.Minutes(stocks);
    case wire::kKindDaily: return factory_.DailyBars(stocks, ForAmount(kDailyDays, job.amount));
    case wire::kKindF10: return factory_.F10(stocks.front());
    case wire::kKindExRights: return factory_.ExRights(stocks);
    case wire::kKindTicks:
      return factory_.Ticks(stocks.front(), kTicksPerStep,
                            std::min<int>(job.amount, kMostTickDaysBack));
    case wire::kKindFiveMinutes:
      return factory_.FiveMinutes(stocks.front(),
                                  ForAmount(kFiveMinuteDays, job.amount) * kFiveMinuteBarsPerDay);
    case wire::kKindYmExRightsFile:
      return factory_.PushedFile(kStoreAction, wire::kTargetDataFolderA, kDataRootFolder, "",
                                 "cqdata.dat", factory_.ExRights(stocks).payload);
    default: {
      std::string text;
      for (const StockRef& stock : stocks) {
        text += wire::MarketText(stock.market) + stock.code + ",0.25,3.10,12.5\r\n";
      }
      return factory_.PushedFile(kStoreAction, wire::kTargetDataFolderB, kDataRootFolder, "",
                                 "cwdata.dat", AsBytes(text));
    }
  }
}

Reply SessionFeed::AllQuotes() const {
  std::vector<std::size_t> all(market_.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  return factory_.Quotes(all, index_codes_);
}

Reply SessionFeed::MovedQuotes() { return factory_.Quotes(market_.Step(), index_codes_); }

Reply SessionFeed::MinuteData() const {
  std::vector<StockRef> stocks;
  const std::size_t end = std::min(market_.size(), market_.first_stock() + kMinuteStocks);
  for (std::size_t i = market_.first_stock(); i < end; ++i) {
    stocks.push_back(market_.RefOf(i, index_codes_));
  }
  return factory_.Minutes(stocks);
}

void SessionFeed::SetProgress(SessionHeader& reply, bool stepped) {
  reply.req_state = 0;
  reply.progress_max = wire::kProgressNone;
  reply.progress_pos = 0;
  if (!job_) return;
  reply.progress_max = static_cast<std::uint16_t>(job_->steps);
  reply.progress_pos = static_cast<std::uint16_t>(job_->done);
  if (stepped || job_->done < job_->steps) {
    reply.req_state = 1;
  } else {
    reply.req_state = 2;
    job_->reported = true;
  }
}

void SessionFeed::SetEcho(SessionHeader& reply, const SessionHeader& request) {
  reply.want_init = request.want_init != 0 && !init_sent_ ? 1 : 0;
  reply.want_minute = request.want_minute != 0 && !minute_sent_ ? 1 : 0;
  reply.want_f10 = 0;
  if (request.want_f10 != 0) {
    f10_replies_ = std::min(f10_replies_ + 1, kF10Replies + 1);
    reply.want_f10 = f10_replies_ <= kF10Replies ? 1 : 0;
  }
}

}  // namespace tovik::quotesim
