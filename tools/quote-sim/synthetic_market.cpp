#include "quote-sim/synthetic_market.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>

namespace tovik::quotesim {
namespace {

// Forty two-byte GBK characters (中国华海天信科技电力银行石化南北东金安建通
// 汽车医药钢能源发展实业集团控股新材港航光明兴) that stock names are made of.
constexpr std::string_view kNameCharsGbk =
    "\xd6\xd0\xb9\xfa\xbb\xaa\xba\xa3\xcc\xec\xd0\xc5\xbf\xc6\xbc\xbc\xb5\xe7\xc1\xa6"
    "\xd2\xf8\xd0\xd0\xca\xaf\xbb\xaf\xc4\xcf\xb1\xb1\xb6\xab\xbd\xf0\xb0\xb2\xbd\xa8"
    "\xcd\xa8\xc6\xfb\xb3\xb5\xd2\xbd\xd2\xa9\xb8\xd6\xc4\xdc\xd4\xb4\xb7\xa2\xd5\xb9"
    "\xca\xb5\xd2\xb5\xbc\xaf\xcd\xc5\xbf\xd8\xb9\xc9\xd0\xc2\xb2\xc4\xb8\xdb\xba\xbd"
    "\xb9\xe2\xc3\xf7\xd0\xcb";
constexpr std::size_t kNameChars = 4;

// The share of stocks that have not traded yet when the server starts, in percent.
constexpr int kUntradedPercent = 5;
// The chance, in percent, that an untraded stock opens when it is picked.
constexpr int kOpenPercent = 25;
// Price limit: a stock moves at most 10% either way from its previous close.
constexpr double kLimit = 0.10;

struct FixedInstrument {
  std::string_view market;
  std::string_view code;
  std::string_view digit_code;
  std::string_view name;  // GBK
  std::uint8_t decimals;
  bool index;
  std::int32_t prev_close;  // scaled
};

constexpr FixedInstrument kFixed[] = {
    {"SH", "1A0001", "000001", "\xc9\xcf\xd6\xa4\xd6\xb8\xca\xfd", 2, true, 300000},  // 上证指数
    {"SH", "1A0002", "000002", "A\xb9\xc9\xd6\xb8\xca\xfd", 2, true, 315000},         // A股指数
    {"SH", "1A0003", "000003", "B\xb9\xc9\xd6\xb8\xca\xfd", 2, true, 25000},          // B股指数
    {"SZ", "399001", "", "\xc9\xee\xd6\xa4\xb3\xc9\xd6\xb8", 2, true, 1000000},  // 深证成指
    {"SH", "510050", "", "50ETF", 3, false, 2500},
    {"SH", "510300", "", "300ETF", 3, false, 3800},
    {"SZ", "159901", "",
     "\xc9\xee"
     "100ETF",
     3, false, 5000},  // 深100ETF
};

std::string SixDigits(int number) {
  std::string text = std::to_string(number);
  return std::string(6 - std::min<std::size_t>(6, text.size()), '0') + text;
}

}  // namespace

std::optional<StockRef> ParseStockRef(std::string_view market_code) {
  if (market_code.size() < 3 || market_code.size() > 8) return std::nullopt;
  std::string text(market_code);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string_view letters = std::string_view(text).substr(0, 2);
  if (letters != "SH" && letters != "SZ") return std::nullopt;
  const std::string code = text.substr(2);
  if (!std::all_of(code.begin(), code.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  return StockRef{wire::MarketCode(letters), code};
}

SyntheticMarket::SyntheticMarket(int stock_count, std::uint32_t seed) : rng_(seed) {
  if (stock_count < 1 || stock_count > kMaxStockCount) {
    throw std::invalid_argument("stock count must be 1 to " + std::to_string(kMaxStockCount));
  }
  AddIndexesAndFunds();
  first_stock_ = instruments_.size();
  const int sh_count = (stock_count + 1) / 2;
  for (int i = 0; i < sh_count; ++i) AddStock(wire::kMarketSh, 600000 + i);
  for (int i = 0; i < stock_count - sh_count; ++i) AddStock(wire::kMarketSz, 1 + i);
}

void SyntheticMarket::AddIndexesAndFunds() {
  for (const FixedInstrument& fixed : kFixed) {
    Instrument item;
    item.market = wire::MarketCode(fixed.market);
    item.code = fixed.code;
    item.digit_code = fixed.digit_code;
    item.name = fixed.name;
    item.decimals = fixed.decimals;
    item.index = fixed.index;
    item.prev_close = fixed.prev_close;
    Open(item);
    instruments_.push_back(std::move(item));
  }
}

void SyntheticMarket::AddStock(std::uint16_t market, int number) {
  Instrument item;
  item.market = market;
  item.code = SixDigits(number);
  item.name = RandomName();
  item.prev_close = Uniform(300, 6000);
  if (Uniform(1, 100) > kUntradedPercent) Open(item);
  instruments_.push_back(std::move(item));
}

std::string SyntheticMarket::RandomName() {
  const std::size_t pool = kNameCharsGbk.size() / 2;
  std::string name;
  for (std::size_t i = 0; i < kNameChars; ++i) {
    const auto pick = static_cast<std::size_t>(Uniform(0, static_cast<int>(pool) - 1));
    name += kNameCharsGbk.substr(2 * pick, 2);
  }
  return name;
}

int SyntheticMarket::Uniform(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng_);
}

int SyntheticMarket::Divisor(const Instrument& item) { return item.decimals == 3 ? 1000 : 100; }

// The opening trade, within 2% of the previous close.
void SyntheticMarket::Open(Instrument& item) {
  const int spread = std::max(1, item.prev_close / 50);
  const std::int32_t price = std::max(1, item.prev_close + Uniform(-spread, spread));
  item.open = item.high = item.low = price;
  Trade(item, price, Uniform(1, 500));
}

void SyntheticMarket::Trade(Instrument& item, std::int32_t price, double lots) {
  item.latest = price;
  item.high = std::max(item.high, price);
  item.low = std::min(item.low, price);
  if (item.index) lots *= 1000;
  item.volume += lots;
  item.amount += lots * 100 * price / Divisor(item);
  RefreshLevels(item);
}

void SyntheticMarket::RefreshLevels(Instrument& item) {
  if (item.index) return;
  for (std::size_t level = 0; level < wire::kLevels; ++level) {
    item.bid_volumes[level] = static_cast<float>(Uniform(1, 900));
    item.ask_volumes[level] = static_cast<float>(Uniform(1, 900));
  }
}

bool SyntheticMarket::Move(Instrument& item) {
  if (item.latest == 0) {
    if (Uniform(1, 100) > kOpenPercent) return false;
    Open(item);
    return true;
  }
  const int step = item.index ? Uniform(-300, 300) : Uniform(-5, 5);
  const auto limit_down = static_cast<std::int32_t>(std::lround(item.prev_close * (1 - kLimit)));
  const auto limit_up = static_cast<std::int32_t>(std::lround(item.prev_close * (1 + kLimit)));
  const std::int32_t price = std::clamp(item.latest + step, std::max(1, limit_down), limit_up);
  Trade(item, price, Uniform(1, 300));
  return true;
}

std::vector<std::size_t> SyntheticMarket::Step() {
  std::vector<std::size_t> moved;
  for (std::size_t i = 0; i < first_stock_; ++i) {
    if (instruments_[i].index && Move(instruments_[i])) moved.push_back(i);
  }
  // A partial shuffle picks the funds and stocks that trade in this step.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < instruments_.size(); ++i) {
    if (!instruments_[i].index) candidates.push_back(i);
  }
  const int want = Uniform(std::min<int>(100, static_cast<int>(candidates.size())),
                           std::min<int>(300, static_cast<int>(candidates.size())));
  for (std::size_t k = 0; k < static_cast<std::size_t>(want); ++k) {
    const auto pick = static_cast<std::size_t>(
        Uniform(static_cast<int>(k), static_cast<int>(candidates.size()) - 1));
    std::swap(candidates[k], candidates[pick]);
    if (Move(instruments_[candidates[k]])) moved.push_back(candidates[k]);
  }
  std::sort(moved.begin(), moved.end());
  return moved;
}

wire::QuoteRecord SyntheticMarket::Quote(std::size_t instrument, IndexCodes codes,
                                         std::int32_t now) const {
  const Instrument& item = instruments_.at(instrument);
  wire::QuoteRecord quote;
  quote.time = now;
  quote.market = item.market;
  quote.code = RefOf(instrument, codes).code;
  quote.name = item.name;
  quote.decimals = item.decimals;
  quote.prev_close = item.prev_close;
  quote.latest = item.latest;
  quote.open = item.open;
  quote.high = item.high;
  quote.low = item.low;
  quote.volume = static_cast<float>(item.volume);
  quote.amount = static_cast<float>(item.amount);
  const bool has_levels = !item.index && item.latest != 0;
  for (std::size_t level = 0; level < wire::kLevels; ++level) {
    const auto ticks = static_cast<std::int16_t>(level + 1);
    quote.bid_offsets[level] = has_levels ? static_cast<std::int16_t>(-ticks) : wire::kNoLevelPrice;
    quote.ask_offsets[level] = has_levels ? ticks : wire::kNoLevelPrice;
    quote.bid_volumes[level] = has_levels ? item.bid_volumes[level] : 0;
    quote.ask_volumes[level] = has_levels ? item.ask_volumes[level] : 0;
  }
  return quote;
}

StockRef SyntheticMarket::RefOf(std::size_t instrument, IndexCodes codes) const {
  const Instrument& item = instruments_.at(instrument);
  const bool digits = codes == IndexCodes::kDigits && !item.digit_code.empty();
  return {item.market, digits ? item.digit_code : item.code};
}

std::optional<std::size_t> SyntheticMarket::Find(const StockRef& stock) const {
  for (std::size_t i = 0; i < instruments_.size(); ++i) {
    const Instrument& item = instruments_[i];
    const bool digit_match = !item.digit_code.empty() && item.digit_code == stock.code;
    if (item.market == stock.market && (item.code == stock.code || digit_match)) {
      return i;
    }
  }
  return std::nullopt;
}

double SyntheticMarket::BasePrice(const StockRef& stock) const {
  if (const auto found = Find(stock)) {
    const Instrument& item = instruments_[*found];
    const std::int32_t price = item.latest != 0 ? item.latest : item.prev_close;
    return static_cast<double>(price) / Divisor(item);
  }
  const std::size_t hash = std::hash<std::string>{}(wire::MarketText(stock.market) + stock.code);
  return 3.0 + static_cast<double>(hash % 5000) / 100;
}

}  // namespace tovik::quotesim
