// Seeds for the market-data block reader: one small valid block of each
// kind and file type, and one cut short. The first byte of a block seed picks its kind: 0 quotes, 1
// file data, 2 ticks, 3 five-minute bars.
#include <array>
#include <string>
#include <vector>

#include "seeds.h"
#include "wire/market_blocks.h"

using namespace tovik::wire;
using tovik::fuzz::Seed;

namespace {

constexpr std::uint8_t kPickReport = 0, kPickFileData = 1, kPickTick = 2, kPickFiveMinute = 3;

Seed Picked(std::uint8_t pick, const std::vector<std::uint8_t>& block) {
  Seed seed{pick};
  seed.insert(seed.end(), block.begin(), block.end());
  return seed;
}

QuoteRecord SomeQuote(const std::string& code, std::int32_t latest) {
  QuoteRecord q;
  q.time = 1242178200;
  q.market = kMarketSh;
  q.code = code;
  q.name = "\xCD\xAC\xB7\xBD\xB9\xC9\xB7\xDD";
  q.decimals = 2;
  q.prev_close = 1050;
  q.latest = latest;
  q.open = 1049;
  q.high = 1070;
  q.low = 1045;
  q.volume = 123456;
  q.amount = 1.5e8f;
  q.bid_offsets = {-1, -2, -3, -4, kNoLevelPrice};
  q.ask_offsets = {1, 2, 3, 4, 5};
  q.bid_volumes = {100, 200, 300, 400, 500};
  q.ask_volumes = {100, 200, 300, 400, 500};
  return q;
}

// n records of the file type, the first of them a stock header.
std::vector<std::uint8_t> RecordFile(std::int32_t file_type, std::size_t n) {
  const std::size_t size = FileRecordSize(file_type);
  std::vector<std::uint8_t> data(n * size, 0x11);
  WriteStockHeaderRecord(MutableBytes(data).first(size), {kMarketSz, "000001"});
  if (file_type == kFileTypeMinute) {
    for (std::size_t i = 1; i < n; ++i) {
      WriteMinutePoint(MutableBytes(data).subspan(i * size),
                       {1242178200 + static_cast<std::int32_t>(i) * 60, 10.5f, 300, 3150});
    }
  }
  FileDataHeader header;
  header.file_type = file_type;
  header.packet_count = static_cast<std::int32_t>(n);
  return BuildFileDataBlock(header, data);
}

std::vector<std::uint8_t> NewsFile() {
  const std::string text = "Financial report text.\r\n";
  FileDataHeader header;
  header.file_type = kFileTypeNews;
  header.attribute = kNewsAttributeFinancialReport;
  header.packet_count = 1;
  header.file_length = static_cast<std::int32_t>(text.size());
  header.file_name = "News\\report.txt";
  return BuildFileDataBlock(header,
                            Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> Ticks() {
  TickHeader header;
  header.market = kMarketSz;
  header.code = "000001";
  header.date = 20090513;
  header.reference_price = 12.5f;
  std::vector<TickRecord> records(3);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].time = 93000 + static_cast<std::int32_t>(i);
    records[i].latest = 12.5f;
    records[i].bid_offsets = {-1, -2, -3, -4, kNoLevelPrice};
    records[i].ask_offsets = {1, 2, 3, 4, 5};
  }
  return BuildTickBlock(header, records);
}

}  // namespace

TOVIK_FUZZ_SEEDS(market_blocks_fuzz) {
  const std::vector<QuoteRecord> quotes{SomeQuote("600100", 1063), SomeQuote("1A0001", 0)};
  const auto report = BuildReportBlock(quotes);
  out.push_back(Picked(kPickReport, report));
  out.push_back(Picked(kPickReport, BuildReportBlock({})));
  // One byte short of its count: dropped.
  out.push_back(Picked(kPickReport, std::vector<std::uint8_t>(report.begin(), report.end() - 1)));

  for (const std::int32_t type :
       {kFileTypeDaily, kFileTypeMinute, kFileTypeExRights, kFileTypeRecordFile}) {
    out.push_back(Picked(kPickFileData, RecordFile(type, 3)));
  }
  out.push_back(Picked(kPickFileData, NewsFile()));

  out.push_back(Picked(kPickTick, Ticks()));
  out.push_back(Picked(kPickTick, BuildTickBlock(TickHeader{}, {})));

  FiveMinuteRecord bar{};
  bar.fill(0x42);
  const std::vector<FiveMinuteRecord> bars(2, bar);
  out.push_back(Picked(kPickFiveMinute, BuildFiveMinuteBlock(FiveMinuteHeader{}, bars)));
}

TOVIK_FUZZ_SEEDS(frame_decoder_fuzz) {
  // The same blocks, framed by the relay (odd second byte), for each code.
  std::vector<Seed> blocks;
  TovikSeeds_market_blocks_fuzz(blocks);
  for (const Seed& block : blocks) {
    for (std::uint8_t code = 0; code < 4; ++code) {
      Seed seed = {code, 1};
      seed.insert(seed.end(), block.begin() + (block.empty() ? 0 : 1), block.end());
      out.push_back(seed);
    }
  }
}
