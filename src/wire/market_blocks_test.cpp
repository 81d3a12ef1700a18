#include "wire/market_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tovik::wire {
namespace {

// Fixtures are written byte by byte at hand-written offsets, without the
// helpers under test.
using ByteVector = std::vector<std::uint8_t>;

struct Field {
  std::size_t at;
  int width;  // 1, 2 or 4 bytes, little-endian
  std::int64_t value;
};

void PutLe(ByteVector& bytes, std::size_t at, int width, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < width; ++i) {
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

void PutText(ByteVector& bytes, std::size_t at, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    bytes.at(at + i) = static_cast<std::uint8_t>(text[i]);
}

void PutFloat(ByteVector& bytes, std::size_t at, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutLe(bytes, at, 4, bits);
}

ByteVector Block(std::size_t size, std::initializer_list<Field> fields) {
  ByteVector bytes(size);
  for (const auto& f : fields) PutLe(bytes, f.at, f.width, f.value);
  return bytes;
}

// ---- Codes, counts and frames ----------------------------------------------------

TEST(MarketBlocksTest, TheFourCodesAreMarketData) {
  EXPECT_TRUE(IsMarketDataCode(0x3F001234));
  EXPECT_TRUE(IsMarketDataCode(0x3F001235));
  EXPECT_TRUE(IsMarketDataCode(0x3F001301));
  EXPECT_TRUE(IsMarketDataCode(0x20061015));
  EXPECT_FALSE(IsMarketDataCode(0x1F2F003F));  // a quotes request code
  EXPECT_FALSE(IsMarketDataCode(0x3F001236));
  EXPECT_FALSE(IsMarketDataCode(0));
}

TEST(MarketBlocksTest, RecordCountForTheStatusLine) {
  struct Case {
    const char* name;
    std::uint32_t code;
    ByteVector block;
    std::int32_t expected;
  };
  const Case kCases[] = {
      {"report", 0x3F001234, Block(4, {{0, 4, 7}}), 7},
      {"file data: packet count", 0x3F001235, Block(288, {{0, 4, 2}, {4, 4, 9}}), 9},
      {"tick: leading int32", 0x3F001301, Block(30, {{0, 4, 3}, {28, 2, 5}}), 3},
      {"five-minute", 0x20061015, Block(16, {{0, 4, 4}}), 4},
      {"negative count as sent", 0x3F001234, Block(4, {{0, 4, -3}}), -3},
      {"file data too short", 0x3F001235, Block(7, {{0, 4, 2}}), 0},
      {"file data, count just there", 0x3F001235, Block(8, {{4, 4, 6}}), 6},
      {"report too short", 0x3F001234, Block(3, {}), 0},
      {"empty", 0x20061015, Block(0, {}), 0},
      {"not market data", 0x1F2F003F, Block(8, {{0, 4, 5}}), 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(BlockRecordCount(c.code, c.block), c.expected) << c.name;
  }
}

struct FrameCase {
  const char* name;
  std::uint32_t code;
  ByteVector block;
  FrameStatus status;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t cb_data = 0;
};

void ExpectFrames(const std::vector<FrameCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameResult result = FrameOfBlock(c.code, c.block);
    ASSERT_EQ(result.status, c.status);
    if (c.status != FrameStatus::kOk) continue;
    EXPECT_EQ(result.frame.offset, c.offset);
    EXPECT_EQ(result.frame.length, c.length);
    EXPECT_EQ(result.frame.CbData(), c.cb_data);
    const Bytes framed = FramedBytes(c.block, result.frame);
    EXPECT_EQ(framed.data(), c.block.data() + c.offset);
    EXPECT_EQ(framed.size(), c.length);
  }
}

// -1 stands for every length no block can have, so that the frame and
// decoder checks refuse it; no count may wrap round to a length that looks
// real.
TEST(CountedLengthTest, ExactUnlessNegativeOrBeyond64Bits) {
  constexpr std::int64_t kMax = INT64_MAX;
  struct Case {
    const char* name;
    std::size_t fixed;
    std::int64_t count;
    std::size_t record_size;
    std::int64_t length;
  };
  const Case kCases[] = {
      {"no records", 4, 0, 110, 4},
      {"two quotes", 4, 2, 110, 224},
      {"largest int32 count of the largest record", 288, INT32_MAX, 288,
       288 + std::int64_t{INT32_MAX} * 288},
      {"negative count", 4, -1, 110, -1},
      {"most negative int32 count", 4, INT32_MIN, 110, -1},
      {"negative count of 1-byte records", 292, -1, 1, -1},  // not 291
      {"largest length", 0, kMax, 1, kMax},
      {"records beyond 64 bits", 0, kMax / 2 + 1, 2, -1},
      {"header pushes past 64 bits", 1, kMax, 1, -1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CountedLength(c.fixed, c.count, c.record_size), c.length) << c.name;
  }
}

TEST(FrameOfBlockTest, Report) {
  constexpr std::uint32_t kCode = 0x3F001234;
  ExpectFrames({
      {"two quotes", kCode, Block(4 + 220, {{0, 4, 2}}), FrameStatus::kOk, 0, 224, 228},
      {"no quotes", kCode, Block(4, {{0, 4, 0}}), FrameStatus::kOk, 0, 4, 8},
      {"trailing bytes not sent", kCode, Block(300, {{0, 4, 2}}), FrameStatus::kOk, 0, 224, 228},
      {"one byte short", kCode, Block(223, {{0, 4, 2}}), FrameStatus::kTruncated},
      {"negative count", kCode, Block(500, {{0, 4, -1}}), FrameStatus::kTruncated},
      {"most negative count", kCode, Block(500, {{0, 4, INT32_MIN}}), FrameStatus::kTruncated},
      {"huge count", kCode, Block(224, {{0, 4, INT32_MAX}}), FrameStatus::kTruncated},
      {"no count", kCode, Block(3, {}), FrameStatus::kTruncated},
  });
}

TEST(FrameOfBlockTest, FileDataLengthFollowsTheFileType) {
  constexpr std::uint32_t kCode = 0x3F001235;
  ExpectFrames({
      {"ex-rights: 3 x 20 whatever the file length says", kCode,
       Block(288 + 60, {{0, 4, 6}, {4, 4, 3}, {12, 4, 9999}}), FrameStatus::kOk, 0, 348, 352},
      {"ex-rights: file length 0, trailing bytes not sent", kCode,
       Block(288 + 100, {{0, 4, 6}, {4, 4, 3}, {12, 4, 0}}), FrameStatus::kOk, 0, 348, 352},
      {"daily bars: 2 x 32", kCode, Block(288 + 64, {{0, 4, 2}, {4, 4, 2}}), FrameStatus::kOk, 0,
       352, 356},
      {"minute data: 5 x 16", kCode, Block(288 + 80, {{0, 4, 4}, {4, 4, 5}}), FrameStatus::kOk, 0,
       368, 372},
      {"record file: 1 x 288", kCode, Block(576, {{0, 4, 83}, {4, 4, 1}}), FrameStatus::kOk, 0, 576,
       580},
      {"news: the file length", kCode,
       Block(288 + 500, {{0, 4, 0x1002}, {4, 4, 1}, {8, 4, 6}, {12, 4, 500}}), FrameStatus::kOk, 0,
       788, 792},
      {"other file: the file length", kCode, Block(298, {{0, 4, 9}, {4, 4, 77}, {12, 4, 10}}),
       FrameStatus::kOk, 0, 298, 302},
      {"empty file", kCode, Block(288, {{0, 4, 9}, {12, 4, 0}}), FrameStatus::kOk, 0, 288, 292},
      {"news longer than received", kCode,
       Block(288 + 500, {{0, 4, 0x1002}, {4, 4, 1}, {8, 4, 6}, {12, 4, 501}}),
       FrameStatus::kTruncated},
      {"daily bars: one record missing", kCode, Block(288 + 32, {{0, 4, 2}, {4, 4, 2}}),
       FrameStatus::kTruncated},
      {"negative packet count", kCode, Block(400, {{0, 4, 2}, {4, 4, -1}}),
       FrameStatus::kTruncated},
      {"negative file length", kCode, Block(400, {{0, 4, 9}, {12, 4, -1}}),
       FrameStatus::kTruncated},
      {"huge packet count", kCode, Block(288, {{0, 4, 83}, {4, 4, INT32_MAX}}),
       FrameStatus::kTruncated},
      {"header one byte short", kCode, Block(287, {{0, 4, 9}}), FrameStatus::kTruncated},
  });
}

TEST(FrameOfBlockTest, TickSkipsTheLeadingCount) {
  constexpr std::uint32_t kCode = 0x3F001301;
  ExpectFrames({
      {"no ticks", kCode, Block(30, {{0, 4, 0}, {28, 2, 0}}), FrameStatus::kOk, 4, 26, 30},
      {"two ticks", kCode, Block(30 + 168, {{0, 4, 2}, {28, 2, 2}}), FrameStatus::kOk, 4, 194, 198},
      {"trailing bytes not sent", kCode, Block(300, {{0, 4, 2}, {28, 2, 2}}), FrameStatus::kOk, 4,
       194, 198},
      // The leading int32 is for the status line; the header's count rules.
      {"leading count disagrees", kCode, Block(30 + 84, {{0, 4, -5}, {28, 2, 1}}), FrameStatus::kOk,
       4, 110, 114},
      {"one byte short", kCode, Block(30 + 167, {{0, 4, 2}, {28, 2, 2}}), FrameStatus::kTruncated},
      {"largest count", kCode, Block(30, {{28, 2, 0xFFFF}}), FrameStatus::kTruncated},
      {"header one byte short", kCode, Block(29, {}), FrameStatus::kTruncated},
  });
}

TEST(FrameOfBlockTest, FiveMinute) {
  constexpr std::uint32_t kCode = 0x20061015;
  ExpectFrames({
      {"three bars", kCode, Block(16 + 96, {{0, 4, 3}}), FrameStatus::kOk, 0, 112, 116},
      {"no bars", kCode, Block(16, {{0, 4, 0}}), FrameStatus::kOk, 0, 16, 20},
      {"trailing bytes not sent", kCode, Block(200, {{0, 4, 3}}), FrameStatus::kOk, 0, 112, 116},
      {"one byte short", kCode, Block(111, {{0, 4, 3}}), FrameStatus::kTruncated},
      {"negative count", kCode, Block(200, {{0, 4, -1}}), FrameStatus::kTruncated},
      {"huge count", kCode, Block(200, {{0, 4, INT32_MAX}}), FrameStatus::kTruncated},
      {"header one byte short", kCode, Block(15, {}), FrameStatus::kTruncated},
  });
}

TEST(FrameOfBlockTest, OtherCodesAreNotFramed) {
  ExpectFrames({
      {"quotes request code", 0x1F2F003F, Block(224, {{0, 4, 2}}), FrameStatus::kNotMarketData},
      {"zero", 0, Block(0, {}), FrameStatus::kNotMarketData},
  });
}

// ---- Quote records ---------------------------------------------------------------

// A quote of 600100 同方股份 (GBK) at hand-written offsets.
ByteVector QuoteFixture() {
  ByteVector r(110);
  r[0] = 0x5A;
  PutLe(r, 1, 4, 1242178200);
  PutText(r, 5, "SH");
  PutText(r, 7, "600100");
  PutText(r, 13, "\xCD\xAC\xB7\xBD\xB9\xC9\xB7\xDD");
  r[21] = 2;
  PutLe(r, 22, 4, 1050);
  PutLe(r, 26, 4, 1063);
  PutLe(r, 30, 4, 1049);
  PutLe(r, 34, 4, 1070);
  PutLe(r, 38, 4, 1045);
  PutFloat(r, 42, 123456.0f);
  PutFloat(r, 46, 1.5e8f);
  for (int i = 0; i < 5; ++i) {
    const auto level = static_cast<std::size_t>(i);
    PutLe(r, 50 + 2 * level, 2, -1 - i);
    PutFloat(r, 60 + 4 * level, 100.0f * static_cast<float>(i + 1));
    PutLe(r, 80 + 2 * level, 2, 1 + i);
    PutFloat(r, 90 + 4 * level, 200.0f * static_cast<float>(i + 1));
  }
  PutLe(r, 50 + 8, 2, -32768);  // bid level 5 has no price
  return r;
}

TEST(QuoteRecordTest, ReadsEveryField) {
  const ByteVector bytes = QuoteFixture();
  const auto q = ReadQuoteRecord(bytes);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->lead, 0x5A);
  EXPECT_EQ(q->time, 1242178200);
  EXPECT_EQ(q->market, 0x4853);
  EXPECT_EQ(MarketText(q->market), "SH");
  EXPECT_EQ(q->code, "600100");
  EXPECT_EQ(q->name, "\xCD\xAC\xB7\xBD\xB9\xC9\xB7\xDD");
  EXPECT_EQ(q->decimals, 2);
  EXPECT_EQ(q->prev_close, 1050);
  EXPECT_EQ(q->latest, 1063);
  EXPECT_EQ(q->open, 1049);
  EXPECT_EQ(q->high, 1070);
  EXPECT_EQ(q->low, 1045);
  EXPECT_EQ(q->volume, 123456.0f);
  EXPECT_EQ(q->amount, 1.5e8f);
  EXPECT_EQ(q->bid_offsets, (std::array<std::int16_t, 5>{-1, -2, -3, -4, -32768}));
  EXPECT_EQ(q->ask_offsets, (std::array<std::int16_t, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q->bid_volumes, (std::array<float, 5>{100, 200, 300, 400, 500}));
  EXPECT_EQ(q->ask_volumes, (std::array<float, 5>{200, 400, 600, 800, 1000}));
}

TEST(QuoteRecordTest, WriteGivesBackTheSameBytes) {
  const ByteVector bytes = QuoteFixture();
  ByteVector out(110, 0xEE);
  WriteQuoteRecord(out, *ReadQuoteRecord(bytes));
  EXPECT_EQ(out, bytes);
}

TEST(QuoteRecordTest, ShortTextsAreZeroFilledAndLongOnesCut) {
  QuoteRecord q;
  q.code = "1A0001XYZ";
  q.name = "AB";
  ByteVector out(110, 0xEE);
  WriteQuoteRecord(out, q);
  EXPECT_EQ(std::string(out.begin() + 7, out.begin() + 13), "1A0001");
  EXPECT_EQ(ByteVector(out.begin() + 13, out.begin() + 21),
            (ByteVector{'A', 'B', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(out[21], 0);  // the next field starts right after
}

TEST(QuoteRecordTest, TooFewBytes) {
  const ByteVector bytes = QuoteFixture();
  EXPECT_FALSE(ReadQuoteRecord(Bytes(bytes).first(109)));
  ByteVector small(109);
  EXPECT_THROW(WriteQuoteRecord(small, QuoteRecord{}), std::length_error);
}

TEST(QuotePricesTest, DivisorAndReferenceRule) {
  struct Case {
    const char* name;
    std::uint8_t decimals;
    std::int32_t prev_close, latest;
    std::int16_t offset;
    int divisor;
    double prev_close_price, latest_price, level_price;
  };
  constexpr Case kCases[] = {
      {"no trade: d=3 read as 2, levels from the close", 3, 1050, 0, 5, 100, 10.50, 0, 10.55},
      {"no trade: offset 0 is the close", 3, 1050, 0, 0, 100, 10.50, 0, 10.50},
      {"no trade: d=4 read as 2", 4, 105000, 0, -100, 100, 1050.00, 0, 1049.00},
      {"d=2", 2, 1230, 1234, 0, 100, 12.30, 12.34, 12.34},
      {"d=3", 3, 12300, 12345, -5, 1000, 12.300, 12.345, 12.340},
      {"d=4", 4, 123000, 123456, 4, 10000, 12.3, 12.3456, 12.346},
      {"d=7 is read as 2", 7, 1230, 1234, 10, 100, 12.30, 12.34, 12.44},
      {"d=0 is read as 2", 0, 1230, 1234, -34, 100, 12.30, 12.34, 12.00},
      {"no price at the level", 2, 1230, 1234, -32768, 100, 12.30, 12.34, 0},
      {"no price, no trade", 3, 1050, 0, -32768, 100, 10.50, 0, 0},
      {"largest offset", 2, 0, 1000, 32767, 100, 0, 10.00, 337.67},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QuoteRecord q;
    q.decimals = c.decimals;
    q.prev_close = c.prev_close;
    q.latest = c.latest;
    q.open = c.prev_close;
    q.bid_offsets.fill(c.offset);
    q.ask_offsets.fill(c.offset);
    EXPECT_EQ(QuoteDivisor(q), c.divisor);
    const QuotePrices p = QuotePricesOf(q);
    EXPECT_DOUBLE_EQ(p.prev_close, c.prev_close_price);
    EXPECT_DOUBLE_EQ(p.open, c.prev_close_price);
    EXPECT_DOUBLE_EQ(p.latest, c.latest_price);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_DOUBLE_EQ(p.bid[i], c.level_price);
      EXPECT_DOUBLE_EQ(p.ask[i], c.level_price);
    }
  }
}

TEST(QuotePricesTest, LevelsAreTakenOneByOne) {
  const QuotePrices p = QuotePricesOf(*ReadQuoteRecord(QuoteFixture()));
  EXPECT_DOUBLE_EQ(p.high, 10.70);
  EXPECT_DOUBLE_EQ(p.low, 10.45);
  EXPECT_EQ(p.bid, (std::array<double, 5>{10.62, 10.61, 10.60, 10.59, 0}));
  EXPECT_DOUBLE_EQ(p.ask[0], 10.64);
  EXPECT_DOUBLE_EQ(p.ask[4], 10.68);
}

TEST(MarketTest, LettersAndField) {
  EXPECT_EQ(MarketText(0x4853), "SH");
  EXPECT_EQ(MarketText(0x5A53), "SZ");
  EXPECT_EQ(MarketText(0x0053), "S");
  EXPECT_EQ(MarketText(0), "");
  EXPECT_EQ(MarketCode("SH"), 0x4853);
  EXPECT_EQ(MarketCode("SZ"), kMarketSz);
  EXPECT_EQ(MarketCode("S"), 0x0053);
  EXPECT_EQ(MarketCode(""), 0);
}

// ---- File data -------------------------------------------------------------------

TEST(FileDataHeaderTest, ReadsEveryFieldAndWritesThemBack) {
  ByteVector bytes = Block(288, {{0, 4, 0x1002},
                                 {4, 4, 1},
                                 {8, 4, 6},
                                 {12, 4, 500},
                                 {16, 4, 0x11223344},
                                 {280, 4, 7},
                                 {284, 4, 0xDEADBEEF}});
  PutText(bytes, 20, "news\\title.txt");
  const auto h = ReadFileDataHeader(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->file_type, 0x1002);
  EXPECT_EQ(h->packet_count, 1);
  EXPECT_EQ(h->attribute, 6);
  EXPECT_EQ(h->file_length, 500);
  EXPECT_EQ(h->serial, 0x11223344u);
  EXPECT_EQ(h->file_name, "news\\title.txt");
  EXPECT_EQ(h->disk_flag, 7u);
  EXPECT_EQ(h->data_pointer, 0xDEADBEEFu);

  ByteVector out(288, 0xEE);
  WriteFileDataHeader(out, *h);
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(ReadFileDataHeader(Bytes(bytes).first(287)));
}

TEST(FileDataHeaderTest, TheNameFieldAlwaysEndsInAZero) {
  ByteVector bytes(288, 'x');
  EXPECT_EQ(ReadFileDataHeader(bytes)->file_name, std::string(260, 'x'));
  FileDataHeader h;
  h.file_name = std::string(300, 'n');
  ByteVector out(288, 0xEE);
  WriteFileDataHeader(out, h);
  EXPECT_EQ(std::string(out.begin() + 20, out.begin() + 279), std::string(259, 'n'));
  EXPECT_EQ(out[279], 0);
}

TEST(FileDataHeaderTest, DataLengthByFileType) {
  struct Case {
    std::int32_t type, count, file_length;
    std::int64_t expected;
  };
  constexpr Case kCases[] = {
      {2, 3, 1, 96},   {4, 3, 1, 48},         {6, 3, 9999, 60},
      {83, 2, 1, 576}, {0x1002, 3, 500, 500}, {9, 0, 12, 12},
      {6, -2, 0, -1},  {9, 5, -7, -7},        {83, INT32_MAX, 0, 288LL * INT32_MAX},
  };
  for (const auto& c : kCases) {
    FileDataHeader h;
    h.file_type = c.type;
    h.packet_count = c.count;
    h.file_length = c.file_length;
    if (c.expected < 0) {
      EXPECT_LT(FileDataLength(h), 0) << c.type;
    } else {
      EXPECT_EQ(FileDataLength(h), c.expected) << c.type;
    }
  }
}

TEST(StockHeaderRecordTest, RecognisedByItsMarker) {
  ByteVector record = Block(32, {{0, 4, 0xFFFFFFFF}});
  PutText(record, 4, "SH");
  PutText(record, 6, "600100");
  const auto header = ReadStockHeaderRecord(record);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->market, 0x4853);
  EXPECT_EQ(header->code, "600100");

  PutText(record, 6, "1234567890");  // a full code field has no terminator
  EXPECT_EQ(ReadStockHeaderRecord(record)->code, "1234567890");
  EXPECT_TRUE(ReadStockHeaderRecord(Bytes(record).first(16)));
  EXPECT_FALSE(ReadStockHeaderRecord(Bytes(record).first(15)));

  record[3] = 0x7F;  // an ordinary record (a date, a time) is not a header
  EXPECT_FALSE(ReadStockHeaderRecord(record));
}

TEST(StockHeaderRecordTest, WriteFillsTheWholeRecord) {
  ByteVector record(20, 0xAA);
  WriteStockHeaderRecord(record, {0x5A53, "000001"});
  ByteVector expected = Block(20, {{0, 4, 0xFFFFFFFF}});
  PutText(expected, 4, "SZ000001");
  EXPECT_EQ(record, expected);
}

TEST(MinutePointTest, FourFieldsOfFourBytes) {
  ByteVector bytes = Block(16, {{0, 4, 1242178200}});
  PutFloat(bytes, 4, 10.5f);
  PutFloat(bytes, 8, 300.0f);
  PutFloat(bytes, 12, 3150.0f);
  const auto point = ReadMinutePoint(bytes);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->time, 1242178200);
  EXPECT_EQ(point->price, 10.5f);
  EXPECT_EQ(point->volume, 300.0f);
  EXPECT_EQ(point->amount, 3150.0f);
  ByteVector out(16);
  WriteMinutePoint(out, *point);
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(ReadMinutePoint(Bytes(bytes).first(15)));
}

// ---- News ----------------------------------------------------------------------

ByteVector NewsBlock(std::int32_t type, std::int32_t attribute, std::int32_t count,
                     std::int32_t file_length, std::size_t text_bytes) {
  ByteVector block = Block(288 + text_bytes,
                           {{0, 4, type}, {4, 4, count}, {8, 4, attribute}, {12, 4, file_length}});
  PutText(block, 20, "News\\title.txt");
  for (std::size_t i = 0; i < text_bytes; ++i)
    block[288 + i] = static_cast<std::uint8_t>('a' + i % 26);
  return block;
}

TEST(NewsTest, SelectsFinancialReportTexts) {
  struct Case {
    const char* name;
    ByteVector block;
    bool news;
  };
  const Case kCases[] = {
      {"news text", NewsBlock(0x1002, 6, 1, 10, 10), true},
      {"attribute 2", NewsBlock(0x1002, 2, 1, 10, 10), false},
      {"other file type", NewsBlock(9, 6, 1, 10, 10), false},
      {"ex-rights type", NewsBlock(6, 6, 1, 20, 20), false},
      {"no packets", NewsBlock(0x1002, 6, 0, 10, 10), false},
      {"negative packets", NewsBlock(0x1002, 6, -1, 10, 10), false},
      {"empty text still counts", NewsBlock(0x1002, 6, 1, 0, 0), true},
      // Dropped as the relay drops them (FrameOfBlock: truncated).
      {"claims more than received", NewsBlock(0x1002, 6, 1, 500, 10), false},
      {"one byte short", NewsBlock(0x1002, 6, 1, 11, 10), false},
      {"negative length", NewsBlock(0x1002, 6, 1, -5, 10), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsNewsText(c.block), c.news) << c.name;
    EXPECT_EQ(NewsTextOf(c.block).has_value(), c.news) << c.name;
  }
  ByteVector short_header = NewsBlock(0x1002, 6, 1, 0, 0);
  short_header.pop_back();
  EXPECT_FALSE(IsNewsText(short_header));
}

TEST(NewsTest, NameLengthAndTextOfTheFileLength) {
  struct Case {
    const char* name;
    std::int32_t file_length;
    std::size_t received;
    std::size_t text_size;
  };
  constexpr Case kCases[] = {
      {"whole", 10, 10, 10},
      {"trailing bytes are not text", 10, 40, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ByteVector block = NewsBlock(0x1002, 6, 1, c.file_length, c.received);
    const auto news = NewsTextOf(block);
    ASSERT_TRUE(news);
    EXPECT_EQ(news->file_name, "News\\title.txt");
    EXPECT_EQ(news->file_length, c.file_length);
    EXPECT_EQ(news->text.data(), block.data() + 288);
    EXPECT_EQ(news->text.size(), c.text_size);
  }
}

// ---- Ticks -----------------------------------------------------------------------

ByteVector TickHeaderFixture(float reference_price) {
  ByteVector h = Block(26, {{12, 4, 20090513}, {16, 4, 0x01020304}, {24, 2, 3}});
  PutText(h, 0, "SZ");
  PutText(h, 2, "000001");
  PutFloat(h, 20, reference_price);
  return h;
}

ByteVector TickRecordFixture() {
  ByteVector r = Block(84, {{0, 4, 93005}, {4, 4, 0xA1A2A3A4}, {8, 4, 0xB1B2B3B4}});
  PutFloat(r, 12, 10.5f);
  PutFloat(r, 16, 1200.0f);
  PutFloat(r, 20, 12600.0f);
  for (std::size_t i = 0; i < 5; ++i) {
    PutLe(r, 24 + 2 * i, 2, -static_cast<std::int64_t>(i) - 1);
    PutLe(r, 34 + 4 * i, 4, static_cast<std::int64_t>(100 + i));
    PutLe(r, 54 + 2 * i, 2, static_cast<std::int64_t>(i) + 1);
    PutLe(r, 64 + 4 * i, 4, static_cast<std::int64_t>(200 + i));
  }
  PutLe(r, 54 + 8, 2, -32768);  // ask level 5 has no price
  return r;
}

TEST(TickTest, ReadsHeaderAndRecordAndWritesThemBack) {
  const ByteVector header_bytes = TickHeaderFixture(12.5f);
  const auto h = ReadTickHeader(header_bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->market, 0x5A53);
  EXPECT_EQ(h->code, "000001");
  EXPECT_EQ(h->date, 20090513);
  EXPECT_EQ(h->carried, 0x01020304u);
  EXPECT_EQ(h->reference_price, 12.5f);
  EXPECT_EQ(h->count, 3);

  const ByteVector record_bytes = TickRecordFixture();
  const auto r = ReadTickRecord(record_bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time, 93005);
  EXPECT_EQ(r->carried1, 0xA1A2A3A4u);
  EXPECT_EQ(r->carried2, 0xB1B2B3B4u);
  EXPECT_EQ(r->latest, 10.5f);
  EXPECT_EQ(r->volume, 1200.0f);
  EXPECT_EQ(r->amount, 12600.0f);
  EXPECT_EQ(r->bid_offsets, (std::array<std::int16_t, 5>{-1, -2, -3, -4, -5}));
  EXPECT_EQ(r->bid_volumes, (std::array<std::uint32_t, 5>{100, 101, 102, 103, 104}));
  EXPECT_EQ(r->ask_offsets, (std::array<std::int16_t, 5>{1, 2, 3, 4, -32768}));
  EXPECT_EQ(r->ask_volumes, (std::array<std::uint32_t, 5>{200, 201, 202, 203, 204}));

  ByteVector header_out(26, 0xEE);
  WriteTickHeader(header_out, *h);
  EXPECT_EQ(header_out, header_bytes);
  ByteVector record_out(84, 0xEE);
  WriteTickRecord(record_out, *r);
  EXPECT_EQ(record_out, record_bytes);

  EXPECT_FALSE(ReadTickHeader(Bytes(header_bytes).first(25)));
  EXPECT_FALSE(ReadTickRecord(Bytes(record_bytes).first(83)));
}

TEST(TickTest, LevelUnitFollowsTheReferencePrice) {
  struct Case {
    float reference;
    int unit;
  };
  constexpr Case kCases[] = {{5.0f, 1000}, {5.01f, 100},  {4.99f, 1000},
                             {0.0f, 1000}, {100.0f, 100}, {-7.0f, 1000}};
  for (const auto& c : kCases) {
    TickHeader h;
    h.reference_price = c.reference;
    EXPECT_EQ(TickLevelUnit(h), c.unit) << c.reference;
  }
}

TEST(TickTest, LevelPricesAreOffsetsFromTheLatestPrice) {
  const TickRecord r = *ReadTickRecord(TickRecordFixture());
  const TickPrices above_five = TickPricesOf(*ReadTickHeader(TickHeaderFixture(12.5f)), r);
  EXPECT_DOUBLE_EQ(above_five.bid[0], 10.49);
  EXPECT_DOUBLE_EQ(above_five.bid[4], 10.45);
  EXPECT_DOUBLE_EQ(above_five.ask[0], 10.51);
  EXPECT_EQ(above_five.ask[4], 0);
  const TickPrices at_five = TickPricesOf(*ReadTickHeader(TickHeaderFixture(5.0f)), r);
  EXPECT_DOUBLE_EQ(at_five.bid[0], 10.499);
  EXPECT_DOUBLE_EQ(at_five.ask[3], 10.504);
  EXPECT_EQ(at_five.ask[4], 0);
}

TEST(TickTest, MomentInUnixSecondsIsBeijingTime) {
  struct Case {
    std::int32_t date, time, expected;
  };
  constexpr Case kCases[] = {
      {20090513, 0, 1242144000},
      {20090513, 93005, 1242144000 + 9 * 3600 + 30 * 60 + 5},
      {19700101, 80000, 0},
      {20090230, 93000, 0},  // no such date
      {20090513, 246000, 0},
      {20090513, 95960, 0},
      {0, 93000, 0},
      {-20090513, 93000, 0},
      {20090513, -1, 0},
  };
  for (const auto& c : kCases) {
    TickHeader h;
    h.date = c.date;
    TickRecord r;
    r.time = c.time;
    EXPECT_EQ(TickUnixSeconds(h, r), c.expected) << c.date << " " << c.time;
  }
}

// ---- Five-minute bars and whole blocks -----------------------------------------------

TEST(FiveMinuteTest, HeaderCarriesTwelveBytes) {
  ByteVector bytes = Block(16, {{0, 4, 3}});
  for (std::size_t i = 4; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const auto h = ReadFiveMinuteHeader(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 3);
  EXPECT_EQ(h->carried[0], 4);
  EXPECT_EQ(h->carried[11], 15);
  ByteVector out(16);
  WriteFiveMinuteHeader(out, *h);
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(ReadFiveMinuteHeader(Bytes(bytes).first(15)));
}

TEST(BuildBlockTest, ReportBlockLayout) {
  const QuoteRecord quote = *ReadQuoteRecord(QuoteFixture());
  const std::vector<QuoteRecord> quotes{quote, quote};
  const ByteVector block = BuildReportBlock(quotes);
  ByteVector expected = Block(4, {{0, 4, 2}});
  const ByteVector record = QuoteFixture();
  expected.insert(expected.end(), record.begin(), record.end());
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(block, expected);
}

TEST(BuildBlockTest, TickBlockCountsComeFromTheRecords) {
  TickHeader header = *ReadTickHeader(TickHeaderFixture(12.5f));
  header.count = 9;
  const std::vector<TickRecord> records(2, *ReadTickRecord(TickRecordFixture()));
  const ByteVector block = BuildTickBlock(header, records);
  ASSERT_EQ(block.size(), 30u + 2 * 84);
  EXPECT_EQ(block[0], 2);
  EXPECT_EQ(block[28], 2);
  EXPECT_EQ(block[29], 0);
  const ByteVector header_bytes = TickHeaderFixture(12.5f);
  EXPECT_EQ(ByteVector(block.begin() + 4, block.begin() + 28),
            ByteVector(header_bytes.begin(), header_bytes.begin() + 24));
  EXPECT_EQ(ByteVector(block.begin() + 114, block.end()), TickRecordFixture());
}

TEST(BuildBlockTest, FileDataAndFiveMinuteBlocks) {
  FileDataHeader header;
  header.file_type = 0x1002;
  header.file_length = 3;
  const ByteVector data{'a', 'b', 'c'};
  const ByteVector file_block = BuildFileDataBlock(header, data);
  ASSERT_EQ(file_block.size(), 291u);
  EXPECT_EQ(file_block[0], 0x02);
  EXPECT_EQ(file_block[1], 0x10);
  EXPECT_EQ(file_block[12], 3);
  EXPECT_EQ(ByteVector(file_block.begin() + 288, file_block.end()), data);

  FiveMinuteRecord bar{};
  bar.fill(0x42);
  const std::vector<FiveMinuteRecord> bars(3, bar);
  const ByteVector bar_block = BuildFiveMinuteBlock(FiveMinuteHeader{}, bars);
  ASSERT_EQ(bar_block.size(), 16u + 96);
  EXPECT_EQ(bar_block[0], 3);
  EXPECT_EQ(bar_block[16], 0x42);
  EXPECT_EQ(bar_block.back(), 0x42);
}

}  // namespace
}  // namespace tovik::wire
