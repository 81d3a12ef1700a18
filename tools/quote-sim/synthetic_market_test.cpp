#include "quote-sim/synthetic_market.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "wire/market_blocks.h"

namespace tovik::quotesim {
namespace {

constexpr std::int32_t kNow = 1'700'000'000;

// What every quote the server sends must satisfy, read back through the
// client's own price rules.
void ExpectSensibleQuote(const wire::QuoteRecord& quote) {
  SCOPED_TRACE(wire::MarketText(quote.market) + quote.code);
  EXPECT_EQ(quote.time, kNow);
  EXPECT_EQ(quote.code.size(), 6u);
  EXPECT_GT(quote.prev_close, 0);
  if (quote.latest == 0) {  // no trade yet
    EXPECT_EQ(quote.decimals, 2) << "only two-decimal stocks wait for their first trade";
    EXPECT_EQ(quote.open, 0);
    EXPECT_EQ(quote.high, 0);
    EXPECT_EQ(quote.low, 0);
    EXPECT_EQ(quote.volume, 0);
    return;
  }
  EXPECT_LE(quote.low, std::min(quote.open, quote.latest));
  EXPECT_GE(quote.high, std::max(quote.open, quote.latest));
  EXPECT_GT(quote.volume, 0);
  EXPECT_GT(quote.amount, 0);
  const wire::QuotePrices prices = wire::QuotePricesOf(quote);
  if (quote.bid_offsets[0] == wire::kNoLevelPrice) return;  // an index
  for (std::size_t level = 0; level < wire::kLevels; ++level) {
    EXPECT_LT(prices.bid[level], prices.latest);
    EXPECT_GT(prices.ask[level], prices.latest);
    EXPECT_GT(quote.bid_volumes[level], 0);
    EXPECT_GT(quote.ask_volumes[level], 0);
    if (level > 0) {
      EXPECT_LT(prices.bid[level], prices.bid[level - 1]);
      EXPECT_GT(prices.ask[level], prices.ask[level - 1]);
    }
  }
  // A stock or fund stays within its 10% daily limit.
  EXPECT_LE(std::abs(quote.latest - quote.prev_close), quote.prev_close / 10 + 1);
}

TEST(SyntheticMarket, QuotesStaySensibleAlongTheWalk) {
  SyntheticMarket market(400, 3);
  for (int step = 0; step < 60; ++step) {
    if (step > 0) market.Step();
    for (std::size_t i = 0; i < market.size(); ++i) {
      ExpectSensibleQuote(market.Quote(i, IndexCodes::kLetters, kNow));
    }
  }
}

TEST(SyntheticMarket, LaysOutIndexesFundsAndHalfOfTheStocksInEachMarket) {
  SyntheticMarket market(5, 1);
  ASSERT_EQ(market.size(), market.first_stock() + 5);
  const auto code_of = [&](std::size_t i) {
    const StockRef ref = market.RefOf(i, IndexCodes::kLetters);
    return wire::MarketText(ref.market) + ref.code;
  };
  EXPECT_EQ(code_of(0), "SH1A0001");
  EXPECT_EQ(wire::MarketText(market.RefOf(0, IndexCodes::kDigits).market) +
                market.RefOf(0, IndexCodes::kDigits).code,
            "SH000001");
  EXPECT_EQ(code_of(market.first_stock()), "SH600000");
  EXPECT_EQ(code_of(market.first_stock() + 2), "SH600002");
  EXPECT_EQ(code_of(market.first_stock() + 3), "SZ000001");
  EXPECT_EQ(code_of(market.first_stock() + 4), "SZ000002");

  std::set<std::uint8_t> fund_decimals;
  for (std::size_t i = 0; i < market.first_stock(); ++i) {
    const wire::QuoteRecord quote = market.Quote(i, IndexCodes::kLetters, kNow);
    if (quote.bid_offsets[0] != wire::kNoLevelPrice) fund_decimals.insert(quote.decimals);
  }
  EXPECT_EQ(fund_decimals, std::set<std::uint8_t>{3});
  EXPECT_EQ(market.Quote(market.first_stock(), IndexCodes::kLetters, kNow).name.size(), 8u)
      << "four GBK characters";
}

TEST(SyntheticMarket, FindTakesEitherIndexFormAndStockCodes) {
  SyntheticMarket market(10, 1);
  EXPECT_EQ(market.Find({wire::kMarketSh, "1A0001"}), 0u);
  EXPECT_EQ(market.Find({wire::kMarketSh, "000001"}), 0u);
  EXPECT_EQ(market.Find({wire::kMarketSz, "000001"}), market.first_stock() + 5);
  EXPECT_FALSE(market.Find({wire::kMarketSz, "600000"}));
  EXPECT_FALSE(market.Find({wire::kMarketSh, ""}));
}

TEST(SyntheticMarket, StepMovesEveryIndexAndAFewHundredOthers) {
  SyntheticMarket market(2000, 9);
  const std::vector<std::size_t> moved = market.Step();
  EXPECT_TRUE(std::is_sorted(moved.begin(), moved.end()));
  EXPECT_EQ(std::set<std::size_t>(moved.begin(), moved.end()).size(), moved.size());
  for (std::size_t index = 0; index < 4; ++index) {
    EXPECT_TRUE(std::binary_search(moved.begin(), moved.end(), index));
  }
  EXPECT_GE(moved.size(), 80u);
  EXPECT_LE(moved.size(), 304u);
}

TEST(SyntheticMarket, VolumeOnlyGrows) {
  SyntheticMarket market(30, 5);
  std::vector<float> volume(market.size());
  for (int step = 0; step < 40; ++step) {
    market.Step();
    for (std::size_t i = 0; i < market.size(); ++i) {
      const float now = market.Quote(i, IndexCodes::kLetters, kNow).volume;
      EXPECT_GE(now, volume[i]);
      volume[i] = now;
    }
  }
}

TEST(SyntheticMarket, SomeStocksWaitForTheirFirstTradeAndThenOpen) {
  SyntheticMarket market(400, 1);
  std::vector<std::size_t> waiting;
  for (std::size_t i = market.first_stock(); i < market.size(); ++i) {
    if (market.Quote(i, IndexCodes::kLetters, kNow).latest == 0) waiting.push_back(i);
  }
  ASSERT_FALSE(waiting.empty());
  for (int step = 0; step < 200; ++step) market.Step();
  const auto still = std::count_if(waiting.begin(), waiting.end(), [&](std::size_t i) {
    return market.Quote(i, IndexCodes::kLetters, kNow).latest == 0;
  });
  EXPECT_LT(static_cast<std::size_t>(still), waiting.size());
}

TEST(SyntheticMarket, SameSeedSameWalk) {
  SyntheticMarket a(100, 42);
  SyntheticMarket b(100, 42);
  SyntheticMarket c(100, 43);
  for (int step = 0; step < 5; ++step) {
    EXPECT_EQ(a.Step(), b.Step());
    c.Step();
  }
  const auto bytes = [](const SyntheticMarket& market) {
    std::vector<wire::QuoteRecord> quotes;
    for (std::size_t i = 0; i < market.size(); ++i) {
      quotes.push_back(market.Quote(i, IndexCodes::kLetters, kNow));
    }
    return wire::BuildReportBlock(quotes);
  };
  EXPECT_EQ(bytes(a), bytes(b));
  EXPECT_NE(bytes(a), bytes(c));
}

TEST(SyntheticMarket, RefusesAStockCountOutsideItsRange) {
  EXPECT_THROW(SyntheticMarket(0, 1), std::invalid_argument);
  EXPECT_THROW(SyntheticMarket(SyntheticMarket::kMaxStockCount + 1, 1), std::invalid_argument);
}

TEST(ParseStockRef, ReadsMarketAndCode) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t market;
    const char* code;
  };
  for (const Case& c :
       {Case{"SH600100", true, wire::kMarketSh, "600100"},
        Case{"sz000001", true, wire::kMarketSz, "000001"},
        Case{"SH1A0001", true, wire::kMarketSh, "1A0001"}, Case{"SX600100", false, 0, ""},
        Case{"SH", false, 0, ""}, Case{"600100", false, 0, ""}, Case{"SH60 100", false, 0, ""},
        Case{"SH6001000", false, 0, ""}}) {
    const auto ref = ParseStockRef(c.text);
    ASSERT_EQ(ref.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*ref, (StockRef{c.market, c.code})) << c.text;
    }
  }
}

}  // namespace
}  // namespace tovik::quotesim
