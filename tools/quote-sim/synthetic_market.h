// A synthetic Shanghai and Shenzhen market for the test quote server: four
// indexes, three funds and `stock_count` stocks, each on a seeded random
// walk, and the quote records sent for them. The walk is the same for the
// same seed (only the quote time follows the clock). Not thread-safe: the
// server holds its lock around every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire/market_blocks.h"

namespace tovik::quotesim {

// A stock named as the client names it in a single-stock request: market
// letters and code, such as "SH600100".
struct StockRef {
  std::uint16_t market = 0;
  std::string code;

  friend bool operator==(const StockRef&, const StockRef&) = default;
};

// "SH" or "SZ" (either case) followed by 1 to 6 letters or digits; nothing
// for any other text.
std::optional<StockRef> ParseStockRef(std::string_view market_code);

// How the Shanghai indexes are named: the letter form (1A0001) or the
// six-digit form (000001), as the client's second request chooses.
enum class IndexCodes { kLetters, kDigits };

class SyntheticMarket {
 public:
  // Big enough for a demo, small enough that one full quote block stays
  // below the client's receive buffer.
  static constexpr int kMaxStockCount = 18000;

  // Half the stocks (rounded up) are SH 600000 on, the rest SZ 000001 on.
  // std::invalid_argument for a count outside 1..kMaxStockCount.
  SyntheticMarket(int stock_count, std::uint32_t seed);

  // Instruments in order: the indexes, the funds, then the stocks.
  std::size_t size() const { return instruments_.size(); }
  std::size_t first_stock() const { return first_stock_; }

  // One step of the walk: every index and a few hundred funds and stocks
  // move (a stock without trades may open). Answers the instruments that
  // changed, in order.
  std::vector<std::size_t> Step();

  wire::QuoteRecord Quote(std::size_t instrument, IndexCodes codes, std::int32_t now) const;
  StockRef RefOf(std::size_t instrument, IndexCodes codes) const;
  // Either form of a Shanghai index code finds it.
  std::optional<std::size_t> Find(const StockRef& stock) const;

  // The latest price (the previous close before the first trade) in
  // currency units; for a stock outside the market a steady made-up price.
  double BasePrice(const StockRef& stock) const;

 private:
  struct Instrument {
    std::uint16_t market = 0;
    std::string code;
    std::string digit_code;  // Shanghai indexes only: the six-digit form
    std::string name;        // GBK
    std::uint8_t decimals = 2;
    bool index = false;
    // Scaled prices (by 100, or 1000 with three decimals).
    std::int32_t prev_close = 0;
    std::int32_t latest = 0;  // 0: no trade yet
    std::int32_t open = 0;
    std::int32_t high = 0;
    std::int32_t low = 0;
    double volume = 0;  // lots
    double amount = 0;  // currency units
    std::array<float, wire::kLevels> bid_volumes{};
    std::array<float, wire::kLevels> ask_volumes{};
  };

  void AddIndexesAndFunds();
  void AddStock(std::uint16_t market, int number);
  void Open(Instrument& item);
  void Trade(Instrument& item, std::int32_t price, double lots);
  bool Move(Instrument& item);
  void RefreshLevels(Instrument& item);
  std::string RandomName();
  int Uniform(int low, int high);
  static int Divisor(const Instrument& item);

  std::mt19937 rng_;
  std::vector<Instrument> instruments_;
  std::size_t first_stock_ = 0;
};

}  // namespace tovik::quotesim
